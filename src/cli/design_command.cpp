/*
 * Runs the `design` and `merge` subcommands. design_command drops the program name so each
 * subcommand parses its own options with CLI11, then hands off to design_run or merge_run. Both
 * turn every usage problem into a UsageError or a CLI11 ParseError, which usage() reports on
 * standard error with status 2 before any output file is written. Only then do they call the
 * design or merge code and return its status. A report is written afterwards only when that status
 * is 0 and --report was given.
 */
#include "cli/design_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/command_line.h"
#include "design/shards.h"
#include "report/report.h"
#include "tables/merge_runs.h"

namespace qvx {

namespace {

namespace fs = std::filesystem;

// Thrown by the argument checks and caught within the same function, so a usage problem becomes
// exit status 2 rather than a stop.
struct UsageError {
    std::string message;
};

// Checks only the folder part of an output prefix: 'results/run1' checks 'results', and a bare
// 'run1' checks the working directory. The error_code overload makes a missing or unreadable path
// come back false instead of throwing.
void require_prefix_folder(const std::string& prefix) {
    fs::path parent = fs::path(prefix).parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) throw UsageError{"--out: folder '" + parent.string() + "' does not exist"};
    if (::access(parent.c_str(), W_OK) != 0)
        throw UsageError{"--out: folder '" + parent.string() + "' cannot be written to"};
}

// Returns kUsageStatus so callers can end with `return usage(...)`.
int usage(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "quorvex %s: %s\nRun 'quorvex %s --help' for the options.\n", command.c_str(), message.c_str(),
                 command.c_str());
    return kUsageStatus;
}

// write_design_report lists in `failed` the paths it could not write. Each is named on standard
// error, and the caller's exit status stays as it was.
void write_report(const std::string& prefix) {
    std::vector<std::string> failed;
    report::write_design_report(prefix, &failed);
    for (const std::string& path : failed)
        std::fprintf(stderr, "quorvex: could not write report file %s\n", path.c_str());
}

int design_run(int argc, const char* const argv[]) {
    CLI::App app{
        "Simulate data sets of a study design and fit each with the exact engine: bias, RMSE and "
        "interval coverage of every estimated quantity.",
        "quorvex design"};
    std::string settings_file, out, range;
    std::vector<std::string> sets;
    bool report = false;
    int threads = 1;
    app.add_option("--threads", threads,
                   "Threads for each replicate's interval solves (0: one per core; the results "
                   "do not depend on it)")
        ->type_name("N")
        ->check(CLI::Range(0, 1024));
    app.add_option("--settings", settings_file, "Settings file: 'name = value' lines")->type_name("FILE");
    app.add_option("--set", sets, "One setting, after those of the file (repeatable)")->type_name("NAME=VALUE");
    app.add_option("--out", out, "Write PREFIX.replicates.tsv, .estimates.tsv, .summary.tsv and .run.json")
        ->type_name("PREFIX")
        ->required();
    app.add_option("--replicates", range, "Fit only replicates A to B of the run (a shard)")->type_name("A-B");
    app.add_flag("--report", report, "Also write the report PREFIX.report.html");
    std::string known;
    for (const std::string& k : design::setting_names()) known += (known.empty() ? "" : ", ") + k;
    app.footer("Settings: " + known +
               ".\nExit status: 0 done; 1 a stop (bad settings file, a fit that failed); 2 a usage error.");
    try {
        // --help surfaces as the CallForHelp exception: help goes to standard output with status
        // 0. Any other parse error, including a missing --out or a --threads outside 0 to 1024, is
        // a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage("design", e.what());
    }

    design::RunRequest request;
    Output output;
    try {
        if (!settings_file.empty()) {
            std::error_code ec;
            if (!fs::is_regular_file(settings_file, ec))
                throw UsageError{"--settings: file '" + settings_file + "' does not exist"};
        }
        require_prefix_folder(out);
        if (!range.empty()) {
            const std::string bad = parse_replicate_range(range, request.first, request.last);
            if (!bad.empty()) throw UsageError{bad};
        }
        // --set values are checked before any file is read or written.
        design::Settings probe;
        for (const std::string& s : sets) {
            const std::size_t eq = s.find('=');
            // Only the first '=' splits, so 'a=b=c' sets a to 'b=c'.
            if (eq == std::string::npos) throw UsageError{"--set: '" + s + "' is not NAME=VALUE"};
            const std::string problem = design::apply(probe, s.substr(0, eq), s.substr(eq + 1));
            if (!problem.empty()) throw UsageError{"--set: " + problem};
        }
    } catch (const UsageError& e) {
        return usage("design", e.message);
    }
    // The settings file is read only after every usage check has passed. A problem in its contents
    // is a stop (status 1) shown on screen, not a usage error.
    if (!settings_file.empty()) {
        std::ifstream in(settings_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string problem = design::parse(request.settings, text.str(), settings_file);
        if (!problem.empty()) {
            output.screen("ERROR %s\n", problem.c_str());
            return 1;
        }
    }
    // Applied after the file, so a --set wins over the file's value for the same name. The result
    // is discarded because each pair already passed on the probe.
    for (const std::string& s : sets) {
        const std::size_t eq = s.find('=');
        (void)design::apply(request.settings, s.substr(0, eq), s.substr(eq + 1));
    }
    // Checks the combined settings as a whole, beyond what each single value allowed.
    const std::string problem = design::validate(request.settings);
    if (!problem.empty()) {
        output.screen("ERROR study design: %s\n", problem.c_str());
        return 1;
    }
    // The range can be checked against the run only once the settings are known. For example,
    // --replicates 90-120 with 100 replicates is a usage error, raised after the settings file was
    // read but before anything is written.
    if (request.last > request.settings.replicates)
        return usage("design", "--replicates: " + range + " goes beyond the run's " +
                                   std::to_string(request.settings.replicates) + " replicates");
    // Here argv starts at the subcommand name, as design_command passed it.
    for (int i = 0; i < argc; ++i) request.arguments.emplace_back(argv[i]);
    request.sets = sets;
    request.settings_file = settings_file;
    request.prefix = out;
    request.threads = threads;
    std::vector<std::string> written;
    const int status = design::run_to_files(request, output, &written);
    if (status == 0 && report) write_report(out);
    return status;
}

int merge_run(int argc, const char* const argv[]) {
    CLI::App app{
        "Join the tables of shards of one run (a study design, or a convergence or accuracy check run with "
        "--replicates) and recompute its summary and report.",
        "quorvex merge"};
    std::vector<std::string> shards;
    std::string out;
    bool report = false;
    app.add_option("PREFIX", shards, "Prefixes of the shards (their --out)")->required();
    app.add_option("--out", out, "Prefix of the merged tables")->type_name("PREFIX")->required();
    app.add_flag("--report", report, "Also write the report PREFIX.report.html");
    app.footer(
        "Exit status: 0 merged; 1 refused (shards of different runs or versions, overlapping or missing "
        "replicates: nothing is written); 2 a usage error.");
    try {
        app.parse(argc, argv);
        // Kept inside the same try so a bad --out folder maps to status 2 like a parse error.
        require_prefix_folder(out);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage("merge", e.what());
    } catch (const UsageError& e) {
        return usage("merge", e.message);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    Output output;
    std::vector<std::string> written;
    // Shards of a study design, or of a convergence or accuracy check run
    // with --replicates. A record or table that is not what its name says
    // (edited by hand, cut short) is refused like any other mismatch.
    const bool design_shards = is_design_record(shards.front());
    int status = 1;
    try {
        status = design_shards ? design::merge(shards, out, arguments, output, &written)
                               : merge_runs(shards, out, arguments, output, &written);
    } catch (const std::exception& e) {
        output.screen(
            "ERROR merge: a shard's run record or tables are not as a run writes them (%s); nothing was "
            "written\n",
            e.what());
        return 1;
    }
    if (design_shards) {
        if (status == 0 && report) write_report(out);
        return status;
    }
    // Merged non-design runs get the general report files rather than the design report.
    if (status == 0 && report) {
        std::vector<std::string> failed;
        report::write_report_files(out, &failed);
        for (const std::string& path : failed)
            std::fprintf(stderr, "quorvex: could not write report file %s\n", path.c_str());
    }
    return status;
}

}  // namespace

bool is_design_command(int argc, const char* const argv[]) {
    // argc > 1 guards argv[1], the first word after the program name.
    return argc > 1 && (std::strcmp(argv[1], "design") == 0 || std::strcmp(argv[1], "merge") == 0);
}

int design_command(int argc, const char* const argv[]) {
    // The subcommand's own options follow its name.
    std::vector<const char*> rest(argv + 1, argv + argc);
    // Precondition: is_design_command returned true, so argv[1] exists. For `quorvex design --out
    // x`, argc is 4, rest is {"design", "--out", "x"} and n is 3, so CLI11 takes "design" as the
    // program name.
    const int n = argc - 1;
    const bool is_design = std::strcmp(argv[1], "design") == 0;
    return is_design ? design_run(n, rest.data()) : merge_run(n, rest.data());
}

}  // namespace qvx
