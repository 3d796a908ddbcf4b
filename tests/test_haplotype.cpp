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

// Each named choice of what may move climbs exactly as the three-digit code
// it replaced. The hill-climb used to be told what to hold by three digits:
// 9,9,9 nothing (everything moves); i,j,k (each 0 or 1) haplotype [i][j][k];
// 2,2,2 the MOI mean; 3,3,3 the MOI dispersal. The numbers below were
// recorded from climbs by those codes, on the data of `prepare`, and must
// come out to the last bit: the maximum reached with its mean and dispersal,
// and the first trial above a target of -100.
TEST(Movable, ClimbsExactlyAsTheThreeDigitCodesDid) {
    struct Case {
        const char* code;  // the digits it replaced
        Movable movable;
        double LL, mean, disp;
        double first_above_target;
    };
    const Case cases[] = {
        {"999", Movable::everything(), -0x1.6bf19330f5e27p+6, 0x1.6b851eb851eb8p-1, 0x1.a666666666667p+1,
         -0x1.8c3485840579cp+6},
        {"222", Movable::all_but_mean(), -0x1.6ee44eb843f5ep+6, 0x1.3333333333333p-2, 0x1.3333333333336p-2,
         -0x1.8c3485840579cp+6},
        {"333", Movable::all_but_dispersal(), -0x1.6bf51c2bcda49p+6, 0x1.6b851eb851eb8p-1, 0x1.999999999999ap+1,
         -0x1.8c3485840579cp+6},
        // Held at its start, [0][0][0] keeps the maximum below -100.
        {"000", Movable::all_but(Haplotype(0, 0, 0)), -0x1.184e3a21af7eep+7, 0x1.3851eb851eb85p-1, 0x1.2666666666667p+1,
         -0x1.184e3a21af7eep+7},
        {"101", Movable::all_but(Haplotype(1, 0, 1)), -0x1.6eb5818cab4adp+6, 0x1.6b851eb851eb8p-1, 0x1.a666666666667p+1,
         -0x1.8b44e85f4559bp+6},
        {"010", Movable::all_but(Haplotype(0, 1, 0)), -0x1.7c750e9dab2c6p+6, 0x1.3851eb851eb85p-1, 0x1.2666666666667p+1,
         -0x1.8ba925632c842p+6},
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
        SCOPED_TRACE(k.code);
        Captured top, early;
        prepare(top);
        prepare(early);
        const double start_mean = top->model.NB_mean, start_disp = top->model.NB_disp;
        double start[8];
        for (int h = 0; h < 8; ++h) start[h] = qvx::at(top->model.freq, Haplotype(h));
        EXPECT_EQ(qvx::hillclimb(top->fit_context(), k.movable, 0.0), k.LL);
        EXPECT_EQ(top->model.NB_mean, k.mean);
        EXPECT_EQ(top->model.NB_disp, k.disp);
        EXPECT_EQ(top.screen, "");
        // What is held keeps its value exactly; the rest moved.
        for (int h = 0; h < 8; ++h)
            EXPECT_EQ(qvx::at(top->model.freq, Haplotype(h)) == start[h], !k.movable.moves(Haplotype(h))) << h;
        EXPECT_EQ(top->model.NB_mean == start_mean, !k.movable.moves_mean());
        EXPECT_EQ(top->model.NB_disp == start_disp, !k.movable.moves_dispersal());
        EXPECT_EQ(qvx::hillclimb(early->fit_context(), k.movable, -100.0), k.first_above_target);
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
