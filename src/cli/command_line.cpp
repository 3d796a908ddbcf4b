#include "cli/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <system_error>



namespace qvx {

namespace {

namespace fs = std::filesystem;

const char* const kUsage = "usage: quorvex [OPTIONS] [FOLDER]\n";

const char* const kFooter =
    "With no FOLDER the current folder is used. The default files are taken\n"
    "inside FOLDER; a FILE or PREFIX given with an option is taken as written\n"
    "(relative to the current folder). With no option at all the run is the\n"
    "classic one: screen output, QVXoutput.txt and exit status as always.\n"
    "\n"
    "Exit status: 0 the run completed; 1 the run stopped on an error (its\n"
    "message is the last line of the screen output); 2 a usage error (nothing\n"
    "was run and no file was touched).";

// Which engine a run may use in this build. The exact engine is refused
// until it is part of the program.
constexpr bool kExactEngineAvailable = false;

struct UsageError {
    std::string message;
};

// Whole decimal number in 0 .. 2^32 - 1, nothing else.
std::uint32_t parse_seed(const std::string& text) {
    if (text.empty() || text.size() > 10) throw UsageError{"--seed: '" + text + "' is not a whole number from 0 to 4294967295"};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw UsageError{"--seed: '" + text + "' is not a whole number from 0 to 4294967295"};
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) throw UsageError{"--seed: '" + text + "' is not a whole number from 0 to 4294967295"};
    return static_cast<std::uint32_t>(value);
}

void require_input(const std::string& option, const std::string& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw UsageError{option + ": file '" + path + "' does not exist"};
    if (fs::is_directory(path, ec)) throw UsageError{option + ": '" + path + "' is a folder, not a file"};
}

// An output is written into a folder that must exist and accept files.
void require_output_folder(const std::string& option, const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    if (!fs::is_directory(parent, ec))
        throw UsageError{option + ": folder '" + parent.string() + "' does not exist"};
    if (::access(parent.c_str(), W_OK) != 0)
        throw UsageError{option + ": folder '" + parent.string() + "' cannot be written to"};
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const argv[]) {
    CommandLine cl;
    for (int i = 0; i < argc; ++i) cl.arguments.emplace_back(argv[i]);

    CLI::App app{"Quorvex " + std::string(QVX_VERSION) +
                     ": maximum-likelihood estimates of dhfr haplotype frequencies from blood samples\n"
                     "that may carry several parasite clones.",
                 "quorvex"};
    app.footer(kFooter);

    std::string folder, params, data, results, seed_text, engine = "classic", out;
    bool report = false, progress = false, quiet = false;
    app.add_option("FOLDER", folder, "Folder holding the input files; receives QVXoutput.txt");
    app.add_option("--params", params, "Parameter file (default FOLDER/QVXparameters.txt)")->type_name("FILE");
    app.add_option("--data", data, "Data file (default FOLDER/QVXdatafile.txt)")->type_name("FILE");
    app.add_option("--results", results, "Results file (default FOLDER/QVXoutput.txt)")->type_name("FILE");
    app.add_option("--seed", seed_text, "Seed of the random source (default 3)")->type_name("N");
    app.add_option("--engine", engine, "Estimation engine: classic (default) or exact")
        ->type_name("NAME")
        ->check(CLI::IsMember({"classic", "exact"}));
    CLI::Option* out_option =
        app.add_option("--out", out, "Write tidy tables PREFIX.*.tsv and the run record PREFIX.run.json")
            ->type_name("PREFIX");
    app.add_flag("--report", report, "With --out: also write the report")->needs(out_option);
    app.add_flag("--progress", progress, "Show progress on standard error even when it is not a terminal");
    app.add_flag("--quiet", quiet, "Leave out the line-by-line report on the data file's records");
    app.set_version_flag("--version", std::string("quorvex ") + QVX_VERSION, "Print the version and exit");

    auto usage_error = [&cl](const std::string& message) {
        cl.outcome = CommandLine::Outcome::done;
        cl.status = kUsageStatus;
        cl.err_text = "quorvex: " + message + "\n" + kUsage + "Run 'quorvex --help' for the options.\n";
        return cl;
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        cl.outcome = CommandLine::Outcome::done;
        cl.out_text = app.help();
        return cl;
    } catch (const CLI::CallForVersion& e) {
        cl.outcome = CommandLine::Outcome::done;
        cl.out_text = std::string(e.what()) + "\n";
        return cl;
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }

    try {
        RunOptions& o = cl.options;
        if (!folder.empty()) {
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) throw UsageError{"folder '" + folder + "' does not exist"};
            o.folder = folder.back() == '/' ? folder : folder + "/";
        }
        if (!params.empty()) require_input("--params", params);
        if (!data.empty()) require_input("--data", data);
        if (!results.empty()) require_output_folder("--results", results);
        if (!out.empty()) require_output_folder("--out", out);
        o.params_file = params.empty() ? o.folder + o.params_file : params;
        o.data_file = data.empty() ? o.folder + o.data_file : data;
        o.results_file = results.empty() ? o.folder + o.results_file : results;
        if (!seed_text.empty()) o.seed = parse_seed(seed_text);
        if (engine == "exact") {
            if (!kExactEngineAvailable) throw UsageError{"--engine exact: the exact engine is not part of this build"};
            o.engine = Engine::exact;
        }
        o.out_prefix = out;
        o.report = report;
        o.progress = progress;
        o.quiet = quiet;
    } catch (const UsageError& e) {
        return usage_error(e.message);
    }
    return cl;
}

}  // namespace qvx
