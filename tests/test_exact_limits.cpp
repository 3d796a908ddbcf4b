// Profile limits solved as one constrained problem each, held to the
// profile search (the reference): the same limits, and the profile
// re-maximised at each limit lies kProfileDrop below the maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "exact/exact.h"
#include "exact_support.h"
#include "support.h"

namespace qvx {
namespace {

using exact::Quantity;

struct LimitCase {
    const char* name;
    test::Case c;
    int zero;  // haplotype set to 0 in the generating frequencies, or -1
    unsigned seed = 77;
    int people = 50;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ConstrainedLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(ConstrainedLimits, EqualTheProfileSearchAndDropByTheLevel) {
    const LimitCase& lc = GetParam();
    test::Captured m;
    test::make_data(*m, lc.c, lc.seed, lc.people, lc.zero);
    const exact::Model model = exact::Model::from_context(m->fit_context());
    const exact::Fit fit = exact::maximise(model);
    ASSERT_LT(fit.kkt, 1e-8);
    exact::Point elsewhere;
    for (int h : model.haplotypes) elsewhere.f[h] = 1.0 / static_cast<double>(model.haplotypes.size());
    auto check = [&](Quantity q, int h) {
        SCOPED_TRACE(testing::Message() << "quantity " << static_cast<int>(q) << " haplotype " << h);
        const exact::Interval ref = exact::profile_interval(model, fit, q, h);
        const exact::Interval got = exact::constrained_interval(model, fit, q, h);
        for (auto [r, g] : {std::pair{&ref.lower, &got.lower}, std::pair{&ref.upper, &got.upper}}) {
            EXPECT_NEAR(g->value, r->value, 1e-7);
            EXPECT_EQ(g->at_bound, r->at_bound) << g->value;
            if (g->at_bound) continue;
            // Re-maximised from the limit's own point and from elsewhere:
            // equal frequencies with a dispersal towards each end.
            double PL = exact::profile(model, q, h, g->value, g->x, nullptr);
            for (double disp : {1e-2, 1.0, exact::kDispHigh}) {
                exact::Point from = elsewhere;
                from.disp = disp;
                PL = std::max(PL, exact::profile(model, q, h, g->value, from, nullptr));
            }
            EXPECT_NEAR(fit.LL - PL, exact::kProfileDrop, 1e-4) << "limit " << g->value;
        }
    };
    for (int h : model.haplotypes) check(Quantity::frequency, h);
    if (model.moi_free()) check(Quantity::mean, 0);
    if (model.disp_free()) check(Quantity::disp, 0);
    if (model.moi_free()) check(Quantity::mean_clones, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConstrainedLimits,
                         testing::Values(LimitCase{"NegBinUnknown", {4, 'n', 0, 'n', 0.0, 8}, -1},
                                         LimitCase{"NegBinUnknownLost", {4, 'n', 0, 'y', 0.2, 8}, -1, 4},
                                         // The profile of the mean has a second peak towards
                                         // small dispersal that a warm-started search misses.
                                         LimitCase{"NegBinLostSeed1", {4, 'n', 0, 'y', 0.2, 15}, -1, 1, 100},
                                         LimitCase{"NegBinLostSeed8", {4, 'n', 0, 'y', 0.2, 15}, -1, 8, 100},
                                         LimitCase{"NegBinLost200Seed9", {4, 'n', 0, 'y', 0.2, 10}, -1, 9, 200},
                                         LimitCase{"PoissonUnknownLostZero", {3, 'n', 1, 'y', 0.2, 8}, 2},
                                         LimitCase{"PoissonUnknown", {4, 'n', 1, 'n', 0.0, 8}, -1, 5},
                                         LimitCase{"CondPoissonUnknown", {2, 'n', 2, 'n', 0.0, 6}, -1},
                                         LimitCase{"CondPoissonUnknownLostZero", {4, 'n', 2, 'y', 0.2, 8}, 6, 3},
                                         LimitCase{"KnownZero", {4, 'y', 0, 'n', 0.0, 6}, 5},
                                         LimitCase{"KnownLost", {3, 'y', 0, 'y', 0.2, 5}, -1}),
                         [](const testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// One codon, 30 people (7 wildtype, 2 mutant, 21 mixed), clones unknown,
// zero-truncated Poisson: the mean number of clones rises with lambda, so
// each of its limits is the mean number of clones at the solved limit of
// lambda, lambda / (1 - e^-lambda) (nothing is folded at 60 clones).
TEST(ConstrainedLimits, MeanClonesAtTheSolvedLimitOfLambda) {
    test::Captured m;
    m->setup().data_type = 1;
    m->setup().max_clones = 60;
    m->setup().clonality_known = 'n';
    m->setup().distribution_type = 2;
    m->setup().lose_minority_clones = 'n';
    for (int h = 0; h < 8; ++h)
        qvx::at(m->model.haplotype_included, qvx::Haplotype(h)) = kHaplotypeTakesPart[1][h] ? 'y' : 'n';
    m->obs.observed[0][0][0][1] = 7;
    m->obs.observed[2][0][0][1] = 2;
    m->obs.observed[1][0][0][1] = 21;
    const exact::Model model = exact::Model::from_context(m->fit_context());
    const exact::Fit fit = exact::maximise(model);
    const exact::Interval lambda = exact::profile_interval(model, fit, Quantity::mean, 0);
    auto clones = [](double l) { return l / -std::expm1(-l); };
    for (const exact::Interval& in : {exact::constrained_interval(model, fit, Quantity::mean_clones, 0),
                                      exact::profile_interval(model, fit, Quantity::mean_clones, 0)}) {
        EXPECT_NEAR(in.upper.value, clones(lambda.upper.value), 1e-6);
        EXPECT_NEAR(in.lower.value, clones(lambda.lower.value), 1e-6);
    }
    EXPECT_NEAR(exact::constrained_interval(model, fit, Quantity::mean_clones, 0).upper.value, 5.759944, 2e-6);
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// The negative binomial data set of the first row: the profile of the mean
// stays within the drop up to the mean's upper bound, so that limit is the
// bound, marked; and its lower limit lies on the second peak, at a tiny
// mean with the dispersal at its own lower bound, not at the crossing
// near 4.2 that a search following one peak reports.
TEST(ConstrainedLimits, NegBinMeanReachesItsBoundAndTheFarPeak) {
    test::Captured m;
    test::make_data(*m, {4, 'n', 0, 'n', 0.0, 8}, 77, 50);
    const exact::Model model = exact::Model::from_context(m->fit_context());
    const exact::Fit fit = exact::maximise(model);
    for (const exact::Interval& in : {exact::constrained_interval(model, fit, Quantity::mean, 0),
                                      exact::profile_interval(model, fit, Quantity::mean, 0)}) {
        EXPECT_TRUE(in.upper.at_bound);
        EXPECT_EQ(in.upper.value, exact::kMeanHigh);
        EXPECT_FALSE(in.upper.gap);
        exact::Point at = in.upper.x;
        EXPECT_GT(exact::profile(model, Quantity::mean, 0, exact::kMeanHigh, at, nullptr),
                  fit.LL - exact::kProfileDrop);
        EXPECT_FALSE(in.lower.at_bound);
        EXPECT_LT(in.lower.value, 1e-3);
        // Inside between the far peak and the estimate: at 1 and at 4.
        for (double v : {1.0, 4.0}) {
            double PL = -1e300;
            for (double disp : {1e-2, 1.0, exact::kDispHigh}) {
                at.disp = disp;
                PL = std::max(PL, exact::profile(model, Quantity::mean, 0, v, at, nullptr));
            }
            EXPECT_GT(PL, fit.LL - exact::kProfileDrop) << "mean " << v;
        }
    }
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// The whitening of a fit is kept per thread between limits: a limit solved
// after another model's on the same thread has the same bits as on a fresh
// thread.
TEST(ConstrainedLimits, SameBitsAfterAnotherModelOnTheThread) {
    test::Captured a, b;
    test::make_data(*a, {4, 'n', 0, 'y', 0.2, 8}, 4, 50);
    test::make_data(*b, {4, 'n', 0, 'y', 0.2, 8}, 5, 50);
    const exact::Model ma = exact::Model::from_context(a->fit_context());
    const exact::Model mb = exact::Model::from_context(b->fit_context());
    const exact::Fit fa = exact::maximise(ma), fb = exact::maximise(mb);
    const int h = mb.haplotypes[1];
    exact::Interval fresh;
    std::thread([&] { fresh = exact::constrained_interval(mb, fb, Quantity::frequency, h); }).join();
    exact::constrained_interval(ma, fa, Quantity::frequency, h);
    const exact::Interval after = exact::constrained_interval(mb, fb, Quantity::frequency, h);
    EXPECT_TRUE(after.lower.value == fresh.lower.value) << after.lower.value << " " << fresh.lower.value;
    EXPECT_TRUE(after.upper.value == fresh.upper.value) << after.upper.value << " " << fresh.upper.value;
}

}  // namespace
}  // namespace qvx
