// Report stage of a replicate and of the run: which limit goes with which
// (the dispersal found at each limit of the mean, the lower limit printed
// first), the scoring of a true frequency against its interval, the spread
// kept over the replicates of a convergence check and the closing summaries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "run/run.h"
#include "support.h"

namespace {

using qvx::State;
using qvx::test::Captured;
using qvx::test::lines_of;

std::string format(const char* fmt, auto... values) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, values...);
    return buf;
}

// The single line of `text` that starts with `prefix`.
std::string line_starting(const std::string& text, const std::string& prefix) {
    std::string found;
    int count = 0;
    for (const std::string& line : lines_of(text))
        if (line.rfind(prefix, 0) == 0) {
            found = line;
            ++count;
        }
    EXPECT_EQ(count, 1) << "lines starting with \"" << prefix << "\"";
    return found;
}

// Conditional distribution of clones per infected person for a negative
// binomial with mean m and dispersal k, cut at two clones (everything beyond
// one clone counted as two), from the closed forms
// P(0) = (k/(k+m))^k and P(1) = k (k/(k+m))^k m/(k+m).
struct TwoClones {
    double one;   // share of infected people with one clone
    double mean;  // conditional mean number of clones
};
TwoClones two_clones(double m, double k) {
    const double p0 = std::pow(k / (k + m), k);
    const double p1 = k * p0 * m / (k + m);
    const double one = p1 / (1.0 - p0);
    return {one, one + 2.0 * (1.0 - one)};
}

// ---------------------------------------------------------------------------
// Pairing of limits

// Each limit of the mean is shown with the dispersal the interval search found
// at that limit: the lower limit with NB_disp_at_lower_mean, the upper with
// NB_disp_at_upper_mean. The dispersals differ widely here, so a swap moves
// every number at the limits far beyond the printed precision.
TEST(ReportMoiCi, EachLimitOfTheMeanTakesItsOwnDispersal) {
    Captured c;
    State& st = *c;
    st.setup().max_clones = 2;
    st.setup().clonality_known = 'n';
    st.setup().distribution_type = 0;
    st.model.NB_mean_CI[0] = 0.8;
    st.model.NB_mean_CI[1] = 1.2;
    st.model.NB_mean_CI[2] = 1.9;
    st.model.NB_disp_CI[1] = 2.0;
    st.model.NB_disp_at_lower_mean = 0.5;
    st.model.NB_disp_at_upper_mean = 8.0;
    st.model.NB_mean = 1.25;
    st.model.NB_disp = 3.0;
    qvx::report_MOI_CI(st);
    // The limits are reported from locals: the model's own mean and dispersal stay.
    EXPECT_EQ(st.model.NB_mean, 1.25);
    EXPECT_EQ(st.model.NB_disp, 3.0);

    const TwoClones lower = two_clones(0.8, 0.5), best = two_clones(1.2, 2.0), upper = two_clones(1.9, 8.0);
    double got_best = 0, got_lower = 0, got_upper = 0;
    for (const std::string* text : {&c.screen, &c.file}) {
        const std::string line = line_starting(*text, "conditional mean of NB distribution is ");
        ASSERT_EQ(std::sscanf(line.c_str(), "conditional mean of NB distribution is %lf with 95 percent CI %lf to %lf",
                              &got_best, &got_lower, &got_upper),
                  3)
            << line;
        // Six printed decimals; the gamma function is approximated far below that.
        EXPECT_NEAR(got_best, best.mean, 1e-6) << line;
        EXPECT_NEAR(got_lower, lower.mean, 1e-6) << line;
        EXPECT_NEAR(got_upper, upper.mean, 1e-6) << line;

        const std::string one = line_starting(*text, "multiplicity 1 ");
        ASSERT_EQ(std::sscanf(one.c_str(), "multiplicity 1  freq is %lf with values at CI limits %lf to %lf", &got_best,
                              &got_lower, &got_upper),
                  3)
            << one;
        EXPECT_NEAR(got_best, best.one, 1e-6) << one;
        EXPECT_NEAR(got_lower, lower.one, 1e-6) << one;
        EXPECT_NEAR(got_upper, upper.one, 1e-6) << one;
    }
    // The stored table holds the same pairing: column 0 the lower limit (the
    // gamma function is good to about 1e-8).
    EXPECT_NEAR(st.model.MOI_freq_CI[1][0], lower.one, 1e-7);
    EXPECT_NEAR(st.model.MOI_freq_CI[1][1], best.one, 1e-7);
    EXPECT_NEAR(st.model.MOI_freq_CI[1][2], upper.one, 1e-7);
    EXPECT_NEAR(st.model.MOI_freq_CI[2][0], 1.0 - lower.one, 1e-7);
}

// The interval lines give the best estimate, then the lower, then the upper
// limit, for every haplotype and for the MOI parameters.
TEST(ReportIntervals, LowerLimitBeforeUpperOnBothStreams) {
    for (int distribution : {0, 1}) {
        SCOPED_TRACE(distribution);
        Captured c;
        State& st = *c;
        st.setup().max_clones = 2;
        st.setup().clonality_known = 'n';
        st.setup().distribution_type = distribution;
        std::string both;
        for (int h = 0; h < 8; ++h) {
            double* ci = st.model.allele_CI[h >> 2][(h >> 1) & 1][h & 1];
            ci[0] = 0.01 * h;
            ci[1] = 0.01 * h + 0.1;
            ci[2] = 0.01 * h + 0.3;
            both += format("allele[%d][%d][%d] %f CI %f to %f\n", h >> 2, (h >> 1) & 1, h & 1, ci[1], ci[0], ci[2]);
        }
        st.model.NB_mean_CI[0] = 1.1;
        st.model.NB_mean_CI[1] = 1.5;
        st.model.NB_mean_CI[2] = 2.25;
        st.model.NB_disp_CI[0] = 0.75;
        st.model.NB_disp_CI[1] = 3.0;
        st.model.NB_disp_CI[2] = 12.5;
        st.model.NB_disp_at_lower_mean = 1.0;
        st.model.NB_disp_at_upper_mean = 6.0;
        qvx::report_intervals(st);

        both += "best estimate of NB or Poisson mean is 1.500000 with CI 1.100000 to 2.250000\n";
        if (distribution == 0)
            both += "best estimate of NB dispersal parameter is 3.000000 with CI 0.750000 to 12.500000\n";
        else
            both += "fitted distribution is Poisson so there are no CI for dispersal parameter\n";
        EXPECT_EQ(c.screen.rfind("best estimates with 95 percent CI for allele frequencies are as follows\n" + both, 0),
                  0u)
            << c.screen;
        EXPECT_EQ(c.file.rfind(both, 0), 0u) << c.file;
        // Only the negative binomial goes on to the MOI distribution at the limits.
        EXPECT_EQ(c.screen.find("conditional mean of NB distribution") != std::string::npos, distribution == 0);
    }
}

// ---------------------------------------------------------------------------
// Scoring against the truth

// A truth exactly on a limit is inside; the nearest double beyond a limit is
// outside. Each haplotype takes one case, so one call checks them all.
TEST(ScoreIntervals, LimitsBelongToTheInterval) {
    const double below = std::nextafter(0.2, 0.0), above = std::nextafter(0.6, 1.0);
    struct Case {
        double lower, upper, truth;
        int inside;
    };
    const Case cases[8] = {
        {0.2, 0.6, 0.2, 1},    // on the lower limit
        {0.2, 0.6, 0.6, 1},    // on the upper limit
        {0.2, 0.6, below, 0},  // just below
        {0.2, 0.6, above, 0},  // just above
        {0.2, 0.6, 0.4, 1},    // well inside
        {0.0, 0.0, 0.0, 1},    // a haplotype held at zero, truth zero
        {0.0, 1.0, 1.0, 1},    // interval reaching 1
        {0.3, 0.5, 0.0, 0},    // truth zero below the interval
    };
    Captured c;
    State& st = *c;
    std::string want;
    for (int h = 0; h < 8; ++h) {
        const int i = h >> 2, j = (h >> 1) & 1, k = h & 1;
        st.model.allele_CI[i][j][k][0] = cases[h].lower;
        st.model.allele_CI[i][j][k][1] = (cases[h].lower + cases[h].upper) / 2;
        st.model.allele_CI[i][j][k][2] = cases[h].upper;
        st.obs.true_freq[i][j][k] = cases[h].truth;
        st.summary.CI_hits[i][j][k] = 2.0;  // hits of earlier replicates
        want +=
            format("for haplotype[%d][%d][%d] best estimate is %f true freq is %f and whether falls into CI is %d \n",
                   i, j, k, st.model.allele_CI[i][j][k][1], cases[h].truth, cases[h].inside);
    }
    qvx::score_intervals(st);
    for (int h = 0; h < 8; ++h)
        EXPECT_EQ(st.summary.CI_hits[h >> 2][(h >> 1) & 1][h & 1], 2.0 + cases[h].inside) << "case " << h;
    EXPECT_EQ(c.screen, want);
    EXPECT_EQ(c.file, want);
}

// ---------------------------------------------------------------------------
// Spread of the convergence check

TEST(RecordSpread, KeepsExtremesAndStartsAfreshAtTheFirstReplicate) {
    Captured c;
    State& st = *c;
    // Left over from an earlier run: the first replicate must replace them.
    st.summary.largest_LnL = 50.0;
    st.summary.lowest_LnL = -1e9;
    for (int h = 0; h < 8; ++h) {
        st.summary.lowest_estimate[h >> 2][(h >> 1) & 1][h & 1] = -1.0;
        st.summary.highest_estimate[h >> 2][(h >> 1) & 1][h & 1] = 2.0;
    }
    // Three replicates; haplotype h's estimate in replicate r is table[r][h].
    const double lnl[3] = {-120.5, -119.25, -121.75};
    const double table[3][8] = {
        {0.30, 0.10, 0.05, 0.05, 0.20, 0.10, 0.10, 0.10},
        {0.25, 0.15, 0.05, 0.05, 0.20, 0.10, 0.05, 0.15},
        {0.35, 0.05, 0.05, 0.05, 0.25, 0.05, 0.10, 0.10},
    };
    for (int r = 0; r < 3; ++r) {
        st.model.max_LnL = lnl[r];
        for (int h = 0; h < 8; ++h) st.model.freq[h >> 2][(h >> 1) & 1][h & 1] = table[r][h];
        qvx::record_spread(st);
        ++st.summary.replicates_run;  // as a replicate ends
    }
    EXPECT_EQ(st.summary.largest_LnL, -119.25);
    EXPECT_EQ(st.summary.lowest_LnL, -121.75);
    const double low[8] = {0.25, 0.05, 0.05, 0.05, 0.20, 0.05, 0.05, 0.10};
    const double high[8] = {0.35, 0.15, 0.05, 0.05, 0.25, 0.10, 0.10, 0.15};
    for (int h = 0; h < 8; ++h) {
        EXPECT_EQ(st.summary.lowest_estimate[h >> 2][(h >> 1) & 1][h & 1], low[h]) << h;
        EXPECT_EQ(st.summary.highest_estimate[h >> 2][(h >> 1) & 1][h & 1], high[h]) << h;
    }

    st.setup().check_hillclimb = 'y';
    st.setup().required_reps = 3;
    st.summary.replicates_run = 3;
    c.clear();
    qvx::report_run_summary(st);
    std::string want =
        "\n\nPrograme has run 3 replicates to check it always converges on the same set of ML estimates\n"
        "irrespective of starting estimates of haplotype frequency\n"
        "largest ML was -119.250000 lowest was -121.750000\n";
    for (int h = 0; h < 8; ++h)
        want += format("lowest estimate of haplotype[%d][%d][%d] was %f highest was %f\n", h >> 2, (h >> 1) & 1, h & 1,
                       low[h], high[h]);
    EXPECT_EQ(c.screen, want);
    EXPECT_EQ(c.file, "") << "the summary goes to the screen only";
}

// ---------------------------------------------------------------------------
// Run summaries

TEST(RunSummary, AccuracyShareOfHitsPerHaplotype) {
    Captured c;
    State& st = *c;
    st.setup().check_programme_accuracy = 'y';
    st.setup().required_reps = 4;
    st.summary.replicates_run = 4;
    std::string want;
    for (int h = 0; h < 8; ++h) {
        st.summary.CI_hits[h >> 2][(h >> 1) & 1][h & 1] = h % 5;
        // The line names the haplotype by the fixed text "[ii1][ii2][ii3]".
        want += format("a proportion %f of true haplotype[ii1][ii2][ii3] frequencies falls within 95 percent CI\n",
                       (h % 5) / 4.0);
    }
    qvx::report_run_summary(st);
    EXPECT_EQ(c.screen, want);
    EXPECT_EQ(c.file, "");
}

TEST(RunSummary, NothingForAnAnalysisAndANoteWithoutReplicates) {
    {
        Captured c;
        State& st = *c;
        st.setup().check_hillclimb = 'n';
        st.setup().check_programme_accuracy = 'n';
        st.setup().required_reps = 1;
        st.summary.replicates_run = 1;
        qvx::report_run_summary(st);
        EXPECT_EQ(c.screen, "");
        EXPECT_EQ(c.file, "");
    }
    for (char convergence : {'y', 'n'}) {
        Captured c;
        State& st = *c;
        st.setup().check_hillclimb = convergence;
        st.setup().check_programme_accuracy = convergence == 'y' ? 'n' : 'y';
        st.setup().required_reps = 0;
        st.summary.replicates_run = 0;
        qvx::report_run_summary(st);
        EXPECT_EQ(c.screen, "\n\nno replicates were run (required_reps is 0) so there are no results to summarise\n");
        EXPECT_EQ(c.file, "");
    }
}

}  // namespace
