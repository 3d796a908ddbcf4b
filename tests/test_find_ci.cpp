// Profile-likelihood confidence intervals: limits checked against closed
// forms, recovery of known frequencies, the MOI parameter searches and the
// fatal checks.
#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "estimate/estimate.h"
#include "likelihood/likelihood.h"
#include "run/run.h"
#include "support.h"

namespace {

using qvx::State;
using qvx::test::Captured;
using qvx::test::lines_of;
using qvx::test::stops;

using Freqs = std::array<double, 8>;  // flat order [0][0][0] .. [1][1][1]

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

// A state as Initialise leaves it for the given data type (haplotypes taking
// part, log-factorials, MOI parameters 0.3 and 3.2), with output captured.
void prepare(Captured& cap, int data_type, int max_clones, char clonality, int distribution = 0) {
    State& st = *cap;
    st.setup().data_type = data_type;
    st.setup().max_clones = max_clones;
    st.setup().lose_minority_clones = 'n';
    st.setup().detection_limit = 0.0;
    st.setup().clonality_known = clonality;
    st.setup().distribution_type = distribution;
    st.setup().CI_LnL_drop = 2.0;
    st.rng.seed(3);
    qvx::Initialise(st);
    cap.clear();
}

// What the replicate stages do before find_CI: climb to the maximum, store
// it and the best estimates, and switch to the confidence-interval precision.
void fit(State& st, int ml_precision, int ci_precision) {
    st.model.precision = ml_precision;
    st.model.max_LnL = qvx::hillclimb(st.fit_context(), qvx::Movable::everything(), 0.0);
    for (int h = 0; h < 8; ++h)
        qvx::at(st.model.allele_CI, qvx::Haplotype(h))[1] = qvx::at(st.model.freq, qvx::Haplotype(h));
    st.model.NB_mean_CI[1] = st.model.NB_mean;
    st.model.NB_disp_CI[1] = st.model.NB_disp;
    st.model.precision = ci_precision;
}

double* ci_of(State& st, int h) { return &st.model.allele_CI[0][0][0][0] + 3 * h; }

// Root of a monotone function on [a, b] by plain bisection to 1e-13.
double root(const std::function<double(double)>& g, double a, double b) {
    const bool rising = g(a) < g(b);
    for (int n = 0; n < 200 && b - a > 1e-13; ++n) {
        double m = 0.5 * (a + b);
        if ((g(m) < 0.0) == rising)
            a = m;
        else
            b = m;
    }
    return 0.5 * (a + b);
}

// The program's limit for one end is the outer end of a bracket narrower than
// 0.001 that holds the true limit. The 1e-6 allows for the climb's maximum
// lying a little below the true one (a slightly lower target).
void expect_lower_brackets(double program, double exact, const char* what) {
    EXPECT_LE(program, exact + 1e-6) << what;
    EXPECT_LT(exact, program + 0.001 + 1e-6) << what;
}
void expect_upper_brackets(double program, double exact, const char* what) {
    EXPECT_GE(program, exact - 1e-6) << what;
    EXPECT_GT(exact, program - 0.001 - 1e-6) << what;
}

// ---------------------------------------------------------------------------
// One clone per person, only the first codon varying (data type 1): the
// likelihood of q = freq[1][0][0] is binomial, the maximum-likelihood
// estimate is x/N, and each 95 percent limit solves
// x ln q + (N - x) ln(1 - q) = maximum - 2.

struct BinomialCase {
    int N, x;
};

void PrintTo(const BinomialCase& c, std::ostream* os) { *os << "N=" << c.N << " x=" << c.x; }

class BinomialInterval : public ::testing::TestWithParam<BinomialCase> {};

TEST_P(BinomialInterval, MatchesClosedForm) {
    const int N = GetParam().N, x = GetParam().x;
    Captured cap;
    prepare(cap, 1, 1, 'y');
    State& st = *cap;
    st.obs.observed[0][0][0][1] = N - x;
    st.obs.observed[2][0][0][1] = x;
    // Entries of excluded haplotypes are left as they are.
    st.model.allele_CI[1][1][1][0] = 0.25;
    st.model.allele_CI[1][1][1][2] = 0.75;

    fit(st, 4, 2);
    const double q_hat = static_cast<double>(x) / N;
    EXPECT_NEAR(st.model.freq[1][0][0], q_hat, 1e-4);  // the last step size
    const Freqs best{st.model.freq[0][0][0], 0, 0, 0, st.model.freq[1][0][0], 0, 0, 0};
    cap.clear();
    ASSERT_FALSE(stops([&] { qvx::find_CI(st.fit_context()); })) << cap.screen;

    auto ll = [&](double q) {
        double v = 0.0;
        if (x > 0) v += x * std::log(q);
        if (x < N) v += (N - x) * std::log(1.0 - q);
        return v;
    };
    const double target = ll(q_hat) - 2.0;
    auto g = [&](double q) { return ll(q) - target; };
    const double lower = x == 0 ? 0.0 : root(g, 1e-15, q_hat);
    const double upper = x == N ? 1.0 : root(g, q_hat, 1.0 - 1e-15);

    const double* mutant = ci_of(st, 4);
    const double* wild = ci_of(st, 0);
    if (x == 0)
        EXPECT_EQ(mutant[0], 0.0);
    else
        expect_lower_brackets(mutant[0], lower, "lower limit of [1][0][0]");
    expect_upper_brackets(mutant[2], upper, "upper limit of [1][0][0]");
    // The wildtype frequency is 1 - q: its limits mirror the mutant's.
    expect_lower_brackets(wild[0], 1.0 - upper, "lower limit of [0][0][0]");
    if (x == 0)
        EXPECT_EQ(wild[2], 1.0);
    else
        expect_upper_brackets(wild[2], 1.0 - lower, "upper limit of [0][0][0]");

    EXPECT_EQ(st.model.allele_CI[1][1][1][0], 0.25);
    EXPECT_EQ(st.model.allele_CI[1][1][1][2], 0.75);
    for (int h = 0; h < 8; ++h)
        EXPECT_EQ(qvx::at(st.model.freq, qvx::Haplotype(h)), best[h]) << "best estimates restored";

    // The messages, line by line. Screen: every line of the search; results
    // file: the same less "does not include zero", plus each best estimate.
    std::vector<std::string> screen, file;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const int h = i * 4 + j * 2 + k;
                if (st.model.haplotype_included[i][j][k] == 'n') {
                    std::string line = format("NOT searching for CI for invariant allele[%d][%d][%d]", i, j, k);
                    screen.push_back(line);
                    file.push_back(line);
                    continue;
                }
                const double* ci = ci_of(st, h);
                std::string line = format("searching for CI for allele[%d][%d][%d]", i, j, k);
                screen.push_back(line);
                file.push_back(line);
                file.push_back(format("current best estimate for freq is %f", best[h]));
                if (ci[0] == 0.0) {
                    line = format("lower CI for allele[%d][%d][%d] includes zero", i, j, k);
                    screen.push_back(line);
                    file.push_back(line);
                } else {
                    screen.push_back(format("lower CI for allele[%d][%d][%d] does not include zero", i, j, k));
                    line = format("find_CI has found lower CI for allele[%d][%d][%d]=%f", i, j, k, ci[0]);
                    screen.push_back(line);
                    file.push_back(line);
                }
                if (ci[2] == 1.0)
                    line = format("upper CI for allele[%d][%d][%d] includes 1.0", i, j, k);
                else
                    line = format("find_CI has found upper CI for allele[%d][%d][%d]=%f", i, j, k, ci[2]);
                screen.push_back(line);
                file.push_back(line);
            }
    // A maximum of exactly 0 gives the likelihood's suspicious-value
    // warnings on the screen; they are not find_CI's.
    std::vector<std::string> own_screen;
    for (const std::string& l : lines_of(cap.screen))
        if (l.rfind("WARNING Calc_LnL", 0) != 0) own_screen.push_back(l);
    EXPECT_EQ(own_screen, screen);
    EXPECT_EQ(lines_of(cap.file), file);
}

INSTANTIATE_TEST_SUITE_P(Cases, BinomialInterval,
                         ::testing::Values(BinomialCase{100, 30}, BinomialCase{40, 7}, BinomialCase{25, 24},
                                           BinomialCase{30, 0}),
                         [](const ::testing::TestParamInfo<BinomialCase>& info) {
                             return "N" + std::to_string(info.param.N) + "x" + std::to_string(info.param.x);
                         });

// ---------------------------------------------------------------------------
// Best estimate exactly 1.0: twenty people, all wildtype. Rescaling cannot
// move frequency back onto haplotypes that sit at zero, so a trial value v
// for [0][0][0] spreads 1 - v evenly over the other haplotypes taking part.
// Nothing but [0][0][0] matters to the likelihood, LL = 20 ln f000, so:
// [0][0][0] runs from exp(-2/20) to 1.0, every other haplotype from 0.0 to
// 1 - exp(-2/20). With data type 2 each trial is a constrained climb.

class BestEstimateOfOne : public ::testing::TestWithParam<int> {};

TEST_P(BestEstimateOfOne, LimitsFollowTheWildtypeProfile) {
    Captured cap;
    prepare(cap, GetParam(), 1, 'y');
    State& st = *cap;
    st.obs.observed[0][0][0][1] = 20;
    for (int h = 0; h < 8; ++h) qvx::at(st.model.freq, qvx::Haplotype(h)) = h == 0 ? 1.0 : 0.0;
    for (int h = 0; h < 8; ++h) ci_of(st, h)[1] = qvx::at(st.model.freq, qvx::Haplotype(h));
    st.model.max_LnL = qvx::calc_LnL(st.fit_context());
    EXPECT_EQ(st.model.max_LnL, 0.0);
    st.model.precision = 2;
    cap.clear();
    ASSERT_FALSE(stops([&] { qvx::find_CI(st.fit_context()); })) << cap.screen;

    const double limit = std::exp(-0.1);
    expect_lower_brackets(ci_of(st, 0)[0], limit, "lower limit of [0][0][0]");
    EXPECT_EQ(ci_of(st, 0)[2], 1.0);
    for (int h = 1; h < 8; ++h) {
        if (qvx::at(st.model.haplotype_included, qvx::Haplotype(h)) == 'n') continue;
        EXPECT_EQ(ci_of(st, h)[0], 0.0) << "haplotype " << h;
        expect_upper_brackets(ci_of(st, h)[2], 1.0 - limit, "upper limit");
    }
    for (int h = 0; h < 8; ++h) EXPECT_EQ(qvx::at(st.model.freq, qvx::Haplotype(h)), h == 0 ? 1.0 : 0.0);
}

INSTANTIATE_TEST_SUITE_P(DataTypes, BestEstimateOfOne, ::testing::Values(1, 2));

// A trial is inside only when its log-likelihood is strictly above the
// target. Same data; the maximum is set so that the target equals, to the
// last bit, the score of the zero test of [1][0][0] (placed at 1e-8).
TEST(FindCiTarget, TrialExactlyAtTargetIsOutside) {
    Captured cap;
    prepare(cap, 1, 1, 'y');
    State& st = *cap;
    st.obs.observed[0][0][0][1] = 20;
    st.model.allele_CI[0][0][0][1] = 1.0;
    // The zero test's vector: [1][0][0] at 1e-8, [0][0][0] at 1 - 1e-8.
    st.model.freq[1][0][0] = 0.00000001;
    st.model.freq[0][0][0] = 1.0 * (((1.0 - 0.0) + (0.0 - 0.00000001)) / (1.0 - 0.0));
    const double at_zero_test = qvx::calc_LnL(st.fit_context());
    st.model.max_LnL = at_zero_test + 2.0;
    ASSERT_EQ(st.model.max_LnL - 2.0, at_zero_test);
    st.model.precision = 2;
    cap.clear();
    ASSERT_FALSE(stops([&] { qvx::find_CI(st.fit_context()); })) << cap.screen;
    EXPECT_NE(cap.screen.find("lower CI for allele[1][0][0] does not include zero\n"), std::string::npos);
    EXPECT_EQ(cap.screen.find("lower CI for allele[1][0][0] includes zero"), std::string::npos);
    // The bisection between 0 and the best estimate 0 ends at once.
    EXPECT_NE(cap.screen.find("find_CI has found lower CI for allele[1][0][0]=0.000000\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Known frequencies, all eight haplotypes, one to three clones per person.
// The observed table holds the expected counts, rounded, of 300 people with
// each number of clones; the probabilities come from enumerating ordered
// draws of clones, independently of the program's enumeration of splits.

TEST(KnownFrequencies, EstimatesAndIntervalsRecoverThem) {
    const Freqs truth{0.30, 0.05, 0.10, 0.15, 0.08, 0.12, 0.07, 0.13};
    const int people_per_class = 300;
    Captured cap;
    prepare(cap, 3, 3, 'y');
    State& st = *cap;
    for (int n = 1; n <= 3; ++n) {
        double prob[3][3][3] = {};
        int draws = 1;
        for (int c = 0; c < n; ++c) draws *= 8;
        for (int seq = 0; seq < draws; ++seq) {
            double p = 1.0;
            int mutants[3] = {0, 0, 0};
            for (int c = 0, s = seq; c < n; ++c, s /= 8) {
                const int h = s % 8;
                p *= truth[h];
                mutants[0] += (h >> 2) & 1;
                mutants[1] += (h >> 1) & 1;
                mutants[2] += h & 1;
            }
            int code[3];
            for (int d = 0; d < 3; ++d) code[d] = mutants[d] == 0 ? 0 : mutants[d] == n ? 2 : 1;
            prob[code[0]][code[1]][code[2]] += p;
        }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c)
                    st.obs.observed[a][b][c][n] = static_cast<int>(std::lround(people_per_class * prob[a][b][c]));
    }

    fit(st, 3, 2);
    ASSERT_FALSE(stops([&] { qvx::find_CI(st.fit_context()); })) << cap.screen;
    for (int h = 0; h < 8; ++h) {
        const double* ci = ci_of(st, h);
        EXPECT_NEAR(ci[1], truth[h], 0.01) << "haplotype " << h;
        EXPECT_LE(ci[0], ci[1]) << "haplotype " << h;
        EXPECT_LE(ci[1], ci[2]) << "haplotype " << h;
        EXPECT_LE(ci[0], truth[h]) << "haplotype " << h;
        EXPECT_GE(ci[2], truth[h]) << "haplotype " << h;
        EXPECT_LT(ci[2] - ci[0], 0.15) << "haplotype " << h;
    }
}

// ---------------------------------------------------------------------------
// Number of clones unknown: after the haplotype intervals, the searches for
// the limits of NB_mean (upper first, then lower) and, for the negative
// binomial, of NB_disp. Each NB_mean bisection step is logged in the results
// file, so the search can be replayed from the log: every logged value must be
// the midpoint of the bracket the earlier verdicts leave, and the search must
// stop as soon as the bracket is narrower than its tolerance.

struct LoggedStep {
    std::string mean;  // as printed
    double LL;
};

// Replays one bisection from its log; returns the last midpoint.
double replay(const std::vector<LoggedStep>& log, double lo, double hi, double tolerance, bool inside_raises_lo,
              double target, const char* what) {
    double mid = 0.0;
    std::size_t step = 0;
    do {
        mid = (hi + lo) / 2;
        if (step >= log.size()) {
            ADD_FAILURE() << what << ": log ends after " << step << " steps, bracket still " << hi - lo;
            return mid;
        }
        EXPECT_EQ(log[step].mean, format("%f", mid)) << what << " step " << step;
        // The log keeps six decimals: a verdict that close to the target
        // cannot be read back from it.
        EXPECT_GT(std::fabs(log[step].LL - target), 1e-6) << what << " step " << step;
        const bool inside = log[step].LL > target;
        if (inside == inside_raises_lo)
            lo = mid;
        else
            hi = mid;
        ++step;
    } while (!(hi - lo < tolerance));
    EXPECT_EQ(step, log.size()) << what;
    return mid;
}

// NB_disp is not logged: its limits must still be the last midpoints of
// bisections that stop as soon as the bracket is narrower than 0.01, so each
// lies at an odd multiple of (hi - lo) / 2^n from the bracket's low end, with
// n the number of halvings that takes (hi - lo) below 0.01.
void expect_last_midpoint(double value, double lo, double hi, double tolerance, const char* what) {
    int n = 0;
    double width = hi - lo;
    while (!(width < tolerance)) {
        width /= 2;
        ++n;
    }
    const double t = (value - lo) / (hi - lo) * std::ldexp(1.0, n);
    EXPECT_NEAR(t, std::round(t), 1e-6) << what;
    EXPECT_EQ(static_cast<long>(std::round(t)) % 2, 1) << what;
}

struct MoiCase {
    const char* name;
    int distribution;
    double raise;         // added to the maximum found before the search
    bool disp_beyond_20;  // negative binomial: which upper NB_disp branch
};

void PrintTo(const MoiCase& c, std::ostream* os) { *os << c.name; }

class MoiIntervals : public ::testing::TestWithParam<MoiCase> {};

TEST_P(MoiIntervals, SearchesLoggedStoredAndReportedInOrder) {
    const MoiCase& c = GetParam();
    const int distribution = c.distribution;
    Captured cap;
    prepare(cap, 1, 3, 'n', distribution);
    State& st = *cap;
    // Blood samples of 100 people: 55 only wildtype, 15 mixed, 30 only mutant.
    st.obs.observed[0][0][0][1] = 55;
    st.obs.observed[1][0][0][1] = 15;
    st.obs.observed[2][0][0][1] = 30;
    fit(st, 3, 2);
    st.model.max_LnL += c.raise;
    const double best_mean = st.model.NB_mean_CI[1];
    const double best_disp = st.model.NB_disp_CI[1];
    const double target = st.model.max_LnL - 2.0;
    cap.clear();
    ASSERT_FALSE(stops([&] { qvx::find_CI(st.fit_context()); })) << cap.screen;

    // Results file: after the haplotype lines, the NB_mean search. Lines of
    // the MOI distribution's own truncation warning are not find_CI's.
    std::vector<std::string> file;
    for (const std::string& l : lines_of(cap.file))
        if (l.rfind("may need to increase", 0) != 0 && l.find("percentage of hosts") == std::string::npos)
            file.push_back(l);
    const std::string about_upper = format("about to look for upper CI for NB_mean, ML is %f", st.model.max_LnL);
    std::size_t at = 0;
    while (at < file.size() && file[at] != about_upper) ++at;
    ASSERT_LT(at, file.size()) << cap.file;
    EXPECT_EQ(file[at - 1], "NOT searching for CI for invariant allele[1][1][1]");
    std::vector<LoggedStep> upper_log, lower_log;
    std::vector<LoggedStep>* log = &upper_log;
    for (++at; at < file.size(); ++at) {
        if (file[at] == "about to look for lower CI for NB_mean") {
            ASSERT_EQ(log, &upper_log) << "second 'about to look' line";
            log = &lower_log;
            continue;
        }
        char mean[64];
        double LL = 0.0;
        ASSERT_EQ(std::sscanf(file[at].c_str(), "LL for NB_mean %63s is %lf", mean, &LL), 2) << file[at];
        EXPECT_EQ(file[at], format("LL for NB_mean %s is %f", mean, LL));
        log->push_back({mean, LL});
    }
    ASSERT_EQ(log, &lower_log) << "no lower NB_mean search in the results file";

    const double upper = replay(upper_log, best_mean, 5.0, 0.001, true, target, "upper NB_mean");
    const double lower = replay(lower_log, 0.0, best_mean, 0.00001, false, target, "lower NB_mean");
    EXPECT_EQ(st.model.NB_mean_CI[2], upper);  // the last midpoint, not a bracket end
    EXPECT_EQ(st.model.NB_mean_CI[0], lower);
    EXPECT_EQ(st.model.NB_mean_CI[1], best_mean);
    EXPECT_LT(lower, best_mean);
    EXPECT_GT(upper, best_mean);

    // Screen: after the haplotype lines, only the limits themselves.
    std::vector<std::string> screen;
    bool past_haplotypes = false;
    for (const std::string& l : lines_of(cap.screen)) {
        if (l.rfind("NOT searching for CI for invariant allele[1][1][1]", 0) == 0) {
            past_haplotypes = true;
            continue;
        }
        if (past_haplotypes && l.rfind("WARNING", 0) != 0) screen.push_back(l);
    }
    std::vector<std::string> expect{format("upper 95 percent CI for NB_mean is %f", upper),
                                    format("lower 95 percent CI for NB_mean is %f", lower)};
    if (distribution == 0) {
        const double* disp = st.model.NB_disp_CI;
        if (c.disp_beyond_20) {
            EXPECT_EQ(disp[2], 20.0);
            expect.push_back("upper CI for neg. binomial dispersal parameter exceeds 20");
            expect.push_back("so the upper limit is essentially a poisson distribution");
        } else {
            expect.push_back(format("upper 95 percent CI for NB_disp is %f", disp[2]));
            expect_last_midpoint(disp[2], best_disp, 20.0, 0.01, "upper NB_disp");
        }
        expect.push_back(format("lower 95 percent CI for NB_disp is %f", disp[0]));
        expect_last_midpoint(disp[0], 0.0, best_disp, 0.01, "lower NB_disp");
        EXPECT_EQ(disp[1], best_disp);
        // The last constrained climb holds NB_disp at the last midpoint.
        EXPECT_EQ(st.model.NB_disp, disp[0]);
        EXPECT_GT(st.model.NB_disp_at_upper_mean, 0.0);
        EXPECT_LE(st.model.NB_disp_at_upper_mean, 20.0);
        EXPECT_GT(st.model.NB_disp_at_lower_mean, 0.0);
        EXPECT_LE(st.model.NB_disp_at_lower_mean, 20.0);
    } else {
        // Poisson: the climbs never move NB_disp, so the values kept with
        // the NB_mean limits are the one it started with, and its interval
        // is not searched.
        EXPECT_EQ(st.model.NB_disp_at_upper_mean, 3.2);
        EXPECT_EQ(st.model.NB_disp_at_lower_mean, 3.2);
        EXPECT_EQ(st.model.NB_disp_CI[0], 0.0);
        EXPECT_EQ(st.model.NB_disp_CI[2], 0.0);
        EXPECT_EQ(st.model.NB_mean, lower);
    }
    EXPECT_EQ(screen, expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, MoiIntervals,
                         ::testing::Values(
                             // Blood genotypes at one codon say little about the shape of the
                             // distribution: NB_disp stays inside the interval up to 20.
                             MoiCase{"NegativeBinomial", 0, 0.0, true},
                             // A maximum 1.95 above the one found puts the target 0.05 below it;
                             // then NB_disp = 20 falls outside and its upper limit is bisected.
                             MoiCase{"NegativeBinomialTargetCloseToMaximum", 0, 1.95, false},
                             MoiCase{"Poisson", 1, 0.0, false}, MoiCase{"ConditionalPoisson", 2, 0.0, false}),
                         [](const ::testing::TestParamInfo<MoiCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Fatal checks.

struct FatalCase {
    const char* name;
    int data_type;
    Freqs best;
    std::function<void(State&)> adjust;  // anything else to set up
    std::string screen_ends;             // the last lines on the screen
};

TEST(FindCiFatal, EachCheckStopsWithItsMessage) {
    const FatalCase cases[] = {
        // check_freq would accept a sum of 1.0000004; the start of a
        // haplotype's search does not (upper tolerance 1.0000001).
        {"best estimates sum above tolerance",
         3,
         {0.3000004, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1},
         nullptr,
         "searching for CI for allele[0][0][0]\n"
         "error initiating find_CI total freq is 1.000000 so does not sum to unity\n"},
        // Placing [0][0][0] at 1e-8 scales the others by (1 - 1e-8) / 0.4.
        {"rescaled frequency out of range",
         3,
         {0.6, -0.1, 0.5, 0, 0, 0, 0, 0},
         nullptr,
         "searching for CI for allele[0][0][0]\n"
         "something gone badly wrong in find_CI\n"
         "normalised value of freq[0][0][1]=-0.250000\n"},
        // The sum 1.000000004 passes at the start, but placing [0][0][0]
        // (0.99) at 1e-8 multiplies the excess by about 100: 1.0000004 is
        // above the tolerance 1.0000001 of a placed vector.
        {"rescaled sum out of range",
         3,
         {0.99, 0.005, 0.005000004, 0, 0, 0, 0, 0},
         nullptr,
         "searching for CI for allele[0][0][0]\n"
         "error testing whether lower CI includes 0 in  find_CI total freq is 1.000000 so does not sum to unity\n"},
        // Limits are checked for every haplotype, searched or not.
        {"limit below zero",
         1,
         {0.7, 0, 0, 0, 0.3, 0, 0, 0},
         [](State& st) { st.model.allele_CI[1][1][1][0] = -0.1; },
         "NOT searching for CI for invariant allele[1][1][1]\n"
         "error in function find_CI, CI limits are outwith bounds 0.0 to 1.0\n"},
        {"limit above one",
         1,
         {0.7, 0, 0, 0, 0.3, 0, 0, 0},
         [](State& st) { st.model.allele_CI[0][1][0][2] = 1.5; },
         "NOT searching for CI for invariant allele[1][1][1]\n"
         "error in function find_CI, CI limits are outwith bounds 0.0 to 1.0\n"},
        // With one clone per host at most the likelihood ignores NB_mean, so
        // the climb with NB_mean held at 5.0 passes the target.
        {"NB_mean limit beyond 5",
         1,
         {0.7, 0, 0, 0, 0.3, 0, 0, 0},
         [](State& st) {
             st.setup().clonality_known = 'n';
             st.model.NB_mean_CI[1] = st.model.NB_mean;
             st.model.NB_disp_CI[1] = st.model.NB_disp;
         },
         "NOT searching for CI for invariant allele[1][1][1]\n"
         "probable error, CI for NB mean can exceed 5.000000\n"},
    };
    for (const FatalCase& c : cases) {
        Captured cap;
        prepare(cap, c.data_type, 1, 'y');
        State& st = *cap;
        st.obs.observed[0][0][0][1] = 7;
        st.obs.observed[2][0][0][1] = 3;
        for (int h = 0; h < 8; ++h) qvx::at(st.model.freq, qvx::Haplotype(h)) = ci_of(st, h)[1] = c.best[h];
        if (c.adjust) c.adjust(st);
        // The stops with data type 3 come before any trial is judged.
        st.model.max_LnL = c.data_type == 1 ? qvx::calc_LnL(st.fit_context()) : -10.0;
        st.model.precision = 2;
        cap.clear();
        EXPECT_TRUE(stops([&] { qvx::find_CI(st.fit_context()); })) << c.name;
        const std::string& screen = cap.screen;
        ASSERT_GE(screen.size(), c.screen_ends.size()) << c.name;
        EXPECT_EQ(screen.substr(screen.size() - c.screen_ends.size()), c.screen_ends) << c.name << "\n" << screen;
        if (c.data_type == 3) {  // stopped in the first haplotype's search
            EXPECT_EQ(screen.find(c.screen_ends), 0u) << c.name;
        }
        if (std::string(c.name) == "NB_mean limit beyond 5") {
            EXPECT_EQ(cap.file.find("about to look"), std::string::npos);
        }
    }
}

}  // namespace
