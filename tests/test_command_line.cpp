// The command line: what each argument sets, and the ways out without a run
// (help, version, usage errors), which must leave the folder as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/progress.h"
#include "cli/run_command.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using qvx::CommandLine;
using qvx::parse_command_line;
using qvx::test::read_file;
using qvx::test::write_file;

// A scratch folder that is not the working directory.
struct Folder : qvx::test::TempFolder {
    // Lists the names of the entries directly inside the folder, without going into subfolders. A
    // test can then check that a run left the folder's top level exactly as it found it.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(path)) names.insert(e.path().filename().string());
        return names;
    }
};

// Builds an argv the way the program receives it and parses it. The program name goes in front, so
// the given arguments start at argv[1].
CommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvex");
    std::vector<const char*> argv;
    // The pointers stay valid because args is not changed again before parse_command_line returns.
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, NoArgumentIsTheClassicRun) {
    const CommandLine cl = parse({});
    ASSERT_EQ(cl.outcome, CommandLine::Outcome::run);
    // A default-built RunOptions holds the file names the parser must keep when no folder is
    // given.
    const qvx::RunOptions defaults;
    EXPECT_EQ(cl.options.folder, "");
    EXPECT_EQ(cl.options.params_file, defaults.params_file);
    EXPECT_EQ(cl.options.data_file, defaults.data_file);
    EXPECT_EQ(cl.options.results_file, defaults.results_file);
    // The default seed is 3; the run tests below check that --seed 3 gives the no-argument screen.
    EXPECT_EQ(cl.options.seed, 3u);
    EXPECT_EQ(cl.options.engine, qvx::Engine::classic);
    EXPECT_EQ(cl.options.out_prefix, "");
    // None of the three flags is on by default, and any one of them being true fails this check.
    EXPECT_FALSE(cl.options.report || cl.options.progress || cl.options.quiet);
}

TEST(CommandLine, FolderHoldsTheDefaultFilesWhichPrintByName) {
    Folder f;
    // The folder is given both with and without a trailing slash, and either form must join to the
    // same file paths.
    for (const std::string& given : {f.path.string(), f.path.string() + "/"}) {
        const CommandLine cl = parse({given});
        ASSERT_EQ(cl.outcome, CommandLine::Outcome::run) << cl.err_text;
        EXPECT_EQ(cl.options.params_file, f / "QVXparameters.txt");
        EXPECT_EQ(cl.options.data_file, f / "QVXdatafile.txt");
        EXPECT_EQ(cl.options.results_file, f / "QVXoutput.txt");
        // shown() gives back only the bare name for a default file inside the given folder.
        EXPECT_EQ(cl.options.shown(cl.options.params_file), "QVXparameters.txt");
        EXPECT_EQ(cl.options.shown(cl.options.data_file), "QVXdatafile.txt");
    }
}

TEST(CommandLine, NamedFilesAreTakenAsWrittenAndEveryOptionLands) {
    Folder f, elsewhere;
    write_file(elsewhere / "p.txt", "1\n");
    write_file(elsewhere / "d.txt", "0 0 0 1\n");
    // Every option is given once, with the folder last. The seed is 4294967295, the largest value
    // a 32-bit unsigned number holds.
    const CommandLine cl =
        parse({"--params", elsewhere / "p.txt", "--data",   elsewhere / "d.txt", "--results", elsewhere / "r.txt",
               "--seed",   "4294967295",        "--engine", "classic",           "--out",     elsewhere / "t",
               "--report", "--progress",        "--quiet",  "--threads",         "3",         "--focus",
               "011",      "--codon-names",     "c1,c2,c3", f.path.string()});
    ASSERT_EQ(cl.outcome, CommandLine::Outcome::run) << cl.err_text;
    EXPECT_EQ(cl.options.threads, 3);
    EXPECT_EQ(cl.options.focus, "011");
    EXPECT_EQ(cl.options.codon_names, (std::array<std::string, 3>{"c1", "c2", "c3"}));
    EXPECT_EQ(cl.options.params_file, elsewhere / "p.txt");
    // A file named on the command line is shown as it was written, unlike the default names above.
    EXPECT_EQ(cl.options.shown(cl.options.params_file), elsewhere / "p.txt");
    EXPECT_EQ(cl.options.data_file, elsewhere / "d.txt");
    EXPECT_EQ(cl.options.results_file, elsewhere / "r.txt");
    EXPECT_EQ(cl.options.seed, 4294967295u);
    EXPECT_EQ(cl.options.out_prefix, elsewhere / "t");
    EXPECT_TRUE(cl.options.report && cl.options.progress && cl.options.quiet);
    // 23 is the program name plus the 22 words passed: 12 option names, 9 values and the folder.
    EXPECT_EQ(cl.arguments.size(), 23u);
    EXPECT_EQ(cl.arguments.front(), "quorvex");
}

// The exact engine's model checks land in the options; without them none is asked.
TEST(CommandLine, ModelChecksOfTheExactEngineLand) {
    // --moi-compare and --gof-bootstrap are accepted only under the exact engine; the table below
    // shows both refused under the classic default.
    const CommandLine asked = parse({"--engine", "exact", "--moi-compare", "--gof-bootstrap", "25"});
    ASSERT_EQ(asked.outcome, CommandLine::Outcome::run) << asked.err_text;
    EXPECT_TRUE(asked.options.moi_compare);
    EXPECT_EQ(asked.options.gof_bootstrap, 25);
    const CommandLine plain = parse({"--engine", "exact"});
    EXPECT_FALSE(plain.options.moi_compare);
    // -1 means no goodness-of-fit bootstrap was asked. That leaves 0 free as a count the option
    // itself accepts.
    EXPECT_EQ(plain.options.gof_bootstrap, -1);
}

// Every way out without a run, through the built program in a folder that
// already holds inputs and an earlier results file: the exit status, which
// stream speaks, and not a byte of the folder changed.
struct NoRunCase {
    // Becomes the suffix of each test's name, so it holds only letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;  // "@" stands for the scratch folder
    // Expected exit status: 0 for help and version, 2 for every usage error in the table.
    int status;
    const char* out_has;  // expected in standard output ("" none)
    const char* err_has;  // expected in standard error ("" none)
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const NoRunCase& c, std::ostream* os) { *os << c.name; }

// Each error case checks only a distinctive part of its message. The usage line that must follow
// every error is checked once, in the test body.
const NoRunCase kNoRun[] = {
    {"help", {"--help"}, 0, "Usage: quorvex [OPTIONS] [FOLDER]", ""},
    {"help_short", {"-h", "@"}, 0, "--out PREFIX", ""},
    {"version", {"--version"}, 0, "quorvex 1.1.0\n", ""},
    {"unknown_option", {"--bogus", "@"}, 2, "", "usage: quorvex [OPTIONS] [FOLDER]"},
    {"missing_params", {"--params", "@/none.txt", "@"}, 2, "", "--params: file '"},
    {"missing_data", {"--data", "@/none.txt", "@"}, 2, "", "--data: file '"},
    {"params_is_folder", {"--params", "@", "@"}, 2, "", "is a folder, not a file"},
    {"missing_folder", {"@/nowhere"}, 2, "", "folder '"},
    {"two_folders", {"@", "@"}, 2, "", "usage: quorvex"},
    {"seed_not_number", {"--seed", "x3", "@"}, 2, "", "--seed: 'x3'"},
    {"seed_negative", {"--seed", "-1", "@"}, 2, "", "--seed: '-1'"},
    {"seed_too_large", {"--seed", "4294967296", "@"}, 2, "", "--seed: '4294967296'"},
    {"seed_missing_value", {"@", "--seed"}, 2, "", "usage: quorvex"},
    {"engine_unknown", {"--engine", "fast", "@"}, 2, "", "--engine"},
    {"report_without_out", {"--report", "@"}, 2, "", "--report requires --out"},
    {"out_folder_missing", {"--out", "@/nowhere/t", "@"}, 2, "", "--out: folder '"},
    {"results_folder_missing", {"--results", "@/nowhere/r.txt", "@"}, 2, "", "--results: folder '"},
    {"moi_compare_classic", {"--moi-compare", "@"}, 2, "", "--moi-compare needs the exact engine"},
    {"gof_bootstrap_classic", {"--gof-bootstrap", "10", "@"}, 2, "", "--gof-bootstrap needs the exact engine"},
    {"gof_bootstrap_not_number", {"--engine", "exact", "--gof-bootstrap", "1e3", "@"}, 2, "", "--gof-bootstrap: '1e3'"},
    {"gof_bootstrap_negative", {"--engine", "exact", "--gof-bootstrap", "-5", "@"}, 2, "", "--gof-bootstrap"},
    {"gof_bootstrap_too_many",
     {"--engine", "exact", "--gof-bootstrap", "1000001", "@"},
     2,
     "",
     "--gof-bootstrap: '1000001' is not a whole number from 0 to 1000000"},
    {"threads_zero", {"--threads", "0", "@"}, 2, "", "--threads: '0'"},
    {"threads_not_number", {"--threads", "2x", "@"}, 2, "", "--threads: '2x'"},
    {"focus_not_haplotype", {"--focus", "121", "@"}, 2, "", "--focus: '121'"},
    {"focus_too_short", {"--focus", "11", "@"}, 2, "", "--focus: '11'"},
    {"codon_names_two", {"--codon-names", "51,59", "@"}, 2, "", "--codon-names: '51,59'"},
    {"codon_names_empty_one", {"--codon-names", "51,,108", "@"}, 2, "", "--codon-names: '51,,108'"},
    {"codon_names_four", {"--codon-names", "a,b,c,d", "@"}, 2, "", "--codon-names: 'a,b,c,d'"},
};

class NoRun : public ::testing::TestWithParam<NoRunCase> {};

TEST_P(NoRun, ExitsWithoutTouchingAFile) {
    const NoRunCase& c = GetParam();
    // streams holds the captured output apart from f, so the redirection files never appear in f's
    // listing.
    Folder f, streams;
    // f starts with a parameter file, a data file and an earlier results file. A run that went
    // ahead would therefore have input to read and output to overwrite.
    write_file(f / "QVXparameters.txt", "1\n2\n2\n3\nn\n0.1\ny\n0\nn\nn\nL\n10\n1\n");
    write_file(f / "QVXdatafile.txt", "0 0 0 1\n");
    write_file(f / "QVXoutput.txt", "an earlier run\n");
    // The shell starts in f, so a default-named file written by mistake would land there.
    // QVX_BINARY is a string literal joined at compile time, and each argument is single-quoted.
    std::string command = "cd '" + f.path.string() + "' && '" QVX_BINARY "'";
    for (std::string a : c.args) {
        // Only a leading @ is replaced and the rest is kept: "@/none.txt" becomes the folder path
        // followed by /none.txt.
        if (a.front() == '@') a = f.path.string() + a.substr(1);
        command += " '" + a + "'";
    }
    // Standard input comes from /dev/null, so a program that tried to read answers would meet end
    // of file instead of waiting.
    command += " > '" + (streams / "out") + "' 2> '" + (streams / "err") + "' < /dev/null";
    const int raw = std::system(command.c_str());
    // A program ended by a signal fails here, before its exit status is read.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    const std::string out = read_file(streams / "out"), err = read_file(streams / "err");
    // An empty expectation means the stream must be entirely empty, not just free of some text.
    if (*c.out_has != '\0')
        EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
    else
        EXPECT_EQ(out, "");
    if (*c.err_has != '\0') {
        EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
        // Every error, whatever its own text, must also print the short usage line.
        EXPECT_NE(err.find("usage: quorvex [OPTIONS] [FOLDER]\n"), std::string::npos) << err;
    } else {
        EXPECT_EQ(err, "");
    }
    // Exactly the three starting files remain, with none added or removed, and the earlier results
    // keep their bytes.
    EXPECT_EQ(f.files(), (std::set<std::string>{"QVXdatafile.txt", "QVXoutput.txt", "QVXparameters.txt"}));
    EXPECT_EQ(read_file(f / "QVXoutput.txt"), "an earlier run\n");
}

// Each case becomes its own test named after NoRunCase::name, e.g.
// Cases/NoRun.ExitsWithoutTouchingAFile/seed_negative.
INSTANTIATE_TEST_SUITE_P(Cases, NoRun, ::testing::ValuesIn(kNoRun),
                         [](const ::testing::TestParamInfo<NoRunCase>& info) { return info.param.name; });

// Runs of the built program on a stored case whose no-argument output is
// known (tests/golden), with options that must change only what they say.
const fs::path kCase = fs::path(QVX_SOURCE_DIR) / "tests" / "golden" / "known_clonality_type4";

// The outcome of one program run: the exit status (or -1 when the program did not exit normally)
// and the text of both streams.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs the built program in cwd, capturing both streams through files in a scratch folder. The
// caller must quote args itself.
Ran run_in(const fs::path& cwd, const std::string& args) {
    Folder streams;
    const std::string command = "cd '" + cwd.string() + "' && '" QVX_BINARY "' " + args + " > '" + (streams / "out") +
                                "' 2> '" + (streams / "err") + "' < /dev/null";
    const int raw = std::system(command.c_str());
    Ran r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(streams / "out");
    r.err = read_file(streams / "err");
    return r;
}

// Replaces every occurrence of from with to, searching again just past each inserted text so that
// a to containing from is not replaced again. For example, from "a" to "aa" on "a" gives "aa"
// rather than an endless loop.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(CommandLineRun, FilesNamedElsewhereAreReadAndWrittenThere) {
    Folder inputs, cwd;
    fs::copy_file(kCase / "QVXparameters.txt", inputs / "p.txt");
    fs::copy_file(kCase / "QVXdatafile.txt", inputs / "d.txt");
    // The run starts in an empty folder and names its inputs and results elsewhere, so any file
    // written in the working directory shows up below.
    const Ran r = run_in(cwd.path, "--params '" + (inputs / "p.txt") + "' --data '" + (inputs / "d.txt") +
                                       "' --results '" + (inputs / "r.txt") + "'");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The messages name the files as they were given.
    std::string want = read_file(kCase / "screen.expected");
    // The golden screen names the default files; the given paths replace them in the two messages
    // that name a file.
    want = replace_all(want, "from file QVXparameters.txt", "from file " + (inputs / "p.txt"));
    want = replace_all(want, "file QVXdatafile.txt successfully", "file " + (inputs / "d.txt") + " successfully");
    EXPECT_EQ(r.out, want);
    // The results match those of the no-argument run, only written under the given name.
    EXPECT_EQ(read_file(inputs / "r.txt"), read_file(kCase / "QVXoutput.expected"));
    // The message is built only when the check fails, so begin() is dereferenced only on a
    // non-empty set.
    EXPECT_TRUE(cwd.files().empty()) << "wrote " << *cwd.files().begin();
}

TEST(CommandLineRun, SeedThreeIsTheDefaultAndAnotherSeedStartsElsewhere) {
    Folder f;
    fs::copy_file(kCase / "QVXparameters.txt", f / "QVXparameters.txt");
    fs::copy_file(kCase / "QVXdatafile.txt", f / "QVXdatafile.txt");
    const std::string want = read_file(kCase / "screen.expected");
    // --seed 3 must give exactly the no-argument screen, since 3 is the default.
    EXPECT_EQ(run_in(f.path, "--seed 3").out, want);
    const std::string other = run_in(f.path, "--seed 4").out;
    const auto start_line = [](const std::string& screen) {
        for (const std::string& line : qvx::test::lines_of(screen))
            if (line.rfind("starting estimate for the wildtype", 0) == 0) return line;
        return std::string();
    };
    // The golden screen must hold the line, so the next check cannot pass merely because that
    // screen lacks it.
    EXPECT_NE(start_line(want), "");
    EXPECT_NE(start_line(other), start_line(want));
}

// --quiet leaves out the account of each record taken, and keeps the
// warning of every record skipped (this case skips record 15) and the totals.
TEST(CommandLineRun, QuietLeavesOutTheRecordsTakenAndKeepsTheSkipped) {
    Folder f;
    fs::copy_file(kCase / "QVXparameters.txt", f / "QVXparameters.txt");
    fs::copy_file(kCase / "QVXdatafile.txt", f / "QVXdatafile.txt");
    const Ran r = run_in(f.path, "--quiet");
    EXPECT_EQ(r.status, 0);
    const std::string full = read_file(kCase / "screen.expected");
    // Each record taken is one line and an empty line.
    std::string want = full;
    const std::string taken = "being included in analysis with data ";
    // Each pass removes the account of one taken record, from the "Record " before the match to
    // just past the blank line after it. "Record 1 being included in analysis with data ...\n\n"
    // goes as a whole. The loop ends when no such account is left.
    for (std::size_t at; (at = want.find(taken)) != std::string::npos;) {
        const std::size_t start = want.rfind("Record ", at);
        want.erase(start, want.find("\n\n", at) + 2 - start);
    }
    // At least one account was removed, so the comparison below really tests --quiet.
    ASSERT_LT(want.size(), full.size());
    const std::string skipped =
        "WARNING missing data in first codon of record 15 so this record will be ignored\n"
        "record is 99 0 2 1\n\n";
    // The warning is first found in the full screen, so finding it in the quiet one shows it was
    // kept.
    ASSERT_NE(full.find(skipped), std::string::npos);
    EXPECT_NE(want.find(skipped), std::string::npos);
    EXPECT_NE(want.find("total no.of observations incorporated into analysis="), std::string::npos);
    EXPECT_EQ(r.out, want);
    // --quiet changes only the screen; the results file matches the expected one byte for byte.
    EXPECT_EQ(read_file(f / "QVXoutput.txt"), read_file(kCase / "QVXoutput.expected"));
}

// The progress line goes to its own stream only, redrawn in place, and
// leaves the run's screen and results as they are.
TEST(Progress, OneLineOnItsStreamAndTheRunUnchanged) {
    const fs::path dir = fs::path(QVX_SOURCE_DIR) / "tests" / "golden" / "nb_lost_clones_type2";
    std::string screen, results;
    auto st = std::make_unique<qvx::State>();
    // capture sends the screen and the results to the two strings, which are compared with the
    // expected files below.
    st->out.capture(&screen, &results);
    // The folder is given with a trailing slash and the two inputs by full path.
    st->setup().options.folder = dir.string() + "/";
    st->setup().options.params_file = (dir / "QVXparameters.txt").string();
    st->setup().options.data_file = (dir / "QVXdatafile.txt").string();
    st->setup().options.progress = true;
    // The progress line is drawn into a temporary file, which is rewound and read back whole
    // below.
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(qvx::run_watched(*st, {"quorvex", "--progress"}, stream), 0);
    std::rewind(stream);
    std::string drawn;
    for (int c; (c = std::fgetc(stream)) != EOF;) drawn.push_back(static_cast<char>(c));
    std::fclose(stream);
    EXPECT_TRUE(screen == read_file(dir / "screen.expected"));
    EXPECT_TRUE(results == read_file(dir / "QVXoutput.expected"));
    // The first frame starts with a carriage return, so each frame redraws over the last one on a
    // single line.
    EXPECT_EQ(drawn.rfind("\rreplicate 1 of 1, climb, elapsed ", 0), 0u) << drawn;
    // Only the final frame ends with a newline; the earlier frames are separated by carriage
    // returns alone.
    EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 1) << "one line, ended once";
    // The last frame is the text after the last carriage return: the finished replicate with its
    // log-likelihood.
    const std::string last = drawn.substr(drawn.rfind('\r') + 1);
    EXPECT_EQ(last.rfind("replicate 1 of 1, finished, log-likelihood -122.7648, elapsed ", 0), 0u) << last;
    EXPECT_EQ(last.back(), '\n');
}

// Time left from the share of the replicate's stages done: the climb is one
// of seven (then four haplotypes, mean and dispersal), so 10 s for one stage
// foretells 60 s more in this replicate and 70 s for each other one; 10 s
// for two stages, 25 s more and 35 s for each other one.
TEST(Progress, TimeLeftFromTheStagesDone) {
    const fs::path dir = fs::path(QVX_SOURCE_DIR) / "tests" / "golden" / "nb_lost_clones_type2";
    qvx::test::Captured cap;
    qvx::State& st = *cap;
    st.setup().data_type = 2;
    st.setup().clonality_known = 'n';
    st.setup().distribution_type = 0;
    st.setup().check_hillclimb = 'n';
    st.setup().required_reps = 3;
    // The log-likelihood shown in each line, printed with four decimals: -100.25 appears as
    // -100.2500.
    st.model.max_LnL = -100.25;
    std::FILE* stream = std::tmpfile();
    // Lines are built with line() for a given moment, so the test never waits the ten seconds.
    qvx::ProgressLine p(stream, false);
    // The calls come in the order a run makes them. After them the replicate is in its first
    // stage, the climb.
    p.parameters_read(st.run_view());
    p.replicate_started(st.run_view(), 1);
    p.estimates_reported(st.run_view());
    // A moment 10 s after the calls above, so each line reports 0:10 elapsed.
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One of seven stages done in 10 s: 6 × 10 = 60 s left in this replicate, plus 2 × 70 = 140 s
    // for the two others, makes 200 s, or 3:20.
    EXPECT_EQ(p.line(later), "replicate 1 of 3, climb, log-likelihood -100.2500, elapsed 0:10, about 3:20 left");
    // A second stage begins, so two count as done by the same moment. That is 5 s each: 5 × 5 = 25
    // s, plus 2 × 35 = 70 s, makes 95 s, or 1:35.
    p.interval_started(st.run_view(), 10);
    EXPECT_EQ(p.line(later),
              "replicate 1 of 3, interval for haplotype 010, log-likelihood -100.2500, elapsed 0:10, "
              "about 1:35 left");
    p.bootstrap_step(st.run_view(), 3, 40);
    // Only the start of a bootstrap line is checked: the replicate, then the step and total, 3 of
    // 40.
    EXPECT_EQ(p.line(later).rfind("replicate 1 of 3, goodness-of-fit bootstrap 3 of 40, ", 0), 0u) << p.line(later);
    std::fclose(stream);
}

}  // namespace
