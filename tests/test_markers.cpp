// Any number of biallelic markers: the likelihood against the closed form of
// one marker, against the exact engine at three markers (every MOI family,
// known and unknown clonality, lost clones or not) and against a brute-force
// enumeration of clone splits at two and four markers; its gradient against
// difference quotients; the fit against the exact engine's and a closed-form
// maximum; missing markers, excluded haplotypes and names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "exact/exact.h"
#include "exact_support.h"
#include "markers/markers.h"
#include "support.h"

namespace qvx {
namespace {

using markers::Data;
using markers::MoiFamily;
using markers::Settings;

// The detection rule, written out: m of n clones mutant.
int code_of(int n, int m, bool lose, double limit) {
    if (m == 0) return 0;
    if (m == n) return 2;
    if (lose && static_cast<double>(m) / n < limit) return 0;
    if (lose && static_cast<double>(m) / n > 1.0 - limit) return 2;
    return 1;
}

// `people` samples of K markers drawn with their clones from `f`; clone
// numbers uniform on 1..top.
Data simulate(int K, const std::vector<double>& f, int people, int top, bool lose, double limit, unsigned seed) {
    std::mt19937 gen(seed);
    std::discrete_distribution<int> hap(f.begin(), f.end());
    std::uniform_int_distribution<int> clones(1, top);
    Data d;
    for (int k = 0; k < K; ++k) d.markers.push_back("m" + std::to_string(k + 1));
    for (int p = 0; p < people; ++p) {
        const int n = clones(gen);
        std::vector<int> m(static_cast<std::size_t>(K), 0);
        for (int c = 0; c < n; ++c) {
            const int h = hap(gen);
            for (int k = 0; k < K; ++k) m[static_cast<std::size_t>(k)] += (h >> (K - 1 - k)) & 1;
        }
        std::vector<int> row;
        for (int k = 0; k < K; ++k) row.push_back(code_of(n, m[static_cast<std::size_t>(k)], lose, limit));
        d.codes.push_back(row);
        d.clones.push_back(n);
    }
    return d;
}

Settings settings_of(MoiFamily moi, int max_clones, bool lose, double limit) {
    Settings s;
    s.moi = moi;
    s.max_clones = max_clones;
    s.lose_minority = lose;
    s.detection_limit = limit;
    return s;
}

markers::Point point(int K, unsigned seed, double mean = 2.3, double disp = 1.7) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    markers::Point x;
    double total = 0.0;
    for (int h = 0; h < (1 << K); ++h) total += x.f.emplace_back(u(gen));
    for (double& v : x.f) v /= total;
    x.mean = mean;
    x.disp = disp;
    return x;
}

const char* family_name(MoiFamily m) {
    switch (m) {
        case MoiFamily::known:
            return "known";
        case MoiFamily::nbinom:
            return "nbinom";
        case MoiFamily::poisson:
            return "poisson";
        case MoiFamily::cpoisson:
            return "cpoisson";
    }
    return "";
}

// One marker, known clonality: a person with n clones shows wildtype only
// with chance (1 - p)^n, mutant only with p^n, and both otherwise; with lost
// clones each code gathers the binomial terms of the numbers mutant the rule
// gives it. Unknown clonality mixes these over the clone distribution.
TEST(MarkersLikelihood, OneMarkerClosedForm) {
    for (MoiFamily moi : {MoiFamily::known, MoiFamily::nbinom, MoiFamily::poisson, MoiFamily::cpoisson})
        for (bool lose : {false, true}) {
            SCOPED_TRACE(testing::Message() << family_name(moi) << (lose ? " lost clones" : ""));
            const int M = 9;
            const double limit = 0.25, p = 0.3;
            Data d = simulate(1, {1 - p, p}, 60, 6, lose, limit, 5);
            if (moi != MoiFamily::known) d.clones.clear();
            const markers::Model model = markers::Model::build(d, settings_of(moi, M, lose, limit));
            markers::PatternChances chances(model);
            markers::Point x = point(1, 1);
            x.f = {1 - p, p};
            const double LL = markers::log_likelihood(model, chances, x);
            auto chance = [&](int n, int code) {
                double s = 0.0;
                for (int m = 0; m <= n; ++m)
                    if (code_of(n, m, lose, limit) == code)
                        s += std::exp(std::lgamma(n + 1.0) - std::lgamma(m + 1.0) - std::lgamma(n - m + 1.0)) *
                             std::pow(p, m) * std::pow(1 - p, n - m);
                return s;
            };
            // Counts per code (and clones), and the multinomial constants.
            std::vector<std::array<int, 3>> count(M + 1, {0, 0, 0});
            for (std::size_t i = 0; i < d.codes.size(); ++i)
                ++count[moi == MoiFamily::known ? d.clones[i] : 1][d.codes[i][0]];
            const exact::Moi q = exact::moi_distribution(moi == MoiFamily::poisson    ? 1
                                                         : moi == MoiFamily::cpoisson ? 2
                                                                                      : 0,
                                                         M, x.mean, x.disp, false);
            double want = 0.0;
            for (int n = 1; n <= M; ++n) {
                const int total = count[n][0] + count[n][1] + count[n][2];
                if (moi == MoiFamily::known) want += std::lgamma(total + 1.0);
                for (int c = 0; c < 3; ++c) {
                    want -= std::lgamma(count[n][c] + 1.0);
                    if (count[n][c] == 0) continue;
                    double P = 0.0;
                    if (moi == MoiFamily::known)
                        P = chance(n, c);
                    else
                        for (int j = 1; j <= M; ++j) P += q.q[j] * chance(j, c);
                    want += count[n][c] * std::log(P);
                }
            }
            EXPECT_NEAR(LL, want, 1e-12 * std::fabs(want));
        }
}

// With single clones the maximum is the share of mutant samples.
TEST(MarkersFit, OneMarkerSingleClonesClosedFormMaximum) {
    Data d;
    d.markers = {"dhfr108"};
    for (int i = 0; i < 37; ++i) d.codes.push_back({2});
    for (int i = 0; i < 63; ++i) d.codes.push_back({0});
    d.clones.assign(100, 1);
    const markers::Result r = markers::analyse(d, settings_of(MoiFamily::known, 1, false, 0.0));
    ASSERT_EQ(r.haplotypes.size(), 2u);
    EXPECT_NEAR(r.haplotypes[1].estimate, 0.37, 1e-9);
    EXPECT_NEAR(r.log_likelihood,
                std::lgamma(101.0) - std::lgamma(38.0) - std::lgamma(64.0) + 37 * std::log(0.37) + 63 * std::log(0.63),
                1e-10);
    // The profile limits: where the binomial log-likelihood is 1.92 below.
    auto ll = [](double p) { return 37 * std::log(p) + 63 * std::log(1 - p); };
    EXPECT_NEAR(ll(r.haplotypes[1].lower), ll(0.37) - 1.92, 1e-6);
    EXPECT_NEAR(ll(r.haplotypes[1].upper), ll(0.37) - 1.92, 1e-6);
    EXPECT_LT(r.haplotypes[1].lower, 0.37);
    EXPECT_GT(r.haplotypes[1].upper, 0.37);
}

// Three markers read as the exact engine's data.
Data data_of(const State& st) {
    Data d;
    d.markers = {"c1", "c2", "c3"};
    const bool known = st.params.clonality_known == 'y';
    for (int p = 0; p < exact::kPatterns; ++p)
        for (int n = 1; n <= st.params.max_clones; ++n)
            for (int k = 0; k < st.obs.observed[p / 9][(p / 3) % 3][p % 3][n]; ++k) {
                d.codes.push_back({p / 9, (p / 3) % 3, p % 3});
                d.clones.push_back(known ? n : 0);
            }
    return d;
}

Settings settings_of(const test::Case& c) {
    const MoiFamily moi = c.known == 'y'  ? MoiFamily::known
                          : c.family == 0 ? MoiFamily::nbinom
                          : c.family == 1 ? MoiFamily::poisson
                                          : MoiFamily::cpoisson;
    return settings_of(moi, c.max_clones, c.lose == 'y', c.limit);
}

std::vector<test::Case> three_marker_table() {
    std::vector<test::Case> cases;
    for (char lose : {'n', 'y'}) {
        cases.push_back({3, 'y', 0, lose, 0.2, 12});
        for (int family = 0; family < 3; ++family) cases.push_back({3, 'n', family, lose, 0.2, 12});
    }
    return cases;
}

std::string case_name(const test::Case& c) {
    return std::string(c.known == 'y'  ? "known"
                       : c.family == 0 ? "nbinom"
                       : c.family == 1 ? "poisson"
                                       : "cpoisson") +
           (c.lose == 'y' ? "_lost_clones" : "");
}

}  // namespace
namespace test {
// Each row by its name in test listings.
void PrintTo(const Case& c, std::ostream* os);
}  // namespace test
namespace {

class ThreeMarkers : public testing::TestWithParam<test::Case> {};

// At fixed points the log-likelihood and its gradient are the exact engine's.
TEST_P(ThreeMarkers, LikelihoodEqualsExactEngine) {
    const test::Case c = GetParam();
    test::Captured st;
    test::make_data(*st, c, 21, 150);
    const exact::Model em = exact::Model::from_context(st->fit_context());
    exact::PatternChances ec(em);
    const markers::Model mm = markers::Model::build(data_of(*st), settings_of(c));
    ASSERT_EQ(mm.haplotypes.size(), 8u) << "every haplotype can be held in this data";
    markers::PatternChances mc(mm);
    for (unsigned s = 1; s <= 3; ++s) {
        const markers::Point x = point(3, s, 0.8 + s, 0.5 * s);
        exact::Point ex;
        std::copy(x.f.begin(), x.f.end(), ex.f);
        ex.mean = x.mean;
        ex.disp = x.disp;
        exact::Gradient eg;
        markers::Gradient mg;
        const double want = exact::log_likelihood(em, ec, ex, &eg);
        const double got = markers::log_likelihood(mm, mc, x, &mg);
        EXPECT_NEAR(got, want, 1e-12 * std::fabs(want));
        for (int h = 0; h < 8; ++h) EXPECT_NEAR(mg.f[h], eg.f[h], 1e-10 * std::fabs(eg.f[h]) + 1e-10);
        EXPECT_NEAR(mg.mean, eg.mean, 1e-10 * std::fabs(eg.mean) + 1e-10);
        EXPECT_NEAR(mg.disp, eg.disp, 1e-10 * std::fabs(eg.disp) + 1e-10);
    }
}

// The maximum and the estimates are the exact engine's.
TEST_P(ThreeMarkers, EstimatesEqualExactEngine) {
    const test::Case c = GetParam();
    test::Captured st;
    test::make_data(*st, c, 33, 150);
    const exact::Fit ef = exact::maximise(exact::Model::from_context(st->fit_context()));
    const markers::Model mm = markers::Model::build(data_of(*st), settings_of(c));
    const markers::Fit mf = markers::maximise(mm);
    EXPECT_NEAR(mf.LL, ef.LL, 1e-12 * std::fabs(ef.LL));
    for (int h = 0; h < 8; ++h) EXPECT_NEAR(mf.x.f[h], ef.x.f[h], 1e-6) << "haplotype " << h;
    if (c.known == 'n') {
        EXPECT_NEAR(mf.x.mean, ef.x.mean, 1e-5 * ef.x.mean);
    }
    EXPECT_LT(mf.kkt, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreeMarkers, testing::ValuesIn(three_marker_table()),
                         [](const testing::TestParamInfo<test::Case>& info) { return case_name(info.param); });

// Every ordered choice of n haplotypes, coded by the detection rule: the
// chance of each pattern for each number of clones.
struct BruteCase {
    int K, max_clones;
    bool lose;
    double limit;
    const char* name;
};

void PrintTo(const BruteCase& c, std::ostream* os) { *os << c.name; }

class BruteForce : public testing::TestWithParam<BruteCase> {};

TEST_P(BruteForce, PatternChancesEqualEnumerationOfCloneSplits) {
    const BruteCase c = GetParam();
    const int H = 1 << c.K;
    const markers::Point x = point(c.K, 9);
    Data d = simulate(c.K, x.f, 200, c.max_clones, c.lose, c.limit, 4);
    const markers::Model model = markers::Model::build(d, settings_of(MoiFamily::known, c.max_clones, c.lose, c.limit));
    // Without lost clones both ways of keeping the layers.
    markers::PatternChances sparse(model, markers::PatternChances::Layers::sparse);
    markers::PatternChances dense(model, markers::PatternChances::Layers::dense);
    sparse.compute(x.f);
    dense.compute(x.f);
    int pow3 = 1;
    for (int k = 0; k < c.K; ++k) pow3 *= 3;
    for (int n = 1; n <= c.max_clones; ++n) {
        std::vector<double> want(static_cast<std::size_t>(pow3), 0.0);
        std::vector<int> pick(static_cast<std::size_t>(n), 0);
        while (true) {
            double prob = 1.0;
            std::vector<int> m(static_cast<std::size_t>(c.K), 0);
            for (int h : pick) {
                prob *= x.f[static_cast<std::size_t>(h)];
                for (int k = 0; k < c.K; ++k) m[static_cast<std::size_t>(k)] += (h >> (c.K - 1 - k)) & 1;
            }
            int p = 0;
            for (int k = 0; k < c.K; ++k) p = p * 3 + code_of(n, m[static_cast<std::size_t>(k)], c.lose, c.limit);
            want[static_cast<std::size_t>(p)] += prob;
            int j = 0;
            while (j < n && ++pick[static_cast<std::size_t>(j)] == H) pick[static_cast<std::size_t>(j++)] = 0;
            if (j == n) break;
        }
        for (const auto& cls : model.classes)
            for (const markers::PatternChances* chances : {&sparse, &dense}) {
                const int p = cls.patterns[0];
                EXPECT_NEAR(chances->P(n, p), want[static_cast<std::size_t>(p)],
                            1e-13 + 1e-12 * want[static_cast<std::size_t>(p)])
                    << "n " << n << " pattern " << p << (chances == &dense ? " dense" : "");
            }
    }
}

// The analytic gradient against central difference quotients.
TEST_P(BruteForce, GradientEqualsDifferenceQuotients) {
    const BruteCase c = GetParam();
    const markers::Point x = point(c.K, 13);
    Data d = simulate(c.K, x.f, 200, c.max_clones, c.lose, c.limit, 6);
    d.clones.clear();
    const markers::Model model =
        markers::Model::build(d, settings_of(MoiFamily::nbinom, c.max_clones, c.lose, c.limit));
    markers::PatternChances chances(model);
    markers::Gradient g;
    markers::log_likelihood(model, chances, x, &g);
    const double step = 1e-6;
    auto quotient = [&](auto shift) {
        markers::Point up = x, down = x;
        shift(up, step);
        shift(down, -step);
        return (markers::log_likelihood(model, chances, up) - markers::log_likelihood(model, chances, down)) /
               (2 * step);
    };
    for (int h : model.haplotypes) {
        const double q = quotient([h](markers::Point& p, double s) { p.f[static_cast<std::size_t>(h)] += s; });
        EXPECT_NEAR(g.f[static_cast<std::size_t>(h)], q, 1e-5 * std::max(1.0, std::fabs(q))) << "haplotype " << h;
    }
    EXPECT_NEAR(g.mean, quotient([](markers::Point& p, double s) { p.mean += s; }),
                1e-5 * std::max(1.0, std::fabs(g.mean)));
    EXPECT_NEAR(g.disp, quotient([](markers::Point& p, double s) { p.disp += s; }),
                1e-5 * std::max(1.0, std::fabs(g.disp)));
}

INSTANTIATE_TEST_SUITE_P(Cases, BruteForce,
                         testing::Values(BruteCase{2, 4, false, 0.0, "two_markers"},
                                         BruteCase{2, 4, true, 0.3, "two_markers_lost_clones"},
                                         BruteCase{4, 3, false, 0.0, "four_markers"},
                                         BruteCase{4, 3, true, 0.34, "four_markers_lost_clones"}),
                         [](const testing::TestParamInfo<BruteCase>& info) { return std::string(info.param.name); });

// Six to eight markers: the layers over all 3^K patterns, joined marker by
// marker, against the layers over the patterns below the present ones, on
// the same data: every chance, the log-likelihood and its gradient. Few
// people leave haplotypes out; the haplotypes mutant at marker 1 and
// wildtype at marker 2, and haplotype 1, are at frequency 0.
struct LayersCase {
    int K, max_clones, people;
    MoiFamily moi;
    const char* name;
};

void PrintTo(const LayersCase& c, std::ostream* os) { *os << c.name; }

class DenseLayers : public testing::TestWithParam<LayersCase> {};

TEST_P(DenseLayers, EqualSparseLayers) {
    using Layers = markers::PatternChances::Layers;
    const LayersCase c = GetParam();
    markers::Point x = point(c.K, 21);
    const int H = 1 << c.K;
    std::fill(x.f.begin() + H / 2, x.f.begin() + 3 * H / 4, 0.0);
    x.f[1] = 0.0;
    Data d = simulate(c.K, x.f, c.people, 4, false, 0.0, 5);
    if (c.moi != MoiFamily::known) d.clones.clear();
    const markers::Model model = markers::Model::build(d, settings_of(c.moi, c.max_clones, false, 0.0));
    for (int h : model.excluded) x.f[static_cast<std::size_t>(h)] = 0.0;
    markers::PatternChances sparse(model, Layers::sparse), dense(model, Layers::dense);
    markers::Gradient gs, gd;
    const double want = markers::log_likelihood(model, sparse, x, &gs);
    EXPECT_NEAR(markers::log_likelihood(model, dense, x, &gd), want, 1e-12 * std::fabs(want));
    for (const auto& cls : model.classes)
        for (int n = 1; n <= c.max_clones; ++n) {
            const int p = cls.patterns[0];
            EXPECT_NEAR(dense.P(n, p), sparse.P(n, p), 1e-12 * sparse.P(n, p)) << "n " << n << " pattern " << p;
        }
    for (int h : model.haplotypes)
        EXPECT_NEAR(gd.f[static_cast<std::size_t>(h)], gs.f[static_cast<std::size_t>(h)],
                    1e-12 * std::fabs(gs.f[static_cast<std::size_t>(h)]))
            << "haplotype " << h;
    EXPECT_NEAR(gd.mean, gs.mean, 1e-12 * std::fabs(gs.mean));
    EXPECT_NEAR(gd.disp, gs.disp, 1e-12 * std::fabs(gs.disp));
}

INSTANTIATE_TEST_SUITE_P(Cases, DenseLayers,
                         testing::Values(LayersCase{6, 6, 300, MoiFamily::known, "six_markers_known"},
                                         LayersCase{7, 8, 40, MoiFamily::nbinom, "seven_markers_few_people"},
                                         LayersCase{8, 5, 150, MoiFamily::poisson, "eight_markers"}),
                         [](const testing::TestParamInfo<LayersCase>& info) { return std::string(info.param.name); });

// A marker typed in no sample tells nothing: the likelihood is that of the
// other markers at the marginal frequencies.
TEST(MarkersLikelihood, MissingMarkerIsSummedOut) {
    const markers::Point x3 = point(3, 17);
    Data d3 = simulate(3, x3.f, 120, 5, false, 0.0, 8);
    Data d2 = d3;
    d2.markers.pop_back();
    for (std::size_t i = 0; i < d3.codes.size(); ++i) {
        d2.codes[i].pop_back();
        d3.codes[i][2] = markers::kMissing;
    }
    for (MoiFamily moi : {MoiFamily::known, MoiFamily::nbinom}) {
        const Settings s = settings_of(moi, 5, false, 0.0);
        const markers::Model m3 = markers::Model::build(d3, s), m2 = markers::Model::build(d2, s);
        markers::PatternChances c3(m3), c2(m2);
        markers::Point x2 = x3;
        x2.f = {x3.f[0] + x3.f[1], x3.f[2] + x3.f[3], x3.f[4] + x3.f[5], x3.f[6] + x3.f[7]};
        const double want = markers::log_likelihood(m2, c2, x2);
        EXPECT_NEAR(markers::log_likelihood(m3, c3, x3), want, 1e-12 * std::fabs(want)) << family_name(moi);
    }
}

// Without a mixed sample at marker 2 and never mutant there, no sample can
// hold a haplotype mutant at marker 2: those are left out and reported.
TEST(MarkersFit, HaplotypesNoSampleCanHoldAreExcluded) {
    Data d;
    d.markers = {"dhfr51", "dhfr59", "dhps437"};
    d.codes = {{0, 0, 0}, {2, 0, 2}, {1, 0, 1}, {1, 0, 0}, {2, 0, 0}, {0, 0, 2}};
    d.clones = {1, 1, 2, 2, 1, 1};
    const markers::Model m = markers::Model::build(d, settings_of(MoiFamily::known, 4, false, 0.0));
    EXPECT_EQ(m.excluded, (std::vector<int>{2, 3, 6, 7}));
    // With lost clones a mutant minority may hide behind a wildtype code.
    const markers::Model lost = markers::Model::build(d, settings_of(MoiFamily::known, 4, true, 0.3));
    EXPECT_TRUE(lost.excluded.empty());
    const markers::Result r = markers::analyse(d, settings_of(MoiFamily::known, 4, false, 0.0));
    for (int h : {2, 3, 6, 7}) {
        EXPECT_FALSE(r.haplotypes[static_cast<std::size_t>(h)].included);
        EXPECT_EQ(r.haplotypes[static_cast<std::size_t>(h)].estimate, 0.0);
    }
}

// The limits are searched on as many threads as asked; each is its own
// search, so the results are the same to the last bit.
TEST(MarkersFit, IntervalsAreTheSameOnAnyNumberOfThreads) {
    Data d = simulate(4, point(4, 3).f, 120, 4, false, 0.0, 11);
    d.clones.clear();
    Settings s = settings_of(MoiFamily::nbinom, 6, false, 0.0);
    s.threads = 1;
    const markers::Result one = markers::analyse(d, s);
    s.threads = 3;
    const markers::Result three = markers::analyse(d, s);
    ASSERT_EQ(one.haplotypes.size(), three.haplotypes.size());
    for (std::size_t h = 0; h < one.haplotypes.size(); ++h) {
        EXPECT_EQ(one.haplotypes[h].lower, three.haplotypes[h].lower) << h;
        EXPECT_EQ(one.haplotypes[h].upper, three.haplotypes[h].upper) << h;
    }
    ASSERT_EQ(one.moi.size(), three.moi.size());
    for (std::size_t i = 0; i < one.moi.size(); ++i) {
        EXPECT_EQ(one.moi[i].lower, three.moi[i].lower) << one.moi[i].parameter;
        EXPECT_EQ(one.moi[i].upper, three.moi[i].upper) << one.moi[i].parameter;
    }
    ASSERT_EQ(one.derived.size(), three.derived.size());
    for (std::size_t i = 0; i < one.derived.size(); ++i) {
        EXPECT_EQ(one.derived[i].lower, three.derived[i].lower) << one.derived[i].quantity << one.derived[i].item;
        EXPECT_EQ(one.derived[i].upper, three.derived[i].upper) << one.derived[i].quantity << one.derived[i].item;
    }
}

// Seven markers (128 haplotypes): the fit and the limits take the paths for
// many haplotypes (accelerated expectation-maximisation, SLSQP over the
// positive frequencies, whitened limit solves). The fit meets the optimality
// conditions and every limit off its bound is where the profile has fallen
// by the level: the largest frequency, the smallest positive one, one at 0,
// and derived quantities.
TEST(MarkersLimits, SevenMarkersLimitsLieOnTheLevel) {
    const int K = 7;
    std::vector<double> f(1u << K, 0.002);
    f[0] += 0.35;
    f[127] += 0.2;
    f[64] += 0.1;
    f[5] += 0.08;
    Data d = simulate(K, f, 90, 3, false, 0.0, 29);
    d.clones.clear();
    const markers::Model model = markers::Model::build(d, settings_of(MoiFamily::nbinom, 5, false, 0.0));
    ASSERT_GT(model.haplotypes.size(), 64u);
    const markers::Fit fit = markers::maximise(model);
    EXPECT_LT(fit.kkt, 1e-8);
    int largest = -1, smallest = -1, zero = -1;
    for (int h : model.haplotypes) {
        const double v = fit.x.f[static_cast<std::size_t>(h)];
        if (largest < 0 || v > fit.x.f[static_cast<std::size_t>(largest)]) largest = h;
        if (v > 0.0 && (smallest < 0 || v < fit.x.f[static_cast<std::size_t>(smallest)])) smallest = h;
        if (v == 0.0 && zero < 0) zero = h;
    }
    ASSERT_GE(zero, 0);
    for (int h : {largest, smallest, zero})
        for (bool upper : {false, true}) {
            const markers::Limit l = markers::profile_limit(model, fit, markers::Quantity::frequency, h, upper);
            if (h == zero && !upper) {
                EXPECT_TRUE(l.at_bound);
                EXPECT_EQ(l.value, 0.0);
                continue;
            }
            // A limit at the range's bound is one the profile never falls to.
            const double PL = markers::profile(model, markers::Quantity::frequency, h, l.value, fit.x, nullptr);
            if (l.at_bound)
                EXPECT_LT(fit.LL - PL, exact::kProfileDrop) << h << (upper ? " upper " : " lower ") << l.value;
            else
                EXPECT_NEAR(fit.LL - PL, exact::kProfileDrop, 1e-4) << h << (upper ? " upper " : " lower ") << l.value;
        }
    std::vector<std::string> names;
    for (int h = 0; h < (1 << K); ++h) names.push_back(markers::haplotype_code(K, h));
    for (const markers::Derived& q : markers::derived_quantities(model, d.markers, names)) {
        const bool wanted = (q.quantity == "prevalence" && q.item == names[static_cast<std::size_t>(largest)]) ||
                            (q.quantity == "mutant_frequency" && q.item == "m2") ||
                            (q.quantity == "LD_D" && q.item == "m1-m3");
        if (!wanted) continue;
        for (bool upper : {false, true}) {
            const markers::Limit l = markers::derived_limit(model, fit, q, upper);
            if (l.at_bound) continue;
            const double PL = markers::profile_held(model, q.value, l.value, fit.x, nullptr);
            EXPECT_NEAR(fit.LL - PL, exact::kProfileDrop, 1e-4) << q.quantity << " " << q.item << " " << l.value;
        }
    }
}

// D' is the larger of two smooth pieces where D > 0 (the smaller of two
// where D < 0); a limit on the estimate's side is the limit of that
// envelope, often at the kink where the pieces meet. There the profile with
// both pieces held on the far side, maximised afresh from a uniform start,
// has fallen by the level, and its point has D' at the limit; no limit stops
// short of the search of D''s own profile, which a kink can stall (on these
// data it stopped 0.0048 short of the lower limit of D' for m1-m3).
TEST(MarkersLimits, DprimeLimitsAtTheKinkLieOnTheLevel) {
    std::vector<double> f(1u << 4, 0.01);
    f[0] += 0.4;
    f[15] += 0.2;
    f[6] += 0.15;
    f[9] += 0.09;
    Data d = simulate(4, f, 150, 3, false, 0.0, 41);
    d.clones.clear();
    const markers::Model model = markers::Model::build(d, settings_of(MoiFamily::poisson, 6, false, 0.0));
    const markers::Fit fit = markers::maximise(model);
    ASSERT_LT(fit.kkt, 1e-8);
    markers::Point uniform = fit.x;
    for (int h : model.haplotypes)
        uniform.f[static_cast<std::size_t>(h)] = 1.0 / static_cast<double>(model.haplotypes.size());
    std::vector<std::string> names;
    for (int h = 0; h < 16; ++h) names.push_back(markers::haplotype_code(4, h));
    int envelopes = 0;
    for (const markers::Derived& q : markers::derived_quantities(model, d.markers, names)) {
        if (q.quantity != "LD_Dprime") continue;
        const double estimate = q.value(fit.x, nullptr);
        for (bool upper : {false, true}) {
            const std::string where = q.item + (upper ? " upper" : " lower");
            const markers::Limit l = markers::derived_limit(model, fit, q, upper);
            const markers::Limit search = markers::function_limit(model, fit, q.value, q.low, q.high, upper);
            EXPECT_LE(upper ? search.value - l.value : l.value - search.value, 1e-7) << where;
            const bool envelope = upper ? estimate < 0.0 && l.value < 0.0 : estimate > 0.0 && l.value > 0.0;
            if (!envelope || l.at_bound) continue;
            ++envelopes;
            markers::Point at;
            const double PL =
                markers::profile_envelope(model, upper ? q.lower_pieces : q.upper_pieces, upper, l.value, uniform, &at);
            EXPECT_NEAR(fit.LL - PL, exact::kProfileDrop, 1e-4) << where;
            EXPECT_NEAR(q.value(at, nullptr), l.value, 1e-6) << where;
        }
    }
    EXPECT_GT(envelopes, 0);  // the data reach the envelope's limits
}

TEST(MarkersNames, AllelesNameHaplotypesGeneByGene) {
    const std::vector<std::string> names = {"dhfr51", "dhfr59", "dhfr108", "dhps437", "dhps540"};
    markers::Alleles a;
    a.wildtype = {"N", "C", "S", "A", "K"};
    a.mutant = {"I", "R", "N", "G", "E"};
    EXPECT_EQ(markers::haplotype_name(names, a, 31), "IRN-GE");
    EXPECT_EQ(markers::haplotype_name(names, a, 0), "NCS-AK");
    EXPECT_EQ(markers::haplotype_name(names, a, 0b10110), "ICN-GK");
    EXPECT_EQ(markers::haplotype_name(names, {}, 0b10110), "10110");
}

TEST(MarkersFit, RefusesWhatItCannotAnalyse) {
    Data d;
    d.markers = {"a", "b"};
    d.codes = {{0, 3}};
    EXPECT_THROW(markers::Model::build(d, Settings{}), markers::Refused);
    d.codes = {{0, 1}};
    d.clones = {0};
    EXPECT_THROW(markers::Model::build(d, settings_of(MoiFamily::known, 5, false, 0.0)), markers::Refused);
    d.clones = {7};
    EXPECT_THROW(markers::Model::build(d, settings_of(MoiFamily::known, 5, false, 0.0)), markers::Refused);
    Data big = simulate(8, std::vector<double>(256, 1.0 / 256), 50, 5, true, 0.2, 1);
    big.clones.clear();
    EXPECT_THROW(markers::analyse(big, settings_of(MoiFamily::nbinom, 20, true, 0.2)), markers::Refused);
    // Lost clones at 4 markers and 20 clones take too long with intervals.
    Data four = simulate(4, std::vector<double>(16, 1.0 / 16), 50, 5, true, 0.2, 1);
    four.clones.clear();
    EXPECT_THROW(markers::analyse(four, settings_of(MoiFamily::nbinom, 20, true, 0.2)), markers::Refused);
}

// Coverage of the profile intervals on 200 simulated data sets of five
// markers (300 people, conditional Poisson clone numbers of mean parameter
// 1.5): each common haplotype's interval holds its generating frequency in
// 0.95 +- 0.03 of them.
TEST(MarkersFit, CoverageOfCommonHaplotypesOnFiveMarkers) {
    const int K = 5, H = 32, sets = 200;
    std::vector<double> f(H, 0.1 / 27);
    const int common[5] = {0, 31, 4, 20, 28};
    const double share[5] = {0.35, 0.2, 0.15, 0.1, 0.1};
    for (int i = 0; i < 5; ++i) f[static_cast<std::size_t>(common[i])] = share[i];
    int covered[5] = {};
    std::mt19937 gen(2024);
    std::discrete_distribution<int> hap(f.begin(), f.end());
    std::poisson_distribution<int> clones(1.5);
    for (int set = 0; set < sets; ++set) {
        Data d;
        for (int k = 0; k < K; ++k) d.markers.push_back("m" + std::to_string(k + 1));
        for (int p = 0; p < 300; ++p) {
            int n = 0;
            while (n < 1 || n > 10) n = clones(gen);
            std::vector<int> m(K, 0);
            for (int c = 0; c < n; ++c) {
                const int h = hap(gen);
                for (int k = 0; k < K; ++k) m[static_cast<std::size_t>(k)] += (h >> (K - 1 - k)) & 1;
            }
            std::vector<int> row;
            for (int mk : m) row.push_back(code_of(n, mk, false, 0.0));
            d.codes.push_back(row);
        }
        const markers::Model model = markers::Model::build(d, settings_of(MoiFamily::cpoisson, 10, false, 0.0));
        const markers::Fit fit = markers::maximise(model);
        for (int i = 0; i < 5; ++i) {
            const markers::Interval in = markers::profile_interval(model, fit, markers::Quantity::frequency, common[i]);
            if (in.lower.value <= share[i] && share[i] <= in.upper.value) ++covered[i];
        }
    }
    for (int i = 0; i < 5; ++i) {
        const double coverage = static_cast<double>(covered[i]) / sets;
        std::printf("haplotype %s: %d of %d intervals hold %.2f (%.3f)\n",
                    markers::haplotype_code(K, common[i]).c_str(), covered[i], sets, share[i], coverage);
        EXPECT_NEAR(coverage, 0.95, 0.03) << "haplotype " << common[i];
    }
}

}  // namespace

void test::PrintTo(const test::Case& c, std::ostream* os) { *os << case_name(c); }

}  // namespace qvx
