// The domain's vocabulary: haplotypes by flat index and codon, the haplotypes
// a data type includes, and what the hill-climb may move, checked against
// the three-digit protocol it replaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "estimate/estimate.h"
#include "run/run.h"
#include "support.h"

namespace {

using qvx::Haplotype;
using qvx::Movable;
using qvx::State;
using qvx::test::Captured;

TEST(Haplotype, FlatIndexIsCodonOneMostSignificant) {
    const int want[8][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
    std::vector<int> seen;
    qvx::for_each_haplotype([&](Haplotype h) {
        seen.push_back(h.index());
        EXPECT_EQ(h.i(), want[h.index()][0]);
        EXPECT_EQ(h.j(), want[h.index()][1]);
        EXPECT_EQ(h.k(), want[h.index()][2]);
        EXPECT_EQ(h.codon(1), h.i());
        EXPECT_EQ(h.codon(3), h.k());
        EXPECT_EQ(Haplotype(h.i(), h.j(), h.k()), h);
    });
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    double table[2][2][2] = {};
    qvx::at(table, Haplotype(1, 0, 1)) = 7.0;
    EXPECT_EQ(table[1][0][1], 7.0);
}

// Data type 4: a mutant first or second codon only with a mutant third.
TEST(Haplotype, ForEachIncludedFollowsTheDataType) {
    const std::vector<int> want[5] = {{}, {0, 4}, {0, 2, 4, 6}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 3, 5, 7}};
    for (int type = 1; type <= 4; ++type) {
        Captured c;
        State& st = *c;
        st.setup().data_type = type;
        qvx::reset_replicate(st.model, st.obs, st.Ln_factorial);
        qvx::choose_haplotypes(st);
        std::vector<int> seen;
        qvx::for_each_included(st.model, [&](Haplotype h) { seen.push_back(h.index()); });
        EXPECT_EQ(seen, want[type]) << "data type " << type;
    }
}

// Each named choice of what may move climbs exactly as its three-digit code
// did: same result, same frequencies and MOI parameters, same output, to the
// last bit.
TEST(Movable, ClimbsExactlyAsTheThreeDigitCodes) {
    struct Case {
        Movable movable;
        int digits[3];
    };
    const Case cases[] = {
        {Movable::everything(), {9, 9, 9}},          {Movable::all_but_mean(), {2, 2, 2}},
        {Movable::all_but_dispersal(), {3, 3, 3}},   {Movable::all_but(Haplotype(0, 0, 0)), {0, 0, 0}},
        {Movable::all_but(Haplotype(1, 0, 1)), {1, 0, 1}}, {Movable::all_but(Haplotype(0, 1, 0)), {0, 1, 0}},
    };
    auto prepare = [](Captured& c) {
        State& st = *c;
        st.setup().data_type = 3;
        st.setup().max_clones = 3;
        st.setup().lose_minority_clones = 'n';
        st.setup().clonality_known = 'n';
        st.setup().distribution_type = 0;
        st.rng.seed(11);
        qvx::Initialise(st);
        // Mixed and pure genotypes under unknown clonality.
        st.obs.observed[0][0][0][1] = 9;
        st.obs.observed[1][0][2][1] = 4;
        st.obs.observed[2][1][0][1] = 3;
        st.obs.observed[2][2][2][1] = 5;
        st.obs.observed[0][1][1][1] = 2;
        st.model.precision = 2;
        c.clear();
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.digits[0]) + std::to_string(k.digits[1]) + std::to_string(k.digits[2]));
        for (double target : {0.0, -60.0}) {
            Captured named, coded;
            prepare(named);
            prepare(coded);
            const double a = qvx::hillclimb(*named, k.movable, target);
            const double b = qvx::hillclimb(*coded, k.digits[0], k.digits[1], k.digits[2], target);
            EXPECT_EQ(a, b);
            for (int h = 0; h < 8; ++h)
                EXPECT_EQ(qvx::at(named->model.freq, Haplotype(h)), qvx::at(coded->model.freq, Haplotype(h))) << h;
            EXPECT_EQ(named->model.NB_mean, coded->model.NB_mean);
            EXPECT_EQ(named->model.NB_disp, coded->model.NB_disp);
            EXPECT_EQ(named.screen, coded.screen);
        }
    }
}

TEST(Movable, HoldsWhatItNames) {
    const Haplotype h(0, 1, 1);
    EXPECT_FALSE(Movable::all_but(h).moves(h));
    EXPECT_TRUE(Movable::all_but(h).moves(Haplotype(0, 1, 0)));
    EXPECT_TRUE(Movable::all_but(h).moves_mean());
    EXPECT_FALSE(Movable::all_but_mean().moves_mean());
    EXPECT_TRUE(Movable::all_but_mean().moves_dispersal());
    EXPECT_FALSE(Movable::all_but_dispersal().moves_dispersal());
    EXPECT_FALSE(Movable::everything().holds_a_haplotype());
    for (int x = 0; x < 8; ++x) EXPECT_TRUE(Movable::everything().moves(Haplotype(x)));
}

}  // namespace
