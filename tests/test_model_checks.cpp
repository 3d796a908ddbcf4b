// The exact engine's checks of its model: model choice among the families of
// clone-number distributions by AIC, the goodness-of-fit table with its G
// statistic and bootstrap, the warnings about a fit, and the convergence
// check from each replicate's own random start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "exact/exact.h"
#include "models/models.h"
#include "report/report.h"
#include "report/tables.h"
#include "support.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;

// Chance that a person with n clones shows each code at one codon whose
// mutant frequency is p, without lost clones: wildtype, mixed, mutant.
struct Codes {
    double wild, mixed, mutant;
};
Codes one_codon(double p, int n) {
    const double w = std::pow(1.0 - p, n), m = std::pow(p, n);
    return {w, 1.0 - w - m, m};
}

exact::Model bare_model(int max_clones, bool known, int family, std::vector<int> haplotypes) {
    exact::Model m;
    m.max_clones = max_clones;
    m.clonality_known = known;
    m.distribution_type = family;
    m.haplotypes = std::move(haplotypes);
    m.counts.assign(max_clones + 1, {});
    return m;
}

void set_constant(exact::Model& m) {
    m.constant = 0.0;
    const int last = m.clonality_known ? m.max_clones : 1;
    for (int n = 1; n <= last; ++n) {
        int total = 0;
        for (int k : m.counts[n]) {
            m.constant -= std::lgamma(k + 1.0);
            total += k;
        }
        if (m.clonality_known) m.constant += std::lgamma(total + 1.0);
    }
}

// Pattern index of one codon's code (the other two codons wildtype).
int first_codon(int code) { return code * 9; }

// 2 (ln L of the saturated model - ln L at x): the G statistic by way of
// the likelihood, a route apart from the table's own sum.
double g_from_likelihood(const exact::Model& model, const exact::Point& x) {
    exact::PatternChances pc(model);
    double saturated = model.constant;
    const int last = model.clonality_known ? model.max_clones : 1;
    for (int n = 1; n <= last; ++n) {
        int total = 0;
        for (int k : model.counts[n]) total += k;
        for (int k : model.counts[n])
            if (k > 0) saturated += k * std::log(static_cast<double>(k) / total);
    }
    return 2.0 * (saturated - exact::log_likelihood(model, pc, x));
}

// Expected counts by hand on two small fixtures: known clonality (one
// codon, one and two clones) at its closed-form maximum, and unknown
// clonality under the conditional Poisson at a fixed point.
TEST(GoodnessOfFit, ExpectedCountsAndGByHand) {
    {
        // 4 people with 1 clone: 3 wildtype, 1 mutant; 4 with 2 clones: 1
        // wildtype, 2 mixed, 1 mutant. Every clone is seen, so the maximum
        // is the share of mutant clones, 5 of 12.
        exact::Model m = bare_model(2, true, 0, {0, 4});
        m.counts[1][first_codon(0)] = 3;
        m.counts[1][first_codon(2)] = 1;
        m.counts[2][first_codon(0)] = 1;
        m.counts[2][first_codon(1)] = 2;
        m.counts[2][first_codon(2)] = 1;
        set_constant(m);
        const exact::Fit fit = exact::maximise(m);
        ASSERT_NEAR(fit.x.f[4], 5.0 / 12.0, 1e-9);
        const GoodnessOfFit gof = models::goodness_of_fit(m, fit.x);
        struct Cell {
            int clones;
            const char* genotype;
            int observed;
            double expected;
        };
        const Cell want[] = {{1, "000", 3, 4 * 7.0 / 12},
                             {1, "200", 1, 4 * 5.0 / 12},
                             {2, "000", 1, 4 * 49.0 / 144},
                             {2, "100", 2, 4 * 70.0 / 144},
                             {2, "200", 1, 4 * 25.0 / 144}};
        ASSERT_EQ(gof.cells.size(), std::size(want));
        double G = 0.0;
        for (std::size_t i = 0; i < gof.cells.size(); ++i) {
            EXPECT_EQ(gof.cells[i].clones, want[i].clones) << i;
            EXPECT_EQ(models::pattern_code(gof.cells[i].pattern), want[i].genotype) << i;
            EXPECT_EQ(gof.cells[i].observed, want[i].observed) << i;
            EXPECT_NEAR(gof.cells[i].expected, want[i].expected, 1e-8) << i;
            G += 2.0 * want[i].observed * std::log(want[i].observed / want[i].expected);
        }
        EXPECT_EQ(gof.people, 8);
        EXPECT_NEAR(gof.G, G, 1e-8);
        EXPECT_NEAR(gof.G, g_from_likelihood(m, fit.x), 1e-8);
    }
    {
        // 10 people, clones unknown: 5 wildtype, 3 mixed, 2 mutant, at a
        // mutant frequency of 0.3 and a conditional Poisson of mean 1 folded
        // at 3 clones.
        exact::Model m = bare_model(3, false, 2, {0, 4});
        m.counts[1][first_codon(0)] = 5;
        m.counts[1][first_codon(1)] = 3;
        m.counts[1][first_codon(2)] = 2;
        set_constant(m);
        exact::Point x;
        x.f[0] = 0.7;
        x.f[4] = 0.3;
        x.mean = 1.0;
        const double infected = 1.0 - std::exp(-1.0);
        const double q1 = std::exp(-1.0) / infected, q2 = std::exp(-1.0) / 2.0 / infected, q3 = 1.0 - q1 - q2;
        Codes e{0, 0, 0};
        for (auto [q, n] : {std::pair{q1, 1}, std::pair{q2, 2}, std::pair{q3, 3}}) {
            const Codes c = one_codon(0.3, n);
            e.wild += 10 * q * c.wild, e.mixed += 10 * q * c.mixed, e.mutant += 10 * q * c.mutant;
        }
        const GoodnessOfFit gof = models::goodness_of_fit(m, x);
        ASSERT_EQ(gof.cells.size(), 3u);
        EXPECT_EQ(gof.cells[0].clones, 0);
        EXPECT_NEAR(gof.cells[0].expected, e.wild, 1e-9);
        EXPECT_NEAR(gof.cells[1].expected, e.mixed, 1e-9);
        EXPECT_NEAR(gof.cells[2].expected, e.mutant, 1e-9);
        EXPECT_NEAR(gof.G, 2.0 * (5 * std::log(5 / e.wild) + 3 * std::log(3 / e.mixed) + 2 * std::log(2 / e.mutant)),
                    1e-9);
        EXPECT_NEAR(gof.G, g_from_likelihood(m, x), 1e-9);
    }
}

// The bootstrap at its two ends: data equal to what the fit expects (G = 0)
// are reached by every simulated set (p = 1); data no simulated set comes
// near (half the people with two clones mixed are expected, none seen) give
// the smallest p, 1/(B + 1).
// Simulated sets keep the number of people with each number of clones.
TEST(GoodnessOfFit, BootstrapPValueAtItsEnds) {
    struct Row {
        const char* name;
        int wild, mixed, mutant;
        int exceeding;
    };
    const int sets = 40;
    for (const Row& r : {Row{"as_expected", 25, 50, 25, sets}, Row{"no_mixed", 50, 0, 50, 0}}) {
        exact::Model m = bare_model(2, true, 0, {0, 4});
        m.counts[2][first_codon(0)] = r.wild;
        m.counts[2][first_codon(1)] = r.mixed;
        m.counts[2][first_codon(2)] = r.mutant;
        m.counts[1][first_codon(0)] = 4;
        m.counts[1][first_codon(2)] = 4;
        set_constant(m);
        const exact::Fit fit = exact::maximise(m);
        GoodnessOfFit gof = models::goodness_of_fit(m, fit.x);
        models::bootstrap(m, fit.x, sets, 12345u, gof);
        EXPECT_EQ(gof.bootstrap, sets) << r.name;
        EXPECT_EQ(gof.exceeding, r.exceeding) << r.name << " G " << gof.G;
        EXPECT_DOUBLE_EQ(gof.p_value(), (1.0 + r.exceeding) / (1.0 + sets)) << r.name;
        std::uint64_t gen = 99u;
        const exact::Model sim = models::simulate_counts(m, fit.x, gen);
        for (int n = 1; n <= 2; ++n) {
            int before = 0, after = 0;
            for (int p = 0; p < exact::kPatterns; ++p) before += m.counts[n][p], after += sim.counts[n][p];
            EXPECT_EQ(after, before) << r.name << " clones " << n;
        }
    }
}

// Share of infected people folded into max_clones against sums of the
// probability functions, and the warnings a fit draws.
TEST(ModelChoice, FoldedShareAndWarnings) {
    const int M = 4;
    {
        // Conditional Poisson of mean 3: P(N > 4 | N >= 1).
        double below = 0.0, term = std::exp(-3.0);
        for (int n = 1; n <= M; ++n) below += (term *= 3.0 / n);
        const double want = 1.0 - below / (1.0 - std::exp(-3.0));
        EXPECT_NEAR(models::folded_share(exact::moi_distribution(2, M, 3.0, 1.0, false), 2), want, 1e-12);
    }
    {
        // Negative binomial of mean 2 and dispersal 0.5: P(N > 4 | N >= 1).
        const double k = 0.5, mean = 2.0, p0 = std::pow(k / (k + mean), k);
        double below = 0.0;
        for (int n = 1; n <= M; ++n)
            below += std::exp(std::lgamma(n + k) - std::lgamma(k) - std::lgamma(n + 1.0) +
                              k * std::log(k / (k + mean)) + n * std::log(mean / (k + mean)));
        const double want = 1.0 - below / (1.0 - p0);
        EXPECT_NEAR(models::folded_share(exact::moi_distribution(0, M, mean, k, false), 0), want, 1e-12);
    }
    struct Row {
        const char* name;
        bool at_bound;
        double folded;
        bool warns_bound, warns_folded;
    };
    for (const Row& r : {Row{"quiet", false, 0.01, false, false}, Row{"bound", true, 0.0, true, false},
                         Row{"folded", false, 0.0101, false, true}, Row{"both", true, 0.5, true, true}}) {
        test::Captured c;
        FamilyFit f;
        f.dispersal_at_bound = r.at_bound;
        f.folded_share = r.folded;
        models::warn(c->out, f, 7);
        EXPECT_EQ(
            c.screen.find("WARNING dispersal at its lower bound 1e-06 (negative binomial fit)") != std::string::npos,
            r.warns_bound)
            << r.name << c.screen;
        EXPECT_EQ(
            c.screen.find("WARNING more than 1 percent of infected people folded into max_clones") != std::string::npos,
            r.warns_folded)
            << r.name << c.screen;
        EXPECT_EQ(c.file, "") << r.name;
    }
}

// A fit is flagged at the bound only for the negative binomial whose
// dispersal sits on 1e-6; the parameters count the free frequencies and the
// MOI parameters of the family.
TEST(ModelChoice, DescribeFlagsTheDispersalBound) {
    struct Row {
        const char* name;
        int family;
        double disp;
        bool at_bound;
        int parameters;
    };
    for (const Row& r :
         {Row{"nb_on_bound", 0, exact::kDispLow, true, 3}, Row{"nb_inside", 0, 1e-3, false, 3},
          Row{"poisson", 1, exact::kDispLow, false, 2}, Row{"conditional_poisson", 2, exact::kDispLow, false, 2}}) {
        const exact::Model m = bare_model(6, false, r.family, {0, 4});
        exact::Fit fit;
        fit.x.f[0] = fit.x.f[4] = 0.5;
        fit.x.mean = 1.5;
        fit.x.disp = r.disp;
        fit.LL = -10.0;
        const FamilyFit f = models::describe(m, fit);
        EXPECT_EQ(f.dispersal_at_bound, r.at_bound) << r.name;
        EXPECT_EQ(f.parameters, r.parameters) << r.name;
        EXPECT_DOUBLE_EQ(f.aic, 2.0 * r.parameters + 20.0) << r.name;
    }
}

// People with clones drawn from a family (negative binomial of mean m and
// dispersal k, the same at k = 20, or the zero-truncated Poisson), folded
// at max_clones, each clone's haplotype drawn from f, every clone seen.
exact::Model simulated(int family, double mean, double k, int people, unsigned seed) {
    const int M = 12;
    const double f[8] = {0.3, 0.05, 0.1, 0.15, 0.05, 0.1, 0.05, 0.2};
    exact::Model m = bare_model(M, false, family, {0, 1, 2, 3, 4, 5, 6, 7});
    std::mt19937 gen(seed);
    std::discrete_distribution<int> hap(f, f + 8);
    for (int i = 0; i < people; ++i) {
        int n = 0;
        while (n == 0) {
            double rate = mean;
            if (family != 2)
                rate = std::gamma_distribution<double>(family == 1 ? 20.0 : k, mean / (family == 1 ? 20.0 : k))(gen);
            n = std::poisson_distribution<int>(rate)(gen);
        }
        n = std::min(n, M);
        int mutant[3] = {0, 0, 0};
        for (int c = 0; c < n; ++c) {
            const int h = hap(gen);
            for (int codon = 0; codon < 3; ++codon) mutant[codon] += (h >> (2 - codon)) & 1;
        }
        int pattern = 0;
        for (int codon = 0; codon < 3; ++codon)
            pattern = pattern * 3 + (mutant[codon] == 0 ? 0 : mutant[codon] == n ? 2 : 1);
        ++m.counts[1][pattern];
    }
    set_constant(m);
    return m;
}

// On a data set simulated from each family, the comparison puts that family
// at the smallest AIC; every family is fitted to its own maximum (the
// run's own family keeps the fit it was given) and AIC is 2k - 2 ln L.
// 20000 people keep the Poisson and the conditional Poisson well apart
// (delta-AIC above 10 at this seed); the negative binomial holds the
// Poisson, so on Poisson data it trails by 2 less the little it gains.
TEST(ModelChoice, PicksTheFamilyTheDataCameFrom) {
    struct Row {
        const char* name;
        int family;
        double mean, k;
    };
    for (const Row& r : {Row{"negative_binomial", 0, 2.5, 0.4}, Row{"poisson", 1, 8.0, 20.0},
                         Row{"conditional_poisson", 2, 8.0, 1.0}}) {
        const exact::Model model = simulated(r.family, r.mean, r.k, 20000, 7u);
        const exact::Fit own = exact::maximise(model);
        const std::vector<FamilyFit> fits = models::compare_families(model, own);
        ASSERT_EQ(fits.size(), 3u) << r.name;
        int best = 0;
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(fits[f].family, f);
            EXPECT_EQ(fits[f].parameters, 7 + (f == 0 ? 2 : 1)) << r.name;
            EXPECT_DOUBLE_EQ(fits[f].aic, 2.0 * fits[f].parameters - 2.0 * fits[f].max_log_likelihood);
            if (fits[f].aic < fits[best].aic) best = f;
        }
        EXPECT_EQ(best, r.family) << r.name;
        EXPECT_EQ(fits[best].delta_aic, 0.0);
        EXPECT_EQ(fits[r.family].max_log_likelihood, own.LL);
        // The negative binomial holds the Poisson (dispersal 20) inside it.
        EXPECT_GE(fits[0].max_log_likelihood, fits[1].max_log_likelihood - 1e-7) << r.name;
    }
}

// A folder holding the inputs of an example, the parameter lines given
// replaced (line number from 1 to its value).
void copy_example(const test::TempFolder& dir, const char* example, std::map<int, std::string> lines = {}) {
    const fs::path from = fs::path(QVX_SOURCE_DIR) / "examples" / example;
    if (fs::exists(from / "QVXdatafile.txt")) fs::copy_file(from / "QVXdatafile.txt", dir / "QVXdatafile.txt");
    std::vector<std::string> params = test::lines_of(test::read_file(from / "QVXparameters.txt"));
    for (const auto& [line, value] : lines) params[static_cast<std::size_t>(line - 1)] = value;
    std::string text;
    for (const std::string& l : params) text += l + "\n";
    test::write_file(dir / "QVXparameters.txt", text);
}

// The analysis example with both checks: the screen names the family of
// smallest AIC, the models table holds the three families with the run's
// own maximum for its family, the goodness-of-fit table accounts for every
// person used and its expected counts add up to them, the p-value is that
// of the bootstrap counts, and the report draws both checks.
TEST(ModelChecksRun, AnalysisWritesBothChecksInTablesAndReport) {
    test::TempFolder dir;
    copy_example(dir, "analysis");
    const test::CommandResult r = test::run_quorvex_with(
        dir.path, {"--engine", "exact", "--moi-compare", "--gof-bootstrap", "9", "--out", "t", "--report", "."});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("smallest AIC: "), std::string::npos);
    EXPECT_NE(r.out.find("parametric bootstrap p-value"), std::string::npos);

    const report::Table models = report::read_table(dir / "t.models.tsv");
    const report::Table reps = report::read_table(dir / "t.replicates.tsv");
    ASSERT_EQ(models.rows.size(), 3u);
    const char* families[] = {"negative_binomial", "poisson", "conditional_poisson"};
    double smallest = INFINITY;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(models.text(i, "family"), families[i]);
        smallest = std::min(smallest, models.number(i, "aic"));
    }
    EXPECT_EQ(models.text(0, "max_log_likelihood"), reps.text(0, "max_log_likelihood"));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(models.number(i, "delta_aic"), models.number(i, "aic") - smallest);

    const report::Table gof = report::read_table(dir / "t.gof.tsv");
    double observed = 0.0, expected = 0.0;
    for (std::size_t i = 0; i < gof.rows.size(); ++i) {
        observed += gof.number(i, "observed");
        expected += gof.number(i, "expected");
        EXPECT_EQ(gof.text(i, "clones"), "NA");
    }
    EXPECT_EQ(observed, 148.0);  // the records used
    EXPECT_NEAR(expected, 148.0, 1e-9);
    const report::Table test = report::read_table(dir / "t.gof_test.tsv");
    ASSERT_EQ(test.rows.size(), 1u);
    EXPECT_EQ(test.number(0, "bootstrap_sets"), 9.0);
    EXPECT_EQ(test.number(0, "people"), 148.0);
    EXPECT_DOUBLE_EQ(test.number(0, "p_value"), (1.0 + test.number(0, "bootstrap_exceeding")) / 10.0);

    const std::string html = test::read_file(dir / "t.report.html");
    EXPECT_NE(html.find("<figure id=\"models\">"), std::string::npos);
    EXPECT_NE(html.find("<figure id=\"gof\">"), std::string::npos);
    EXPECT_EQ(test::xml_errors(dir / "t.gof.svg"), "");
    EXPECT_EQ(test::xml_errors(dir / "t.models.svg"), "");
    // Both plots are among the files a later run on the prefix clears.
    const std::vector<std::string> set = report::report_files(dir / "t");
    for (const char* f : {"t.gof.svg", "t.models.svg"})
        EXPECT_NE(std::find(set.begin(), set.end(), dir / f), set.end()) << f;
}

// Without the options an exact run prints what it printed before; with
// --out it still writes the goodness-of-fit tables (no p-value), and no
// models table.
TEST(ModelChecksRun, WithoutTheOptionsTheScreenIsUnchanged) {
    test::TempFolder dir;
    copy_example(dir, "analysis");
    const test::CommandResult plain = test::run_quorvex_with(dir.path, {"--engine", "exact", "."});
    const test::CommandResult tables = test::run_quorvex_with(dir.path, {"--engine", "exact", "--out", "t", "."});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(tables.status, 0);
    EXPECT_EQ(plain.out, tables.out);
    EXPECT_EQ(plain.out.find("goodness of fit"), std::string::npos);
    EXPECT_EQ(plain.out.find("model choice"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "t.models.tsv"));
    const report::Table test = report::read_table(dir / "t.gof_test.tsv");
    ASSERT_EQ(test.rows.size(), 1u);
    EXPECT_EQ(test.text(0, "p_value"), "NA");
    EXPECT_EQ(test.text(0, "bootstrap_sets"), "0");
}

// A fit that needs more clones than max_clones allows (one codon, two
// clones at most, and more mixed people than two clones can give) warns on
// the screen and the run record counts it; the models table marks the share.
TEST(ModelChecksRun, FoldedMassWarnsOnScreenAndInTheRecord) {
    test::TempFolder dir;
    test::write_file(dir / "QVXparameters.txt", "1\n3\n2\n2\nn\n0.1\nn\n0\nn\nn\nL\n100\n1\n");
    std::string data;
    for (int i = 0; i < 10; ++i) data += "0 0 0 99\n2 0 0 99\n1 0 0 99\n1 0 0 99\n1 0 0 99\n";
    test::write_file(dir / "QVXdatafile.txt", data);
    const test::CommandResult r =
        test::run_quorvex_with(dir.path, {"--engine", "exact", "--moi-compare", "--out", "t", "."});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("WARNING more than 1 percent of infected people folded into max_clones (negative binomial "
                         "fit: "),
              std::string::npos)
        << r.out;
    const std::string record = test::read_file(dir / "t.run.json");
    EXPECT_EQ(record.find("\"moi_folded_into_max_clones\": 0"), std::string::npos) << record;
    const report::Table models = report::read_table(dir / "t.models.tsv");
    for (std::size_t i = 0; i < models.rows.size(); ++i) EXPECT_GT(models.number(i, "folded_share"), 0.01) << i;
}

// The convergence check with the exact engine climbs from each replicate's
// own random start: the replicates end at the same maximum, reached by
// different paths (their estimates differ in the last digits).
TEST(ModelChecksRun, ExactConvergenceCheckStartsEachReplicateAfresh) {
    test::TempFolder dir;
    copy_example(dir, "convergence", {{13, "4"}});
    const test::CommandResult r = test::run_quorvex_with(dir.path, {"--engine", "exact", "--out", "t", "."});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("exact engine: maximum from this replicate's random start"), std::string::npos);
    const report::Table reps = report::read_table(dir / "t.replicates.tsv");
    ASSERT_EQ(reps.rows.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_NEAR(reps.number(i, "max_log_likelihood"), reps.number(0, "max_log_likelihood"), 1e-6);
    const report::Table haps = report::read_table(dir / "t.haplotypes.tsv");
    std::set<std::string> estimates;
    for (std::size_t i = 0; i < haps.rows.size(); ++i)
        if (haps.text(i, "haplotype") == "000") estimates.insert(haps.text(i, "estimate"));
    EXPECT_GT(estimates.size(), 1u);
}

// The checks spend nothing of the run's random source: an accuracy check
// analyses the same simulated data sets, to the last digit, with them or
// without them, and writes one goodness-of-fit row per replicate.
TEST(ModelChecksRun, AccuracyCheckDrawsTheSameDataSetsWithTheChecks) {
    test::TempFolder dir;
    copy_example(dir, "accuracy_exact", {{13, "3"}});
    const test::CommandResult plain = test::run_quorvex_with(dir.path, {"--engine", "exact", "--out", "a", "."});
    const test::CommandResult checked = test::run_quorvex_with(
        dir.path, {"--engine", "exact", "--moi-compare", "--gof-bootstrap", "4", "--out", "b", "."});
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(checked.status, 0);
    EXPECT_EQ(test::read_file(dir / "a.haplotypes.tsv"), test::read_file(dir / "b.haplotypes.tsv"));
    EXPECT_EQ(test::read_file(dir / "a.summary.tsv"), test::read_file(dir / "b.summary.tsv"));
    const report::Table test = report::read_table(dir / "b.gof_test.tsv");
    ASSERT_EQ(test.rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(test.number(i, "replicate"), static_cast<double>(i + 1));
        EXPECT_EQ(test.number(i, "people"), 150.0);
        EXPECT_EQ(test.number(i, "bootstrap_sets"), 4.0);
    }
}

}  // namespace
}  // namespace qvx
