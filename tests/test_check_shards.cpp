// --replicates A-B on the convergence and accuracy checks: the replicates
// outside the range draw their random numbers and are skipped, so each
// shard's per-replicate rows are the whole run's rows, for both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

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
    // Stays -1 when no header cell equals drop, so every column is kept.
    int dropped = -1;
    {
        std::stringstream header(lines.at(0));
        std::string cell;
        for (int c = 0; std::getline(header, cell, '\t'); ++c)
            if (cell == drop) dropped = c;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // stoi reads the leading replicate number of the row. For rows_of(reps, 3, 5), only
        // replicates 3, 4 and 5 are kept.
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

// Every table of a merged run equals the whole run's byte for byte (the
// seconds a replicate took aside), and the set of tables is the same.
void expect_merged_equals_whole(const std::filesystem::path& dir, const std::string& whole, const std::string& merged) {
    // Collects each file's table name after its prefix, e.g. "whole.replicates.tsv" gives
    // "replicates.tsv". Sorting makes the two lists comparable whatever order the directory
    // listing uses.
    std::vector<std::string> whole_tables, merged_tables;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".tsv") continue;
        // rfind(prefix, 0) == 0 is a starts-with test. The trailing "." keeps "whole" from
        // matching a name such as "wholeX.tsv".
        if (name.rfind(whole + ".", 0) == 0) whole_tables.push_back(name.substr(whole.size() + 1));
        if (name.rfind(merged + ".", 0) == 0) merged_tables.push_back(name.substr(merged.size() + 1));
    }
    std::sort(whole_tables.begin(), whole_tables.end());
    std::sort(merged_tables.begin(), merged_tables.end());
    EXPECT_EQ(merged_tables, whole_tables);
    for (const std::string& table : whole_tables) {
        const std::string a = read_file(dir / (whole + "." + table)), b = read_file(dir / (merged + "." + table));
        // The replicates table is compared row by row without its seconds column. The range
        // 1..1000 takes in every replicate of these runs.
        if (table == "replicates.tsv")
            EXPECT_EQ(rows_of(b, 1, 1000, "seconds"), rows_of(a, 1, 1000, "seconds"));
        else
            EXPECT_EQ(b, a) << table;
    }
    // The merged run record must say it was merged and that it completed.
    const std::string record = read_file(dir / (merged + ".run.json"));
    EXPECT_NE(record.find("\"merged_from\""), std::string::npos);
    EXPECT_NE(record.find("\"status\": \"completed\""), std::string::npos);
}

// Each test instance runs with one engine name, passed to --engine.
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
    // The ranges 1-2, 3-5 and 6-6 cover replicates 1..6 exactly once. Each shard's prefix carries
    // its first replicate: shard1, shard3, shard6.
    for (const auto& [a, b] : std::vector<std::pair<int, int>>{{1, 2}, {3, 5}, {6, 6}}) {
        const std::string range = std::to_string(a) + "-" + std::to_string(b), prefix = "shard" + std::to_string(a);
        CommandResult r = run_quorvex_with(dir.path, {"--engine", engine, "--replicates", range, "--out", prefix});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("running replicates " + range + " of 6"), std::string::npos);
        // No replicate past the range is started. For 3-5, "Starting replicate number 6" must not
        // appear.
        EXPECT_EQ(r.out.find("Starting replicate number " + std::to_string(b + 1) + "\n"), std::string::npos);
        // Filtering the shard's rows over 1..6 keeps all of them. They must equal the whole run's
        // rows a..b.
        EXPECT_EQ(rows_of(read_file(dir / (prefix + ".replicates.tsv")), 1, 6, "seconds"),
                  rows_of(reps, a, b, "seconds"))
            << range;
        EXPECT_EQ(rows_of(read_file(dir / (prefix + ".haplotypes.tsv")), 1, 6), rows_of(haps, a, b)) << range;
        // The shard's summary counts its own replicates.
        const std::vector<std::string> summary = lines_of(read_file(dir / (prefix + ".summary.tsv")));
        // Row 1 is the first haplotype's row: name, replicate count, covered count. For the 3-5
        // shard the count must be 3.
        ASSERT_GE(summary.size(), 2u);
        std::stringstream row(summary[1]);
        std::string hap, n, covered;
        std::getline(row, hap, '\t');
        std::getline(row, n, '\t');
        std::getline(row, covered, '\t');
        EXPECT_EQ(hap, "000");
        EXPECT_EQ(std::stoi(n), b - a + 1);
        // Summed over the three shards, the covered counts must equal the whole run's count for
        // 000.
        covered_000 += std::stoi(covered);
    }
    std::stringstream whole_row(lines_of(read_file(dir / "whole.summary.tsv")).at(1));
    std::string hap, n, covered;
    std::getline(whole_row, hap, '\t');
    std::getline(whole_row, n, '\t');
    std::getline(whole_row, covered, '\t');
    EXPECT_EQ(std::stoi(covered), covered_000);

    // The shards merged, named in any order, are the whole run.
    CommandResult merged = run_quorvex_with(dir.path, {"merge", "shard6", "shard1", "shard3", "--out", "merged"});
    ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
    expect_merged_equals_whole(dir.path, "whole", "merged");
}

// Each instance is named by its engine, e.g.
// CheckShards/Engines.ShardRowsAreTheWholeRunsRows/exact.
INSTANTIATE_TEST_SUITE_P(Engines, CheckShards, ::testing::Values("classic", "exact"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A convergence check: its summary holds the lowest and highest maxima and
// estimates, which the merge takes over the shards.
TEST(CheckShards, ConvergenceCheckShardsMergedAreTheWholeRun) {
    TempFolder dir;
    std::vector<std::string> convergence = kParams;
    convergence[8] = "y";
    convergence[9] = "n";
    convergence[12] = "5";
    write_file(dir / "QVXparameters.txt", parameter_file(convergence));
    write_file(dir / "QVXdatafile.txt", "0 0 0 1\n2 0 0 2\n1 0 0 2\n0 0 0 1\n2 0 0 1\n");
    ASSERT_EQ(run_quorvex_with(dir.path, {"--out", "whole"}).status, 0);
    ASSERT_EQ(run_quorvex_with(dir.path, {"--replicates", "1-3", "--out", "a"}).status, 0);
    ASSERT_EQ(run_quorvex_with(dir.path, {"--replicates", "4-5", "--out", "b"}).status, 0);
    CommandResult merged = run_quorvex_with(dir.path, {"merge", "a", "b", "--out", "merged"});
    ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
    expect_merged_equals_whole(dir.path, "whole", "merged");
    // A convergence summary holds lowest and highest columns instead of per-haplotype rows.
    EXPECT_EQ(lines_of(read_file(dir / "merged.summary.tsv")).at(0), "quantity\tlowest\thighest");
}

// Shards that are not one run, or do not make it whole, are refused and
// nothing is written.
TEST(CheckShards, MergeRefusesShardsThatAreNotOneWholeRun) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParams));
    // a is 1-3, b is 4-6, c is 3-6 (which overlaps a at 3), and d is 4-5 (which leaves 6
    // uncovered).
    for (const auto& [range, prefix] :
         std::vector<std::pair<std::string, std::string>>{{"1-3", "a"}, {"4-6", "b"}, {"3-6", "c"}, {"4-5", "d"}})
        ASSERT_EQ(run_quorvex_with(dir.path, {"--replicates", range, "--out", prefix}).status, 0);
    // e covers the same range as b, but a changed CI_precision gives it different parameters.
    ASSERT_EQ(run_quorvex_with(dir.path, {"--replicates", "4-6", "--set", "CI_precision=3", "--out", "e"}).status, 0);
    struct Row {
        std::vector<std::string> shards;
        std::string says;
    };
    const Row rows[] = {
        {{"a", "c"}, "ERROR merge: replicates 3-6 of c overlap replicates already given; nothing was written"},
        {{"a", "d"}, "ERROR merge: replicates 6-6 are missing (no shard holds them); nothing was written"},
        {{"b"}, "ERROR merge: replicates 1-3 are missing (no shard holds them); nothing was written"},
        {{"a", "e"}, "ERROR merge: e and a are shards of different runs (parameters differ); nothing was written"},
        {{"a", "nothing"}, "ERROR merge: cannot read the run record nothing.run.json; nothing was written"},
    };
    // A shard whose summary was cut short, and a record that is not a run's.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        const std::string name = entry.path().filename().string();
        // Copies every b.* file to the same name with the prefix f.
        if (name.rfind("b.", 0) == 0) std::filesystem::copy_file(entry.path(), dir / ("f." + name.substr(2)));
    }
    std::string record = read_file(dir / "f.run.json");
    // Each replacement removes one quoted "b. reference, so the loop ends once the record names
    // only f's tables.
    for (std::size_t at; (at = record.find("\"b.")) != std::string::npos;) record.replace(at, 3, "\"f.");
    write_file(dir / "f.run.json", record);
    // The header of b's summary followed by eight identical "000" rows with a count of 3.
    std::string cut = lines_of(read_file(dir / "b.summary.tsv")).at(0) + "\n";
    for (int h = 0; h < 8; ++h) cut += "000\t3\n";
    write_file(dir / "f.summary.tsv", cut);
    // A record that names the program but lacks what a run record holds.
    write_file(dir / "g.run.json", "{\"program\": \"quorvex\", \"parameters\": 3}\n");
    const std::pair<std::vector<std::string>, std::string> malformed[] = {
        {{"a", "f"}, "ERROR merge: a shard's run record or tables are not as a run writes them"},
        {{"g", "a"}, "ERROR merge: g.run.json is not the record of a run of quorvex with --out; nothing was written"}};
    for (const auto& [shards, says] : malformed) {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), shards.begin(), shards.end());
        args.insert(args.end(), {"--out", "m"});
        CommandResult r = run_quorvex_with(dir.path, args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The message must open the output. The expected texts are prefixes, so the first one may
        // go on past "them".
        EXPECT_EQ(r.out.rfind(says, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const Row& row : rows) {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), row.shards.begin(), row.shards.end());
        args.insert(args.end(), {"--out", "m"});
        CommandResult r = run_quorvex_with(dir.path, args);
        EXPECT_EQ(r.status, 1) << row.says;
        // The full refusal must appear as a line of its own, and no file with the prefix m. may
        // exist afterwards.
        EXPECT_NE(r.out.find(row.says + "\n"), std::string::npos) << r.out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path))
            EXPECT_NE(entry.path().filename().string().rfind("m.", 0), 0u) << entry.path();
    }
}

TEST(CheckShards, RangeOutsideTheRunOrInAnAnalysisStops) {
    TempFolder dir;
    write_file(dir / "QVXparameters.txt", parameter_file(kParams));
    // 5-7 asks for a seventh replicate of a six-replicate run: a run error with status 1.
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
    // 0-3 is rejected while the command line is parsed: status 2, with the message on standard
    // error.
    CommandResult bad = run_quorvex_with(dir.path, {"--replicates", "0-3"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--replicates: '0-3' is not a range"), std::string::npos);
}

}  // namespace
}  // namespace qvx::test
