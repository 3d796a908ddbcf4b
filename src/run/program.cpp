// Start-up and the replicate loop.
#include <csignal>
#include <cstring>
#include <new>

#include "run/run.h"

#ifndef QVX_VERSION
#error "QVX_VERSION must be defined by the build (the project version in CMakeLists.txt)"
#endif

namespace qvx {

namespace {

// Interrupts are honoured only while a run is in progress.
struct InterruptHandlers {
    // The pending interrupt is cleared before the handlers go in, so a stale one cannot stop the
    // new run. The destructor restores the handlers when run_program's scope ends, on every path
    // out, including each catch branch.
    InterruptHandlers() {
        clear_interrupt();
        install_interrupt_handlers();
    }
    ~InterruptHandlers() { restore_interrupt_handlers(); }
};

// The generator is seeded before anything else, so every replicate's random numbers follow from
// the seed option. The stages run in a fixed order: open results, read lines, check their form,
// print assumptions (which may set required_reps to 1), then check settings.
int run_stages(State& st) {
    st.rng.seed(st.params.options.seed);
    st.out.screen("This is Quorvex version %s\n\n", QVX_VERSION);
    const std::string shown = st.params.options.shown(st.params.options.results_file);
    const char* results = shown.c_str();
    if (!st.out.open_results(st.params.options.results_file.c_str())) {
        // lock_holder tells the cases apart: above zero is the other run's process number, below
        // zero is a holder with no known number, and zero is an ordinary open failure. Only that
        // last one lets the run go on, with output on screen alone.
        if (st.out.lock_holder() > 0)
            fatal(st.out, "ERROR another Quorvex run (process %ld) is writing %s in this folder; wait until it ends\n",
                  st.out.lock_holder(), results);
        if (st.out.lock_holder() < 0)
            fatal(st.out, "ERROR another Quorvex run is writing %s in this folder; wait until it ends\n", results);
        st.out.screen("WARNING  cannot open file QVXoutput to write data\n");
    }
    read_parameters(st);
    check_parameter_values(st);
    print_assumptions(st);
    check_run_settings(st);
    if (st.observer != nullptr) st.observer->parameters_read(st.run_view());
    // A first of 0 means no --replicates range was given, so every replicate runs.
    const int first = st.params.options.replicates_first, last = st.params.options.replicates_last;
    if (first > 0) {
        if (st.params.check_hillclimb != 'y' && st.params.check_programme_accuracy != 'y')
            fatal(st.out, "ERROR --replicates applies to the convergence and accuracy checks, not to an analysis\n");
        if (last > st.params.required_reps)
            fatal(st.out, "ERROR --replicates %d-%d goes beyond the %d replicates of the run (required_reps)\n", first,
                  last, st.params.required_reps);
        st.out.screen("running replicates %d-%d of %d; the others draw their random numbers and are skipped\n", first,
                      last, st.params.required_reps);
    }
    // With --replicates 3-5 and required_reps 10, replicates 1 and 2 go through skip_replicate, 3
    // to 5 run, and the loop breaks at 6. Skipping rather than jumping keeps the random stream
    // where a full run would have it.
    for (int r = 1; r <= st.params.required_reps; ++r) {
        if (first > 0 && r > last) break;
        if (first > 0 && r < first) {
            skip_replicate(st);
            continue;
        }
        st.out.both("\n Starting replicate number %d\n", r);
        if (st.observer != nullptr) st.observer->replicate_started(st.run_view(), r);
        // The engine is chosen here, once per replicate (--engine).
        if (st.params.options.engine == Engine::exact)
            run_replicate_exact(st, r);
        else
            run_replicate(st, r);
        if (st.observer != nullptr) st.observer->replicate_finished(st.run_view(), r);
        // What a replicate wrote is on disk before the next one starts.
        st.out.flush_results();
    }
    report_run_summary(st);
    st.out.flush();
    return 0;
}

}  // namespace

// Exit status is 0 on success and 1 on a fatal stop, lack of memory or another exception. SIGINT
// gives 130 and SIGTERM gives 143. Each branch clears the interrupt so later output is not cut
// short.
int run_program(State& st) {
    InterruptHandlers handlers;
    int status;
    try {
        status = run_stages(st);
    } catch (const FatalStop&) {
        status = 1;
    } catch (const Interrupted& interrupt) {
        const bool term = interrupt.signal() == SIGTERM;
        clear_interrupt();
        st.out.both("\nrun interrupted by %s before it finished: the results above are incomplete\n",
                    term ? "SIGTERM" : "SIGINT");
        status = term ? 143 : 130;
    } catch (const std::bad_alloc&) {
        clear_interrupt();
        st.out.screen("\nERROR out of memory: the run cannot go on\n");
        status = 1;
    } catch (const std::exception& e) {
        clear_interrupt();
        st.out.screen("\nERROR the run failed unexpectedly: %s\n", e.what());
        status = 1;
    }
    clear_interrupt();
    // The screen holds the results even when the results file could not be
    // written; the last line says so and the status shows it.
    const bool lock_refused = st.out.lock_holder() != 0;
    // A lock refusal already drew its own message, and the file was never this run's, so it is not
    // reported again. Status is raised only from 0, which keeps 130 or 143 after an interrupt.
    if (!st.out.close_results() && !lock_refused) {
        st.out.screen("ERROR the results file %s was not written: %s\n",
                      st.params.options.shown(st.out.results_name()).c_str(), std::strerror(st.out.results_error()));
        if (status == 0) status = 1;
    }
    // The final flush can itself be interrupted; catching that here still lets the status computed
    // above be returned.
    try {
        st.out.flush();
    } catch (const Interrupted&) {
        clear_interrupt();
    }
    return status;
}

}  // namespace qvx
