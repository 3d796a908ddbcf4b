// --replicates A-B on the convergence and accuracy checks: the replicates
// outside the range draw their random numbers and are skipped, so each
// shard's per-replicate rows are the whole run's rows, for both engines.
#include <gtest/gtest.h>

#include "support.h"

namespace qvx::test {
namespace {

// An accuracy check that finishes at once: first codon only, known
// clonality, 20 simulated people, six replicates.
const std::vector<std::string> kParams = {"1", "2", "2", "6", "n", "0.2", "y", "0", "n", "y", "H", "20", "6"};

// Rows of a table for the replicates in [first, last], without the columns
// named (timings).
std::vector<std::string> rows_of(const std::string& text, int first, int last, const std::string& drop = "") {
    std::vector<std::string> lines = lines_of(text), out;
    int dropped = -1;
    {
        std::stringstream header(lines.at(0));
        std::string cell;
        for (int c = 0; std::getline(header, cell, '\t'); ++c)
            if (cell == drop) dropped = c;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const int r = std::stoi(lines[i]);
        if (r < first || r > last) continue;
        std::stringstream in(lines[i]);
        std::string cell, kept;
        for (int c = 0; std::getline(in, cell, '\t'); ++c)
            if (c != dropped) kept += cell + "\t";
        out.push_back(kept);
    }
    return out;
}

class CheckShards : public ::testing::TestWithParam<const char*> {};

TEST_P(CheckShards, ShardRowsAreTheWholeRunsRows) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParams));
    const std::string engine = GetParam();
    CommandResult whole = run_quorvex_with(dir.path, {"--engine", engine, "--out", "whole"});
    ASSERT_EQ(whole.status, 0) << whole.out;
    const std::string reps = read_file(dir / "whole.replicates.tsv");
    const std::string haps = read_file(dir / "whole.haplotypes.tsv");
    // The first replicate starts from the seed.
    EXPECT_EQ(lines_of(reps).at(1).substr(lines_of(reps).at(1).rfind('\t')), "\t3");
    int covered_000 = 0;
    for (const auto& [a, b] : std::vector<std::pair<int, int>>{{1, 2}, {3, 5}, {6, 6}}) {
        const std::string range = std::to_string(a) + "-" + std::to_string(b), prefix = "shard" + std::to_string(a);
        CommandResult r = run_quorvex_with(dir.path, {"--engine", engine, "--replicates", range, "--out", prefix});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("running replicates " + range + " of 6"), std::string::npos);
        EXPECT_EQ(r.out.find("Starting replicate number " + std::to_string(b + 1) + "\n"), std::string::npos);
        EXPECT_EQ(rows_of(read_file(dir / (prefix + ".replicates.tsv")), 1, 6, "seconds"),
                  rows_of(reps, a, b, "seconds"))
            << range;
        EXPECT_EQ(rows_of(read_file(dir / (prefix + ".haplotypes.tsv")), 1, 6), rows_of(haps, a, b)) << range;
        // The shard's summary counts its own replicates.
        const std::vector<std::string> summary = lines_of(read_file(dir / (prefix + ".summary.tsv")));
        ASSERT_GE(summary.size(), 2u);
        std::stringstream row(summary[1]);
        std::string hap, n, covered;
        std::getline(row, hap, '\t');
        std::getline(row, n, '\t');
        std::getline(row, covered, '\t');
        EXPECT_EQ(hap, "000");
        EXPECT_EQ(std::stoi(n), b - a + 1);
        covered_000 += std::stoi(covered);
    }
    std::stringstream whole_row(lines_of(read_file(dir / "whole.summary.tsv")).at(1));
    std::string hap, n, covered;
    std::getline(whole_row, hap, '\t');
    std::getline(whole_row, n, '\t');
    std::getline(whole_row, covered, '\t');
    EXPECT_EQ(std::stoi(covered), covered_000);
}

INSTANTIATE_TEST_SUITE_P(Engines, CheckShards, ::testing::Values("classic", "exact"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(CheckShards, RangeOutsideTheRunOrInAnAnalysisStops) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParams));
    CommandResult beyond = run_quorvex_with(dir.path, {"--replicates", "5-7"});
    EXPECT_EQ(beyond.status, 1);
    EXPECT_NE(beyond.out.find("ERROR --replicates 5-7 goes beyond the 6 replicates of the run"), std::string::npos);
    std::vector<std::string> analysis = kParams;
    analysis[9] = "n";
    write_file(dir / "QVXparameters.txt", parameter_file(analysis));
    write_file(dir / "QVXdatafile.txt", "0 0 0 1\n2 0 0 1\n");
    CommandResult r = run_quorvex_with(dir.path, {"--replicates", "1-1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("ERROR --replicates applies to the convergence and accuracy checks"), std::string::npos);
    CommandResult bad = run_quorvex_with(dir.path, {"--replicates", "0-3"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--replicates: '0-3' is not a range"), std::string::npos);
}

}  // namespace
}  // namespace qvx::test
