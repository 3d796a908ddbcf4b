// What the exact engine's analysis writes: the same bytes whatever the
// number of threads; the derived quantities on screen, in PREFIX.derived.tsv
// and in the report's headline, with codons by the names given; one
// interval for the mean number of clones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "support.h"

namespace fs = std::filesystem;

namespace qvx {
namespace {

const fs::path kAnalysis = fs::path(QVX_SOURCE_DIR) / "examples" / "analysis";

struct ExactRun {
    test::TempFolder dir;
    test::CommandResult result;
    std::string table(const std::string& name) const { return test::read_file(dir.path / ("t." + name + ".tsv")); }
};

void run_exact(ExactRun& r, std::vector<std::string> extra) {
    for (const char* name : {"QVXparameters.txt", "QVXdatafile.txt"})
        fs::copy_file(kAnalysis / name, r.dir.path / name);
    std::vector<std::string> args = {"--engine", "exact", "--out", "t"};
    args.insert(args.end(), extra.begin(), extra.end());
    r.result = test::run_quorvex_with(r.dir.path, args);
}

std::vector<std::vector<std::string>> rows_of(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::istringstream cs(line);
        for (std::string c; std::getline(cs, c, '\t');) cells.push_back(c);
        rows.push_back(cells);
    }
    return rows;
}

TEST(ExactOutputs, OneAndTwoThreadsWriteTheSameBytes) {
    ExactRun one, two;
    run_exact(one, {"--threads", "1"});
    run_exact(two, {"--threads", "2"});
    ASSERT_EQ(one.result.status, 0) << one.result.err;
    ASSERT_EQ(two.result.status, 0) << two.result.err;
    EXPECT_TRUE(one.result.out == two.result.out);
    EXPECT_TRUE(test::read_file(one.dir.path / "QVXoutput.txt") == test::read_file(two.dir.path / "QVXoutput.txt"));
    for (const char* t : {"haplotypes", "moi", "moi_distribution", "profile", "derived", "records"}) {
        EXPECT_FALSE(one.table(t).empty()) << t;
        EXPECT_TRUE(one.table(t) == two.table(t)) << t;
    }
}

// The derived table agrees with the screen line by line; each estimate
// lies in its interval; the mean number of clones has one interval, the
// same on screen, in moi.tsv and in derived.tsv, and the classic's line
// built from the limits of the mean is gone.
TEST(ExactOutputs, DerivedQuantitiesNamedCodonsAndOneIntervalForMeanClones) {
    ExactRun r;
    run_exact(r, {"--codon-names", "c51,c59,c108", "--focus", "011", "--report"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    const std::string& screen = r.result.out;
    EXPECT_EQ(screen.find("conditional mean of NB distribution"), std::string::npos);

    const auto derived = rows_of(r.table("derived"));
    ASSERT_FALSE(derived.empty());
    EXPECT_EQ(derived[0], (std::vector<std::string>{"quantity", "item", "estimate", "lower95", "upper95", "at_bound"}));
    std::map<std::string, std::vector<std::string>> by_key;
    for (std::size_t i = 1; i < derived.size(); ++i) {
        const auto& row = derived[i];
        ASSERT_EQ(row.size(), 6u);
        by_key[row[0] + " " + row[1]] = row;
        const double e = std::stod(row[2]), lo = std::stod(row[3]), hi = std::stod(row[4]);
        EXPECT_LE(lo, e) << row[0] << " " << row[1];
        EXPECT_LE(e, hi) << row[0] << " " << row[1];
        EXPECT_TRUE(row[5] == "none" || row[5] == "lower" || row[5] == "upper" || row[5] == "both");
        char line[200];
        std::snprintf(line, sizeof line, "%-17s %-8s %f CI %f", row[0].c_str(), row[1].c_str(), e, lo);
        EXPECT_NE(screen.find(line), std::string::npos) << line;
    }
    // Eight haplotypes, three codons, three pairs, and the mean clones.
    EXPECT_EQ(derived.size(), 1u + 8 + 3 + 3 + 9 + 1);
    for (const char* key : {"prevalence 111", "mutant_frequency c108", "mutant_prevalence c51", "LD_D c51-c59",
                            "LD_Dprime c51-c108", "LD_r2 c59-c108", "mean_clones all"})
        EXPECT_EQ(by_key.count(key), 1u) << key;

    const auto& clones = by_key["mean_clones all"];
    bool in_moi = false;
    for (const auto& row : rows_of(r.table("moi")))
        if (row.size() == 6 && row[1] == "mean_clones_per_infected_person") {
            in_moi = true;
            EXPECT_EQ((std::vector<std::string>{row[2], row[3], row[4]}),
                      (std::vector<std::string>{clones[2], clones[3], clones[4]}));
        }
    EXPECT_TRUE(in_moi);
    char clones_line[200];
    std::snprintf(clones_line, sizeof clones_line,
                  "mean number of clones per infected person is %f with 95 percent profile CI %f to %f",
                  std::stod(clones[2]), std::stod(clones[3]), std::stod(clones[4]));
    EXPECT_NE(screen.find(clones_line), std::string::npos);

    // The headline: the focus haplotype by its codons' names, its prevalence
    // as in the table, the engine and family.
    const std::string html = test::read_file(r.dir.path / "t.report.html");
    const std::size_t head = html.find("<section id=\"headline\">");
    ASSERT_NE(head, std::string::npos);
    EXPECT_LT(head, html.find("<h2>Run</h2>"));
    const std::string block = html.substr(head, html.find("</section>", head) - head);
    EXPECT_NE(block.find("haplotype 011 (mutant at codons c59 and c108)"), std::string::npos) << block;
    char prevalence[64];
    std::snprintf(prevalence, sizeof prevalence, "%.4f (95%% CI %.4f to %.4f)", std::stod(by_key["prevalence 011"][2]),
                  std::stod(by_key["prevalence 011"][3]), std::stod(by_key["prevalence 011"][4]));
    EXPECT_NE(block.find(prevalence), std::string::npos) << block;
    EXPECT_NE(block.find("exact engine, negative binomial"), std::string::npos) << block;
    EXPECT_NE(html.find("<section id=\"derived\">"), std::string::npos);
}

// The conditional Poisson has one MOI parameter and the mean number of
// clones rises with it: its limits are those of lambda, lambda / (1 - e^-lambda)
// at each (nothing to speak of is folded at 30 clones).
TEST(ExactOutputs, MeanClonesOfOneParameterFamilyAtTheLimitsOfTheMean) {
    ExactRun r;
    run_exact(r, {"--set", "distribution_type=2", "--set", "max_clones=30"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    std::map<std::string, std::vector<double>> moi;
    for (const auto& row : rows_of(r.table("moi")))
        if (row.size() == 6 && row[0] != "replicate")
            moi[row[1]] = {std::stod(row[2]), std::stod(row[3]), std::stod(row[4])};
    ASSERT_EQ(moi.count("mean"), 1u);
    ASSERT_EQ(moi.count("mean_clones_per_infected_person"), 1u);
    auto clones = [](double l) { return l / -std::expm1(-l); };
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(moi["mean_clones_per_infected_person"][k], clones(moi["mean"][k]), 1e-7) << k;
    EXPECT_LT(moi["mean"][1], moi["mean"][0]);
}

}  // namespace
}  // namespace qvx
