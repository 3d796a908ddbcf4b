// The coordinate hill-climb: its move rules, the end of a pass loop, the early
// return at a target, the MOI parameter moves and its fatal checks.
//
// Most cases use one clone per person with the number of clones known, so
// each person shows exactly one haplotype and the log-likelihood has the
// closed form ln N! - sum ln x_h! + sum x_h ln f_h. The paths of the climbs
// below are traced by hand in the comments.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "estimate/estimate.h"
#include "likelihood/likelihood.h"
#include "run/run.h"
#include "support.h"

namespace {

using qvx::Haplotype;
using qvx::Movable;
using qvx::State;
using qvx::test::Captured;
using qvx::test::stops;

using Freqs = std::array<double, 8>;  // flat order [0][0][0] .. [1][1][1]
using Counts = std::array<int, 8>;

struct Model {
    const char* included;  // eight 'y'/'n' flags in flat order
    Freqs freq;
    Counts counts;  // people carrying one clone of each haplotype
    char clonality = 'y';
    int max_clones = 1;
    int distribution = 0;
};

// A state as Initialise leaves it (log-factorials, cleared tables, MOI
// parameters 0.3 and 3.2), then given the model's haplotypes and data.
void prepare(Captured& cap, const Model& m) {
    State& st = *cap;
    st.setup().data_type = 3;
    st.setup().max_clones = m.max_clones;
    st.setup().lose_minority_clones = 'n';
    st.setup().detection_limit = 0.0;
    st.setup().clonality_known = m.clonality;
    st.setup().distribution_type = m.distribution;
    st.setup().CI_LnL_drop = 2.0;
    qvx::Initialise(st);
    for (int h = 0; h < 8; ++h) {
        qvx::at(st.model.haplotype_included, qvx::Haplotype(h)) = m.included[h];
        qvx::at(st.model.freq, qvx::Haplotype(h)) = m.freq[h];
        // One clone of haplotype [i][j][k] shows blood genotype [2i][2j][2k].
        st.obs.observed[2 * (h >> 2)][2 * ((h >> 1) & 1)][2 * (h & 1)][1] = m.counts[h];
    }
    cap.clear();
}

// ln N! - sum ln x! + sum x ln f for single-clone data: the multinomial
// log-probability, computed here without the program's tables.
double single_clone_LL(const Counts& x, const Freqs& f) {
    int N = 0;
    double LL = 0.0;
    for (int h = 0; h < 8; ++h) {
        if (x[h] > 0 && f[h] == 0.0) return -1e30;
        N += x[h];
        LL -= std::lgamma(x[h] + 1.0);
        if (x[h] > 0) LL += x[h] * std::log(f[h]);
    }
    return LL + std::lgamma(N + 1.0);
}

Freqs freqs_of(State& st) {
    Freqs f{};
    for (int h = 0; h < 8; ++h) f[h] = qvx::at(st.model.freq, qvx::Haplotype(h));
    return f;
}

int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Flags in flat order [0][0][0], [0][0][1], [0][1][0], [0][1][1],
// [1][0][0], [1][0][1], [1][1][0], [1][1][1].
constexpr const char* kFirstCodon = "ynnnynnn";  // [0][0][0] and [1][0][0], as data type 1
constexpr const char* kHeldTriple = "yynynnnn";  // [0][0][0], [0][0][1], [0][1][1]
constexpr const char* kWithUnseen = "yynnnnny";  // [0][0][0], [0][0][1], [1][1][1]
constexpr const char* kAll = "yyyyyyyy";         // data type 3
constexpr const char* kDataType4 = "yynynyny";   // [1][0][0] held at zero

// ---------------------------------------------------------------------------
// Move rules and the end of the pass loop, one case per rule.

struct RuleCase {
    const char* name;
    Model model;
    Movable movable;
    int precision;
    double target;
    Freqs expect;   // frequencies on return
    bool no_trial;  // no move can be tried: the result is -1e200
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class HillclimbRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(HillclimbRule, EndsWhereTheRulesLeadIt) {
    const RuleCase& c = GetParam();
    Captured cap;
    prepare(cap, c.model);
    State& st = *cap;
    st.model.precision = c.precision;
    const Freqs start = freqs_of(st);
    double result = 0.0;
    ASSERT_FALSE(stops([&] { result = qvx::hillclimb(st.fit_context(), c.movable, c.target); })) << cap.screen;
    for (int h = 0; h < 8; ++h) {
        if (c.model.included[h] == 'n')
            EXPECT_EQ(qvx::at(st.model.freq, qvx::Haplotype(h)), 0.0) << "haplotype " << h;
        else
            EXPECT_NEAR(qvx::at(st.model.freq, qvx::Haplotype(h)), c.expect[h], 1e-12) << "haplotype " << h;
    }
    if (c.no_trial) {
        EXPECT_EQ(result, -1e200);
        EXPECT_EQ(freqs_of(st), start);  // bit for bit
        EXPECT_EQ(cap.screen, "");
    } else {
        EXPECT_NEAR(result, single_clone_LL(c.model.counts, c.expect), 1e-9);
    }
    // A held haplotype keeps its frequency exactly.
    if (c.movable.holds_a_haplotype()) {
        const int h = c.movable.held().index();
        EXPECT_EQ(qvx::at(st.model.freq, qvx::Haplotype(h)), start[h]);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HillclimbRule,
                         ::testing::Values(
                             // [0][0][0] is visited first. At 0.05 its down move (0.05 - 0.1 < 0)
                             // is not tried, so the first trial is its up move to 0.15; a target
                             // below every log-likelihood returns right there.
                             RuleCase{"FrequencyBelowOneStepMovesUpFirst",
                                      {kFirstCodon, {0.05, 0, 0, 0, 0.95, 0, 0, 0}, {3, 0, 0, 0, 7, 0, 0, 0}},
                                      Movable::everything(),
                                      1,
                                      -1e100,
                                      {0.15, 0, 0, 0, 0.85, 0, 0, 0},
                                      false},
                             // At exactly 0.1 the down move is allowed and reaches 0.0.
                             RuleCase{"FrequencyOfOneStepMovesDownToZero",
                                      {kFirstCodon, {0.1, 0, 0, 0, 0.9, 0, 0, 0}, {0, 0, 0, 0, 7, 0, 0, 0}},
                                      Movable::everything(),
                                      1,
                                      -1e100,
                                      {0.0, 0, 0, 0, 1.0, 0, 0, 0},
                                      false},
                             // [0][1][1] held at 0.3; 90 people show [0][0][1], 1 shows [0][0][0].
                             // Pass 1: [0][0][0] 0.05 cannot go down, goes up to 0.15 ([0][0][1]
                             // rescaled to 0.55; first trial, accepted); [0][0][1] down to 0.45 is
                             // worse, up to 0.65 ([0][0][0] back to 0.05) is better. Pass 2:
                             // [0][0][0] up is worse; [0][0][1] down is worse and its up move is
                             // not tried, since 0.65 + 0.1 + 0.3 > 1 (it would drive [0][0][0]
                             // to -0.05); nothing accepted, the climb ends.
                             RuleCase{"HeldHaplotypeBlocksUpMove",
                                      {kHeldTriple, {0.05, 0.65, 0, 0.3, 0, 0, 0, 0}, {1, 90, 0, 9, 0, 0, 0, 0}},
                                      Movable::all_but(Haplotype(0, 1, 1)),
                                      1,
                                      0.0,
                                      {0.05, 0.65, 0, 0.3, 0, 0, 0, 0},
                                      false},
                             // One person with [0][0][0]: LL = ln f000, rising towards f000 = 1.
                             // Pass 1: 0.2 -> 0.1 (first trial, accepted), then the [1][0][0]
                             // down move brings it back to 0.2 (accepted). Pass 2: 0.3, then 0.4;
                             // the pass gained ln 0.4 - ln 0.2 = 0.69 < 1.0 over the end of pass
                             // 1, so the cycle ends short of the maximum.
                             RuleCase{"CycleEndsWhenPassGainsLessThanOne",
                                      {kFirstCodon, {0.2, 0, 0, 0, 0.8, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
                                      Movable::everything(),
                                      1,
                                      0.0,
                                      {0.4, 0, 0, 0, 0.6, 0, 0, 0},
                                      false},
                             // The same with a second cycle: one pass of step 0.01 takes 0.4 to
                             // 0.42; its gain is measured against the end of pass 1 (ln 0.2), not
                             // against a value reset at the start of the cycle, and is below 1.0,
                             // so the climb ends at 0.42 (a reset would allow another pass, 0.44).
                             RuleCase{"PreviousCarriesIntoNextCycle",
                                      {kFirstCodon, {0.2, 0, 0, 0, 0.8, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
                                      Movable::everything(),
                                      2,
                                      0.0,
                                      {0.42, 0, 0, 0, 0.58, 0, 0, 0},
                                      false},
                             // Two people with [0][0][0]: LL = 2 ln f000.
                             // [1][1][1] (unseen, at 0) is visited last each pass; its up move is
                             // always rejected, so the value kept for the gain test is that
                             // rejected trial, 2 ln(0.9 f000), not the best.
                             // Pass 1 ends at f000 = 0.4 (last = 2 ln 0.36 = -2.043); pass 2
                             // reaches 0.6 (2 ln 0.6 = -1.022, gain 1.021 >= 1, last = 2 ln 0.54);
                             // pass 3 reaches 0.8 (gain 2 ln 0.8 - 2 ln 0.54 = 0.786 < 1): end.
                             // Measured against the best (2 ln 0.4) pass 2 would have gained only
                             // 0.81 and the climb would have stopped at 0.6.
                             RuleCase{"GainIsMeasuredFromLastTrialOfPass",
                                      {kWithUnseen, {0.4, 0.6, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}},
                                      Movable::everything(),
                                      1,
                                      0.0,
                                      {0.8, 0.2, 0, 0, 0, 0, 0, 0},
                                      false},
                             // No cycle at all.
                             RuleCase{"PrecisionZero",
                                      {kFirstCodon, {0.3, 0, 0, 0, 0.7, 0, 0, 0}, {3, 0, 0, 0, 7, 0, 0, 0}},
                                      Movable::everything(),
                                      0,
                                      0.0,
                                      {0.3, 0, 0, 0, 0.7, 0, 0, 0},
                                      true},
                             // [0][0][0] held: [1][0][0] cannot go down (no other haplotype can
                             // take up the change, so the rescale is not attempted) nor up (it
                             // would pass 1.0 with the held one), so nothing is ever evaluated.
                             // A move not tried is no improvement: in cycle 3, which has no gain
                             // test, the pass loop still ends after one pass.
                             RuleCase{"NothingLeftToMove",
                                      {kFirstCodon, {0.3, 0, 0, 0, 0.7, 0, 0, 0}, {3, 0, 0, 0, 7, 0, 0, 0}},
                                      Movable::all_but(Haplotype(0, 0, 0)),
                                      3,
                                      0.0,
                                      {0.3, 0, 0, 0, 0.7, 0, 0, 0},
                                      true}),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Counting evaluations: a person with haplotype [1][1][1], which is held at
// zero, makes every point impossible; each evaluation then says so once and
// scores -1e30.

constexpr const char* kImpossible = "so is returning a very lowLL\n";

Model impossible_model() { return {kFirstCodon, {0.3, 0, 0, 0, 0.7, 0, 0, 0}, {3, 0, 0, 0, 7, 0, 0, 1}}; }

TEST(HillclimbTarget, ReturnsAtFirstTrialAboveTargetOnlyWhenStrictlyAbove) {
    struct {
        double target;
        int evaluations;
    } cases[] = {
        // -1e30 > -1e31: the first trial ([0][0][0] down to 0.2) returns.
        {-1e31, 1},
        // -1e30 is not above -1e30: the full climb runs. Pass 1 accepts both
        // down moves (equal scores are accepted), pass 2 likewise but gains
        // nothing, which ends the only cycle.
        {-1e30, 4},
    };
    for (const auto& c : cases) {
        Captured cap;
        prepare(cap, impossible_model());
        cap->model.precision = 1;
        double result = 0.0;
        ASSERT_FALSE(stops([&] { result = qvx::hillclimb(cap->fit_context(), Movable::everything(), c.target); }));
        EXPECT_EQ(result, -1e30);
        EXPECT_EQ(count_of(cap.screen, kImpossible), c.evaluations) << "target " << c.target;
        if (c.evaluations == 1) {
            EXPECT_NEAR(cap->model.freq[0][0][0], 0.2, 1e-12);
            EXPECT_NEAR(cap->model.freq[1][0][0], 0.8, 1e-12);
        }
    }
}

// Equal scores count as improvements, so from cycle 3 on (no gain test) the
// pass loop only ends at the pass cap. The count of passes runs on across
// cycles: cycle 1 makes 2 passes, cycle 2 one, cycle 3 stops after pass 1000
// and cycle 4, already over the cap, makes one pass. Every pass makes two
// trials (both down moves accepted).
TEST(HillclimbTarget, PassCapCountsPassesOverAllCycles) {
    Captured cap;
    prepare(cap, impossible_model());
    cap->model.precision = 4;
    double result = 0.0;
    ASSERT_FALSE(stops([&] { result = qvx::hillclimb(cap->fit_context(), Movable::everything(), 0.0); }));
    EXPECT_EQ(result, -1e30);
    EXPECT_EQ(count_of(cap.screen, kImpossible), 2 * 1001);
    EXPECT_EQ(count_of(cap.screen, "Hillclimb is breaking out"), 2);
    EXPECT_NE(cap.screen.find("Hillclimb is breaking out of precision cycle no 3 after 1000 iterations\n"),
              std::string::npos);
    EXPECT_NE(cap.screen.find("Hillclimb is breaking out of precision cycle no 4 after 1001 iterations\n"),
              std::string::npos);
    EXPECT_LT(cap.screen.find("cycle no 3 after 1000"), cap.screen.find("cycle no 4 after 1001"));
}

// ---------------------------------------------------------------------------
// Frequencies of exactly 1.0 before the climb (precision 0: nothing else runs).

TEST(HillclimbStart, FrequencyOfOneGivesAMillionthAway) {
    struct {
        const char* included;
        int at_one;    // flat index of the haplotype at 1.0
        int receiver;  // flat index that receives 0.000001
    } cases[] = {
        {kAll, 0, 4},        // [0][0][0] gives to [1][0][0]
        {kDataType4, 0, 1},  // [1][0][0] is held at zero: [0][0][1] receives
        {kAll, 3, 0},        // any other haplotype gives to [0][0][0]
        {kDataType4, 7, 0},
    };
    for (const auto& c : cases) {
        Model m{c.included, {}, {}};
        m.freq[c.at_one] = 1.0;
        Captured cap;
        prepare(cap, m);
        cap->model.precision = 0;
        double result = 0.0;
        ASSERT_FALSE(stops([&] { result = qvx::hillclimb(cap->fit_context(), Movable::everything(), 0.0); }));
        EXPECT_EQ(result, -1e200);
        EXPECT_EQ(cap.screen, "Hillclimb having to ajdust frequencies because one has a value of 1.000000\n");
        Freqs expect{};
        expect[c.at_one] = 1.0 - 0.000001;
        expect[c.receiver] = 0.000001;
        EXPECT_EQ(freqs_of(*cap), expect) << "haplotype at one " << c.at_one;
    }
}

// With data type 4 the millionth taken from [0][0][0] = 1.0 must not land on
// the excluded [1][0][0]: the first evaluation would stop the run. The first
// trial moves [0][0][0] down to 0.899999 and [0][0][1] takes up the rest.
TEST(HillclimbStart, DataType4FirstTrialAfterAdjustmentIsScored) {
    Captured cap;
    prepare(cap, {kDataType4, {1, 0, 0, 0, 0, 0, 0, 0}, {6, 2, 0, 0, 0, 0, 0, 0}});
    cap->model.precision = 1;
    double result = 0.0;
    ASSERT_FALSE(stops([&] { result = qvx::hillclimb(cap->fit_context(), Movable::everything(), -1e100); }))
        << cap.screen;
    const Freqs expect{0.899999, 0.100001, 0, 0, 0, 0, 0, 0};
    for (int h = 0; h < 8; ++h)
        EXPECT_NEAR(qvx::at(cap->model.freq, qvx::Haplotype(h)), expect[h], 1e-12) << "haplotype " << h;
    EXPECT_EQ(cap->model.freq[1][0][0], 0.0);
    EXPECT_NEAR(result, single_clone_LL({6, 2, 0, 0, 0, 0, 0, 0}, expect), 1e-9);
}

// ---------------------------------------------------------------------------
// MOI parameters (number of clones unknown).

// Data type 1 haplotypes with [0][0][0] held: no frequency move is possible,
// so the first trial of a pass is the NB_mean down move.
Model moi_model(int distribution) {
    Model m{kFirstCodon, {0.6, 0, 0, 0, 0.4, 0, 0, 0}, {10, 0, 0, 0, 6, 0, 0, 0}, 'n', 2, distribution};
    return m;
}

TEST(HillclimbMoi, MeanDownMoveHalvesWhenAStepWouldReachZero) {
    struct {
        double start;
        double expect;
    } cases[] = {
        {0.05, 0.05 / 2},    // 0.05 - 0.1 < 0
        {0.1, 0.1 / 2},      // 0.1 - 0.1 = 0: "0.0 or less" also halves
        {0.25, 0.25 - 0.1},  // an ordinary step
    };
    for (const auto& c : cases) {
        Captured cap;
        prepare(cap, moi_model(0));
        cap->obs.observed[1][0][0][1] = 3;  // some mixed infections
        cap->model.precision = 1;
        cap->model.NB_mean = c.start;
        double result = 0.0;
        ASSERT_FALSE(stops([&] {
            result = qvx::hillclimb(cap->fit_context(), Movable::all_but(Haplotype(0, 0, 0)), -1e100);
        })) << cap.screen;
        EXPECT_EQ(cap->model.NB_mean, c.expect) << "start " << c.start;
        EXPECT_EQ(cap->model.NB_disp, 3.2);
        EXPECT_EQ(cap->model.freq[0][0][0], 0.6);
        EXPECT_EQ(result, qvx::calc_LnL(cap->fit_context()));  // the score of the point left behind
    }
}

// No mixed infection: the fewer hosts with two clones the better, so a larger
// dispersal parameter (closer to Poisson) always scores higher. From 19.5 the
// down move to 18.5 is rejected and the up move lands on 20.0, not 20.5;
// every later up move is held at 20.0 too.
TEST(HillclimbMoi, DispersalUpMoveCappedAtTwenty) {
    Captured cap;
    prepare(cap, moi_model(0));
    cap->model.precision = 2;
    cap->model.NB_disp = 19.5;
    ASSERT_FALSE(stops([&] { qvx::hillclimb(cap->fit_context(), Movable::all_but(Haplotype(0, 0, 0)), 0.0); }))
        << cap.screen;
    EXPECT_EQ(cap->model.NB_disp, 20.0);
    EXPECT_LT(cap->model.NB_mean, 0.3);
}

// Which MOI parameters the climb moves.
TEST(HillclimbMoi, OnlyParametersOfTheFittedDistributionMove) {
    struct {
        char clonality;
        int distribution;
        bool mean_moves;
        bool disp_moves;
    } cases[] = {
        {'y', 0, false, false},
        {'n', 0, true, true},
        {'n', 1, true, false},
        {'n', 2, true, false},
    };
    for (const auto& c : cases) {
        Model m{kFirstCodon, {0.5, 0, 0, 0, 0.5, 0, 0, 0}, {}, c.clonality, 2, c.distribution};
        Captured cap;
        prepare(cap, m);
        // Many mixed infections: the starting NB_mean 0.3 is far too low.
        cap->obs.observed[0][0][0][1] = 20;
        cap->obs.observed[1][0][0][1] = 30;
        cap->obs.observed[2][0][0][1] = 10;
        if (c.clonality == 'y') {
            cap->obs.observed[1][0][0][1] = 0;
            cap->obs.observed[1][0][0][2] = 30;
        }
        cap->model.precision = 2;
        ASSERT_FALSE(stops([&] { qvx::hillclimb(cap->fit_context(), Movable::everything(), 0.0); })) << cap.screen;
        EXPECT_EQ(cap->model.NB_mean != 0.3, c.mean_moves) << c.clonality << c.distribution;
        EXPECT_EQ(cap->model.NB_disp != 3.2, c.disp_moves) << c.clonality << c.distribution;
        EXPECT_TRUE(std::isfinite(cap->model.NB_mean) && cap->model.NB_mean > 0.0);
        EXPECT_TRUE(std::isfinite(cap->model.NB_disp) && cap->model.NB_disp > 0.0 && cap->model.NB_disp <= 20.0);
    }
}

// Holding NB_mean or NB_disp keeps that parameter exactly.
TEST(HillclimbMoi, HeldParameterKeepsItsValue) {
    for (Movable movable : {Movable::all_but_mean(), Movable::all_but_dispersal()}) {
        Model m{kFirstCodon, {0.5, 0, 0, 0, 0.5, 0, 0, 0}, {20, 0, 0, 0, 10, 0, 0, 0}, 'n', 2, 0};
        Captured cap;
        prepare(cap, m);
        cap->obs.observed[1][0][0][1] = 30;
        cap->model.precision = 2;
        ASSERT_FALSE(stops([&] { qvx::hillclimb(cap->fit_context(), movable, 0.0); })) << cap.screen;
        if (!movable.moves_mean()) {
            EXPECT_EQ(cap->model.NB_mean, 0.3);
            EXPECT_NE(cap->model.NB_disp, 3.2);
        } else {
            EXPECT_NE(cap->model.NB_mean, 0.3);
            EXPECT_EQ(cap->model.NB_disp, 3.2);
        }
    }
}

// ---------------------------------------------------------------------------
// Fatal checks: the frequency-of-one adjustment comes first, then the
// starting vector is checked.

TEST(HillclimbFatal, InvalidStartingVectorStops) {
    const struct {
        Freqs freq;
        const char* screen;
    } cases[] = {
        {{0.3, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.0},
         "error reported by function check_freq total frequency=0.90000000000\n"
         "hillclimb being invoked with invalid frequencies\n"},
        {{0.3, -0.1, 0.3, 0.1, 0.1, 0.1, 0.1, 0.1},
         "error:value of freq[0][0][1]=-0.100000\n"
         "frequency must lie between 0 and 1\n"
         "hillclimb being invoked with invalid frequencies\n"},
        // The millionth is moved off the frequency of one before the check.
        {{1.0, 0, 0, 0, 0, 0, 0, -0.5},
         "Hillclimb having to ajdust frequencies because one has a value of 1.000000\n"
         "error:value of freq[1][1][1]=-0.500000\n"
         "frequency must lie between 0 and 1\n"
         "error reported by function check_freq total frequency=0.50000000000\n"
         "hillclimb being invoked with invalid frequencies\n"},
    };
    for (const auto& c : cases) {
        Captured cap;
        prepare(cap, {kAll, c.freq, {1, 1, 1, 1, 1, 1, 1, 1}});
        cap->model.precision = 1;
        EXPECT_TRUE(stops([&] { qvx::hillclimb(cap->fit_context(), Movable::everything(), 0.0); }));
        EXPECT_EQ(cap.screen, c.screen);
        EXPECT_EQ(cap.file, "");
    }
}

}  // namespace
