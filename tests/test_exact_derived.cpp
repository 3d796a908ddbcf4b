// Derived quantities: values against hand-computed ones at a fixed point,
// gradients against differences, and the profile re-maximised with each
// quantity held at its solved limit lies kProfileDrop below the maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "exact/derived.h"
#include "exact_support.h"
#include "support.h"

namespace qvx {
namespace {

// Builds a model by hand for derived-value tests: the haplotypes are those kHaplotypeTakesPart
// marks for the data type, and there are no observations, so the values depend on the point alone
// until a test fills counts.
exact::Model model_for(int data_type, bool known, int family, int max_clones) {
    exact::Model model;
    model.max_clones = max_clones;
    model.clonality_known = known;
    model.distribution_type = family;
    for (int h = 0; h < 8; ++h)
        if (kHaplotypeTakesPart[data_type][h]) model.haplotypes.push_back(h);
    // One row for each clone count from 0 to max_clones, so counts[n] is indexed directly by n;
    // the rows start empty.
    model.counts.assign(static_cast<std::size_t>(max_clones) + 1, {});
    return model;
}

// Evaluates every derived quantity at x without a gradient, keyed "quantity item" such as "LD_D
// 51-59"; a repeated key would keep the last value.
std::map<std::string, double> values_at(const exact::Model& model, const exact::Point& x) {
    std::map<std::string, double> out;
    for (const exact::Derived& d : exact::derived_quantities(model))
        out[d.quantity + " " + d.item] = d.value(x, nullptr);
    return out;
}

// 000 0.4, 100 0.1, 110 0.3, 011 0.2: codon 51 mutant 0.4, 59 0.5, 108 0.2;
// both mutant at 51 and 59: 0.3, at 51 and 108: 0, at 59 and 108: 0.2.
exact::Point fixed_point(double mean) {
    exact::Point x;
    x.f[0] = 0.4;
    x.f[4] = 0.1;
    x.f[6] = 0.3;
    x.f[3] = 0.2;
    x.mean = mean;
    x.disp = 2.0;
    return x;
}

TEST(Derived, LinkageAndFrequenciesByHand) {
    // Worked D' for 51-59: D = 0.3 - 0.2 = 0.1, and Dmax = min(0.4 * 0.5, 0.6 * 0.5) = 0.2, giving
    // 0.5; for 51-108, D = -0.08 is negative and is divided by min(0.4 * 0.2, 0.6 * 0.8) = 0.08,
    // giving -1.
    const auto v = values_at(model_for(3, false, 2, 60), fixed_point(1.5));
    const struct {
        const char* key;
        double expected;
    } rows[] = {
        {"mutant_frequency 51", 0.4},
        {"mutant_frequency 59", 0.5},
        {"mutant_frequency 108", 0.2},
        {"LD_D 51-59", 0.3 - 0.4 * 0.5},
        {"LD_Dprime 51-59", 0.1 / 0.2},
        {"LD_r2 51-59", 0.01 / (0.24 * 0.25)},
        {"LD_D 51-108", -0.08},
        {"LD_Dprime 51-108", -1.0},
        {"LD_r2 51-108", 0.0064 / (0.24 * 0.16)},
        {"LD_D 59-108", 0.2 - 0.5 * 0.2},
        {"LD_Dprime 59-108", 1.0},
        {"LD_r2 59-108", 0.01 / (0.25 * 0.16)},
        {"mean_clones all", 1.5 / -std::expm1(-1.5)},
    };
    // The ASSERT stops at the first missing key, so v.at below never throws.
    for (const auto& r : rows) {
        ASSERT_TRUE(v.count(r.key)) << r.key;
        EXPECT_NEAR(v.at(r.key), r.expected, 1e-12) << r.key;
    }
}

// Zero-truncated Poisson: the chance of carrying a type of frequency p is
// (1 - e^(-lambda p)) / (1 - e^(-lambda)); with known clonality, the shares
// of the observed clone counts weigh 1 - (1 - p)^n.
TEST(Derived, PrevalenceByHand) {
    const double lambda = 1.5;
    const auto v = values_at(model_for(3, false, 2, 60), fixed_point(lambda));
    // Both numerator and denominator use -expm1, which stays accurate when lambda * p is small; p
    // = 0 gives 0, which is why "prevalence 111" expects 0.
    auto carried = [&](double p) { return -std::expm1(-lambda * p) / -std::expm1(-lambda); };
    for (const auto& [key, p] : std::map<std::string, double>{{"prevalence 000", 0.4},
                                                              {"prevalence 110", 0.3},
                                                              {"prevalence 111", 0.0},
                                                              {"mutant_prevalence 51", 0.4},
                                                              {"mutant_prevalence 108", 0.2}})
        EXPECT_NEAR(v.at(key), carried(p), 1e-12) << key;

    // Known clonality uses the observed people instead of the MOI distribution: three with one
    // clone and one with two give weights 0.75 and 0.25. For 110, p = 0.3 gives 0.225 + 0.25 *
    // 0.51 = 0.3525.
    exact::Model known = model_for(3, true, 0, 6);
    known.counts[1][0] = 3;   // three people with one clone
    known.counts[2][13] = 1;  // one with two
    const auto k = values_at(known, fixed_point(lambda));
    EXPECT_NEAR(k.at("prevalence 110"), 0.75 * 0.3 + 0.25 * (1 - 0.7 * 0.7), 1e-15);
    EXPECT_NEAR(k.at("mutant_prevalence 59"), 0.75 * 0.5 + 0.25 * (1 - 0.5 * 0.5), 1e-15);
    EXPECT_EQ(k.count("mean_clones all"), 0u);  // the clone counts are observed, not estimated
}

// Each gradient agrees with central differences, for each family.
TEST(Derived, GradientsMatchDifferences) {
    // Each family gets its own model, so the gradient is checked under each MOI distribution.
    for (int family : {0, 1, 2}) {
        const exact::Model model = model_for(3, false, family, 12);
        exact::Point x = fixed_point(2.2);
        // Taking 0.1 from 000 and putting it on 111 keeps the shares summing to 1 and puts mutants
        // at 51 and 108 together.
        x.f[0] = 0.3;
        x.f[7] = 0.1;  // D of 51-108 positive, away from the kink of D' at 0
        for (const exact::Derived& d : exact::derived_quantities(model)) {
            exact::Gradient g;
            d.value(x, &g);
            // Each slot is moved alone: 0 to 7 are frequencies, 8 is the mean and 9 the dispersal.
            // The shares then no longer sum to 1, so the check is against the partial derivatives
            // the gradient reports.
            auto moved = [&](int slot, double step) {
                exact::Point y = x;
                (slot < 8 ? y.f[slot] : slot == 8 ? y.mean : y.disp) += step;
                return d.value(y, nullptr);
            };
            for (int slot = 0; slot < 10; ++slot) {
                // Dispersal is checked only for family 0; for the others slot 9 is skipped.
                if (family != 0 && slot == 9) continue;
                const double h = 1e-6;
                const double diff = (moved(slot, h) - moved(slot, -h)) / (2 * h);
                const double analytic = slot < 8 ? g.f[slot] : slot == 8 ? g.mean : g.disp;
                // A central difference with h = 1e-6 has error of order h squared, so 1e-6 is an
                // absolute tolerance for |diff| below 1 and a relative one above it.
                EXPECT_NEAR(analytic, diff, 1e-6 * std::max(1.0, std::fabs(diff)))
                    << "family " << family << " " << d.quantity << " " << d.item << " slot " << slot;
            }
        }
    }
}

struct DropCase {
    const char* name;
    test::Case c;
};
// Lets gtest print a parameter as its name.
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DerivedLimits : public testing::TestWithParam<DropCase> {};

TEST_P(DerivedLimits, ProfileDropsByTheLevelAtEachLimit) {
    test::Captured m;
    test::make_data(*m, GetParam().c, 91, 50);
    const exact::Model model = exact::Model::from_context(m->fit_context());
    const exact::Fit fit = exact::maximise(model);
    // A limit is only kProfileDrop below a true maximum, so a fit that has not converged would
    // make every later check meaningless.
    ASSERT_LT(fit.kkt, 1e-8);
    exact::Point elsewhere;
    // The uniform start over the model's haplotypes keeps the re-maximisation from just retracing
    // the path that found the limit.
    for (int h : model.haplotypes) elsewhere.f[h] = 1.0 / static_cast<double>(model.haplotypes.size());
    for (const exact::Derived& d : exact::derived_quantities(model)) {
        const exact::Interval in = exact::derived_interval(model, fit, d);
        const double estimate = d.value(fit.x, nullptr);
        // Each interval must contain its own estimate.
        EXPECT_LE(in.lower.value, estimate) << d.quantity << " " << d.item;
        EXPECT_GE(in.upper.value, estimate) << d.quantity << " " << d.item;
        // A smooth quantity's limits are those of the profile search.
        if (d.upper_pieces.empty() && d.lower_pieces.empty()) {
            const exact::Interval ref = exact::profile_interval_of(model, fit, d.value, d.low, d.high);
            EXPECT_NEAR(in.lower.value, ref.lower.value, 1e-7) << d.quantity << " " << d.item;
            EXPECT_NEAR(in.upper.value, ref.upper.value, 1e-7) << d.quantity << " " << d.item;
        }
        // A limit at a bound is where the parameter space ends, so the profile need not have
        // dropped by the full level there.
        for (const exact::Limit* l : {&in.lower, &in.upper}) {
            if (l->at_bound) continue;
            // Held by the quantity itself, or by the smooth piece that is
            // its value beyond the estimate (D').
            std::vector<exact::PointFunction> held;
            // A piece is used only on its own side of zero; otherwise the quantity itself is held,
            // which covers every smooth quantity.
            if (l == &in.upper && l->value > 0.0) held = d.upper_pieces;
            if (l == &in.lower && l->value < 0.0) held = d.lower_pieces;
            if (held.empty()) held.push_back(d.value);
            // PL is the best value over every piece, from both the uniform start and the limit's
            // own point, so a local search that stalls from one start does not fail the check.
            double PL = -INFINITY;
            for (const exact::PointFunction& f : held)
                PL = std::max({PL, exact::profile_held(model, f, l->value, elsewhere, nullptr),
                               exact::profile_held(model, f, l->value, l->x, nullptr)});
            EXPECT_NEAR(fit.LL - PL, exact::kProfileDrop, 1e-4) << d.quantity << " " << d.item << " limit " << l->value;
        }
    }
}

// The lambda turns each case's name into the test name, so the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, DerivedLimits,
                         testing::Values(DropCase{"NegBinUnknown", {2, 'n', 0, 'n', 0.0, 8}},
                                         DropCase{"PoissonUnknownLost", {2, 'n', 1, 'y', 0.2, 8}},
                                         DropCase{"CondPoissonUnknown", {2, 'n', 2, 'n', 0.0, 6}},
                                         DropCase{"KnownLost", {2, 'y', 0, 'y', 0.2, 5}}),
                         [](const testing::TestParamInfo<DropCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qvx
