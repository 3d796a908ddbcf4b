// Golden outputs: whole runs of the built program compared byte for byte with
// stored ones.
//
// Each folder under tests/golden/ is one case. It holds the input files of a
// run (QVXparameters.txt, and QVXdatafile.txt where the mode reads one), and
// what the run must give:
//   screen.expected      standard output, byte for byte
//   QVXoutput.expected   the results file, byte for byte (absent: no results
//                        file may be written)
//   status.expected      the exit status
// The program is run with no argument in a scratch copy of the folder. Its
// standard error must be empty and it may write no file but QVXoutput.txt.
// Each case is also run from outside the folder as `quorvex FOLDER`, and as
// `quorvex --out PREFIX FOLDER` with the prefix elsewhere: both must give the
// same bytes, the second adding only its tables and run record.
//
// QVX_REGENERATE_GOLDEN=1 rewrites the expected files from the current
// program instead of comparing. Do that only after a change that is meant to
// alter the output, and review the diff of tests/golden/ like code.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using qvx::test::read_file;
using qvx::test::write_file;

const fs::path kGoldenDir = fs::path(QVX_SOURCE_DIR) / "tests" / "golden";
const std::vector<std::string> kInputs = {"QVXparameters.txt", "QVXdatafile.txt"};

std::vector<std::string> golden_cases() {
    std::vector<std::string> cases;
    for (const auto& entry : fs::directory_iterator(kGoldenDir))
        if (entry.is_directory()) cases.push_back(entry.path().filename().string());
    std::sort(cases.begin(), cases.end());
    return cases;
}

bool regenerating() {
    const char* v = std::getenv("QVX_REGENERATE_GOLDEN");
    return v != nullptr && std::string(v) == "1";
}

enum class Variant { no_argument, folder, folder_out };

void PrintTo(Variant v, std::ostream* os) {
    static const char* const kName[] = {"no_argument", "folder", "folder_out"};
    *os << kName[static_cast<int>(v)];
}

struct Outcome {
    int status = -1;
    std::string screen;
    std::string error;
    bool results_written = false;
    std::string results;
    std::set<std::string> other_files;  // written by the run besides the results file
    std::set<std::string> tables;       // written under the --out prefix
};

// Runs the program in a scratch copy of the case's inputs, as `variant` says.
// Screen and error streams go outside the run folder so that every file
// found there afterwards was written by the program or is an input.
Outcome run_case(const fs::path& case_dir, Variant variant) {
    char templ[] = "/tmp/quorvex-golden-XXXXXX";
    char* made = mkdtemp(templ);
    if (made == nullptr) std::abort();
    const fs::path scratch = made;
    const fs::path run_dir = scratch / "run";
    fs::create_directory(run_dir);
    for (const std::string& name : kInputs)
        if (fs::exists(case_dir / name)) fs::copy_file(case_dir / name, run_dir / name);

    const fs::path tables_dir = scratch / "tables";
    std::string invocation = "cd '" + run_dir.string() + "' && '" QVX_BINARY "'";
    if (variant == Variant::folder) invocation = "cd '" + scratch.string() + "' && '" QVX_BINARY "' run";
    if (variant == Variant::folder_out) {
        fs::create_directory(tables_dir);
        invocation = "cd '" + scratch.string() + "' && '" QVX_BINARY "' --out tables/t run";
    }
    const std::string command =
        invocation + " > '" + (scratch / "screen").string() + "' 2> '" + (scratch / "error").string() + "' < /dev/null";
    const int raw = std::system(command.c_str());

    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.screen = read_file(scratch / "screen");
    o.error = read_file(scratch / "error");
    o.results_written = fs::exists(run_dir / "QVXoutput.txt");
    if (o.results_written) o.results = read_file(run_dir / "QVXoutput.txt");
    for (const auto& entry : fs::directory_iterator(run_dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "QVXoutput.txt" && std::find(kInputs.begin(), kInputs.end(), name) == kInputs.end())
            o.other_files.insert(name);
    }
    if (variant == Variant::folder_out)
        for (const auto& entry : fs::directory_iterator(tables_dir)) o.tables.insert(entry.path().filename().string());
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return o;
}

// Where two texts first differ, line by line, for a readable failure.
std::string first_difference(const std::string& got_text, const std::string& want_text) {
    const auto got = qvx::test::lines_of(got_text), want = qvx::test::lines_of(want_text);
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "first at line " + std::to_string(i + 1) + "\n  got:  " + (i < got.size() ? got[i] : "<end>") +
           "\n  want: " + (i < want.size() ? want[i] : "<end>");
}

class Golden : public ::testing::TestWithParam<std::tuple<std::string, Variant>> {};

std::string case_name(const ::testing::TestParamInfo<Golden::ParamType>& info) {
    static const char* const kSuffix[] = {"", "_folder", "_folder_out"};
    return std::get<0>(info.param) + kSuffix[static_cast<int>(std::get<1>(info.param))];
}

TEST_P(Golden, WholeRunMatchesStoredOutput) {
    const auto [name, variant] = GetParam();
    const fs::path dir = kGoldenDir / name;
    if (regenerating() && variant != Variant::no_argument) GTEST_SKIP() << "only the run with no argument is stored";
    const Outcome o = run_case(dir, variant);

    if (regenerating()) {
        write_file(dir / "screen.expected", o.screen);
        write_file(dir / "status.expected", std::to_string(o.status) + "\n");
        if (o.results_written)
            write_file(dir / "QVXoutput.expected", o.results);
        else
            fs::remove(dir / "QVXoutput.expected");
        GTEST_SKIP() << "regenerated " << dir;
    }

    ASSERT_TRUE(fs::exists(dir / "screen.expected")) << "no stored output in " << dir;
    EXPECT_EQ(std::to_string(o.status) + "\n", read_file(dir / "status.expected"));
    EXPECT_EQ(o.error, "") << "the run wrote to standard error";
    EXPECT_TRUE(o.other_files.empty()) << "the run wrote " << *o.other_files.begin();
    // Compared as whole strings so that a difference anywhere fails.
    const std::string want_screen = read_file(dir / "screen.expected");
    if (o.screen != want_screen) ADD_FAILURE() << "screen differs " << first_difference(o.screen, want_screen);
    const bool want_results = fs::exists(dir / "QVXoutput.expected");
    if (variant == Variant::folder_out) {
        // Every table and the run record; the summary only after a completed
        // convergence or accuracy check.
        std::set<std::string> want_tables = {"t.haplotypes.tsv", "t.moi.tsv",     "t.moi_distribution.tsv",
                                             "t.replicates.tsv", "t.profile.tsv", "t.records.tsv",
                                             "t.run.json"};
        if (o.tables.count("t.summary.tsv")) want_tables.insert("t.summary.tsv");
        EXPECT_EQ(o.tables, want_tables);
    }
    ASSERT_EQ(o.results_written, want_results) << "results file written or not as stored";
    if (want_results) {
        const std::string want = read_file(dir / "QVXoutput.expected");
        if (o.results != want) ADD_FAILURE() << "QVXoutput.txt differs " << first_difference(o.results, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden,
                         ::testing::Combine(::testing::ValuesIn(golden_cases()),
                                            ::testing::Values(Variant::no_argument, Variant::folder,
                                                              Variant::folder_out)),
                         case_name);

}  // namespace
