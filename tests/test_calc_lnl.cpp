// The log-likelihood against likelihoods worked out independently of the
// enumeration, the detection rule, and every stop with its messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "likelihood/calc_lnl_internal.h"
#include "likelihood/likelihood.h"
#include "support.h"

namespace {

using qvx::State;
using qvx::test::Captured;
using qvx::test::stops;

// A model state as Initialise leaves it: every haplotype analysed, the
// log-factorial table filled, every clone seen, clonality known.
struct Model {
    Captured cap;
    State& st = *cap;
    Model() {
        for (int h = 0; h < 8; ++h) qvx::at(st.model.haplotype_included, qvx::Haplotype(h)) = 'y';
        fill_ln_factorial(st.Ln_factorial);
        st.setup().lose_minority_clones = 'n';
        st.setup().detection_limit = 0.1;
        st.setup().clonality_known = 'y';
        st.setup().distribution_type = 0;
        st.model.NB_mean = 0.3;
        st.model.NB_disp = 3.2;
    }
    void set_freq(const std::vector<double>& f) {
        for (int h = 0; h < 8; ++h) qvx::at(st.model.freq, qvx::Haplotype(h)) = f[h];
    }
    // The value of both evaluations, which must agree to the bit.
    double lnl() {
        const double plain = qvx::calc_LnL_plain(st.fit_context());
        const double fast = qvx::calc_LnL(st.fit_context());
        EXPECT_EQ(plain, fast);
        return fast;
    }
    // Runs calc_LnL expecting a stop; returns the screen text.
    std::string stop_text() {
        cap.clear();
        EXPECT_TRUE(stops([&] { qvx::calc_LnL(st.fit_context()); }));
        return cap.screen;
    }
};

struct Count {
    int a, b, c, n, k;
};

// Probability that n clones drawn from f show blood genotype (a, b, c) when
// every clone is seen, by inclusion-exclusion over the alleles seen: with
// S the alleles a code allows at each codon (0: wildtype, 2: mutant, 1: both
// and each at least once), the chance that every clone carries alleles within
// U1 x U2 x U3 is (sum of f over those haplotypes)^n, and the exact genotype
// is the alternating sum over the subsets U of S.
double genotype_probability(const double* f, int n, int a, int b, int c) {
    const int code[3] = {a, b, c};
    int allowed[3];
    for (int i = 0; i < 3; ++i) allowed[i] = code[i] == 0 ? 1 : code[i] == 2 ? 2 : 3;  // bit 0 wildtype, 1 mutant
    double total = 0.0;
    for (int u0 = 1; u0 <= 3; ++u0)
        for (int u1 = 1; u1 <= 3; ++u1)
            for (int u2 = 1; u2 <= 3; ++u2) {
                const int u[3] = {u0, u1, u2};
                bool subset = true;
                int missing = 0;
                for (int i = 0; i < 3; ++i) {
                    if ((u[i] & ~allowed[i]) != 0) subset = false;
                    missing += __builtin_popcount(allowed[i]) - __builtin_popcount(u[i]);
                }
                if (!subset) continue;
                double mass = 0.0;
                for (int h = 0; h < 8; ++h)
                    if ((u0 >> ((h >> 2) & 1) & 1) && (u1 >> ((h >> 1) & 1) & 1) && (u2 >> (h & 1) & 1)) mass += f[h];
                total += (missing % 2 == 0 ? 1.0 : -1.0) * std::pow(mass, n);
            }
    return total;
}

const std::vector<double> kEight = {0.30, 0.05, 0.10, 0.05, 0.20, 0.05, 0.10, 0.15};

TEST(CalcLnL, SingleCloneKnownAndUnknownClonality) {
    // Three wildtype and one mutant record at the first codon, frequencies
    // 0.75 and 0.25, one clone each.
    for (char clonality : {'y', 'n'}) {
        Model m;
        m.st.setup().max_clones = 1;
        m.st.setup().clonality_known = clonality;
        m.set_freq({0.75, 0, 0, 0, 0.25, 0, 0, 0});
        m.st.obs.observed[0][0][0][1] = 3;
        m.st.obs.observed[2][0][0][1] = 1;
        qvx::ProbTable prob{};
        qvx::fill_prob_plain(m.st.fit_context(), prob);
        EXPECT_EQ(prob[0][0][0][1], 0.75);
        EXPECT_EQ(prob[2][0][0][1], 0.25);
        EXPECT_EQ(prob[0][0][2][1], 0.0);
        const double multinomial = 3 * std::log(0.75) + std::log(0.25) - std::log(6.0);
        if (clonality == 'y') {
            EXPECT_NEAR(m.lnl(), std::log(24.0) + multinomial, 1e-14);
            EXPECT_NEAR(m.lnl(), -0.8630462, 5e-8);
        } else {
            // No ln N! for the total in this branch.
            EXPECT_NEAR(m.lnl(), multinomial, 1e-14);
            EXPECT_NEAR(m.lnl(), -4.0411000, 5e-8);
        }
        EXPECT_EQ(m.cap.screen, "");
        EXPECT_EQ(m.cap.file, "");
    }
}

TEST(CalcLnL, SeveralClonesKnownClonalityMatchesInclusionExclusion) {
    Model m;
    m.st.setup().max_clones = 4;
    m.set_freq(kEight);
    const Count counts[] = {{0, 0, 0, 1, 4}, {2, 0, 2, 1, 1}, {1, 0, 0, 2, 3}, {0, 1, 2, 2, 1}, {1, 1, 1, 2, 1},
                            {1, 1, 1, 3, 2}, {2, 1, 0, 3, 1}, {1, 2, 1, 4, 2}, {1, 1, 1, 4, 3}, {0, 0, 0, 4, 1}};
    for (const Count& c : counts) m.st.obs.observed[c.a][c.b][c.c][c.n] = c.k;

    // Every cell of the table, then the multinomial of each clone class.
    qvx::ProbTable prob{};
    qvx::fill_prob_plain(m.st.fit_context(), prob);
    for (int n = 1; n <= 4; ++n)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(prob[a][b][c][n], genotype_probability(kEight.data(), n, a, b, c), 1e-15)
                        << a << b << c << " n=" << n;
    double expected = 0.0;
    for (int n = 1; n <= 4; ++n) {
        int N = 0;
        for (const Count& c : counts)
            if (c.n == n) {
                N += c.k;
                expected +=
                    c.k * std::log(genotype_probability(kEight.data(), n, c.a, c.b, c.c)) - std::lgamma(c.k + 1.0);
            }
        expected += std::lgamma(N + 1.0);
    }
    EXPECT_NEAR(m.lnl(), expected, 1e-11);
    EXPECT_EQ(m.cap.screen, "");
}

TEST(CalcLnL, SeveralClonesUnknownClonalityMatchesClosedFormMixture) {
    // Conditional Poisson, lambda 1.2, up to 4 clones: P(n) = lambda^n / (n!
    // (e^lambda - 1)), the last class taking the tail.
    Model m;
    m.st.setup().max_clones = 4;
    m.st.setup().clonality_known = 'n';
    m.st.setup().distribution_type = 2;
    m.st.model.NB_mean = 1.2;
    m.set_freq(kEight);
    const Count counts[] = {{0, 0, 0, 1, 5}, {1, 0, 0, 1, 3}, {1, 1, 1, 1, 4},
                            {2, 1, 0, 1, 2}, {0, 1, 2, 1, 1}, {2, 2, 2, 1, 1}};
    for (const Count& c : counts) m.st.obs.observed[c.a][c.b][c.c][1] = c.k;

    double moi[5] = {0, 0, 0, 0, 0};
    double below = 0.0;
    for (int n = 1; n < 4; ++n) {
        moi[n] = std::pow(1.2, n) / (std::tgamma(n + 1.0) * (std::exp(1.2) - 1.0));
        below += moi[n];
    }
    moi[4] = 1.0 - below;
    double expected = 0.0;
    for (const Count& c : counts) {
        double p = 0.0;
        for (int n = 1; n <= 4; ++n) p += moi[n] * genotype_probability(kEight.data(), n, c.a, c.b, c.c);
        expected += c.k * std::log(p) - std::lgamma(c.k + 1.0);
    }
    EXPECT_NEAR(m.lnl(), expected, 1e-11);
    EXPECT_EQ(m.cap.screen, "");
}

TEST(DetectionRule, Codes) {
    struct Case {
        char lose;
        double limit;
        int m, n, code;
    };
    const Case cases[] = {
        {'y', 0.3, 1, 3, 1},                        // 0.333 is seen
        {'y', 0.3, 1, 4, 0},                        // 0.25 below the limit: mutant minority lost
        {'y', 0.3, 3, 4, 2},                        // 0.75 above 0.7: wildtype minority lost
        {'y', 0.25, 1, 4, 1},                       // a share equal to the limit is seen
        {'y', 0.6, 2, 4, 0},                        // 0.5 is below 0.6 before it is above 0.4
        {'y', 0.6, 3, 4, 2},  {'y', 0.9, 0, 4, 0},  // none and all are never mixed
        {'y', 0.9, 4, 4, 2},  {'n', 0.3, 1, 4, 1},  // the rule is off
        {'Y', 0.3, 1, 4, 1},                        // only lower-case y switches it on
        {'n', 0.3, 0, 1, 0},                        // a single clone: never mixed
        {'n', 0.3, 1, 1, 2},
    };
    for (const Case& c : cases) {
        Model m;
        m.st.setup().lose_minority_clones = c.lose;
        m.st.setup().detection_limit = c.limit;
        EXPECT_EQ(qvx::codon_code(m.st.fit_context(), c.m, c.n), c.code)
            << c.lose << " " << c.limit << " " << c.m << "/" << c.n;
    }
}

TEST(CalcLnL, LostMinorityClonesInTheLikelihood) {
    // Two haplotypes differing at the first codon, f wildtype and g mutant;
    // limit 0.3: one of three clones (0.33) is seen, one of four (0.25) is not.
    Model m;
    const double f = 0.7, g = 0.3;
    m.set_freq({f, 0, 0, 0, g, 0, 0, 0});
    m.st.setup().max_clones = 4;
    m.st.setup().lose_minority_clones = 'y';
    m.st.setup().detection_limit = 0.3;
    qvx::ProbTable prob{};
    qvx::fill_prob_plain(m.st.fit_context(), prob);
    EXPECT_NEAR(prob[0][0][0][3], f * f * f, 1e-15);
    EXPECT_NEAR(prob[1][0][0][3], 3 * f * f * g + 3 * f * g * g, 1e-15);
    EXPECT_NEAR(prob[0][0][0][4], std::pow(f, 4) + 4 * std::pow(f, 3) * g, 1e-15);
    EXPECT_NEAR(prob[1][0][0][4], 6 * f * f * g * g, 1e-15);
    EXPECT_NEAR(prob[2][0][0][4], std::pow(g, 4) + 4 * f * std::pow(g, 3), 1e-15);

    m.st.obs.observed[0][0][0][4] = 5;
    m.st.obs.observed[1][0][0][4] = 2;
    m.st.obs.observed[2][0][0][4] = 1;
    m.st.obs.observed[1][0][0][3] = 2;
    const double expected = std::lgamma(9.0) - std::lgamma(6.0) - std::lgamma(3.0) +
                            5 * std::log(std::pow(f, 4) + 4 * std::pow(f, 3) * g) + 2 * std::log(6 * f * f * g * g) +
                            std::log(std::pow(g, 4) + 4 * f * std::pow(g, 3)) +
                            2 * std::log(3 * f * f * g + 3 * f * g * g) - std::lgamma(3.0) + std::lgamma(3.0);
    EXPECT_NEAR(m.lnl(), expected, 1e-12);
}

TEST(CalcLnL, ImpossibleGenotypeReturnsVeryLowLikelihood) {
    // A mutant seen at the first codon while every [1][.][.] frequency is 0.
    for (char clonality : {'y', 'n'}) {
        Model m;
        m.st.setup().max_clones = 2;
        m.st.setup().clonality_known = clonality;
        m.set_freq({0.5, 0.5, 0, 0, 0, 0, 0, 0});
        m.st.obs.observed[0][0][1][clonality == 'y' ? 2 : 1] = 4;
        m.st.obs.observed[2][0][0][clonality == 'y' ? 2 : 1] = 1;
        EXPECT_EQ(m.lnl(), -1e30);
        const std::string once = clonality == 'y'
                                     ? "Calc_LnL has encountered an impossible blood genotype i.e.\n"
                                       "prob[2][0][0][2]=0.000000 and\n"
                                       "and  observed[2][0][0][2] =1\n"
                                       "so is returning a very lowLL\n"
                                     : "Calc_LnL has encountered an impossible blood genotype so is returning a very "
                                       "lowLL\n";
        EXPECT_EQ(m.cap.screen, once + once);  // plain, then fast: no warning after it
    }
}

TEST(CalcLnL, CertainOutcomeWarnsOfSuspiciousLikelihood) {
    Model m;
    m.st.setup().max_clones = 1;
    m.set_freq({1.0, 0, 0, 0, 0, 0, 0, 0});
    m.st.obs.observed[0][0][0][1] = 7;
    EXPECT_EQ(qvx::calc_LnL(m.st.fit_context()), 0.0);
    EXPECT_EQ(m.cap.screen, "WARNING Calc_LnL is about to return a suspicious Log Likelihood of 0.000000\n");
}

TEST(CalcLnL, UnderflowingPowerScoresKLogP) {
    // p^100 underflows for p = 1e-5, yet p > 0: the record scores 100 ln p.
    Model m;
    m.st.setup().max_clones = 1;
    m.st.setup().clonality_known = 'n';
    const double g = 1e-5;
    m.set_freq({1.0 - g, 0, 0, 0, g, 0, 0, 0});
    m.st.obs.observed[2][0][0][1] = 100;
    m.st.obs.observed[0][0][0][1] = 10;
    ASSERT_EQ(std::pow(g, 100.0), 0.0);
    const double expected = 100 * std::log(g) - std::lgamma(101.0) + 10 * std::log(1.0 - g) - std::lgamma(11.0);
    EXPECT_NEAR(m.lnl(), expected, 1e-9);
    EXPECT_EQ(m.cap.screen, "");  // finite and ordinary: no warning
}

TEST(CalcLnL, UnknownClonalityWithManyClonesAtTheStartingValues) {
    // At mean 0.3 and dispersal 3.2 the probability of more than 9 clones is
    // below the error of the gamma routine; the distribution sums to 1 + 1e-8,
    // and with one haplotype certain a cell takes that whole total.
    Model m;
    m.st.setup().max_clones = 9;
    m.st.setup().clonality_known = 'n';
    qvx::NBdistribution(m.st.fit_context());
    double moi_total = 0.0;
    for (int n = 1; n <= 9; ++n) moi_total += m.st.model.MOI_freq[n];
    ASSERT_GT(moi_total, 1.0 + 1e-9);

    m.set_freq(kEight);
    m.st.obs.observed[1][1][1][1] = 3;
    m.st.obs.observed[0][0][0][1] = 2;
    EXPECT_LT(m.lnl(), 0.0);
    m.set_freq({1.0, 0, 0, 0, 0, 0, 0, 0});
    m.st.obs.observed[1][1][1][1] = 0;
    EXPECT_NEAR(m.lnl(), 2 * std::log(moi_total) - std::log(2.0), 1e-15);
    EXPECT_EQ(m.cap.screen, "");
}

TEST(CalcLnL, ExcludedHaplotypeWithFrequencyStops) {
    Model m;
    m.st.setup().max_clones = 2;
    m.set_freq({0.5, 0.5, 0, 1e-300, 0, 0, 0, 0});
    m.st.model.haplotype_included[0][1][1] = 'n';
    EXPECT_EQ(m.stop_text(),
              "error invoking calc_LnL... frequency of allele[0][1][1]=0.000000 but should be set to zero");
    EXPECT_EQ(m.cap.file, "");
}

TEST(CalcLnL, SplitOutsideUnitIntervalStops) {
    // The first split of one clone puts it on [1][1][1].
    Model m;
    m.st.setup().max_clones = 1;
    m.set_freq({0.6, 0.2, 0, 0, 0, 0, 0.3, -0.1});
    for (auto run : {qvx::calc_LnL, qvx::calc_LnL_plain}) {
        m.cap.clear();
        EXPECT_TRUE(stops([&] { run(m.st.fit_context()); }));
        EXPECT_EQ(m.cap.screen,
                  "error...prob combination =-0.100000\n"
                  "cycling i1=0 i2=0 i3=0 i4=0 i5=0 i6=0 i7=0 i8=1\n"
                  "freq[0][0][0]=0.6000000000\n"
                  "freq[0][0][1]=0.2000000000\n"
                  "freq[0][1][0]=0.0000000000\n"
                  "freq[0][1][1]=0.0000000000\n"
                  "freq[1][0][0]=0.0000000000\n"
                  "freq[1][0][1]=0.0000000000\n"
                  "freq[1][1][0]=0.3000000000\n"
                  "freq[1][1][1]=-0.1000000000\n");
        EXPECT_EQ(m.cap.file, "");
    }
}

TEST(CalcLnL, TableEntryAboveOneStops) {
    // With a limit of 0.6 one mutant of two clones goes unseen, so both
    // splits of two clones over [0][0][0] = 1 and [1][0][0] = 9e-6 land in
    // (0,0,0): 1 + 1.8e-5, while every split and one clone pass.
    Model m;
    m.st.setup().max_clones = 2;
    m.st.setup().lose_minority_clones = 'y';
    m.st.setup().detection_limit = 0.6;
    m.set_freq({1.0, 0, 0, 0, 9e-6, 0, 0, 0});
    // Shown with every digit, so that rounding can be told from a real fault.
    EXPECT_EQ(m.stop_text(), "prob[0][0][0][2] equals 1.0000180000000001 so lies outwith range 0.0 to 1.0\n");
}

TEST(CalcLnL, NegativeObservedCountStops) {
    Model m;
    m.st.setup().max_clones = 2;
    m.set_freq(kEight);
    m.st.obs.observed[0][1][2][1] = -1;
    EXPECT_EQ(m.stop_text(), "error in calc_lnL observed[0][1][2][1] is -1 i.e. less than zero\n");
}

TEST(CalcLnL, CloneClassNotSummingToOneStopsWithDiagnostics) {
    Model m;
    m.st.setup().max_clones = 1;
    m.set_freq({0.5, 0, 0, 0, 0.4, 0, 0, 0});
    EXPECT_EQ(m.stop_text(),
              "fatal error in function calc_LnL... total probability is 0.900000 so does not sum to unity\n"
              "value is 0.900000\n"
              "dumping a selection of diagnostic values to output.txt\n"
              "function dump_diagnoses is dumping some values of key variables to output.txt\n"
              "******************************************\n"
              "freq[0][0][0]=0.500000\n"
              "freq[0][0][1]=0.000000\n"
              "freq[0][1][0]=0.000000\n"
              "freq[0][1][1]=0.000000\n"
              "freq[1][0][0]=0.400000\n"
              "freq[1][0][1]=0.000000\n"
              "freq[1][1][0]=0.000000\n"
              "freq[1][1][1]=0.000000\n"
              "******************************************\n");
    std::string file;
    char line[64];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) {
                const double p = (a == 0 && b == 0 && c == 0) ? 0.5 : (a == 2 && b == 0 && c == 0) ? 0.4 : 0.0;
                std::snprintf(line, sizeof line, "prob[%d][%d][%d][1]=%f\n", a, b, c, p);
                file += line;
            }
    file +=
        "freq[0][0][0]=0.500000\nfreq[0][0][1]=0.000000\nfreq[0][1][0]=0.000000\nfreq[0][1][1]=0.000000\n"
        "freq[1][0][0]=0.400000\nfreq[1][0][1]=0.000000\nfreq[1][1][0]=0.000000\nfreq[1][1][1]=0.000000\n"
        "total freq is 0.900000 \n";
    EXPECT_EQ(m.cap.file, file);
}

TEST(CalcLnL, MixtureNotSummingToOneStops) {
    // The class of one clone sums to 1.000005, within its own tolerance.
    Model m;
    m.st.setup().max_clones = 1;
    m.st.setup().clonality_known = 'n';
    m.set_freq({0.600005, 0, 0, 0, 0.4, 0, 0, 0});
    EXPECT_EQ(m.stop_text(),
              "ERROR from calc_LnL when clonality is not known... total probaility equals 1.000005 but should equal "
              "unity\n");
}

TEST(CalcLnL, OtherStops) {
    struct Case {
        const char* what;
        void (*set)(State&);
        const char* screen;
    };
    const Case cases[] = {
        {"clonality neither y nor n", [](State& st) { st.setup().clonality_known = 'x'; },
         "ERROR clonality must be y or n\n"},
        {"a log-factorial table that makes the likelihood positive",
         [](State& st) {
             st.model.freq[0][0][0] = 0.5;
             st.model.freq[1][0][0] = 0.5;
             st.obs.observed[0][0][0][1] = 1;
             st.obs.observed[2][0][0][1] = 1;
             st.Ln_factorial[2] = 10.0;  // 2 ln 0.5 + 10
         },
         "Calc_LnL is about to return a Log Likelihood of 8.613706 ie greater than zero\n"
         "out of a total of 2 observations\n"},
        {"more clones than the tables hold", [](State& st) { st.setup().max_clones = 21; },
         "ERROR max_clones is 21 but must lie between 1 and 20\n"},
        {"a count beyond the log-factorial table", [](State& st) { st.obs.observed[0][0][0][1] = 5001; },
         "error in calc_lnL observed[0][0][0][1] is 5001 i.e. more than 5000, the largest count whose log factorial "
         "is tabled\n"},
        {"a clone class beyond the log-factorial table",
         [](State& st) {
             st.obs.observed[0][0][0][1] = 3000;
             st.obs.observed[2][0][0][1] = 3000;
         },
         "error in calc_lnL 6000 people carry 1 clones i.e. more than 5000, the largest count whose log factorial is "
         "tabled\n"},
    };
    for (const Case& c : cases) {
        Model m;
        m.st.setup().max_clones = 1;
        m.set_freq({0.5, 0, 0, 0, 0.5, 0, 0, 0});
        c.set(m.st);
        EXPECT_EQ(m.stop_text(), c.screen) << c.what;
    }
}

}  // namespace
