// The exact engine's likelihood against the classic enumeration of clone
// splits (every model: known and unknown clonality, three MOI families, lost
// clones or not, data types 1-4, up to 20 clones), its MOI distribution
// against closed forms, and its gradient against difference quotients.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "exact/exact.h"
#include "likelihood/calc_lnl_internal.h"
#include "likelihood/likelihood.h"
#include "exact_support.h"
#include "support.h"

namespace qvx {
namespace {

using test::Case;
using test::make_data;
using test::point_of;

std::vector<Case> model_table() {
    std::vector<Case> cases;
    for (int type = 1; type <= 4; ++type)
        for (char lose : {'n', 'y'}) {
            cases.push_back({type, 'y', 0, lose, 0.2, 20});
            for (int family = 0; family < 3; ++family) cases.push_back({type, 'n', family, lose, 0.2, 20});
        }
    cases.push_back({3, 'n', 0, 'y', 0.34, 9});
    cases.push_back({4, 'y', 0, 'y', 0.1, 12});
    cases.push_back({2, 'n', 2, 'n', 0.0, 1});
    return cases;
}

TEST(ExactLikelihood, EqualsClassicEnumerationOnEveryModel) {
    unsigned seed = 11;
    for (const Case& c : model_table()) {
        for (int zero : {-1, 7}) {  // 111 at exactly 0 where it is included
            test::Captured m;
            make_data(*m, c, ++seed, 80, zero);
            const double classic = calc_LnL(m->fit_context());
            // The classic mixing distribution rests on a gamma routine good to
            // about 1e-8, so the comparison mixes over that same distribution.
            std::vector<double> moi(m->model.MOI_freq, m->model.MOI_freq + c.max_clones + 1);
            const exact::Model model = exact::Model::from_context(m->fit_context());
            exact::PatternChances chances(model);
            const double LL =
                exact::log_likelihood(model, chances, point_of(*m), nullptr, c.known == 'n' ? &moi : nullptr);
            SCOPED_TRACE(testing::Message() << "type " << c.data_type << " known " << c.known << " family " << c.family
                                            << " lose " << c.lose << " M " << c.max_clones << " zero " << zero);
            ASSERT_LT(classic, 0.0);
            EXPECT_NEAR(LL, classic, 1e-12 * std::fabs(classic));
            // And the chance of each genotype for each number of clones.
            ProbTable prob = {};
            fill_prob_fast(m->fit_context(), prob);  // the same table as the plain enumeration, bit for bit
            for (int n = 1; n <= c.max_clones; ++n)
                for (int p = 0; p < exact::kPatterns; ++p) {
                    const double want = prob[p / 9][(p / 3) % 3][p % 3][n];
                    ASSERT_NEAR(chances.P(n, p), want, 1e-12 * want + 1e-300) << "n " << n << " pattern " << p;
                }
        }
    }
}

TEST(ExactLikelihood, ImpossibleGenotypeIsMinusInfinity) {
    test::Captured m;
    make_data(*m, {1, 'y', 0, 'n', 0.0, 5}, 3, 20);
    m->obs.observed[1][0][0][3] = 1;  // mixed, yet only the wildtype is present
    m->model.freq[0][0][0] = 1.0;
    m->model.freq[1][0][0] = 0.0;
    const exact::Model model = exact::Model::from_context(m->fit_context());
    exact::PatternChances chances(model);
    EXPECT_EQ(exact::log_likelihood(model, chances, point_of(*m)), -INFINITY);
}

// The zero-truncated Poisson and the negative binomial, each folded at M.
TEST(ExactMoi, ClosedFormsAndClassicDistribution) {
    const double lambda = 2.7;
    const exact::Moi cp = exact::moi_distribution(2, 12, lambda, 0.0, false);
    double below = 0.0;
    for (int n = 1; n < 12; ++n) {
        const double want = std::pow(lambda, n) / std::tgamma(n + 1.0) / (std::exp(lambda) - 1.0);
        EXPECT_NEAR(cp.q[n], want, 1e-14 * want);
        below += want;
    }
    EXPECT_NEAR(cp.q[12], 1.0 - below, 1e-15);
    // A negative binomial far from its truncation: the mean of the
    // conditioned distribution is m / (1 - P(0)).
    const double m = 1.3, k = 0.8;
    const exact::Moi nb = exact::moi_distribution(0, 60, m, k, false);
    const double p0 = std::pow(k / (k + m), k);
    double tail_free = 0.0;
    for (int n = 1; n <= 60; ++n) tail_free += n * nb.q[n];
    EXPECT_NEAR(tail_free, m / (1.0 - p0), 1e-7);  // the folded tail moves it by less
    // Small mean: 1 - P(0) cancels in a naive sum; q[1] tends to 1 - m(k+1)/(2k).
    const exact::Moi tiny = exact::moi_distribution(0, 10, 1e-9, 2.0, false);
    EXPECT_NEAR(tiny.q[1], 1.0 - 1e-9 * 3.0 / 4.0, 2e-15);
    // Against the classic routine, whose gamma function (a truncated series
    // with pi to ten digits) is good to a few parts in a million here.
    for (int family = 0; family < 3; ++family) {
        test::Captured st;
        st->setup().max_clones = 20;
        st->setup().distribution_type = family;
        st->model.NB_mean = 3.1;
        st->model.NB_disp = 0.9;
        NBdistribution(st->fit_context());
        const exact::Moi ex = exact::moi_distribution(family, 20, 3.1, 0.9, false);
        for (int n = 1; n <= 20; ++n) EXPECT_NEAR(ex.q[n], st->model.MOI_freq[n], 1e-5 * st->model.MOI_freq[n]);
    }
}

TEST(ExactLikelihood, GradientMatchesDifferenceQuotients) {
    for (const Case& c : {Case{3, 'n', 0, 'y', 0.2, 8}, Case{4, 'n', 2, 'n', 0.0, 10}, Case{2, 'y', 0, 'y', 0.3, 7},
                          Case{3, 'n', 1, 'n', 0.0, 6}}) {
        test::Captured m;
        make_data(*m, c, 5, 60);
        const exact::Model model = exact::Model::from_context(m->fit_context());
        exact::PatternChances chances(model);
        exact::Point x = point_of(*m);
        exact::Gradient g;
        exact::log_likelihood(model, chances, x, &g);
        auto at = [&](double* v, double h) {
            const double keep = *v;
            *v = keep + h;
            const double up = exact::log_likelihood(model, chances, x);
            *v = keep - h;
            const double down = exact::log_likelihood(model, chances, x);
            *v = keep;
            return (up - down) / (2 * h);
        };
        for (int h : model.haplotypes) EXPECT_NEAR(g.f[h], at(&x.f[h], 1e-6), 1e-5 * (1 + std::fabs(g.f[h])));
        if (c.known == 'n') {
            EXPECT_NEAR(g.mean, at(&x.mean, 1e-6), 1e-5 * (1 + std::fabs(g.mean)));
        }
        if (c.known == 'n' && c.family == 0) {
            EXPECT_NEAR(g.disp, at(&x.disp, 1e-6), 1e-5 * (1 + std::fabs(g.disp)));
        }
    }
}

}  // namespace
}  // namespace qvx
