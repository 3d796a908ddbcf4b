// The frequency-vector utilities that keep the hill-climb's point valid:
// check_freq (range and unit-sum test), normalise_freqs_around (rescale around held
// haplotypes) and backup_freqs (one level of undo).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "estimate/estimate.h"
#include "support.h"

namespace {

using qvx::test::Captured;
using qvx::test::stops;
using Vec = std::array<double, 8>;  // flat order [0][0][0], [0][0][1], ..., [1][1][1]

void set_freq(qvx::State& st, const Vec& v) { std::memcpy(&st.model.freq[0][0][0], v.data(), sizeof(double) * 8); }
Vec get_freq(const qvx::State& st) {
    Vec v;
    std::memcpy(v.data(), &st.model.freq[0][0][0], sizeof(double) * 8);
    return v;
}
// The held-haplotype bit of haplotype [i][j][k].
constexpr unsigned held(int i, int j, int k) { return 1u << qvx::Haplotype(i, j, k).index(); }
bool same_bits(const Vec& a, const Vec& b) { return std::memcmp(a.data(), b.data(), sizeof(double) * 8) == 0; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- check_freq

struct CheckCase {
    const char* name;
    Vec freq;
    int result;
    const char* screen;  // everything check_freq prints
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const CheckCase kCheckCases[] = {
    {"one_haplotype_fixed", {0, 0, 0, 0, 0, 0, 1.0, 0}, 1, ""},
    {"even_spread", {0.125, 0.125, 0.125, 0.125, 0.125, 0.125, 0.125, 0.125}, 1, ""},
    // 1.0000009 misses one by less than a millionth: passes.
    {"total_just_inside", {0.5000009, 0, 0, 0, 0, 0, 0, 0.5}, 1, ""},
    {"total_just_below_inside", {0.4999991, 0, 0, 0, 0, 0, 0, 0.5}, 1, ""},
    // 1.0000011 misses by more: only the total line, with eleven decimals.
    {"total_too_high",
     {0.5000011, 0, 0, 0, 0, 0, 0, 0.5},
     0,
     "error reported by function check_freq total frequency=1.00000110000\n"},
    {"total_too_low",
     {0.25, 0.25, 0.25, 0, 0, 0, 0, 0.2},
     0,
     "error reported by function check_freq total frequency=0.95000000000\n"},
    // Each bad element is reported (two lines each), the scan goes on, and a
    // total that is still one adds nothing.
    {"elements_out_of_range_total_fine",
     {1.25, -0.25, 0, 0, 0, 0, 0, 0},
     0,
     "error:value of freq[0][0][0]=1.250000\nfrequency must lie between 0 and 1\n"
     "error:value of freq[0][0][1]=-0.250000\nfrequency must lie between 0 and 1\n"},
    {"two_negative_and_total_off",
     {0.5, 0, -0.125, 0, 0, 0.25, -0.0625, 0},
     0,
     "error:value of freq[0][1][0]=-0.125000\nfrequency must lie between 0 and 1\n"
     "error:value of freq[1][1][0]=-0.062500\nfrequency must lie between 0 and 1\n"
     "error reported by function check_freq total frequency=0.56250000000\n"},
    // A NaN compares false with everything; it must not slip through.
    {"nan_element",
     {kNaN, 0.5, 0.5, 0, 0, 0, 0, 0},
     0,
     "error:value of freq[0][0][0]=nan\nfrequency must lie between 0 and 1\n"
     "error reported by function check_freq total frequency=         nan\n"},
};

class CheckFreq : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckFreq, ResultAndMessages) {
    const CheckCase& c = GetParam();
    Captured cap;
    set_freq(*cap, c.freq);
    EXPECT_EQ(qvx::check_freq(cap->model, cap->out), c.result);
    EXPECT_EQ(cap.screen, c.screen);
    EXPECT_EQ(cap.file, "");
    EXPECT_TRUE(same_bits(get_freq(*cap), c.freq));  // only reports, never changes
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckFreq, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- normalise_freqs

struct NormaliseCase {
    const char* name;
    Vec before;
    unsigned held;
    Vec after;         // hand-computed
    double tolerance;  // 0 means bit-exact
};

void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << c.name; }

const NormaliseCase kNormaliseCases[] = {
    // Nothing held: all eight are scaled by 1/total = 2.
    {"nothing_held", {0.25, 0.125, 0.0625, 0.0625, 0, 0, 0, 0}, 0, {0.5, 0.25, 0.125, 0.125, 0, 0, 0, 0}, 0.0},
    {"nothing_held_zeros_stay", {0, 0, 0, 0, 0.25, 0.25, 0, 0}, 0, {0, 0, 0, 0, 0.5, 0.5, 0, 0}, 0.0},
    // [0][0][0] = 0.5 and [1][1][1] = 0.2 held; the other six sum to 0.4
    // and share the remaining 0.3: each scaled by 0.75.
    {"two_held_scale_three_quarters",
     {0.5, 0.1, 0.1, 0.1, 0.05, 0.05, 0.0, 0.2},
     held(0, 0, 0) | held(1, 1, 1),
     {0.5, 0.075, 0.075, 0.075, 0.0375, 0.0375, 0.0, 0.2},
     1e-15},
    // [0][1][0] keeps 0.5, the rest (0.25) is doubled to fill the other half.
    {"one_held", {0.125, 0, 0.5, 0, 0.125, 0, 0, 0}, held(0, 1, 0), {0.25, 0, 0.5, 0, 0.25, 0, 0, 0}, 0.0},
    // Held total exactly one: everything else goes to zero.
    {"held_total_one",
     {0.5, 0.5, 0.1, 0.1, 0.1, 0, 0, 0},
     held(0, 0, 0) | held(0, 0, 1),
     {0.5, 0.5, 0, 0, 0, 0, 0, 0},
     0.0},
};

class NormaliseFreqs : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseFreqs, RescalesAroundHeldHaplotypes) {
    const NormaliseCase& c = GetParam();
    Captured cap;
    set_freq(*cap, c.before);
    EXPECT_TRUE(qvx::normalise_freqs_around(cap->model, cap->out, c.held));
    Vec got = get_freq(*cap);
    double total = 0.0;
    for (int h = 0; h < 8; ++h) {
        if (c.tolerance == 0.0)
            EXPECT_EQ(got[h], c.after[h]) << "haplotype " << h;
        else
            EXPECT_NEAR(got[h], c.after[h], c.tolerance) << "haplotype " << h;
        total += got[h];
    }
    EXPECT_NEAR(total, 1.0, 1e-15);
    EXPECT_EQ(cap.screen, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, NormaliseFreqs, ::testing::ValuesIn(kNormaliseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NormaliseFreqs, HeldHaplotypesKeepTheirExactBits) {
    Captured cap;
    Vec v = {0.3, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1 / 3.0};
    set_freq(*cap, v);
    ASSERT_TRUE(qvx::normalise_freqs_around(cap->model, cap->out, held(0, 0, 0) | held(1, 1, 1)));
    EXPECT_EQ(cap->model.freq[0][0][0], v[0]);
    EXPECT_EQ(cap->model.freq[1][1][1], v[7]);
}

// Nothing but held haplotypes carry frequency: there is nothing to rescale.
// The call reports that it could not renormalise and leaves the vector alone.
TEST(NormaliseFreqs, VariableTotalZeroIsRefusedWithoutChange) {
    Captured cap;
    Vec v = {0.6, 0, 0, 0, 0, 0, 0, 0};
    set_freq(*cap, v);
    EXPECT_FALSE(qvx::normalise_freqs_around(cap->model, cap->out, held(0, 0, 0)));
    EXPECT_TRUE(same_bits(get_freq(*cap), v));
    EXPECT_EQ(cap.screen, "");
}

// A subnormal variable total would make the scale factor infinite, and
// infinity times the zero frequencies NaN. Refused like a zero total.
TEST(NormaliseFreqs, OverflowingScaleFactorIsRefusedWithoutChange) {
    Captured cap;
    Vec v = {0.5, 1e-310, 0, 0, 0, 0, 0, 0};
    set_freq(*cap, v);
    EXPECT_FALSE(qvx::normalise_freqs_around(cap->model, cap->out, held(0, 0, 0)));
    EXPECT_TRUE(same_bits(get_freq(*cap), v));
    for (double f : get_freq(*cap)) EXPECT_TRUE(std::isfinite(f));
}

struct NormaliseStop {
    const char* name;
    Vec freq;
    unsigned held;
    const char* message;
};

void PrintTo(const NormaliseStop& c, std::ostream* os) { *os << c.name; }

const NormaliseStop kNormaliseStops[] = {
    {"variable_total_above_one",
     {0.25, 0.25, 0.25, 0.25, 0.2, 0, 0, 0},
     0,
     "normalisation will fail because total_variable_freq =1.200000 and lies outwith boundaries 0 to 1\n"},
    {"variable_total_negative",
     {0.5, -0.25, 0, 0, 0, 0, 0, 0},
     held(0, 0, 0),
     "normalisation will fail because total_variable_freq =-0.250000 and lies outwith boundaries 0 to 1\n"},
    // The invariate message has its own spelling ("otwith").
    {"held_total_above_one",
     {0.75, 0.5, 0, 0, 0, 0, 0, 0},
     held(0, 0, 0) | held(0, 0, 1),
     "normalisation will fail because total_invariate_freq =1.250000 and lies otwith boundaries 0 to 1\n"},
    {"held_total_nan",
     {kNaN, 0.5, 0, 0, 0, 0, 0, 0},
     held(0, 0, 0),
     "normalisation will fail because total_invariate_freq =nan and lies otwith boundaries 0 to 1\n"},
};

class NormaliseFreqsStop : public ::testing::TestWithParam<NormaliseStop> {};

TEST_P(NormaliseFreqsStop, StopsWithMessageAndLeavesVector) {
    const NormaliseStop& c = GetParam();
    Captured cap;
    set_freq(*cap, c.freq);
    EXPECT_TRUE(stops([&] { qvx::normalise_freqs_around(cap->model, cap->out, c.held); }));
    EXPECT_EQ(cap.screen, c.message);
    EXPECT_TRUE(same_bits(get_freq(*cap), c.freq));
}

INSTANTIATE_TEST_SUITE_P(Cases, NormaliseFreqsStop, ::testing::ValuesIn(kNormaliseStops),
                         [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------------- backup_freqs

TEST(BackupFreqs, RestoreReturnsTheSavedVectorBitForBit) {
    Captured cap;
    Vec v = {0.1, 0.2 / 3.0, 0.3, 1e-9, 0.05, 0.0, 0.123456789012345, 0.0};
    set_freq(*cap, v);
    qvx::backup_freqs(cap->model, cap->out, 0);
    for (int h = 0; h < 8; ++h) qvx::at(cap->model.freq, qvx::Haplotype(h)) = 0.5 - h * 0.01;
    qvx::backup_freqs(cap->model, cap->out, 1);
    EXPECT_TRUE(same_bits(get_freq(*cap), v));

    // One slot only: a second save overwrites the first.
    Vec w = {1, 0, 0, 0, 0, 0, 0, 0};
    set_freq(*cap, w);
    qvx::backup_freqs(cap->model, cap->out, 0);
    set_freq(*cap, v);
    qvx::backup_freqs(cap->model, cap->out, 1);
    EXPECT_TRUE(same_bits(get_freq(*cap), w));
    EXPECT_EQ(cap.screen, "");
}

TEST(BackupFreqs, OtherDirectionsStopBeforeCopying) {
    for (int direction : {2, -1}) {
        Captured cap;
        Vec v = {0.5, 0.5, 0, 0, 0, 0, 0, 0};
        Vec saved = {0, 0, 0, 0, 0, 0, 0.25, 0.75};
        set_freq(*cap, v);
        std::memcpy(&cap->model.saved_freq[0][0][0], saved.data(), sizeof saved);
        EXPECT_TRUE(stops([&] { qvx::backup_freqs(cap->model, cap->out, direction); }));
        EXPECT_EQ(cap.screen, "something gone badly wrong in function backup_freqs using direction " +
                                  std::to_string(direction) + "\n");
        EXPECT_TRUE(same_bits(get_freq(*cap), v));
        Vec after_saved;
        std::memcpy(after_saved.data(), &cap->model.saved_freq[0][0][0], sizeof after_saved);
        EXPECT_TRUE(same_bits(after_saved, saved));
    }
}

}  // namespace
