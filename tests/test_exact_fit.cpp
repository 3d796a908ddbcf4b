// The exact engine's maximum and profile limits: closed forms (binomial,
// one codon under the zero-truncated Poisson), never below the classic
// maximum (the stored whole runs and a table of cases), optimality
// conditions at the maximum, and the drop of the profile at every limit.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "estimate/estimate.h"
#include "exact/exact.h"
#include "exact_support.h"
#include "run/run.h"
#include "support.h"

namespace qvx {
namespace {

using exact::Quantity;

// A state with the given observations, all other settings as in the case.
exact::Model one_codon_model(test::Captured& m, const test::Case& c) {
    m->setup().data_type = c.data_type;
    m->setup().max_clones = c.max_clones;
    m->setup().clonality_known = c.known;
    m->setup().distribution_type = c.family;
    m->setup().lose_minority_clones = c.lose;
    m->setup().detection_limit = c.limit;
    for (int h = 0; h < 8; ++h)
        qvx::at(m->model.haplotype_included, qvx::Haplotype(h)) = kHaplotypeTakesPart[c.data_type][h] ? 'y' : 'n';
    return exact::Model::from_context(m->fit_context());
}

// Binomial: one clone per person, x mutants out of N. The maximum is x/N
// and the profile is the likelihood itself, x ln p + (N - x) ln(1 - p).
TEST(ExactFit, BinomialMaximumAndLimitsFromClosedForm) {
    struct Row {
        int x, N;
    };
    for (const Row& r : {Row{7, 30}, Row{0, 25}, Row{30, 30}, Row{1, 200}}) {
        test::Captured m;
        m->obs.observed[2][0][0][1] = r.x;
        m->obs.observed[0][0][0][1] = r.N - r.x;
        const exact::Model model = one_codon_model(m, {1, 'y', 0, 'n', 0.0, 4});
        const exact::Fit fit = exact::maximise(model);
        const double p = static_cast<double>(r.x) / r.N;
        auto ll = [&](double q) {
            return (r.x ? r.x * std::log(q) : 0.0) + (r.N - r.x ? (r.N - r.x) * std::log1p(-q) : 0.0);
        };
        EXPECT_NEAR(fit.x.f[4], p, 1e-9) << r.x << "/" << r.N;
        EXPECT_NEAR(fit.LL, ll(p) + std::lgamma(r.N + 1.0) - std::lgamma(r.x + 1.0) - std::lgamma(r.N - r.x + 1.0),
                    1e-9);
        auto limit = [&](double inside, double outside) {
            for (int it = 0; it < 200; ++it) {
                const double mid = 0.5 * (inside + outside);
                (ll(mid) > ll(p) - exact::kProfileDrop ? inside : outside) = mid;
            }
            return inside;
        };
        const exact::Interval in = exact::profile_interval(model, fit, Quantity::frequency, 4);
        EXPECT_NEAR(in.lower.value, r.x == 0 ? 0.0 : limit(p, 0.0), 1e-6);
        EXPECT_NEAR(in.upper.value, r.x == r.N ? 1.0 : limit(p, 1.0), 1e-6);
        EXPECT_EQ(in.lower.at_bound, r.x == 0);
        EXPECT_EQ(in.upper.at_bound, r.x == r.N);
    }
}

// One codon, clones unknown, zero-truncated Poisson with nothing folded at
// 60 clones: two parameters for two free genotype shares, so the maximum is
// the multinomial one, at shares equal to the observed ones. 7 wildtype, 2
// mutant and 21 mixed of 30 put it at lambda 3.829, mutant 0.362.
TEST(ExactFit, OneCodonUnknownClonalityMatchesSaturatedMaximum) {
    test::Captured m;
    m->obs.observed[0][0][0][1] = 7;
    m->obs.observed[2][0][0][1] = 2;
    m->obs.observed[1][0][0][1] = 21;
    const exact::Model model = one_codon_model(m, {1, 'n', 2, 'n', 0.0, 60});
    const exact::Fit fit = exact::maximise(model);
    const double saturated = 7 * std::log(7.0 / 30) + 2 * std::log(2.0 / 30) + 21 * std::log(21.0 / 30) -
                             std::lgamma(8.0) - std::lgamma(3.0) - std::lgamma(22.0);
    EXPECT_NEAR(fit.LL, saturated, 1e-9);
    const double lambda = fit.x.mean, p = fit.x.f[4];
    EXPECT_NEAR((std::exp(lambda * (1 - p)) - 1) / (std::exp(lambda) - 1), 7.0 / 30, 1e-7);
    EXPECT_NEAR((std::exp(lambda * p) - 1) / (std::exp(lambda) - 1), 2.0 / 30, 1e-7);
    EXPECT_NEAR(lambda, 3.829, 5e-4);
    EXPECT_NEAR(p, 0.362, 5e-4);
    EXPECT_LT(fit.kkt, 1e-8);
}

// The profile at each limit that is not a bound lies kProfileDrop below the
// maximum; the re-maximisation starts elsewhere (uniform frequencies, mean
// and dispersal 1) so it does not merely retrace the search.
void expect_drops(const exact::Model& model, const exact::Fit& fit) {
    exact::Point elsewhere;
    for (int h : model.haplotypes) elsewhere.f[h] = 1.0 / static_cast<double>(model.haplotypes.size());
    auto check = [&](Quantity q, int h) {
        const exact::Interval in = exact::profile_interval(model, fit, q, h);
        for (const exact::Limit* l : {&in.lower, &in.upper}) {
            if (l->at_bound) continue;
            const double PL = exact::profile(model, q, h, l->value, elsewhere, nullptr);
            EXPECT_NEAR(fit.LL - PL, exact::kProfileDrop, 1e-4)
                << "quantity " << static_cast<int>(q) << " haplotype " << h << " limit " << l->value;
        }
    };
    for (int h : model.haplotypes) check(Quantity::frequency, h);
    if (model.moi_free()) check(Quantity::mean, 0);
    if (model.disp_free()) check(Quantity::disp, 0);
    if (model.moi_free() && model.disp_free()) check(Quantity::mean_clones, 0);
}

// A table of cases: the exact maximum is never below the classic
// hill-climb's, its optimality conditions hold, and the profile drops 1.92
// at the limits.
TEST(ExactFit, AtLeastClassicMaximumWithOptimalityAndProfileDrops) {
    const test::Case cases[] = {
        {4, 'y', 0, 'n', 0.0, 6},  {2, 'n', 0, 'y', 0.25, 8}, {3, 'n', 2, 'n', 0.0, 6},
        {1, 'n', 1, 'n', 0.0, 10}, {3, 'y', 0, 'y', 0.2, 5},
    };
    unsigned seed = 40;
    for (const test::Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.data_type << " known " << c.known << " family " << c.family
                                        << " lose " << c.lose);
        test::Captured m;
        test::make_data(*m, c, ++seed, 60);
        const exact::Model model = exact::Model::from_context(m->fit_context());
        const exact::Fit fit = exact::maximise(model);
        m->model.precision = 3;
        m->model.NB_mean = 0.3;
        m->model.NB_disp = 3.2;
        const double classic = hillclimb(m->fit_context(), Movable::everything(), 0.0);
        EXPECT_GE(fit.LL, classic - 1e-9);
        EXPECT_LT(fit.kkt, 1e-8);
        EXPECT_LT(fit.spread, 1e-6);
        expect_drops(model, fit);
    }
}

// Every whole run stored for the classic engine, run again with the exact
// engine: replicate by replicate, its maximum is at least the classic one
// (the simulated data sets are the same: both engines spend the same random
// draws), and its optimality conditions hold.
std::vector<double> numbers_after(const std::string& text, const std::string& key) {
    std::vector<double> out;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
        out.push_back(std::strtod(text.c_str() + at + key.size(), nullptr));
    return out;
}

TEST(ExactFit, AtLeastClassicMaximumOnStoredRuns) {
    const std::filesystem::path golden = std::filesystem::path(QVX_SOURCE_DIR) / "tests" / "golden";
    int runs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(golden)) {
        std::ifstream expected(entry.path() / "screen.expected");
        std::stringstream buffer;
        buffer << expected.rdbuf();
        const std::vector<double> classic = numbers_after(buffer.str(), "maximum log likelihood=");
        if (classic.empty()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        test::TempFolder dir;
        for (const char* name : {"QVXparameters.txt", "QVXdatafile.txt"})
            if (std::filesystem::exists(entry.path() / name))
                std::filesystem::copy_file(entry.path() / name, dir / name);
        test::Captured m;
        test::use_folder(*m, dir);
        m->setup().options.engine = Engine::exact;
        ASSERT_EQ(run_program(*m), 0) << m.screen.substr(m.screen.size() > 2000 ? m.screen.size() - 2000 : 0);
        const std::vector<double> mine = numbers_after(m.screen, "maximum log likelihood=");
        ASSERT_EQ(mine.size(), classic.size());
        for (std::size_t r = 0; r < mine.size(); ++r) EXPECT_GE(mine[r], classic[r] - 1e-9) << "replicate " << r + 1;
        for (double kkt : numbers_after(m.screen, "optimality conditions met to ")) EXPECT_LT(kkt, 1e-8);
        ++runs;
    }
    EXPECT_GE(runs, 6);
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// max_clones 60 is taken by the exact engine, records with up to 60 clones
// counted and fitted; the classic engine keeps its limit and message.
TEST(ExactRun, SixtyClonesWithTheExactEngineOnly) {
    test::TempFolder dir;
    test::write_file(dir / "QVXparameters.txt", "1\n3\n2\n60\nn\n0.1\ny\n0\nn\nn\nL\n100\n1\n");
    test::write_file(dir / "QVXdatafile.txt", "0 0 0 1\n2 0 0 1\n1 0 0 45\n1 0 0 60\n0 0 0 3\n2 0 0 2\n1 0 0 2\n");
    test::Captured exact;
    test::use_folder(*exact, dir);
    exact->setup().options.engine = Engine::exact;
    ASSERT_EQ(run_program(*exact), 0) << exact.screen;
    EXPECT_NE(exact.screen.find("total no. of records in field data set=7\n"), std::string::npos);
    EXPECT_NE(exact.file.find("allele[1][0][0] "), std::string::npos);
    test::Captured classic;
    test::use_folder(*classic, dir);
    EXPECT_EQ(run_program(*classic), 1);
    EXPECT_NE(classic.screen.find("ERROR max_clones is 60 but must lie between 1 and 20\n"), std::string::npos);
    test::write_file(dir / "QVXparameters.txt", "1\n3\n2\n61\nn\n0.1\ny\n0\nn\nn\nL\n100\n1\n");
    test::Captured over;
    test::use_folder(*over, dir);
    over->setup().options.engine = Engine::exact;
    EXPECT_EQ(run_program(*over), 1);
    EXPECT_NE(over.screen.find("ERROR max_clones is 61 but must lie between 1 and 60\n"), std::string::npos);
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// `quorvex --engine exact FOLDER` reaches the exact engine: the analysis
// example completes with its optimality line, the profile interval of the
// mean number of clones and the same report lines in the results file.
TEST(ExactRun, CommandLineSelectsTheExactEngine) {
    test::TempFolder dir;
    const std::filesystem::path example = std::filesystem::path(QVX_SOURCE_DIR) / "examples" / "analysis";
    for (const char* name : {"QVXparameters.txt", "QVXdatafile.txt"})
        std::filesystem::copy_file(example / name, dir / name);
    const test::CommandResult r = test::run_quorvex_with(dir.path, {"--engine", "exact", "."});
    EXPECT_EQ(r.status, 0);
    const std::string& screen = r.out;
    const std::string results = test::read_file(dir / "QVXoutput.txt");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(screen.find("exact engine: maximum from 4 starts, optimality conditions met to "), std::string::npos);
    EXPECT_NE(screen.find("maximum log likelihood=-636.79292920"), std::string::npos);  // the classic stops at -637.103
    for (const char* line : {"allele[0][0][0] 0.278541 CI 0.216867 to 0.344888\n",
                             "mean number of clones per infected person is 1.784645 with 95 percent profile CI "})
        EXPECT_NE(results.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace qvx
