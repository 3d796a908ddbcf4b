// Start of every replicate: which haplotypes take part for each data type,
// random starting frequencies, clearing of the previous replicate's results,
// the starting MOI parameters, the log-factorial table and the fixed number
// of random draws spent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "run/run.h"
#include "support.h"

namespace {

using qvx::test::Captured;
using qvx::test::stops;

// The generator written out again from its definition, so the tests do not
// lean on the program's own copy.
struct Lcg {
    std::uint32_t s;
    int next() {
        s = s * 214013u + 2531011u;
        return static_cast<int>((s >> 16) & 0x7FFF);
    }
};

std::string format(const char* fmt, double v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// Starting frequencies from the eight draws that follow state `s`, with the
// haplotypes outside `included` (flat indices) set to zero, normalised.
std::vector<double> expected_start(std::uint32_t s, const std::set<int>& included) {
    Lcg g{s};
    std::vector<double> f(8);
    for (int h = 0; h < 8; ++h) f[h] = g.next() / 32768.0;
    for (int h = 0; h < 8; ++h)
        if (!included.count(h)) f[h] = 0.0;
    double sum = 0.0;
    for (double v : f) sum += v;
    for (double& v : f) v /= sum;
    return f;
}

std::string expected_screen(double wildtype) {
    return "this system assumes 0 raised to the power 0 is 1.000000\n"
           "\n checking log factorials are being calculated correctly\n"
           "log factorial of 5 should be 4.787, programme calulates it as 4.787492\n"
           "log factorial of 50 calculated as 148.477767\n"
           "log factorial of 5000 calculated as 37591.143509\n" +
           format("starting estimate for the wildtype haplotype is %f\n", wildtype);
}

// Haplotypes taking part, as flat indices i*4 + j*2 + k:
//  1: [0][0][0] [1][0][0]             (only the first codon varies)
//  2: [0][0][0] [0][1][0] [1][0][0] [1][1][0]
//  3: all eight
//  4: [0][0][0] [0][0][1] [0][1][1] [1][0][1] [1][1][1]
struct TypeCase {
    int data_type;
    std::set<int> included;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << "type" << c.data_type; }

class InitialiseByDataType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(InitialiseByDataType, IncludedHaplotypesAndStartingFrequencies) {
    const TypeCase& c = GetParam();
    Captured cap;
    cap->setup().data_type = c.data_type;
    cap->rng.seed(3);
    qvx::Initialise(*cap);

    const std::vector<double> want = expected_start(3, c.included);
    double total = 0.0;
    for (int h = 0; h < 8; ++h) {
        const double f_h = qvx::at(cap->model.freq, qvx::Haplotype(h));
        const char inc_h = qvx::at(cap->model.haplotype_included, qvx::Haplotype(h));
        const bool in = c.included.count(h) > 0;
        EXPECT_EQ(inc_h, in ? 'y' : 'n') << "haplotype " << h;
        if (in)
            EXPECT_GT(f_h, 0.0) << "haplotype " << h;
        else
            EXPECT_EQ(f_h, 0.0) << "haplotype " << h;
        // Eight draws in flat order, whatever the data type: each included
        // haplotype keeps its own draw, even when others are held at zero.
        EXPECT_EQ(f_h, want[h]) << "haplotype " << h;
        total += f_h;
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
    EXPECT_EQ(cap->rng.draws, 1009);
    EXPECT_EQ(cap.screen, expected_screen(want[0]));
    EXPECT_EQ(cap.file, "");  // screen only
}

INSTANTIATE_TEST_SUITE_P(Types, InitialiseByDataType,
                         ::testing::Values(TypeCase{1, {0, 4}}, TypeCase{2, {0, 2, 4, 6}},
                                           TypeCase{3, {0, 1, 2, 3, 4, 5, 6, 7}}, TypeCase{4, {0, 1, 3, 5, 7}}),
                         [](const auto& info) { return "type" + std::to_string(info.param.data_type); });

// The first replicate of a run starts from the seed 3. With data type 3 its
// wildtype starting estimate is the first draw over the sum of eight.
TEST(Initialise, SecondCallContinuesAfterExactly1009Draws) {
    Captured cap;
    cap->setup().data_type = 3;
    cap->rng.seed(3);
    qvx::Initialise(*cap);
    cap.clear();
    qvx::Initialise(*cap);
    EXPECT_EQ(cap->rng.draws, 2018);

    Lcg g{3};
    for (int d = 0; d < 1009; ++d) g.next();
    const std::vector<double> want = expected_start(g.s, {0, 1, 2, 3, 4, 5, 6, 7});
    for (int h = 0; h < 8; ++h) EXPECT_EQ(qvx::at(cap->model.freq, qvx::Haplotype(h)), want[h]);
    EXPECT_EQ(cap.screen, expected_screen(want[0]));
}

TEST(Initialise, ClearsThePreviousReplicateAndSetsMoiStart) {
    Captured cap;
    qvx::State& st = *cap;
    st.setup().data_type = 2;
    st.rng.seed(3);
    // Leftovers of an earlier replicate, everywhere Initialise must clear.
    st.obs.n_records = 17;
    st.model.NB_mean = 9.0;
    st.model.NB_disp = 9.0;
    st.model.max_LnL = -123.0;
    st.model.NB_disp_at_lower_mean = 4.0;
    st.model.NB_disp_at_upper_mean = 5.0;
    for (int h = 0; h < 8; ++h) {
        qvx::at(st.model.saved_freq, qvx::Haplotype(h)) = 0.5;
        qvx::at(st.obs.true_freq, qvx::Haplotype(h)) = 0.5;
        qvx::at(st.model.haplotype_included, qvx::Haplotype(h)) = 'n';
    }
    qvx::test::for_each_entry(st.model.allele_CI, [](double& v) { v = 0.7; });
    qvx::test::for_each_entry(st.obs.observed, [](int& v) { v = 3; });
    for (double& v : st.model.MOI_freq) v = 0.2;
    qvx::test::for_each_entry(st.model.MOI_freq_CI, [](double& v) { v = 0.2; });
    for (double& v : st.Ln_factorial) v = 1.5;
    for (int c = 0; c < 3; ++c) st.model.NB_mean_CI[c] = st.model.NB_disp_CI[c] = 2.5;
    // Run parameters, precision and the run-level results must survive.
    st.model.precision = 4;
    st.setup().ML_precision = 3;
    st.setup().required_reps = 9;
    st.summary.CI_hits[1][0][0] = 2.0;
    st.summary.largest_LnL = -5.0;
    st.summary.lowest_estimate[0][1][0] = 0.25;
    st.summary.replicates_run = 6;

    qvx::Initialise(st);

    EXPECT_EQ(st.obs.n_records, 0);
    EXPECT_EQ(st.model.NB_mean, 0.3);
    EXPECT_EQ(st.model.NB_disp, 3.2);
    EXPECT_EQ(st.model.max_LnL, 0.0);
    EXPECT_EQ(st.model.NB_disp_at_lower_mean, 0.0);
    EXPECT_EQ(st.model.NB_disp_at_upper_mean, 0.0);
    for (int h = 0; h < 8; ++h) {
        EXPECT_EQ(qvx::at(st.model.saved_freq, qvx::Haplotype(h)), 0.0);
        EXPECT_EQ(qvx::at(st.obs.true_freq, qvx::Haplotype(h)), 0.0);
    }
    int left = 0;  // entries not cleared
    qvx::test::for_each_entry(st.model.allele_CI, [&](double v) { left += v != 0.0; });
    qvx::test::for_each_entry(st.obs.observed, [&](int v) { left += v != 0; });
    qvx::test::for_each_entry(st.model.MOI_freq, [&](double v) { left += v != 0.0; });
    qvx::test::for_each_entry(st.model.MOI_freq_CI, [&](double v) { left += v != 0.0; });
    EXPECT_EQ(left, 0);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(st.model.NB_mean_CI[c], 0.0);
        EXPECT_EQ(st.model.NB_disp_CI[c], 0.0);
    }
    // The table holds ln(n!) up to 5000 only; the slots above stay zero.
    for (int n = 5001; n <= 5008; ++n) EXPECT_EQ(st.Ln_factorial[n], 0.0) << n;
    EXPECT_EQ(st.model.haplotype_included[0][0][0], 'y');
    EXPECT_EQ(st.model.haplotype_included[0][0][1], 'n');

    EXPECT_EQ(st.model.precision, 4);
    EXPECT_EQ(st.params.ML_precision, 3);
    EXPECT_EQ(st.params.required_reps, 9);
    EXPECT_EQ(st.summary.CI_hits[1][0][0], 2.0);
    EXPECT_EQ(st.summary.largest_LnL, -5.0);
    EXPECT_EQ(st.summary.lowest_estimate[0][1][0], 0.25);
    EXPECT_EQ(st.summary.replicates_run, 6);
}

// ln(n!) as a running sum of ln(n). Checked against the closed forms:
// ln 1 = 0, ln 120 for 5!, and lgamma(n + 1) for large n, where a sum of
// 5000 rounded terms may drift by a few units in the last place.
TEST(Initialise, LogFactorialTable) {
    Captured cap;
    cap->setup().data_type = 3;
    qvx::Initialise(*cap);
    const double* t = cap->Ln_factorial.data();
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(t[1], 0.0);
    EXPECT_DOUBLE_EQ(t[2], std::log(2.0));
    EXPECT_NEAR(t[5], std::log(120.0), 1e-14);
    EXPECT_NEAR(t[50], std::lgamma(51.0), 1e-11);
    EXPECT_NEAR(t[5000], std::lgamma(5001.0), 1e-8);
    for (int n = 2; n <= 5000; ++n) ASSERT_GT(t[n], t[n - 1]) << n;
}

TEST(Initialise, DataTypeOutsideOneToFourStopsBeforeAnyDraw) {
    for (int type : {0, 5, -1}) {
        Captured cap;
        cap->setup().data_type = type;
        cap->rng.seed(3);
        EXPECT_TRUE(stops([&] { qvx::Initialise(*cap); })) << type;
        EXPECT_EQ(cap.screen, "ERROR in Initialise  data_type must have a value between 1 and 4\n");
        EXPECT_EQ(cap->rng.draws, 0);
    }
}

// From generator state 1568781983 the 1st and 5th of the next eight draws
// are exactly 0, so with data type 1 both included haplotypes draw 0 and the
// starting vector cannot be normalised. The run stops instead of dividing
// by zero, and no NaN is left in the vector.
TEST(Initialise, AllIncludedDrawsZeroStopsWithoutNaN) {
    const std::uint32_t state = 1568781983u;
    Lcg g{state};
    int draws[8];
    for (int& d : draws) d = g.next();
    ASSERT_EQ(draws[0], 0);
    ASSERT_EQ(draws[4], 0);
    ASSERT_NE(draws[1], 0);

    Captured cap;
    cap->setup().data_type = 1;
    cap->rng.seed(state);
    EXPECT_TRUE(stops([&] { qvx::Initialise(*cap); }));
    EXPECT_EQ(cap.screen, "error making up initial frequncies\n");
    for (int h = 0; h < 8; ++h) EXPECT_FALSE(std::isnan(qvx::at(cap->model.freq, qvx::Haplotype(h)))) << h;
    EXPECT_EQ(cap->rng.draws, 8);

    // With all eight taking part the same draws are fine.
    Captured ok;
    ok->setup().data_type = 3;
    ok->rng.seed(state);
    EXPECT_FALSE(stops([&] { qvx::Initialise(*ok); }));
    EXPECT_EQ(ok->model.freq[0][0][0], 0.0);
    EXPECT_EQ(ok->model.freq[1][0][0], 0.0);
}

}  // namespace
