/*
 * Turns a command line into one program run and its exit status. run_command sends the design,
 * help, analyse, check and import cases elsewhere; only a plain run builds a State and goes
 * through run_watched. run_watched gathers the watchers the options ask for: with --out an
 * OutputSet, whose tables and run record watch the run, and with progress a ProgressLine. Watchers
 * passes each milestone on to them, and a tap copies screen text to the progress line and the
 * record. The order is fixed: open the output set, run, detach tap and observer, finish the
 * progress line, then close the output set.
 */
#include "cli/run_command.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "check/check.h"
#include "cli/command_line.h"
#include "cli/design_command.h"
#include "cli/progress.h"
#include "output_set/output_set.h"
#include "report/report.h"
#include "run/run.h"
#include "tables/run_record.h"
#include "tables/tables.h"

namespace qvx {

namespace {

// Hands every milestone to each watcher in turn.
class Watchers : public RunObserver {
public:
    // Pointers it does not own, in the order milestones reach them: tables, then record, then
    // progress line; their owners in run_watched outlive every call.
    std::vector<RunObserver*> list;

    void parameters_read(const RunView& st) override {
        for (RunObserver* o : list) o->parameters_read(st);
    }
    void replicate_started(const RunView& st, int r) override {
        for (RunObserver* o : list) o->replicate_started(st, r);
    }
    void estimates_reported(const RunView& st) override {
        for (RunObserver* o : list) o->estimates_reported(st);
    }
    void replicate_finished(const RunView& st, int r) override {
        for (RunObserver* o : list) o->replicate_finished(st, r);
    }
    void data_line(const RunView& st, long long line, const int* fields, const int* codes,
                   const char* reason) override {
        for (RunObserver* o : list) o->data_line(st, line, fields, codes, reason);
    }
    void interval_started(const RunView& st, int held) override {
        for (RunObserver* o : list) o->interval_started(st, held);
    }
    void profile_point(const RunView& st, int held, double value, double log_likelihood) override {
        for (RunObserver* o : list) o->profile_point(st, held, value, log_likelihood);
    }
    void climb_pass(const RunView& st, double best) override {
        for (RunObserver* o : list) o->climb_pass(st, best);
    }
    void climb_cap(const RunView& st) override {
        for (RunObserver* o : list) o->climb_cap(st);
    }
    void models_compared(const RunView& st, const std::vector<FamilyFit>& fits) override {
        for (RunObserver* o : list) o->models_compared(st, fits);
    }
    void fit_checked(const RunView& st, const GoodnessOfFit& gof) override {
        for (RunObserver* o : list) o->fit_checked(st, gof);
    }
    void bootstrap_step(const RunView& st, int done, int total) override {
        for (RunObserver* o : list) o->bootstrap_step(st, done, total);
    }
};

}  // namespace

namespace {

// The output set of a run with --out: its lock, the clearing of an earlier
// run's files, the run record written first as "running", and at the end
// every file renamed into place, each failure named on the screen.
class OutputSet {
public:
    // Only a reference to `arguments` is kept, so the caller's vector must outlive this object.
    OutputSet(State& st, const std::vector<std::string>& arguments) : st_(st), arguments_(arguments) {}

    // Before the run: returns 0 when the run may go on, else its exit status
    // after the message.
    int open() {
        const RunOptions& options = st_.params.options;
        const std::string& prefix = options.out_prefix;
        // The prefix lock comes first; any outcome but held returns 1 before a file is touched.
        if (const PrefixLock::Outcome got = lock_.acquire(prefix); got != PrefixLock::Outcome::held) {
            st_.out.screen("%s", lock_refusal(lock_, got, prefix).c_str());
            return 1;
        }
        // Files of an earlier run under this prefix go before any is
        // written, so that none of them can pass for a file of this run.
        std::vector<std::string> names = table_files(prefix);
        const std::vector<std::string> report = report::report_files(prefix);
        names.insert(names.end(), report.begin(), report.end());
        // Every name is checked before any is removed, so one device or folder among them leaves
        // all files as they were.
        for (const std::string& name : names)
            if (is_special_file(name)) {
                st_.out.screen(
                    "ERROR %s is not a regular file (a device, a folder or a link to one): the output set "
                    "%s would write there; remove it or choose another --out prefix\n",
                    name.c_str(), prefix.c_str());
                return 1;
            }
        std::vector<std::string> failed;
        // remove_files returns what it removed and fills `failed`; any failure stops the run after
        // each one is named.
        const std::vector<std::string> removed = remove_files(names, failed);
        if (!failed.empty()) {
            for (const std::string& f : failed)
                st_.out.screen("ERROR a file of an earlier run under %s cannot be removed: %s\n", prefix.c_str(),
                               f.c_str());
            return 1;
        }
        // The files this run writes in any case replace their namesakes
        // silently; the others are named.
        std::vector<std::string> always = table_files(prefix);
        // Only the first six table names and the run record count as always written; a removed
        // file outside these seven is listed on the screen.
        always.resize(6);
        always.push_back(record_path());
        std::string named;
        for (const std::string& f : removed)
            if (std::find(always.begin(), always.end(), f) == always.end()) named += " " + f;
        if (!named.empty())
            st_.out.screen("Removed the files of an earlier run under %s that this run may not write again:%s\n",
                           prefix.c_str(), named.c_str());

        // The record is written as running before the tables open, so a later stop through fail()
        // finds it and rewrites it with status 1.
        record_ = std::make_unique<RunRecord>(options, arguments_);
        if (const int error = record_->write(st_, RunRecord::kRunning, record_path(), {})) {
            st_.out.screen("ERROR the run record %s cannot be written: %s\n", record_path().c_str(),
                           std::strerror(error));
            return 1;
        }
        tables_ = std::make_unique<TableWriter>(prefix);
        int error = 0;
        // open_failure names the table that failed and sets `error`; zero means every table
        // opened.
        const std::string table = tables_->open_failure(error);
        if (error != 0) {
            // With tables_ gone, tables() returns null, but run_watched returns before it would
            // use it.
            tables_.reset();
            return fail(formatted("ERROR the table %s cannot be written: %s\n", table.c_str(), std::strerror(error)));
        }
        return 0;
    }

    TableWriter* tables() { return tables_.get(); }
    RunRecord* record() { return record_.get(); }

    // After the run: every file renamed into place, the report drawn, the
    // record written last. Returns the exit status, 1 when an output failed.
    int close(int status) {
        // A failed output turns a status of 0 into 1; a nonzero run status is kept as it was.
        tables_->finish(st_, status);
        std::vector<std::string> outputs = tables_->written();
        std::vector<std::string> errors;
        for (const auto& [path, error] : tables_->failed())
            errors.push_back(formatted("ERROR the table %s was not written: %s\n", path.c_str(), std::strerror(error)));
        if (status == 0 && !errors.empty()) status = 1;
        if (st_.params.options.report) {
            // The report is drawn from the tables and the record as written;
            // the record is then written again so that it lists the report's
            // files.
            write_record(status, outputs, errors);
            try {
                std::vector<std::string> failed;
                std::vector<int> reasons;
                std::vector<std::string> written =
                    report::write_report_files(st_.params.options.out_prefix, &failed, &reasons);
                outputs.insert(outputs.end(), written.begin(), written.end());
                for (std::size_t f = 0; f < failed.size(); ++f)
                    errors.push_back(formatted("ERROR the report file %s was not written: %s\n", failed[f].c_str(),
                                               std::strerror(reasons[f])));
            } catch (const std::bad_alloc&) {
                errors.push_back(formatted("ERROR out of memory while drawing the report %s.report.html\n",
                                           st_.params.options.out_prefix.c_str()));
            }
            if (status == 0 && !errors.empty()) status = 1;
        }
        write_record(status, outputs, errors);
        // Errors go to the screen only after the final record, so a record failure is among them;
        // the lock is released last.
        for (const std::string& e : errors) st_.out.screen("%s", e.c_str());
        lock_.release();
        return status;
    }

private:
    std::string record_path() const { return st_.params.options.out_prefix + ".run.json"; }

    // The final record; a failure to write it joins the errors.
    void write_record(int status, const std::vector<std::string>& outputs, std::vector<std::string>& errors) {
        // The record carries only the last error, trailing newlines stripped; none gives an empty
        // message.
        std::string message = errors.empty() ? std::string() : errors.back();
        while (!message.empty() && message.back() == '\n') message.pop_back();
        if (const int error = record_->write(st_, status, record_path(), outputs, message)) {
            const std::string e =
                formatted("ERROR the run record %s was not written: %s\n", record_path().c_str(), std::strerror(error));
            // write_record can run twice in one close, so the same record failure is added only
            // once.
            if (std::find(errors.begin(), errors.end(), e) == errors.end()) errors.push_back(e);
        }
    }

    // A stop before the run began: the record says so.
    int fail(const std::string& message) {
        std::string line = message;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        // Without a record nothing is written; a failure to write it here is not reported.
        if (record_) record_->write(st_, 1, record_path(), {}, line);
        st_.out.screen("%s", message.c_str());
        return 1;
    }

public:
    // An interrupt before the run began (while the inputs were being
    // fingerprinted, say): the record says so, and nothing was run.
    int interrupted() {
        const int signal = pending_interrupt();
        clear_interrupt();
        // SIGTERM gives 143 and anything else 130, the usual shell statuses for these two signals.
        const int status = signal == SIGTERM ? 143 : 130;
        const std::string line = formatted("run interrupted by %s before it started: nothing was run",
                                           signal == SIGTERM ? "SIGTERM" : "SIGINT");
        if (record_) record_->write(st_, status, record_path(), {}, line);
        // The tables are dropped unfinished, so no table is renamed into place for a run that
        // never began.
        tables_.reset();
        st_.out.screen("%s\n", line.c_str());
        return status;
    }

private:
    State& st_;
    const std::vector<std::string>& arguments_;
    PrefixLock lock_;
    std::unique_ptr<RunRecord> record_;
    std::unique_ptr<TableWriter> tables_;
};

// Interrupts are honoured from before the inputs are fingerprinted.
struct InterruptScope {
    InterruptScope() {
        // A stale interrupt from before the scope is cleared first, so only one arriving now
        // counts.
        clear_interrupt();
        install_interrupt_handlers();
    }
    ~InterruptScope() { restore_interrupt_handlers(); }
};

}  // namespace

int run_watched(State& st, const std::vector<std::string>& arguments, std::FILE* progress_stream,
                bool progress_shares_screen) {
    const RunOptions& options = st.params.options;
    std::unique_ptr<OutputSet> set;
    std::optional<InterruptScope> interrupts;
    std::unique_ptr<ProgressLine> progress;
    Watchers watchers;
    if (!options.out_prefix.empty()) {
        set = std::make_unique<OutputSet>(st, arguments);
        // Held until the run installs its own handlers.
        interrupts.emplace();
        int status;
        try {
            status = set->open();
        } catch (const Interrupted&) {
            // An interrupt while opening may surface as an exception, or only as a pending signal
            // after open returned 0; both end in interrupted().
            status = set->interrupted();
        }
        if (status == 0 && pending_interrupt() != 0) status = set->interrupted();
        if (status != 0) {
            st.out.flush();
            return status;
        }
        // Both pointers are owned by `set`, which lives until this function returns.
        watchers.list.push_back(set->tables());
        watchers.list.push_back(set->record());
    }
    if (options.progress) {
        progress = std::make_unique<ProgressLine>(progress_stream, progress_shares_screen);
        watchers.list.push_back(progress.get());
    }
    // With nobody watching, the run goes ahead with no observer and no tap.
    if (watchers.list.empty()) return run_program(st);

    RunRecord* record = set ? set->record() : nullptr;
    st.observer = &watchers;
    // The tap captures `progress` and `record` by reference: the progress line is wiped before
    // screen text, and the record keeps a copy.
    st.out.set_tap([&](Output::Stream stream, const std::string& text) {
        if (progress) progress->text(stream, text);
        if (record) record->text(stream, text);
    });
    int status = run_program(st);
    // Tap and observer are detached before finish and close, so no milestone or text reaches a
    // finished watcher.
    st.out.set_tap(nullptr);
    st.observer = nullptr;

    // The progress line is left before close prints its errors, so they do not land on top of it.
    if (progress) progress->finish();
    if (set) {
        try {
            status = set->close(status);
        } catch (const std::bad_alloc&) {
            // Out of memory while closing gives status 1, whatever the run returned.
            st.out.screen("ERROR out of memory while writing the output set %s\n", options.out_prefix.c_str());
            status = 1;
        }
        st.out.flush();
    }
    return status;
}

int run_command(int argc, const char* const argv[]) {
    if (is_design_command(argc, argv)) return design_command(argc, argv);
    CommandLine cl = parse_command_line(argc, argv);
    if (cl.outcome == CommandLine::Outcome::done) {
        std::fputs(cl.out_text.c_str(), stdout);
        std::fputs(cl.err_text.c_str(), stderr);
        return cl.status;
    }
    if (cl.outcome == CommandLine::Outcome::analyse) {
        Output out;
        // An analysis shows progress when asked or when standard error is a terminal.
        cl.analyse.progress = cl.analyse.progress || ::isatty(STDERR_FILENO) != 0;
        return analyse_sheet(cl.analyse, cl.arguments, out, stderr);
    }
    if (cl.outcome == CommandLine::Outcome::check || cl.outcome == CommandLine::Outcome::import) {
        Output out;
        return cl.outcome == CommandLine::Outcome::check ? check_inputs(cl.options, out) : import_sheet(cl.import, out);
    }
    // A terminal watching standard error sees the progress line unasked.
    const bool error_terminal = ::isatty(STDERR_FILENO) != 0;
    if (error_terminal) cl.options.progress = true;
    auto st = std::make_unique<State>();
    st->setup().options = cl.options;
    // The line shares the screen only when both streams are terminals; with standard output
    // redirected to a file, screen text does not wipe the line.
    return run_watched(*st, cl.arguments, stderr, error_terminal && ::isatty(STDOUT_FILENO) != 0);
}

}  // namespace qvx
