// Input check: the two files read by the run's own readers, what was
// understood, warnings about common mistakes, the exit status, and that no
// file is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "check/check.h"
#include "cli/command_line.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using qvx::test::parameter_file;
using qvx::test::TempFolder;
using qvx::test::write_file;

// Builds the thirteen values of a parameter file, one per line, in the order kUnderstood echoes
// them. Each change gives a 1-based line number and its new value, so {{5, "N"}} replaces v[4],
// the lose_minority_clones value. Line numbers must lie in 1..13.
std::vector<std::string> params(std::vector<std::pair<int, std::string>> changes = {}) {
    std::vector<std::string> v = {"3", "4", "2", "10", "y", "0.2", "n", "0", "n", "n", "L", "150", "1"};
    for (const auto& [line, value] : changes) v[static_cast<std::size_t>(line - 1)] = value;
    return v;
}

// Three records of four space-separated whole numbers. The good-folder test expects all three to
// be used and none skipped under the default parameters.
const std::string kGoodData = "0 0 2 99\n2 2 2 99\n1 1 1 99\n";

// Lists only the top level of dir, by file name. A set makes a before/after comparison ignore the
// order in which entries are listed.
std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// status stays -1 unless check_inputs returns. summary stays empty when the "input check" rule
// never appears.
struct Checked {
    int status = -1;
    std::string screen;
    std::string summary;  // from the "input check" rule to the end
};

// Writes the inputs (a null data text: no data file) into a fresh folder,
// checks that folder and confirms it was left as it was. The check names the
// files by the paths it was given; the folder is taken out of its screen, so
// the expectations read as those of a check run inside the folder.
Checked check(const std::string& parameters, const char* data, qvx::Engine engine = qvx::Engine::classic) {
    // The snapshot in before is taken after the inputs are written, so only files the check itself
    // adds would make the later comparison fail.
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameters);
    if (data != nullptr) write_file(dir / "QVXdatafile.txt", data);
    const std::set<std::string> before = files_in(dir.path);
    Checked c;
    qvx::Output out;
    std::string file;
    // Screen text goes to c.screen and results-file text goes to file. The check must leave file
    // empty.
    out.capture(&c.screen, &file);
    qvx::RunOptions options;
    qvx::test::use_folder(options, dir);
    options.engine = engine;
    c.status = qvx::check_inputs(options, out);
    // Each pass searches from the start again and erases one occurrence of the folder, so every
    // occurrence is gone when the loop ends. This lets expected text name bare file names such as
    // "records in QVXdatafile.txt".
    for (std::size_t at; (at = c.screen.find(options.folder)) != std::string::npos;)
        c.screen.erase(at, options.folder.size());
    EXPECT_EQ(files_in(dir.path), before) << "the check wrote a file";
    EXPECT_TRUE(file.empty());
    // The summary starts one character past the found position, skipping the leading newline, so
    // it begins with the dashes of the rule. If the rule is missing, the failed EXPECT_NE shows
    // the whole screen, and summary stays empty.
    std::size_t rule = c.screen.find("\n---------- input check ----------\n");
    EXPECT_NE(rule, std::string::npos) << c.screen;
    if (rule != std::string::npos) c.summary = c.screen.substr(rule + 1);
    return c;
}

// The echo of params() with no changes, one indented "name value" line per parameter.
const std::string kUnderstood =
    "parameters as understood from QVXparameters.txt:\n"
    "  data_type 3\n  ML_precision 4\n  CI_precision 2\n  max_clones 10\n  lose_minority_clones y\n"
    "  detection_limit 0.2\n  clonality_known n\n  distribution_type 0\n  check_hillclimb n\n"
    "  check_programme_accuracy n\n  simulation_transmission_intensity L\n  required_dataset_size 150\n"
    "  required_reps 1\n";

// Exit status 0 pairs with the final line "a run could start". The summary must match exactly,
// including the three used and zero skipped records of kGoodData.
TEST(Check, GoodFolderShowsWhatARunUnderstandsAndCouldStart) {
    Checked c = check(parameter_file(params()), kGoodData.c_str());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.summary, "---------- input check ----------\n" + kUnderstood +
                             "mode: analysis of the field data\n"
                             "records in QVXdatafile.txt: 3 lines, 3 used, 0 skipped\n"
                             "a run could start\n");
    // The readers' own account of every record comes first, as in a run.
    EXPECT_EQ(c.screen.rfind("Checking QVXparameters.txt and QVXdatafile.txt as a run would read them; nothing is "
                             "written\n\nNow reading input parameters from file QVXparameters.txt\n",
                             0),
              0u);
    // The reader's per-record message for the third line must appear in the screen text before the
    // summary.
    EXPECT_NE(c.screen.find("Record 3 being included in analysis with data 1 1 1 99\n"), std::string::npos);
}

// A row of the TableOfMistakes table. status is the expected return of check_inputs. lines are
// matched as whole lines in any order, so the summary may hold other lines as well.
struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> parameter_changes;
    const char* data;  // nullptr: no data file
    int status;
    std::vector<std::string> lines;  // each must appear as a whole line of the summary
    qvx::Engine engine = qvx::Engine::classic;
};

std::vector<Case> cases() {
    return {
        {"comma separated data file",
         {},
         "0,0,2,99\n2,2,2,99\n",
         1,
         {"records in QVXdatafile.txt: 2 lines, 0 used, 2 skipped (lines 1, 2; reasons above)",
          "WARNING 2 lines of QVXdatafile.txt separate values with commas or semicolons (line 1: \"0,0,2,99\"); a "
          "record is four whole numbers separated by spaces or tabs (quorvex import converts a spreadsheet)",
          "WARNING no usable record in QVXdatafile.txt: a record is four whole numbers (codon1 codon2 codon3 "
          "clones) separated by spaces or tabs, e.g. \"2 0 1 3\"",
          "a run could not start: no usable record"}},
        {"byte-order mark on the data file",
         {},
         "\xEF\xBB\xBF"
         "0 0 2 99\n2 2 2 99\n",
         0,
         {"WARNING QVXdatafile.txt starts with a byte-order mark (an invisible mark some editors add); save it as "
          "plain text without one",
          "a run could start"}},
        // A run refuses it at start-up, so the check says a run could not start.
        {"upper-case N for a yes/no value",
         {{5, "N"}},
         kGoodData.c_str(),
         1,
         {"  lose_minority_clones N",
          "WARNING line 5 (lose_minority_clones) is \"N\": yes/no values are a lower-case y or n",
          "a run could not start: it stops with the message above"}},
        // A run refuses it at start-up; the check says what to write.
        {"decimal comma in the detection limit",
         {{6, "0,2"}},
         kGoodData.c_str(),
         1,
         {"WARNING line 6 (detection_limit) \"0,2\" has a decimal comma, which a run refuses; write 0.2",
          "a run could not start: it stops with the message above"}},
        {"header row",
         {},
         "codon1 codon2 codon3 clones\n0 0 2 99\n",
         0,
         {"records in QVXdatafile.txt: 2 lines, 1 used, 1 skipped (line 1; reasons above)",
          "WARNING line 1 of QVXdatafile.txt looks like a header row (\"codon1 codon2 codon3 clones\"): it is not a "
          "record and is skipped; the data file holds records only",
          "a run could start"}},
        {"max_clones too small",
         {{4, "4"}},
         "0 0 2 3\n2 2 2 6\n1 1 1 9\n2 2 2 99\n",
         0,
         {"records in QVXdatafile.txt: 4 lines, 2 used, 2 skipped (lines 2, 3; reasons above)",
          "WARNING 2 records give more clones than max_clones (4), up to 9: a run skips them; set max_clones to at "
          "least 9"}},
        {"clone counts beyond any max_clones",
         {{4, "4"}},
         "0 0 2 3\n2 2 2 25\n",
         0,
         {"WARNING 1 record gives more clones than max_clones (4), up to 25: a run skips it; max_clones can be at "
          "most 20"}},
        // The exact engine takes up to 60 clones: its advice is its own limit.
        {"clone counts within the exact engine's limit",
         {{4, "30"}},
         "0 0 2 3\n2 2 2 40\n",
         0,
         {"WARNING 1 record gives more clones than max_clones (30), up to 40: a run skips it; set max_clones to at "
          "least 40"},
         qvx::Engine::exact},
        {"clone counts beyond the exact engine's limit",
         {{4, "30"}},
         "0 0 2 3\n2 2 2 70\n",
         0,
         {"WARNING 1 record gives more clones than max_clones (30), up to 70: a run skips it; max_clones can be at "
          "most 60"},
         qvx::Engine::exact},
        {"missing data file", {}, nullptr, 1, {"a run could not start: it stops with the message above"}},
        {"accuracy check reads no data file",
         {{10, "y"}, {13, "3"}},
         nullptr,
         0,
         {"mode: accuracy check, 3 simulated data sets of 150 people; the data file is not read", "a run could start"}},
        {"a stop at start-up",
         {{11, "M"}},
         kGoodData.c_str(),
         1,
         {"a run could not start: it stops with the message above"}},
    };
}

// Each case gets its own fresh folder through check(). SCOPED_TRACE labels any failure with the
// case's description.
TEST(Check, TableOfMistakes) {
    for (const Case& k : cases()) {
        SCOPED_TRACE(k.what);
        Checked c = check(parameter_file(params(k.parameter_changes)), k.data, k.engine);
        EXPECT_EQ(c.status, k.status) << c.screen;
        // Comparing whole lines, not substrings, means an expected line that is only a prefix of a
        // summary line does not pass.
        const std::vector<std::string> got = qvx::test::lines_of(c.summary);
        for (const std::string& line : k.lines)
            EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << "missing: " << line << "\n" << c.summary;
    }
}

// The reader's own message names the missing file. With no data, the summary must not contain any
// "records in" line.
TEST(Check, MissingDataFileIsNamedByTheReader) {
    Checked c = check(parameter_file(params()), nullptr);
    EXPECT_NE(c.screen.find("cannot open QVXdatafile QVXdatafile.txt for reading"), std::string::npos) << c.screen;
    // Without data nothing is said about records.
    EXPECT_EQ(c.summary.find("records in"), std::string::npos);
}

// Paths are given in the options instead of a folder, and a results path is named. The check must
// still create neither that file nor a default QVXoutput.txt.
TEST(Check, FilesNamedInTheOptionsAreRead) {
    TempFolder dir;
    fs::create_directory(dir / "inputs");
    write_file(dir / "inputs/p.txt", parameter_file(params()));
    write_file(dir / "inputs/d.txt", "codon1 codon2 codon3 clones\n0 0 2 99\n");
    qvx::RunOptions options;
    options.params_file = dir / "inputs/p.txt";
    options.data_file = dir / "inputs/d.txt";
    options.results_file = dir / "inputs/out.txt";
    qvx::Output out;
    std::string screen, file;
    out.capture(&screen, &file);
    EXPECT_EQ(qvx::check_inputs(options, out), 0) << screen;
    // No folder is erased from this screen text, so the expected line holds the full data_file
    // path. The header row in d.txt counts as one skipped line of two.
    EXPECT_NE(screen.find("records in " + options.data_file + ": 2 lines, 1 used, 1 skipped"), std::string::npos)
        << screen;
    EXPECT_FALSE(fs::exists(options.results_file));
    EXPECT_FALSE(fs::exists(dir / "QVXoutput.txt"));
}

// Through the program, from another working directory: the exit status, the
// verdict as the last line, nothing on standard error, and no file written
// in the folder or the working directory.
TEST(CheckCommand, FolderCheckedFromElsewhereWritesNothing) {
    // A separate working directory. Each checked folder is a subfolder named by a relative path,
    // so any stray write would show in either snapshot.
    TempFolder cwd;
    struct Folder {
        const char* name;
        std::string data;
        int status;
        const char* last_line;
    };
    const Folder folders[] = {
        {"good", kGoodData, 0, "a run could start\n"},
        {"csv", "0,0,2,99\n2,2,2,99\n", 1, "a run could not start: no usable record\n"},
    };
    for (const Folder& f : folders) {
        SCOPED_TRACE(f.name);
        const fs::path folder = cwd.path / f.name;
        fs::create_directory(folder);
        write_file(folder / "QVXparameters.txt", parameter_file(params()));
        write_file(folder / "QVXdatafile.txt", f.data);
        // Both the checked folder and the working directory are snapshotted before the program
        // runs.
        const std::set<std::string> before = files_in(folder), here = files_in(cwd.path);
        const qvx::test::CommandResult r = qvx::test::run_quorvex_with(cwd.path, {"--check", f.name});
        EXPECT_EQ(r.status, f.status) << r.out;
        const std::string last = f.last_line;
        // An ends-with test. The size guard keeps compare from being called on output shorter than
        // the expected last line.
        EXPECT_TRUE(r.out.size() >= last.size() && r.out.compare(r.out.size() - last.size(), last.size(), last) == 0)
            << r.out;
        EXPECT_NE(r.out.find("file QVXdatafile.txt successfully opened for reading\n"), std::string::npos);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(files_in(folder), before);
        EXPECT_EQ(files_in(cwd.path), here);
    }
    // --check writes nothing, so it takes no --out.
    const qvx::test::CommandResult r = qvx::test::run_quorvex_with(cwd.path, {"--check", "--out", "t", "good"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "quorvex: --out excludes --check\nusage: quorvex [OPTIONS] [FOLDER]\nRun 'quorvex --help' for "
              "the options.\n");
}

// --data overrides the data file, while the parameter file defaults to QVXparameters.txt inside
// the folder given last.
TEST(CheckCommand, ParsedWithTheFilesOfTheFolder) {
    TempFolder dir;
    const std::string folder = dir / "f", data = dir / "f/d.txt";
    fs::create_directory(folder);
    const char* argv[] = {"quorvex", "--check", "--data", data.c_str(), folder.c_str()};
    write_file(data, "");
    // The argument count 5 matches the five entries of argv, including the program name.
    const qvx::CommandLine cl = qvx::parse_command_line(5, argv);
    ASSERT_EQ(cl.outcome, qvx::CommandLine::Outcome::check) << cl.err_text;
    EXPECT_EQ(cl.options.params_file, folder + "/QVXparameters.txt");
    EXPECT_EQ(cl.options.data_file, data);
}

}  // namespace
