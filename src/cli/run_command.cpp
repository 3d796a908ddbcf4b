#include "cli/run_command.h"

#include <unistd.h>

#include <memory>

#include "check/check.h"
#include "cli/command_line.h"
#include "cli/progress.h"
#include "report/report.h"
#include "run/run.h"
#include "tables/run_record.h"
#include "tables/tables.h"

namespace qvx {

namespace {

// Hands every milestone to each watcher in turn.
class Watchers : public RunObserver {
public:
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
    void data_line(const RunView& st, int line, const int* fields, const int* codes, const char* reason) override {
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

int run_watched(State& st, const std::vector<std::string>& arguments, std::FILE* progress_stream,
                bool progress_shares_screen) {
    const RunOptions& options = st.params.options;
    std::unique_ptr<TableWriter> tables;
    std::unique_ptr<RunRecord> record;
    std::unique_ptr<ProgressLine> progress;
    Watchers watchers;
    if (!options.out_prefix.empty()) {
        tables = std::make_unique<TableWriter>(options.out_prefix);
        record = std::make_unique<RunRecord>(options, arguments);
        watchers.list.push_back(tables.get());
        watchers.list.push_back(record.get());
    }
    if (options.progress) {
        progress = std::make_unique<ProgressLine>(progress_stream, progress_shares_screen);
        watchers.list.push_back(progress.get());
    }
    if (watchers.list.empty()) return run_program(st);

    st.observer = &watchers;
    st.out.set_tap([&](Output::Stream stream, const std::string& text) {
        if (progress) progress->text(stream, text);
        if (record) record->text(stream, text);
    });
    const int status = run_program(st);
    st.out.set_tap(nullptr);
    st.observer = nullptr;

    if (progress) progress->finish();
    if (tables) {
        tables->finish(st, status);
        for (const std::string& path : tables->failed())
            std::fprintf(stderr, "quorvex: could not write table %s\n", path.c_str());
        const std::string json = options.out_prefix + ".run.json";
        std::vector<std::string> outputs = tables->written();
        if (!record->write(st, status, json, outputs))
            std::fprintf(stderr, "quorvex: could not write run record %s\n", json.c_str());
        // The report is drawn from the tables and the record as written; the
        // record is then written again so that it lists the report's files.
        if (options.report) {
            std::vector<std::string> failed;
            std::vector<std::string> written = report::write_report_files(options.out_prefix, &failed);
            for (const std::string& path : failed)
                std::fprintf(stderr, "quorvex: could not write report file %s\n", path.c_str());
            outputs.insert(outputs.end(), written.begin(), written.end());
            if (!record->write(st, status, json, outputs))
                std::fprintf(stderr, "quorvex: could not write run record %s\n", json.c_str());
        }
    }
    return status;
}

int run_command(int argc, const char* const argv[]) {
    CommandLine cl = parse_command_line(argc, argv);
    if (cl.outcome == CommandLine::Outcome::done) {
        std::fputs(cl.out_text.c_str(), stdout);
        std::fputs(cl.err_text.c_str(), stderr);
        return cl.status;
    }
    if (cl.outcome == CommandLine::Outcome::analyse) {
        Output out;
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
    return run_watched(*st, cl.arguments, stderr, error_terminal && ::isatty(STDOUT_FILENO) != 0);
}

}  // namespace qvx
