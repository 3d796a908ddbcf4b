// Bad command lines and parameter files: each is refused with its message
// and status (2 for the command line, 1 for a file), and every input file is
// left byte for byte as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/collisions.h"
#include "report/report.h"
#include "tables/tables.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using qvx::test::read_file;
using qvx::test::TempFolder;
using qvx::test::write_file;

// Thirteen valid values, one per line of the parameter file. The messages below name the lines
// they change: 1 data_type, 2 ML_precision, 4 max_clones, 6 detection_limit, 8 distribution_type,
// 11 simulation_transmission_intensity, 12 required_dataset_size, 13 required_reps. Each case
// changes one line, so that change alone draws the refusal.
const std::vector<std::string> kParameters = {"4", "3", "2", "4", "n", "0.1", "y", "0", "n", "n", "L", "100", "1"};
// Five records of four whole numbers, the fourth being the clone count. Every case writes this as
// QVXdatafile.txt, and some cases also write it under another name that their arguments then give
// as the data file.
const std::string kData = "0 0 0 1\n0 0 2 1\n2 0 2 1\n1 0 1 2\n0 1 1 2\n";

// The parameter file with line `line` (1..13) replaced; a null text leaves
// the file at the lines before it.
std::string parameters(std::map<int, const char*> changes = {}) {
    // Each line of the file is the change for its number if there is one, otherwise the stored
    // default, always followed by a newline.
    std::string text;
    for (int n = 1; n <= 13; ++n) {
        const auto change = changes.find(n);
        if (change != changes.end() && change->second == nullptr) break;
        // n counts from 1 like the file's lines, while kParameters counts from 0.
        text += (change != changes.end() ? std::string(change->second) : kParameters[static_cast<std::size_t>(n - 1)]) +
                "\n";
    }
    return text;
}

// One refused run. Its name labels the test instance and is all that gets printed for it.
struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string parameter_text;
    int status;
    std::string message;  // the first line of standard error (status 2), the last of standard output (status 1)
    // These files are keyed by name within the folder and written after the parameter and data
    // files. That lets a case create an input under a name that the arguments reuse as an output.
    std::map<std::string, std::string> more_files = {};  // further inputs in the folder
};

// Status 2 cases break the command line and are judged by the first line of standard error. Status
// 1 cases break the parameter file and are judged by the last line of standard output.
std::vector<Refusal> refusals() {
    // This prefix is shared by the messages about one line's value. The messages about missing
    // lines spell out their own "ERROR" instead.
    const std::string e = "ERROR line ";
    return {
        // Empty option values.
        {"empty_seed", {"--seed", ""}, parameters(), 2, "quorvex: --seed is empty; give N"},
        {"empty_out", {"--out", ""}, parameters(), 2, "quorvex: --out is empty; give PREFIX"},
        {"empty_params", {"--params", ""}, parameters(), 2, "quorvex: --params is empty; give FILE"},
        {"empty_data", {"--data", ""}, parameters(), 2, "quorvex: --data is empty; give FILE"},
        {"empty_results", {"--results", ""}, parameters(), 2, "quorvex: --results is empty; give FILE"},
        {"empty_folder", {""}, parameters(), 2, "quorvex: FOLDER is empty; give DIR"},
        // Outputs that are inputs.
        {"results_on_parameter_file",
         {"--results", "QVXparameters.txt"},
         parameters(),
         2,
         "quorvex: --results: the results file 'QVXparameters.txt' is the parameter file 'QVXparameters.txt': "
         "writing it would destroy the input; name another file"},
        {"results_on_data_file_by_another_name",
         {"--results", "./sub/../QVXdatafile.txt"},
         parameters(),
         2,
         "quorvex: --results: the results file './sub/../QVXdatafile.txt' is the data file 'QVXdatafile.txt': "
         "writing it would destroy the input; name another file"},
        {"default_results_named_as_parameters",
         {"--params", "QVXoutput.txt"},
         parameters(),
         2,
         "quorvex: --results: the results file 'QVXoutput.txt' is the parameter file 'QVXoutput.txt': writing it "
         "would destroy the input; name another file",
         {{"QVXoutput.txt", parameters()}}},
        {"table_on_data_file",
         {"--out", "run", "--data", "run.records.tsv"},
         parameters(),
         2,
         "quorvex: --out: the output 'run.records.tsv' is the data file 'run.records.tsv': writing it would destroy "
         "the input; name another file",
         {{"run.records.tsv", kData}}},
        {"run_record_on_parameter_file",
         {"--out", "p", "--params", "p.run.json"},
         parameters(),
         2,
         "quorvex: --out: the output 'p.run.json' is the parameter file 'p.run.json': writing it would destroy the "
         "input; name another file",
         {{"p.run.json", parameters()}}},
        {"svg_on_data_file",
         {"--out", "r", "--report", "--data", "r.haplotypes.svg"},
         parameters(),
         2,
         "quorvex: --report: the output 'r.haplotypes.svg' is the data file 'r.haplotypes.svg': writing it would "
         "destroy the input; name another file",
         {{"r.haplotypes.svg", kData}}},
        {"report_through_a_hard_link",
         {"--out", "r", "--report", "--data", "linked"},
         parameters(),
         2,
         "quorvex: --report: the output 'r.report.html' is the data file 'linked': writing it would destroy the "
         "input; name another file",
         {{"r.report.html", kData}}},
        {"import_onto_its_sheet",
         {"import", "QVXdatafile.txt", "--codons", "1,2,3", "--force"},
         parameters(),
         2,
         "quorvex: import: the output './QVXdatafile.txt' is the sheet 'QVXdatafile.txt': writing it would destroy "
         "the input; name another file"},
        // Parameter values.
        {"text_for_a_number",
         {},
         parameters({{8, "Poisson"}}),
         1,
         e + "8 of QVXparameters.txt (distribution_type) is \"Poisson\": it is not a whole number; it must be a whole "
             "number, e.g. 3"},
        {"blank_line",
         {},
         parameters({{1, ""}}),
         1,
         e + "1 of QVXparameters.txt (data_type) is \"\": it holds no value; it must be a whole number, e.g. 3"},
        {"leading_blank",
         {},
         parameters({{4, " 4"}}),
         1,
         e + "4 of QVXparameters.txt (max_clones) is \" 4\": it begins with a blank, so its value is not read; it "
             "must be a whole number, e.g. 3"},
        {"decimal_comma",
         {},
         parameters({{6, "0,1"}}),
         1,
         e + "6 of QVXparameters.txt (detection_limit) is \"0,1\": it has a decimal comma, so only what comes before "
             "it would be read; it must be a number written with a decimal point, e.g. 0.2"},
        {"non_ascii",
         {},
         parameters({{6, "0.1\xC2\xA0"}}),
         1,
         e + "6 of QVXparameters.txt (detection_limit) is \"0.1\\xC2\\xA0\": it holds a character that is not plain "
             "ASCII; it must be a number written with a decimal point, e.g. 0.2"},
        {"text_for_detection_limit",
         {},
         parameters({{6, "low"}}),
         1,
         e + "6 of QVXparameters.txt (detection_limit) is \"low\": it is not a number; it must be a number written "
             "with a decimal point, e.g. 0.2"},
        {"no_replicates",
         {},
         parameters({{13, "0"}}),
         1,
         e + "13 of QVXparameters.txt (required_reps) is 0 but must be a whole number from 1"},
        {"negative_replicates",
         {},
         parameters({{13, "-2"}}),
         1,
         e + "13 of QVXparameters.txt (required_reps) is -2 but must be a whole number from 1"},
        {"no_people",
         {},
         parameters({{12, "0"}}),
         1,
         e + "12 of QVXparameters.txt (required_dataset_size) is 0 but must be a whole number from 1"},
        {"replicates_missing",
         {},
         parameters({{13, nullptr}}),
         1,
         "ERROR QVXparameters.txt has 12 lines: line 13 (required_reps) is missing; the file must hold thirteen "
         "lines, one value at the start of each"},
        {"ten_lines",
         {},
         parameters({{11, nullptr}}),
         1,
         "ERROR QVXparameters.txt has 10 lines: line 11 (simulation_transmission_intensity) is missing; the file "
         "must hold thirteen lines, one value at the start of each"},
        {"one_line",
         {},
         parameters({{2, nullptr}}),
         1,
         "ERROR QVXparameters.txt has 1 line: line 2 (ML_precision) is missing; the file must hold thirteen lines, "
         "one value at the start of each"},
    };
}

// Maps every regular file under dir, sub included, to its bytes by relative path. Comparing two
// such maps catches any file added, removed or altered.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    return files;
}

// With no lines it returns "", so the comparison fails and shows the output instead of reading an
// empty vector.
std::string message_line(const std::string& text, bool first) {
    const std::vector<std::string> lines = qvx::test::lines_of(text);
    if (lines.empty()) return "";
    return first ? lines.front() : lines.back();
}

// Makes gtest print a case by its name rather than dumping the whole struct.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithItsMessageAndEveryInputUnchanged) {
    const Refusal& c = GetParam();
    TempFolder dir;
    // "sub" has to exist so that a path such as ./sub/../QVXdatafile.txt resolves to the data
    // file.
    fs::create_directory(dir / "sub");
    write_file(dir / "QVXparameters.txt", c.parameter_text);
    write_file(dir / "QVXdatafile.txt", kData);
    for (const auto& [name, text] : c.more_files) write_file(dir / name, text);
    // more_files has already written r.report.html, so after this "linked" and r.report.html are
    // one file under two names. Only a check by file identity, not by name, can catch that.
    if (c.name == std::string("report_through_a_hard_link"))
        fs::create_hard_link(dir / "r.report.html", dir / "linked");
    // This snapshot is taken after every input is in place, so it records exactly what the run
    // must leave alone.
    const std::map<std::string, std::string> before = contents(dir.path);

    const qvx::test::CommandResult r = qvx::test::run_quorvex_with(dir.path, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Which stream is checked, and which end of it, depends on the status.
    EXPECT_EQ(message_line(c.status == 2 ? r.err : r.out, c.status == 2), c.message) << r.out << r.err;
    // A command-line refusal writes nothing to standard output.
    if (c.status == 2) {
        EXPECT_EQ(r.out, "");
    }

    // Taken after the run, for comparison with the snapshot.
    std::map<std::string, std::string> after = contents(dir.path);
    // A run that stops (status 1) has opened its results file; nothing else.
    if (c.status == 1) {
        // Only status 1 runs create QVXoutput.txt, and none of their cases writes that file
        // beforehand. Dropping it leaves the maps equal only if every input is untouched.
        EXPECT_EQ(after.count("QVXoutput.txt"), 1u);
        after.erase("QVXoutput.txt");
    }
    EXPECT_EQ(after, before);
}

// Each case's name becomes its instance name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(refusals()),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The outputs compared with the inputs are every file a run writes: runs in
// each mode, with every optional table and the report, write nothing under
// their prefix that the lists leave out.
TEST(OutputLists, HoldEveryFileARunWrites) {
    // The stored cases kept with the tests in the source folder.
    const fs::path golden = fs::path(QVX_SOURCE_DIR) / "tests" / "golden";
    struct Run {
        const char* name;
        std::string parameters;  // "" : those of the stored case
        std::vector<std::string> args;
    };
    // The first run uses the stored parameters with every optional output turned on. The other two
    // write their own thirteen-line parameter files and run under other settings.
    const Run runs[] = {
        {"analysis", "", {"--engine", "exact", "--moi-compare", "--gof-bootstrap", "2", "--out", "r", "--report"}},
        {"convergence", "3\n3\n2\n5\nn\n0.1\nn\n1\ny\nn\nL\n100\n2\n", {"--out", "r", "--report"}},
        {"accuracy", "2\n3\n2\n3\nn\n0.1\ny\n0\nn\ny\nL\n40\n2\n", {"--engine", "exact", "--out", "r", "--report"}},
    };
    // Every file name the table and report lists give for prefix "r". Each file a run writes under
    // that prefix must appear here.
    std::set<std::string> listed;
    for (const std::string& f : qvx::table_files("r")) listed.insert(f);
    for (const std::string& f : qvx::report::report_files("r")) listed.insert(f);
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        TempFolder dir;
        // All three runs read the same stored data file.
        fs::copy_file(golden / "poisson_unknown" / "QVXdatafile.txt", dir / "QVXdatafile.txt");
        if (run.parameters.empty())
            fs::copy_file(golden / "poisson_unknown" / "QVXparameters.txt", dir / "QVXparameters.txt");
        else
            write_file(dir / "QVXparameters.txt", run.parameters);
        const qvx::test::CommandResult r = qvx::test::run_quorvex_with(dir.path, run.args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        int written = 0;
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            const std::string name = entry.path().filename().string();
            // Only names beginning with "r." count as outputs, so the two input files are skipped.
            if (name.rfind("r.", 0) != 0) continue;
            ++written;
            EXPECT_EQ(listed.count(name), 1u) << name << " is not in the lists of outputs";
        }
        // Requiring more than three outputs keeps the check from passing when a run writes almost
        // nothing.
        EXPECT_GT(written, 3);
    }
}

// The same file under every name the parameter file may be given by, and a
// file that does not exist yet by the name it would have.
TEST(SameFile, ByInodeOrByName) {
    TempFolder dir;
    write_file(dir / "a.txt", "a");
    write_file(dir / "b.txt", "b");
    fs::create_directory(dir / "sub");
    // A symbolic link in sub that points at a.txt, giving the same file a second name.
    fs::create_symlink(dir / "a.txt", dir / "sub/link.txt");
    const std::string a = dir / "a.txt";
    // A path through "sub/.." names the same existing file.
    EXPECT_TRUE(qvx::same_file(a, dir / "sub/../a.txt"));
    // A link resolves to the file it points at.
    EXPECT_TRUE(qvx::same_file(a, dir / "sub/link.txt"));
    EXPECT_FALSE(qvx::same_file(a, dir / "b.txt"));
    // A file that exists and one that does not are never the same.
    EXPECT_FALSE(qvx::same_file(a, dir / "new.txt"));
    // Two names for a file not yet created match when they resolve to the same place.
    EXPECT_TRUE(qvx::same_file(dir / "new.txt", dir / "sub/../new.txt"));
    // Different names for files that do not exist do not match.
    EXPECT_FALSE(qvx::same_file(dir / "new.txt", dir / "other.txt"));
}

}  // namespace
