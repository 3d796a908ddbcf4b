// Start-up and the replicate loop.
#include "run/run.h"

#ifndef QVX_VERSION
#error "QVX_VERSION must be defined by the build (the project version in CMakeLists.txt)"
#endif

namespace qvx {

int run_program(State& st) {
    try {
        st.rng.seed(st.options.seed);
        st.out.screen("This is Quorvex version %s\n\n", QVX_VERSION);
        if (!st.out.open_results(st.options.results_file.c_str()))
            st.out.screen("WARNING  cannot open file QVXoutput to write data\n");
        read_parameters(st);
        print_assumptions(st);
        if (st.observer != nullptr) st.observer->parameters_read(st);
        for (int r = 1; r <= st.required_reps; ++r) {
            st.out.both("\n Starting replicate number %d\n", r);
            if (st.observer != nullptr) st.observer->replicate_started(st, r);
            // The engine is chosen here, once per replicate (--engine).
            run_replicate(st, r);
            if (st.observer != nullptr) st.observer->replicate_finished(st, r);
        }
        report_run_summary(st);
        st.out.flush();
        st.out.close_results();
        return 0;
    } catch (const FatalStop&) {
        st.out.flush();
        st.out.close_results();
        return 1;
    }
}

}  // namespace qvx
