// Golden outputs of the exact engine: whole runs of the built program with
// `--engine exact --out t/t`, compared byte for byte with stored ones.
//
// Each folder under tests/golden_exact/ is one case: the input files of a run
// (QVXparameters.txt, QVXdatafile.txt), `arguments` (the options, one line,
// separated by spaces), and what the run must give:
//   screen.expected      standard output
//   status.expected      the exit status
//   QVXoutput.expected   the results file
//   tables/              every .tsv table of the prefix t/t
// The one column that differs from run to run, the seconds a replicate took
// in replicates.tsv, is blanked on both sides before comparing; the run
// record is checked for its status only (it names paths and the command
// line).
//
// QVX_REGENERATE_GOLDEN=1 rewrites the expected files from the current
// program instead of comparing. Do that only after a change that is meant to
// alter the exact engine's output, and review the diff like code.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using qvx::test::read_file;
using qvx::test::write_file;

const fs::path kCasesDir = fs::path(QVX_SOURCE_DIR) / "tests" / "golden_exact";

std::vector<std::string> cases() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kCasesDir))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool regenerating() {
    const char* v = std::getenv("QVX_REGENERATE_GOLDEN");
    return v != nullptr && std::string(v) == "1";
}

// The `seconds` column of a table, wherever its header puts it, blanked.
std::string without_seconds(const std::string& table) {
    const std::vector<std::string> lines = qvx::test::lines_of(table);
    if (lines.empty()) return table;
    std::vector<std::string> header;
    std::stringstream h(lines[0]);
    for (std::string cell; std::getline(h, cell, '\t');) header.push_back(cell);
    const auto at = std::find(header.begin(), header.end(), "seconds");
    if (at == header.end()) return table;
    const std::size_t column = static_cast<std::size_t>(at - header.begin());
    std::string out;
    for (const std::string& line : lines) {
        std::stringstream in(line);
        std::size_t k = 0;
        std::string joined;
        for (std::string cell; std::getline(in, cell, '\t'); ++k)
            joined += (k ? "\t" : "") + (k == column && &line != &lines[0] ? std::string("-") : cell);
        out += joined + "\n";
    }
    return out;
}

struct Outcome {
    int status = -1;
    std::string screen, error, results, record;
    std::map<std::string, std::string> tables;  // .tsv file name (prefix removed) -> contents
};

Outcome run_case(const fs::path& dir) {
    qvx::test::TempFolder scratch;
    const fs::path run = scratch.path / "run";
    fs::create_directories(run / "t");
    for (const char* name : {"QVXparameters.txt", "QVXdatafile.txt"})
        if (fs::exists(dir / name)) fs::copy_file(dir / name, run / name);
    std::string arguments = read_file(dir / "arguments");
    arguments.erase(std::remove(arguments.begin(), arguments.end(), '\n'), arguments.end());
    const std::string command = "cd '" + run.string() + "' && '" QVX_BINARY "' " + arguments + " --out t/t > '" +
                                (scratch.path / "screen").string() + "' 2> '" + (scratch.path / "error").string() +
                                "' < /dev/null";
    const int raw = std::system(command.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    o.screen = read_file(scratch.path / "screen");
    o.error = read_file(scratch.path / "error");
    if (fs::exists(run / "QVXoutput.txt")) o.results = read_file(run / "QVXoutput.txt");
    o.record = read_file(run / "t" / "t.run.json");
    for (const auto& entry : fs::directory_iterator(run / "t")) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".tsv") o.tables[name.substr(2)] = read_file(entry.path());
    }
    return o;
}

class GoldenExact : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenExact, WholeRunMatchesStoredOutput) {
    const fs::path dir = kCasesDir / GetParam();
    const Outcome o = run_case(dir);
    if (regenerating()) {
        write_file(dir / "screen.expected", o.screen);
        write_file(dir / "status.expected", std::to_string(o.status) + "\n");
        write_file(dir / "QVXoutput.expected", o.results);
        fs::remove_all(dir / "tables");
        fs::create_directory(dir / "tables");
        for (const auto& [name, text] : o.tables) write_file(dir / "tables" / name, without_seconds(text));
        GTEST_SKIP() << "regenerated " << dir;
    }
    EXPECT_EQ(std::to_string(o.status) + "\n", read_file(dir / "status.expected"));
    EXPECT_EQ(o.error, "");
    EXPECT_NE(o.record.find("\"status\": \"completed\""), std::string::npos) << o.record;
    EXPECT_EQ(o.screen, read_file(dir / "screen.expected"));
    EXPECT_EQ(o.results, read_file(dir / "QVXoutput.expected"));
    std::map<std::string, std::string> want;
    for (const auto& entry : fs::directory_iterator(dir / "tables"))
        want[entry.path().filename().string()] = read_file(entry.path());
    ASSERT_EQ(o.tables.size(), want.size());
    for (const auto& [name, text] : o.tables) {
        ASSERT_EQ(want.count(name), 1u) << "table not stored: " << name;
        EXPECT_EQ(without_seconds(text), want[name]) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenExact, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The blanking touches the seconds column and nothing else.
TEST(GoldenExactSupport, BlanksOnlyTheSecondsColumn) {
    EXPECT_EQ(without_seconds("replicate\tseconds\tstatus\n1\t0.70\tfinished\n2\t0.61\tstopped\n"),
              "replicate\tseconds\tstatus\n1\t-\tfinished\n2\t-\tstopped\n");
    EXPECT_EQ(without_seconds("a\tb\n1\t2\n"), "a\tb\n1\t2\n");
}

}  // namespace
