/*
 * Builds the command line with CLI11: the run's options plus the `import` and `analyse`
 * subcommands, then parses argv into a CommandLine whose outcome tells the caller what to do.
 * Help, version and usage errors end as outcome done with text to print and, for errors,
 * kUsageStatus. After CLI11 parses, every option in `valued` is refused if given empty; then the
 * branch of whichever subcommand was parsed checks its own options and converts their text into
 * ImportOptions, AnalyseOptions or RunOptions. Helpers throw UsageError, which each branch turns
 * into the usage-error outcome, so a usage error leaves no file touched.
 */
#include "cli/command_line.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/collisions.h"
#include "report/report.h"
#include "tables/tables.h"

namespace qvx {

namespace {

namespace fs = std::filesystem;

// Each usage line goes with the usage error of the subcommand that was parsed.
const char* const kUsage = "usage: quorvex [OPTIONS] [FOLDER]\n";
const char* const kImportUsage =
    "usage: quorvex import SHEET --codons COL1,COL2,COL3 [--clones COL] [--id COL] [--folder DIR] [--force]\n";

const char* const kAnalyseUsage =
    "usage: quorvex analyse SHEET --markers COL1,COL2,... [--moi known|nbinom|poisson|cpoisson] [--clones COL]\n"
    "       [--id COL] [--max-clones N] [--lose-minority --detection-limit X] [--alleles WT:MUT,...]\n"
    "       [--no-intervals] [--out PREFIX] [--progress]\n";

const char* const kFooter =
    "With no FOLDER the current folder is used. The default files are taken\n"
    "inside FOLDER; a FILE or PREFIX given with an option is taken as written\n"
    "(relative to the current folder). With no option at all the run is the\n"
    "classic one: screen output, QVXoutput.txt and exit status as always.\n"
    "\n"
    "Exit status: 0 the run completed; 1 the run stopped on an error (its\n"
    "message is the last line of the screen output); 2 a usage error (nothing\n"
    "was run and no file was touched).";

// Thrown by the checks below and caught once per branch, where usage_error turns it into the
// outcome.
struct UsageError {
    std::string message;
};

// A comma-separated list, empty items kept.
std::vector<std::string> split_list(const std::string& text) {
    // Example: "a,,b" gives {"a", "", "b"}, "a," gives {"a", ""} and "" gives {""}; callers refuse
    // empty items themselves.
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// Whole decimal number in 0 .. 2^32 - 1, nothing else.
std::uint32_t parse_seed(const std::string& text) {
    // At most 10 digits keeps the value far inside 64 bits; "4294967296" passes this length test
    // and is caught by the range test below. Leading zeros are allowed: "007" gives 7.
    if (text.empty() || text.size() > 10)
        throw UsageError{"--seed: '" + text + "' is not a whole number from 0 to 4294967295"};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw UsageError{"--seed: '" + text + "' is not a whole number from 0 to 4294967295"};
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) throw UsageError{"--seed: '" + text + "' is not a whole number from 0 to 4294967295"};
    return static_cast<std::uint32_t>(value);
}

// Whole decimal number in 0 .. most, nothing else.
int parse_count(const std::string& option, const std::string& text, int most) {
    const std::string message = option + ": '" + text + "' is not a whole number from 0 to " + std::to_string(most);
    // At most 9 digits, so the value stays below 10^9 and fits a long of any width before the
    // range test.
    if (text.empty() || text.size() > 9) throw UsageError{message};
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw UsageError{message};
        value = value * 10 + (c - '0');
    }
    if (value > most) throw UsageError{message};
    return static_cast<int>(value);
}

void require_input(const std::string& option, const std::string& path) {
    std::error_code ec;
    // With an error_code neither call throws; a path whose state cannot be read is reported as not
    // existing.
    if (!fs::exists(path, ec)) throw UsageError{option + ": file '" + path + "' does not exist"};
    if (fs::is_directory(path, ec)) throw UsageError{option + ": '" + path + "' is a folder, not a file"};
}

// An output is written into a folder that must exist and accept files.
void require_output_folder(const std::string& option, const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    // A bare file name such as "results.txt" has no parent part and is written to the current
    // folder.
    if (parent.empty()) parent = ".";
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) throw UsageError{option + ": folder '" + parent.string() + "' does not exist"};
    if (::access(parent.c_str(), W_OK) != 0)
        throw UsageError{option + ": folder '" + parent.string() + "' cannot be written to"};
}

}  // namespace

// Returns an empty string on success, else the message. A single number means a one-replicate
// range: "5" gives 5 to 5, "3-7" gives 3 to 7; "7-3", "-3" and "3-4-5" are refused, the last
// because "4-5" is not all digits. At most 9 digits keeps std::stoi from overflowing.
std::string parse_replicate_range(const std::string& text, int& first, int& last) {
    const std::string bad = "--replicates: '" + text + "' is not a range A-B of whole numbers with 1 <= A <= B";
    const std::size_t dash = text.find('-');
    const std::string a = text.substr(0, dash), b = dash == std::string::npos ? a : text.substr(dash + 1);
    for (const std::string& t : {a, b})
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return bad;
    first = std::stoi(a);
    last = std::stoi(b);
    if (first < 1 || first > last) return bad;
    return "";
}

CommandLine parse_command_line(int argc, const char* const argv[]) {
    CommandLine cl;
    // The arguments as given, kept for the run record.
    for (int i = 0; i < argc; ++i) cl.arguments.emplace_back(argv[i]);

    CLI::App app{"Quorvex " + std::string(QVX_VERSION) +
                     ": maximum-likelihood estimates of dhfr haplotype frequencies from blood samples\n"
                     "that may carry several parasite clones.",
                 "quorvex"};
    app.footer(kFooter);

    std::string folder, params, data, results, seed_text, engine = "classic", out;
    bool report = false, progress = false, quiet = false;
    // Options whose value must not be empty: an empty value would otherwise
    // quietly stand for the default.
    std::vector<const CLI::Option*> valued;
    valued.push_back(
        app.add_option("FOLDER", folder, "Folder holding the input files; receives QVXoutput.txt")->type_name("DIR"));
    valued.push_back(
        app.add_option("--params", params, "Parameter file (default FOLDER/QVXparameters.txt)")->type_name("FILE"));
    valued.push_back(app.add_option("--data", data, "Data file (default FOLDER/QVXdatafile.txt)")->type_name("FILE"));
    valued.push_back(
        app.add_option("--results", results, "Results file (default FOLDER/QVXoutput.txt)")->type_name("FILE"));
    valued.push_back(app.add_option("--seed", seed_text, "Seed of the random source (default 3)")->type_name("N"));
    app.add_option("--engine", engine, "Estimation engine: classic (default) or exact")
        ->type_name("NAME")
        ->check(CLI::IsMember({"classic", "exact"}));
    CLI::Option* out_option =
        app.add_option("--out", out, "Write tidy tables PREFIX.*.tsv and the run record PREFIX.run.json")
            ->type_name("PREFIX");
    valued.push_back(out_option);
    // CLI11 refuses --report without --out before parsing finishes.
    app.add_flag("--report", report, "With --out: also write the report")->needs(out_option);
    app.add_flag("--progress", progress, "Show progress on standard error even when it is not a terminal");
    app.add_flag("--quiet", quiet, "Leave out the line-by-line report on the data file's records");
    bool moi_compare = false;
    std::string gof_text;
    app.add_flag("--moi-compare", moi_compare,
                 "Exact engine: fit every distribution of clones per person the data allow and compare them by AIC");
    valued.push_back(app.add_option("--gof-bootstrap", gof_text,
                                    "Exact engine: goodness of fit of the blood genotypes, with a p-value from B data "
                                    "sets simulated from the fit")
                         ->type_name("B"));
    std::string threads_text, focus, codon_names;
    valued.push_back(
        app.add_option("--threads", threads_text,
                       "Exact engine: threads for the interval solves (default: the machine's cores); the output "
                       "does not depend on it")
            ->type_name("N"));
    valued.push_back(app.add_option("--focus", focus,
                                    "Haplotype the report's headline shows, codons in order, 1 mutant (default 111)")
                         ->type_name("HAPLOTYPE"));
    valued.push_back(
        app.add_option("--codon-names", codon_names, "Names of the three codons in reports (default 51,59,108)")
            ->type_name("A,B,C"));
    std::string range;
    valued.push_back(app.add_option("--replicates", range,
                                    "Fit only replicates A to B of a convergence or accuracy check (the others draw "
                                    "their random numbers and are skipped)")
                         ->type_name("A-B"));
    std::vector<std::string> sets;
    app.add_option("--set", sets, "Read VALUE in place of that line of the parameter file (repeatable)")
        ->type_name("NAME=VALUE");
    bool check = false;
    // --check writes nothing, so it cannot be combined with --out.
    app.add_flag("--check", check,
                 "Read the input files as a run would, show what was understood and warn of common mistakes; "
                 "write nothing (exit 0 if a run could start, 1 if not)")
        ->excludes(out_option);

    ImportOptions& import = cl.import;
    std::string codons;
    CLI::App* import_app = app.add_subcommand(
        "import",
        "Turn a spreadsheet export (comma, semicolon or tab separated, with or without a header row) into "
        "QVXdatafile.txt and QVXsamples.tsv");
    import_app->footer(
        "Columns are named by header text or by number from 1 (a whole number is always\n"
        "a column number). Empty, NA and . cells are missing and written as 99.\n"
        "\n"
        "Exit status: 0 both files were written; 1 a problem in the sheet (each one is\n"
        "named with its line and value, and nothing is written); 2 a usage error.");
    valued.push_back(
        import_app->add_option("SHEET", import.sheet, "The spreadsheet export")->type_name("FILE")->required());
    valued.push_back(import_app->add_option("--codons", codons, "The three codon columns, by header name or number")
                         ->type_name("COL1,COL2,COL3")
                         ->required());
    valued.push_back(
        import_app->add_option("--clones", import.clones, "Column of clone counts (without it: 99, unknown)")
            ->type_name("COL"));
    valued.push_back(
        import_app->add_option("--id", import.id, "Column of sample ids, for QVXsamples.tsv")->type_name("COL"));
    valued.push_back(
        import_app->add_option("--folder", import.folder, "Folder that receives the files (default the current one)")
            ->type_name("DIR"));
    import_app
        ->add_option("--header", import.header,
                     "yes: the first row is a header row; no: every row is data (default: a header row when a "
                     "column is named by text, or when the first row's codon or clone cells are not values)")
        ->type_name("yes|no")
        ->check(CLI::IsMember({"yes", "no"}));
    import_app->add_flag("--force", import.force, "Replace QVXdatafile.txt and QVXsamples.tsv if they exist");

    AnalyseOptions& analyse = cl.analyse;
    std::string marker_list, moi_name, allele_list;
    // Defaults for analyse; a detection limit of -1 marks "not given" and is tested after parsing.
    int max_clones = 20;
    double detection_limit = -1.0;
    bool no_intervals = false;
    CLI::App* analyse_app = app.add_subcommand(
        "analyse",
        "Haplotype frequencies of any number (1 to 8) of biallelic markers from a spreadsheet export "
        "(comma, semicolon or tab separated, with a header row)");
    analyse_app->footer(
        "Marker cells are 0 (wildtype only), 1 (mixed), 2 (mutant only); empty, NA, . or\n"
        "99 is missing. Columns are named by header text or by number from 1.\n"
        "Without --moi the clonality is known when --clones is given, else nbinom.\n"
        "\n"
        "Exit status: 0 the analysis completed; 1 a problem in the sheet or an analysis\n"
        "that cannot be done (the message says which); 2 a usage error.");
    analyse_app->add_option("SHEET", analyse.sheet, "The spreadsheet export")->required();
    analyse_app->add_option("--markers", marker_list, "The marker columns, in haplotype order")
        ->type_name("COL1,COL2,...")
        ->required();
    analyse_app->add_option("--moi", moi_name, "Clones per person: known, nbinom, poisson or cpoisson")
        ->type_name("FAMILY")
        ->check(CLI::IsMember({"known", "nbinom", "poisson", "cpoisson"}));
    analyse_app->add_option("--clones", analyse.clones, "Column of clone counts")->type_name("COL");
    analyse_app->add_option("--id", analyse.id, "Column of sample ids, for messages")->type_name("COL");
    analyse_app
        ->add_option("--max-clones", max_clones,
                     "Largest number of clones a person may carry (1 to 60, "
                     "default 20)")
        ->type_name("N")
        ->check(CLI::Range(1, 60));
    CLI::Option* lose_option = analyse_app->add_flag("--lose-minority", analyse.settings.lose_minority,
                                                     "Clones below the detection limit go undetected");
    analyse_app
        ->add_option("--detection-limit", detection_limit,
                     "Share of a person's clones below which a minority goes undetected, in [0, 0.5)")
        ->type_name("X")
        ->check(CLI::Range(0.0, 0.4999999999))
        ->needs(lose_option);
    analyse_app
        ->add_option("--alleles", allele_list,
                     "Wildtype and mutant letter of every marker, e.g. N:I,C:R,S:N,A:G,K:E, to name haplotypes")
        ->type_name("WT:MUT,...");
    analyse_app->add_flag("--no-intervals", no_intervals, "Leave out the profile-likelihood intervals");
    analyse_app
        ->add_option("--threads", analyse.settings.threads,
                     "Threads for the interval searches (0, the default: one per core); the results are the "
                     "same for any number")
        ->type_name("N")
        ->check(CLI::Range(0, 1024));
    CLI::Option* analyse_out =
        analyse_app
            ->add_option("--out", analyse.out, "Write the tables PREFIX.*.tsv and the run record PREFIX.run.json")
            ->type_name("PREFIX");
    analyse_app->add_flag("--progress", analyse.progress, "Show each stage on standard error");
    analyse_app
        ->add_flag("--report", analyse.report,
                   "With --out: also write the report PREFIX.report.html (and PREFIX.haplotypes.svg)")
        ->needs(analyse_out);

    app.set_version_flag("--version", std::string("quorvex ") + QVX_VERSION, "Print the version and exit");

    // Records the error in `cl` and returns it, so every check can end with `return
    // usage_error(...)`; the usage line shown is that of the subcommand that was parsed.
    auto usage_error = [&cl, import_app, analyse_app](const std::string& message) {
        cl.outcome = CommandLine::Outcome::done;
        cl.status = kUsageStatus;
        cl.err_text =
            "quorvex: " + message + "\n" +
            (import_app->parsed()    ? std::string(kImportUsage) + "Run 'quorvex import --help' for the options.\n"
             : analyse_app->parsed() ? std::string(kAnalyseUsage) + "Run 'quorvex analyse --help' for the options.\n"
                                     : std::string(kUsage) + "Run 'quorvex --help' for the options.\n");
        return cl;
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        cl.outcome = CommandLine::Outcome::done;
        // Help asked inside a subcommand shows that subcommand's help, not the main one.
        cl.out_text = import_app->parsed()    ? import_app->help()
                      : analyse_app->parsed() ? analyse_app->help()
                                              : app.help();
        return cl;
    } catch (const CLI::CallForVersion& e) {
        cl.outcome = CommandLine::Outcome::done;
        cl.out_text = std::string(e.what()) + "\n";
        return cl;
    } catch (const CLI::ParseError& e) {
        return usage_error(e.what());
    }

    // An option given as an empty string, e.g. --data '', is refused here rather than standing for
    // the default.
    for (const CLI::Option* option : valued)
        if (option->count() > 0)
            for (const std::string& value : option->results())
                if (value.empty())
                    return usage_error(
                        (option->get_name().empty() ? option->get_name(true, false) : option->get_name()) +
                        " is empty; give " + option->get_type_name());

    if (import_app->parsed()) {
        try {
            // The options of a run mean nothing to an import.
            for (const CLI::Option* option : app.get_options())
                if (option->count() > 0)
                    throw UsageError{"import: " + option->get_name() + " is an option of a run, not of import"};
            import.codons = split_list(codons);
            // Exactly three non-empty names: "a,b" and "a,,c" are both refused.
            if (import.codons.size() != 3 || import.codons[0].empty() || import.codons[1].empty() ||
                import.codons[2].empty())
                throw UsageError{"import --codons: '" + codons +
                                 "' must name three columns separated by commas, e.g. dhfr51,dhfr59,dhfr108"};
            require_input("import", import.sheet);
            std::error_code ec;
            if (!fs::is_directory(import.folder, ec))
                throw UsageError{"import --folder: folder '" + import.folder + "' does not exist"};
            const fs::path into = import.folder;
            std::vector<NamedFile> outputs;
            // The .part names are compared too, so none of the files import writes in the folder
            // can be the sheet.
            for (const char* name :
                 {"QVXdatafile.txt", "QVXsamples.tsv", "QVXdatafile.txt.part", "QVXsamples.tsv.part"})
                outputs.push_back({"import: the output", (into / name).string()});
            if (auto clash = output_overwrites_input(outputs, {{"the sheet", import.sheet}})) throw UsageError{*clash};
        } catch (const UsageError& e) {
            return usage_error(e.message);
        }
        cl.outcome = CommandLine::Outcome::import;
        return cl;
    }

    if (analyse_app->parsed()) {
        try {
            // As for import, run options are refused alongside analyse.
            for (const CLI::Option* option : app.get_options())
                if (option->count() > 0)
                    throw UsageError{"analyse: " + option->get_name() + " is an option of a run, not of analyse"};
            analyse.markers = split_list(marker_list);
            for (const std::string& m : analyse.markers)
                if (m.empty())
                    throw UsageError{"analyse --markers: '" + marker_list +
                                     "' must name the marker columns separated by commas, e.g. "
                                     "dhfr51,dhfr59,dhfr108,dhps437,dhps540"};
            if (analyse.markers.size() > static_cast<std::size_t>(markers::kMaxMarkers))
                throw UsageError{"analyse --markers: at most " + std::to_string(markers::kMaxMarkers) +
                                 " markers, not " + std::to_string(analyse.markers.size())};
            markers::Settings& st = analyse.settings;
            // Default clonality: known when a clone column is given, else nbinom.
            if (moi_name.empty()) moi_name = analyse.clones.empty() ? "nbinom" : "known";
            // CLI11 has already limited the name to the four families, so the last arm can only be
            // nbinom.
            st.moi = moi_name == "known"      ? markers::MoiFamily::known
                     : moi_name == "poisson"  ? markers::MoiFamily::poisson
                     : moi_name == "cpoisson" ? markers::MoiFamily::cpoisson
                                              : markers::MoiFamily::nbinom;
            if (st.moi == markers::MoiFamily::known && analyse.clones.empty())
                throw UsageError{"analyse --moi known needs --clones, the column of clone counts"};
            st.max_clones = max_clones;
            // A limit still at -1 was never given; without --lose-minority the limit is forced to
            // 0.
            if (st.lose_minority && detection_limit < 0.0)
                throw UsageError{"analyse --lose-minority needs --detection-limit X"};
            st.detection_limit = st.lose_minority ? detection_limit : 0.0;
            st.intervals = !no_intervals;
            if (!allele_list.empty()) {
                const std::vector<std::string> pairs = split_list(allele_list);
                // One pair per marker: five markers need five pairs.
                if (pairs.size() != analyse.markers.size())
                    throw UsageError{"analyse --alleles: " + std::to_string(pairs.size()) + " pairs for " +
                                     std::to_string(analyse.markers.size()) + " markers"};
                for (const std::string& p : pairs) {
                    const std::size_t colon = p.find(':');
                    // Exactly one colon with text on both sides and no tab or line break: "S:N" is
                    // accepted, "SN", ":N" and "S:N:X" are not.
                    if (colon == std::string::npos || colon == 0 || colon + 1 == p.size() ||
                        p.find(':', colon + 1) != std::string::npos || p.find_first_of("\t\r\n") != std::string::npos)
                        throw UsageError{"analyse --alleles: '" + p + "' is not WILDTYPE:MUTANT, e.g. S:N"};
                    analyse.alleles.wildtype.push_back(p.substr(0, colon));
                    analyse.alleles.mutant.push_back(p.substr(colon + 1));
                }
            }
            // File checks come after the option checks, so a bad option is reported first even
            // when the sheet is missing.
            require_input("analyse", analyse.sheet);
            if (!analyse.out.empty()) require_output_folder("analyse --out", analyse.out);
        } catch (const UsageError& e) {
            return usage_error(e.message);
        }
        cl.outcome = CommandLine::Outcome::analyse;
        return cl;
    }

    try {
        RunOptions& o = cl.options;
        if (!folder.empty()) {
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) throw UsageError{"folder '" + folder + "' does not exist"};
            // The trailing slash lets the default names be joined directly: "data" gives
            // "data/QVXparameters.txt".
            o.folder = folder.back() == '/' ? folder : folder + "/";
        }
        if (!params.empty()) require_input("--params", params);
        if (!data.empty()) require_input("--data", data);
        if (!results.empty()) require_output_folder("--results", results);
        if (!out.empty()) {
            // The prefix ends in a file stem: "sub/" would make hidden files.
            const std::string stem = fs::path(out).filename().string();
            if (stem.empty() || stem == "." || stem == "..")
                throw UsageError{"--out: '" + out + "' names a folder, not a prefix; give a file stem too, e.g. '" +
                                 (out.back() == '/' ? out : out + "/") + "run1'"};
            require_output_folder("--out", out);
        }
        // A file named with an option is taken as written; only the defaults are placed inside the
        // folder.
        o.params_file = params.empty() ? o.folder + o.params_file : params;
        o.data_file = data.empty() ? o.folder + o.data_file : data;
        o.results_file = results.empty() ? o.folder + o.results_file : results;
        if (!seed_text.empty()) o.seed = parse_seed(seed_text);
        if (engine == "exact") o.engine = Engine::exact;
        o.out_prefix = out;
        o.cap_line_warnings = !out.empty();
        o.report = report;
        o.progress = progress;
        o.quiet = quiet;
        // --moi-compare and --gof-bootstrap are refused unless --engine exact was chosen.
        if ((moi_compare || !gof_text.empty()) && o.engine != Engine::exact)
            throw UsageError{std::string(moi_compare ? "--moi-compare" : "--gof-bootstrap") +
                             " needs the exact engine (--engine exact)"};
        o.moi_compare = moi_compare;
        // B must be a whole number from 0 to 1000000.
        if (!gof_text.empty()) o.gof_bootstrap = parse_count("--gof-bootstrap", gof_text, 1000000);
        if (!threads_text.empty()) {
            char* end = nullptr;
            errno = 0;
            // The whole text must be the number: "8" is accepted, "8x", "0" and "2000" are
            // refused.
            const long n = std::strtol(threads_text.c_str(), &end, 10);
            if (end == threads_text.c_str() || *end != '\0' || errno != 0 || n < 1 || n > 1024)
                throw UsageError{"--threads: '" + threads_text + "' is not a whole number from 1 to 1024"};
            o.threads = static_cast<int>(n);
        }
        if (!focus.empty()) {
            // Three characters, each 0 or 1, e.g. "101".
            if (focus.size() != 3 || focus.find_first_not_of("01") != std::string::npos)
                throw UsageError{"--focus: '" + focus +
                                 "' is not a haplotype of three codons written 0 or 1, e.g. 111"};
            o.focus = focus;
        }
        if (!codon_names.empty()) {
            std::array<std::string, 3> names;
            std::size_t start = 0, k = 0;
            bool ok = true;
            // The loop stops at the first bad name or on a fourth name: "51,59" ends with k at 2
            // and "51,59,108,164" clears ok, and both are refused.
            while (ok) {
                const std::size_t comma = codon_names.find(',', start);
                const std::string name = codon_names.substr(start, comma - start);
                ok = k < 3 && !name.empty() && name.find_first_of(" \t\n") == std::string::npos;
                if (ok) names[k++] = name;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (!ok || k != 3)
                throw UsageError{"--codon-names: '" + codon_names +
                                 "' must be three names separated by commas, e.g. 51,59,108"};
            o.codon_names = names;
        }
        // A check writes nothing, so outputs are not compared with inputs.
        if (check) {
            cl.outcome = CommandLine::Outcome::check;
        } else {
            std::vector<NamedFile> outputs = {{"--results: the results file", o.results_file}};
            if (!out.empty()) {
                for (const std::string& path : table_files(out)) outputs.push_back({"--out: the output", path});
                if (report)
                    for (const std::string& path : report::report_files(out))
                        outputs.push_back({"--report: the output", path});
            }
            // Every output of the run, including the tables and report files under the prefix, is
            // compared with both input files.
            if (auto clash = output_overwrites_input(
                    outputs, {{"the parameter file", o.params_file}, {"the data file", o.data_file}}))
                throw UsageError{*clash};
        }
        if (!range.empty()) {
            const std::string problem = parse_replicate_range(range, o.replicates_first, o.replicates_last);
            if (!problem.empty()) throw UsageError{problem};
        }
        // Each NAME must be one of kParameterNames; the value is everything after the first '=',
        // may be empty or hold further '=', and repeated names are each kept in order.
        for (const std::string& text : sets) {
            const std::size_t eq = text.find('=');
            const std::string key = text.substr(0, eq);
            bool known = false;
            for (const char* n : kParameterNames) known = known || key == n;
            if (eq == std::string::npos || !known) {
                std::string names;
                for (const char* n : kParameterNames) names += std::string(names.empty() ? "" : ", ") + n;
                throw UsageError{"--set: '" + text + "' is not NAME=VALUE with NAME one of " + names};
            }
            o.set_values.emplace_back(key, text.substr(eq + 1));
        }
    } catch (const UsageError& e) {
        return usage_error(e.message);
    }
    return cl;
}

}  // namespace qvx
