// The distribution of clones per host and the special functions behind it,
// against published figures and independent closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "likelihood/likelihood.h"
#include "support.h"

namespace {

using qvx::State;
using qvx::test::Captured;
using qvx::test::stops;

// Closed-form negative binomial: Gamma(n+k) / (n! Gamma(k)) (k/(k+m))^k (m/(m+k))^n.
double nb_closed(int n, double m, double k) {
    return std::exp(std::lgamma(n + k) - std::lgamma(n + 1.0) - std::lgamma(k) + k * std::log(k / (k + m)) +
                    n * std::log(m / (m + k)));
}

void set_moi(State& st, int type, double mean, double disp, int max_clones) {
    st.setup().distribution_type = type;
    st.model.NB_mean = mean;
    st.model.NB_disp = disp;
    st.setup().max_clones = max_clones;
}

// The number printed after `prefix` at the start of `text`.
double number_after(const std::string& text, const std::string& prefix) {
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    return std::strtod(text.c_str() + prefix.size(), nullptr);
}

TEST(Gamma, PublishedFigures) {
    // Figures of the series (x <= 2) and of Stirling's series (x > 2), each
    // to the digits quoted; the method changes between 2 and 2.0000001.
    struct Case {
        double x, value, tolerance;
    };
    const Case cases[] = {
        {0.5, 1.7724538509, 1e-10},   {1.0, 1.0, 1e-15},           {2.0, 0.99999998, 1e-8},
        {2.0000001, 0.9999989, 1e-7}, {5.0, 23.9999999921, 1e-10}, {10.0, 362880.00002, 1e-5},
    };
    for (const Case& c : cases) EXPECT_NEAR(qvx::gamma_function(c.x), c.value, c.tolerance) << c.x;
}

TEST(Gamma, AgreesWithTheLibraryGammaWithinTheMethodsAccuracy) {
    // Series: 26 terms of 1/Gamma, good to about 2e-8 on (0, 2].
    for (double x = 0.05; x <= 2.0; x += 0.05) EXPECT_NEAR(qvx::gamma_function(x) / std::tgamma(x), 1.0, 2e-8) << x;
    // Stirling: the first omitted term, 1/(1188 x^9), plus the 6.5e-11 of
    // 0.5 ln(2 pi) with pi taken as 3.141592654.
    for (double x = 2.05; x <= 60.0; x *= 1.3) {
        const double bound = 1.0 / (1188.0 * std::pow(x, 9)) + 7e-11;
        EXPECT_NEAR(qvx::gamma_function(x) / std::tgamma(x), 1.0, bound) << x;
        EXPECT_EQ(qvx::gamma_function(x), qvx::stirling_gamma(x)) << x;
    }
    // pi = 3.141592654 shows at large x, where the series itself is exact.
    EXPECT_NEAR(qvx::stirling_gamma(50.0) / std::tgamma(50.0) - 1.0, 6.53e-11, 0.05e-11);
}

TEST(LogFactorial, SmallValuesAndTheLibraryLogGamma) {
    EXPECT_EQ(qvx::log_factorial(0), 0.0);
    EXPECT_EQ(qvx::log_factorial(1), 0.0);
    EXPECT_NEAR(qvx::log_factorial(5), 4.787492, 5e-7);
    EXPECT_EQ(qvx::log_factorial(-3), 0.0);
    for (int n = 2; n <= 170; n += 7) EXPECT_NEAR(qvx::log_factorial(n), std::lgamma(n + 1.0), 1e-12 * n * n) << n;
    EXPECT_DOUBLE_EQ(qvx::ln_power(2.0, 3.0), 3.0 * std::log(2.0));
}

TEST(NegBinomial, ZeroCountAndClosedForm) {
    Captured cap;
    for (double m : {0.3, 1.0, 2.5})
        for (double k : {0.5, 1.0, 3.2, 20.0}) {
            // Gamma(k) cancels exactly at n = 0.
            EXPECT_NEAR(qvx::neg_binomial(cap->fit_context(), 0, m, k), std::pow(k / (k + m), k), 1e-15);
            for (int n = 1; n <= 12; ++n) {
                const double expected = nb_closed(n, m, k);
                EXPECT_NEAR(qvx::neg_binomial(cap->fit_context(), n, m, k), expected, 3e-6 * expected)
                    << n << " " << m << " " << k;
            }
        }
    EXPECT_EQ(cap.screen, "");
}

TEST(NBdistribution, MeanOneDispersalOneBeforeAndAfterConditioning) {
    Captured cap;
    State& st = *cap;
    const int max_clones = 10;
    set_moi(st, 0, 1.0, 1.0, max_clones);
    // Before conditioning: 0.5^(n+1).
    for (int n = 0; n <= max_clones; ++n)
        EXPECT_NEAR(qvx::neg_binomial(st.fit_context(), n, 1.0, 1.0), std::pow(0.5, n + 1), 1e-7 * std::pow(0.5, n + 1))
            << n;
    qvx::NBdistribution(st.fit_context());
    EXPECT_EQ(st.model.MOI_freq[0], 0.5);
    // After: 0.5^n, the last class carrying the tail.
    for (int n = 1; n < max_clones; ++n)
        EXPECT_NEAR(st.model.MOI_freq[n], std::pow(0.5, n), 1e-7 * std::pow(0.5, n)) << n;
    EXPECT_NEAR(st.model.MOI_freq[max_clones], std::pow(0.5, max_clones - 1), 1e-7);
    EXPECT_EQ(st.model.MOI_freq[max_clones + 1], 0.0);  // untouched
    EXPECT_EQ(cap.screen + cap.file, "");
}

TEST(NBdistribution, ConditionalPoissonAtLambdaOne) {
    Captured cap;
    State& st = *cap;
    set_moi(st, 2, 1.0, 99.0, 20);
    qvx::NBdistribution(st.fit_context());
    EXPECT_EQ(st.model.MOI_freq[0], 0.0);
    const double e1 = std::exp(1.0) - 1.0;
    EXPECT_NEAR(st.model.MOI_freq[1], 0.5819767068693265, 1e-13);
    for (int n = 1; n <= 15; ++n) EXPECT_NEAR(st.model.MOI_freq[n], 1.0 / (std::tgamma(n + 1.0) * e1), 1e-14) << n;
}

TEST(NBdistribution, PoissonIsNegativeBinomialWithDispersalTwenty) {
    Captured cap;
    State& st = *cap;
    for (double mean : {0.3, 1.7, 4.0}) {
        set_moi(st, 0, mean, 20.0, 12);
        qvx::NBdistribution(st.fit_context());
        double reference[13];
        std::copy(st.model.MOI_freq, st.model.MOI_freq + 13, reference);
        set_moi(st, 1, mean, 0.7, 12);  // the dispersal it holds is not read
        qvx::NBdistribution(st.fit_context());
        for (int n = 0; n <= 12; ++n) EXPECT_EQ(st.model.MOI_freq[n], reference[n]) << mean << " " << n;
    }
}

TEST(NBdistribution, OneCloneAtMostGivesCertainty) {
    Captured cap;
    State& st = *cap;
    for (int type : {0, 1, 2}) {
        set_moi(st, type, 1.3, 2.0, 1);
        qvx::NBdistribution(st.fit_context());
        EXPECT_NEAR(st.model.MOI_freq[1], 1.0, 1e-15) << type;
    }
}

TEST(NBdistribution, TruncationWarningAtEveryCallInTheResultsFileOnly) {
    Captured cap;
    State& st = *cap;
    set_moi(st, 0, 3.0, 0.5, 8);
    double shortfall = 1.0;
    for (int n = 0; n <= 8; ++n) shortfall -= nb_closed(n, 3.0, 0.5);
    ASSERT_GT(shortfall, 0.05);
    for (int call = 1; call <= 2; ++call) {
        qvx::NBdistribution(st.fit_context());
        const auto lines = qvx::test::lines_of(cap.file);
        ASSERT_EQ(lines.size(), 2u * call);
        EXPECT_EQ(lines[2 * call - 2], "may need to increase value of max_clones");
        const std::string& percent = lines[2 * call - 1];
        EXPECT_NE(percent.find(" percentage of hosts have greater than max_clones"), std::string::npos);
        EXPECT_NEAR(std::strtod(percent.c_str(), nullptr), shortfall * 100, 1e-4);
    }
    EXPECT_EQ(cap.screen, "");
    // A short tail writes nothing.
    cap.clear();
    set_moi(st, 0, 0.3, 3.2, 8);
    qvx::NBdistribution(st.fit_context());
    EXPECT_EQ(cap.file, "");
}

// Each fatal check, reached through the arithmetic that trips it in practice.
TEST(NBdistribution, FatalChecks) {
    {
        // Gamma(175) overflows: the probability is infinite.
        Captured cap;
        EXPECT_TRUE(stops([&] { qvx::neg_binomial(cap->fit_context(), 5, 1.0, 170.0); }));
        EXPECT_EQ(cap.screen,
                  "function neg_binomial is about to return a probability of inf\n"
                  "it was passed values count as 5 temp_mean as 1.000000 and temp_disp as 170.000000\n");
    }
    {
        // lambda = 3e-16: exp(lambda) - 1 rounds to 2^-52, so the chance of one
        // clone comes out as 3e-16 / 2^-52 = 1.35.
        Captured cap;
        set_moi(*cap, 2, 3e-16, 0.0, 3);
        EXPECT_TRUE(stops([&] { qvx::NBdistribution(cap->fit_context()); }));
        const double value = number_after(cap.screen, "error in function NBdistribution clonal multiplicity 1 is ");
        EXPECT_NEAR(value, 3e-16 / std::ldexp(1.0, -52), 1e-9);
    }
    {
        // A negative mean: ln of a negative number, not a number, must stop.
        Captured cap;
        set_moi(*cap, 2, -1.0, 0.0, 3);
        EXPECT_TRUE(stops([&] { qvx::NBdistribution(cap->fit_context()); }));
        EXPECT_EQ(cap.screen.rfind("error in function NBdistribution clonal multiplicity 1 is ", 0), 0u) << cap.screen;
    }
    {
        // Every entry within 1.00001, their sum above it: lambda just above
        // q = 45000 * 2^-52, where exp(lambda) - 1 rounds to q, puts the chance
        // of one clone at 1.00001 - lambda / 4.
        Captured cap;
        const double q = 45000 * std::ldexp(1.0, -52);
        const double lambda = q * (1.00001 - q / 4);
        ASSERT_EQ(std::exp(lambda) - 1.0, q);
        set_moi(*cap, 2, lambda, 0.0, 3);
        EXPECT_TRUE(stops([&] { qvx::NBdistribution(cap->fit_context()); }));
        const double total =
            number_after(cap.screen, "major problem in function NBdistribution.. total probability is ");
        EXPECT_GT(total, 1.00001);
        EXPECT_LT(total, 1.0000101);
    }
}

// The conditioned distribution as it was computed before any repair: the
// unconditioned entries, the tail folded into the last, each entry beyond 0
// divided by 1 - P(0).
std::vector<double> conditioned_without_repair(State& st) {
    const int N = st.params.max_clones;
    std::vector<double> p(N + 1);
    for (int i = 0; i <= N; ++i) {
        if (st.params.distribution_type == 0)
            p[i] = qvx::neg_binomial(st.fit_context(), i, st.model.NB_mean, st.model.NB_disp);
        else if (st.params.distribution_type == 1)
            p[i] = qvx::neg_binomial(st.fit_context(), i, st.model.NB_mean, 20.0);
        else
            p[i] = i == 0 ? 0.0
                          : std::exp(qvx::ln_power(st.model.NB_mean, i) - qvx::log_factorial(i) -
                                     std::log(std::exp(st.model.NB_mean) - 1.0));
    }
    double total = 0.0;
    for (int i = 0; i <= N; ++i) total += p[i];
    if (total < 1.0) p[N] = (1.0 - total) + p[N];
    for (int n = 1; n <= N; ++n) p[n] = p[n] / (1.0 - p[0]);
    return p;
}

struct MoiCase {
    int type;
    double mean, disp;
    int max_clones;
};

// Where 1 - P(0) or the gamma routine spoils the conditioned entries, they
// are divided by their own total: no stop, a distribution summing to 1, and
// entries in the proportions of the unconditioned ones.
TEST(NBdistribution, SpoiltConditioningIsRepaired) {
    const MoiCase cases[] = {
        {0, 1e-11, 3.2, 3},     // the chance of one clone came out above 1.00001
        {0, 1e-12, 3.2, 3},     // each entry passed, their sum did not
        {0, 2.5e-16, 3.2, 10},  // P(0) = 1 - 2.2e-16: one clone 1.125
        {0, 0.5, 8.3e-17, 5},   // dispersal halved towards 0
        {1, 1e-13, 0.0, 20},    // Poisson
    };
    for (const MoiCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.mean << " " << c.disp << " " << c.max_clones);
        Captured cap;
        set_moi(*cap, c.type, c.mean, c.disp, c.max_clones);
        const std::vector<double> before = conditioned_without_repair(*cap);
        ASSERT_FALSE(qvx::conditioned_in_bounds(before.data(), c.max_clones));  // the case needs the repair
        ASSERT_FALSE(stops([&] { qvx::NBdistribution(cap->fit_context()); })) << cap.screen;
        double sum = 0.0;
        for (int n = 1; n <= c.max_clones; ++n) {
            EXPECT_TRUE(cap->model.MOI_freq[n] >= 0.0 && cap->model.MOI_freq[n] <= 1.0)
                << n << " " << cap->model.MOI_freq[n];
            sum += cap->model.MOI_freq[n];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
        // Proportions kept: entry n over entry 1 as before the division.
        for (int n = 2; n <= c.max_clones; ++n)
            if (before[1] != 0.0 && before[n] != 0.0) {
                EXPECT_NEAR(cap->model.MOI_freq[n] / cap->model.MOI_freq[1], before[n] / before[1],
                            1e-12 * (before[n] / before[1]))
                    << n;
            }
    }
}

// Where the conditioned entries pass their checks, nothing is repaired: the
// entries are bit for bit those of the division by 1 - P(0).
TEST(NBdistribution, SoundConditioningIsUntouched) {
    const MoiCase cases[] = {
        {0, 0.3, 3.2, 8}, {0, 0.3, 3.2, 20}, {0, 2.5, 0.4, 10}, {0, 1.45, 1.0, 3}, {0, 4.0, 12.0, 20},
        {1, 0.3, 0.0, 8}, {1, 1.7, 0.0, 20}, {2, 0.3, 0.0, 8},  {2, 2.5, 0.0, 20}, {0, 1e-6, 3.2, 5},
    };
    for (const MoiCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.mean << " " << c.disp << " " << c.max_clones);
        Captured cap;
        set_moi(*cap, c.type, c.mean, c.disp, c.max_clones);
        const std::vector<double> before = conditioned_without_repair(*cap);
        ASSERT_TRUE(qvx::conditioned_in_bounds(before.data(), c.max_clones));
        ASSERT_FALSE(stops([&] { qvx::NBdistribution(cap->fit_context()); }));
        for (int n = 1; n <= c.max_clones; ++n) EXPECT_EQ(cap->model.MOI_freq[n], before[n]) << n;
    }
}

// Entries that no division can mend are left for the checks to stop on.
TEST(NBdistribution, UnrepairableConditioningIsLeftAlone) {
    const double zeros[4] = {1.0, 0.0, 0.0, 0.0};
    double out[4] = {7.0, 7.0, 7.0, 7.0};
    qvx::condition_by_own_total(zeros, out, 3);
    EXPECT_EQ(out[1] + out[2] + out[3], 21.0);
    const double broken[4] = {0.5, 0.5, std::nan(""), 0.5};
    qvx::condition_by_own_total(broken, out, 3);
    EXPECT_EQ(out[1] + out[2] + out[3], 21.0);
    // P(0) rounded to 1 exactly: the division gives infinities, the entries
    // beyond 0 still give the conditioned distribution.
    const double tiny[4] = {1.0, 3e-17, 1e-17, 0.0};
    qvx::condition_by_own_total(tiny, out, 3);
    EXPECT_DOUBLE_EQ(out[1], 0.75);
    EXPECT_DOUBLE_EQ(out[2], 0.25);
    EXPECT_EQ(out[3], 0.0);
}

}  // namespace
