// The study-design workflow (workflow/Snakefile) end to end on a small
// design of 2 scenarios x 2 shards: with the local profile its summary
// equals the tables of the same shards run and merged by hand; through a
// one-node SLURM cluster started on this machine it gives the same summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "support.h"

namespace qvx::test {
namespace {

namespace fs = std::filesystem;

const char* const kDesign =
    "scenario\tpeople\tfrequencies\tdistribution_type\tmean\tmax_clones\treplicates\tshard_size\n"
    "few\t30\t0.35,0.05,0.1,0.05,0.05,0.05,0.1,0.25\tconditional_poisson\t1.2\t4\t4\t2\n"
    "more\t60\t0.35,0.05,0.1,0.05,0.05,0.05,0.1,0.25\tconditional_poisson\t1.2\t4\t4\t2\n";

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> cells;
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, sep)) cells.push_back(cell);
    return cells;
}

// Runs a shell command in `dir`, its output kept in dir/NAME.log; returns
// the exit status.
int shell(const fs::path& dir, const std::string& command, const std::string& name) {
    const std::string full = "cd '" + dir.string() + "' && " + command + " > '" + name + ".log' 2>&1 < /dev/null";
    const int raw = std::system(full.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string snakemake(const std::string& profile, const std::string& out) {
    const std::string src = QVX_SOURCE_DIR;
    return "snakemake -s '" + src + "/workflow/Snakefile' --profile '" + src + "/workflow/profiles/" + profile +
           "' --config design=design.tsv out=" + out + " quorvex='" QVX_BINARY "'";
}

// The shards of the design run and merged by hand with the program alone.
// Returns scenario -> merged prefix.
std::map<std::string, std::string> by_hand(const fs::path& dir) {
    const std::vector<std::string> lines = lines_of(kDesign);
    const std::vector<std::string> header = split(lines[0], '\t');
    std::map<std::string, std::string> merged;
    for (std::size_t r = 1; r < lines.size(); ++r) {
        const std::vector<std::string> cells = split(lines[r], '\t');
        std::vector<std::string> sets;
        int total = 0, size = 0;
        for (std::size_t c = 1; c < header.size(); ++c) {
            if (header[c] == "shard_size") {
                size = std::stoi(cells[c]);
                continue;
            }
            if (header[c] == "replicates") total = std::stoi(cells[c]);
            sets.push_back("--set");
            sets.push_back(header[c] + "=" + cells[c]);
        }
        std::vector<std::string> merge = {"merge"};
        for (int a = 1; a <= total; a += size) {
            const std::string prefix = "hand_" + cells[0] + "_" + std::to_string(a);
            std::vector<std::string> args = {"design", "--replicates",
                                             std::to_string(a) + "-" + std::to_string(std::min(a + size - 1, total)),
                                             "--out", prefix};
            args.insert(args.end(), sets.begin(), sets.end());
            EXPECT_EQ(run_quorvex_with(dir, args).status, 0) << prefix;
            merge.push_back(prefix);
        }
        merge.insert(merge.end(), {"--out", "hand_" + cells[0]});
        EXPECT_EQ(run_quorvex_with(dir, merge).status, 0) << cells[0];
        merged[cells[0]] = "hand_" + cells[0];
    }
    return merged;
}

// The summary rows of the combined table, scenario by scenario, as the
// lines of a scenario's own summary table (header included).
std::map<std::string, std::string> summaries_in(const std::string& combined) {
    const std::vector<std::string> lines = lines_of(combined);
    const std::vector<std::string> header = split(lines.at(0), '\t');
    std::size_t first = 0;
    while (first < header.size() && header[first] != "quantity") ++first;
    std::string summary_header;
    for (std::size_t c = first; c < header.size(); ++c) summary_header += (c > first ? "\t" : "") + header[c];
    std::map<std::string, std::string> out;
    for (std::size_t r = 1; r < lines.size(); ++r) {
        const std::vector<std::string> cells = split(lines[r], '\t');
        std::string& text = out[cells[0]];
        if (text.empty()) text = summary_header + "\n";
        for (std::size_t c = first; c < cells.size(); ++c) text += (c > first ? "\t" : "") + cells[c];
        text += "\n";
    }
    return out;
}

bool have_snakemake() { return std::system("command -v snakemake > /dev/null 2>&1") == 0; }

TEST(Workflow, LocalProfileSummaryEqualsTheShardsMergedByHand) {
    ASSERT_TRUE(have_snakemake()) << "snakemake is not installed (Debian package snakemake; .ci/run installs it)";
    TempFolder dir;
    write_file(dir / "design.tsv", kDesign);
    ASSERT_EQ(shell(dir.path, snakemake("local", "res") + " --cores 2", "snakemake"), 0)
        << read_file(dir / "snakemake.log");
    const std::map<std::string, std::string> hand = by_hand(dir.path);
    const std::map<std::string, std::string> combined = summaries_in(read_file(dir / "res/design_summary.tsv"));
    ASSERT_EQ(combined.size(), hand.size());
    for (const auto& [scenario, prefix] : hand) {
        EXPECT_EQ(combined.at(scenario), read_file(dir / (prefix + ".summary.tsv"))) << scenario;
        for (const char* table : {"replicates", "estimates", "summary"})
            EXPECT_EQ(read_file(dir / ("res/" + scenario + "/merged." + table + ".tsv")),
                      read_file(dir / (prefix + "." + table + ".tsv")))
                << scenario << " " << table;
    }
    // The report across scenarios draws both plots for every quantity.
    const std::string report = read_file(dir / "res/design_report.html");
    EXPECT_EQ(xml_errors(dir / "res/design_report.html"), "");
    EXPECT_NE(report.find("frequency of 111"), std::string::npos);
    EXPECT_NE(report.find("mean_clones"), std::string::npos);
}

// Stops the cluster the test started, whatever happens to the test.
struct Cluster {
    std::string dir;
    ~Cluster() {
        if (!dir.empty())
            std::system(("'" + std::string(QVX_SOURCE_DIR) + "/workflow/slurm/cluster.sh' stop '" + dir + "'").c_str());
    }
};

TEST(Workflow, SlurmClusterRunsTheSameDesign) {
    ASSERT_TRUE(have_snakemake()) << "snakemake is not installed (Debian package snakemake; .ci/run installs it)";
    TempFolder dir;
    write_file(dir / "design.tsv", kDesign);
    Cluster cluster;
    const std::string state = dir / "cluster";
    const int started = shell(
        dir.path, "'" + std::string(QVX_SOURCE_DIR) + "/workflow/slurm/cluster.sh' start '" + state + "'", "cluster");
    cluster.dir = state;
    // The reason of a skip is also left in the working folder (the build
    // folder under ctest) for CI to print.
    std::error_code ec;
    fs::remove("slurm_skipped.txt", ec);
    if (started != 0) {
        const std::string reason = "a SLURM cluster could not start here:\n" + read_file(dir / "cluster.log");
        write_file("slurm_skipped.txt", reason);
        GTEST_SKIP() << reason;
    }
    const std::string conf = "SLURM_CONF='" + state + "/slurm.conf' ";
    ASSERT_EQ(shell(dir.path, conf + snakemake("slurm", "res"), "snakemake"), 0) << read_file(dir / "snakemake.log");
    // Every shard, merge and the combination ran as a job of the cluster.
    const std::string log = read_file(dir / "snakemake.log");
    std::size_t submitted = 0;
    for (std::size_t at = log.find("with external jobid"); at != std::string::npos;
         at = log.find("with external jobid", at + 1))
        ++submitted;
    EXPECT_EQ(submitted, 4u + 2u + 1u) << log;
    ASSERT_EQ(shell(dir.path, snakemake("local", "local") + " --cores 2", "local"), 0) << read_file(dir / "local.log");
    EXPECT_EQ(read_file(dir / "res/design_summary.tsv"), read_file(dir / "local/design_summary.tsv"));
}

}  // namespace
}  // namespace qvx::test
