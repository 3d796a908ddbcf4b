// The fast evaluation of the probability table against the plain enumeration:
// identical tables and log-likelihoods, bit for bit, and identical stops.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "likelihood/calc_lnl_internal.h"
#include "likelihood/likelihood.h"
#include "support.h"

namespace {

using qvx::ProbTable;
using qvx::State;
using qvx::test::Captured;
using qvx::test::stops;

void fill_ln_factorial(State& st) { fill_ln_factorial(st.Ln_factorial); }

// The frequencies in flat order, and back.
std::vector<double> freqs_of(const State& st) {
    std::vector<double> f;
    qvx::for_each_haplotype([&](qvx::Haplotype h) { f.push_back(qvx::at(st.model.freq, h)); });
    return f;
}
void set_freqs(State& st, const double* f) {
    qvx::for_each_haplotype([&](qvx::Haplotype h) { qvx::at(st.model.freq, h) = f[h.index()]; });
}

// Index of the first cell whose bits differ, or "" when the tables are equal
// bit for bit over n = 1..max_clones.
std::string first_difference(const ProbTable& x, const ProbTable& y, int max_clones) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int n = 1; n <= max_clones; ++n)
                    if (std::bit_cast<std::uint64_t>(x[a][b][c][n]) != std::bit_cast<std::uint64_t>(y[a][b][c][n]))
                        return "prob[" + std::to_string(a) + "][" + std::to_string(b) + "][" + std::to_string(c) +
                               "][" + std::to_string(n) + "]: " + std::to_string(x[a][b][c][n]) + " vs " +
                               std::to_string(y[a][b][c][n]);
    return "";
}

// Fills both tables from cleared ones and reports the first difference.
std::string compare_tables(State& st) {
    ProbTable plain{}, fast{};
    qvx::fill_prob_plain(st.fit_context(), plain);
    qvx::fill_prob_fast(st.fit_context(), fast);
    return first_difference(plain, fast, st.params.max_clones);
}

// Random frequency vectors of several kinds: all eight positive; some held at
// exactly 0 as the data types hold them (one of them -0.0); one haplotype
// taking everything; extreme magnitudes. Normalised like the program's own.
struct FreqSource {
    std::mt19937_64 gen;
    explicit FreqSource(std::uint64_t seed) : gen(seed) {}
    double u() { return std::uniform_real_distribution<double>(0.0, 1.0)(gen); }

    void draw(State& st, int kind) {
        double f[8];
        for (int h = 0; h < 8; ++h) f[h] = u();
        switch (kind % 6) {
            case 0:
                break;
            case 1:  // a random set held at zero, at least one haplotype kept
                for (int h = 0; h < 8; ++h)
                    if (u() < 0.5) f[h] = 0.0;
                f[gen() % 8] = 0.25 + u();
                break;
            case 2:  // data type 2: the third codon wildtype
                for (int h = 1; h < 8; h += 2) f[h] = 0.0;
                break;
            case 3:  // one haplotype carries (almost) everything
                for (int h = 0; h < 8; ++h) f[h] = (u() < 0.5) ? 0.0 : 1e-300;
                f[gen() % 8] = 1.0;
                break;
            case 4:  // tiny and subnormal frequencies next to ordinary ones
                f[gen() % 8] = 1e-300;
                f[gen() % 8] = 4.9e-320;
                f[gen() % 8] = 1e-9;
                break;
            case 5:  // a negative zero
                f[gen() % 8] = -0.0;
                break;
        }
        double total = 0.0;
        for (int h = 0; h < 8; ++h) total += f[h];
        for (int h = 0; h < 8; ++h) f[h] = f[h] / total;
        set_freqs(st, f);
    }
};

struct DetectionRule {
    char lose;
    double limit;
};
constexpr DetectionRule kRules[] = {{'n', 0.1}, {'y', 0.1}, {'y', 0.25}, {'y', 0.3}, {'y', 0.6}};

TEST(FastTable, EqualsPlainForEveryCloneNumberUpToEight) {
    Captured cap;
    State& st = *cap;
    fill_ln_factorial(st);
    FreqSource source(11);
    for (int max_clones = 1; max_clones <= 8; ++max_clones)
        for (const DetectionRule& rule : kRules) {
            st.setup().max_clones = max_clones;
            st.setup().lose_minority_clones = rule.lose;
            st.setup().detection_limit = rule.limit;
            for (int v = 0; v < 36; ++v) {
                source.draw(st, v);
                const std::string diff = compare_tables(st);
                ASSERT_EQ(diff, "") << "max_clones " << max_clones << ", lose " << rule.lose << " " << rule.limit
                                    << ", vector " << v;
            }
        }
    EXPECT_EQ(cap.screen, "");
}

// Draws `people` hosts from the current frequencies: a clone number from
// 1..max_clones, then that many clones, coded by the detection rule.
void simulate_observed(State& st, std::mt19937_64& gen, int people) {
    std::memset(st.obs.observed, 0, sizeof st.obs.observed);
    const std::vector<double> f = freqs_of(st);
    std::discrete_distribution<int> haplotype(f.begin(), f.end());
    std::uniform_int_distribution<int> clones(1, st.params.max_clones);
    for (int p = 0; p < people; ++p) {
        const int n = clones(gen);
        int m[3] = {0, 0, 0};
        for (int k = 0; k < n; ++k) {
            const int h = haplotype(gen);
            m[0] += (h >> 2) & 1;
            m[1] += (h >> 1) & 1;
            m[2] += h & 1;
        }
        const int slot = st.params.clonality_known == 'y' ? n : 1;
        ++st.obs.observed[qvx::codon_code(st.fit_context(), m[0], n)][qvx::codon_code(st.fit_context(), m[1], n)]
                         [qvx::codon_code(st.fit_context(), m[2], n)][slot];
    }
}

void set_moi(State& st, std::mt19937_64& gen) {
    st.setup().distribution_type = static_cast<int>(gen() % 3);
    st.model.NB_mean = std::uniform_real_distribution<double>(0.2, 3.0)(gen);
    st.model.NB_disp = std::uniform_real_distribution<double>(0.5, 10.0)(gen);
}

// calc_LnL (fast) and calc_LnL_plain on the same state: same value to the
// bit, same messages, same stop.
void expect_same_evaluation(Captured& cap, const std::string& where) {
    State& st = *cap;
    cap.clear();
    double plain = 0.0, fast = 0.0;
    const bool plain_stopped = stops([&] { plain = qvx::calc_LnL_plain(st.fit_context()); });
    const std::string plain_screen = cap.screen, plain_file = cap.file;
    cap.clear();
    const bool fast_stopped = stops([&] { fast = qvx::calc_LnL(st.fit_context()); });
    EXPECT_EQ(plain_stopped, fast_stopped) << where;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(plain), std::bit_cast<std::uint64_t>(fast))
        << where << ": " << plain << " vs " << fast;
    EXPECT_EQ(plain_screen, cap.screen) << where;
    EXPECT_EQ(plain_file, cap.file) << where;
}

TEST(FastLnL, EqualsPlainForEveryCloneNumberUpToEightAndBothClonalities) {
    Captured cap;
    State& st = *cap;
    fill_ln_factorial(st);
    for (int h = 0; h < 8; ++h) qvx::at(st.model.haplotype_included, qvx::Haplotype(h)) = 'y';
    FreqSource source(23);
    std::mt19937_64 gen(5);
    for (int max_clones = 1; max_clones <= 8; ++max_clones)
        for (char clonality : {'y', 'n'})
            for (const DetectionRule& rule : {kRules[0], kRules[3]}) {
                st.setup().max_clones = max_clones;
                st.setup().clonality_known = clonality;
                st.setup().lose_minority_clones = rule.lose;
                st.setup().detection_limit = rule.limit;
                for (int v = 0; v < 8; ++v) {
                    source.draw(st, v);
                    simulate_observed(st, gen, 60);
                    set_moi(st, gen);
                    // Now and then a record the frequencies cannot produce.
                    if (v == 7) ++st.obs.observed[2][2][2][clonality == 'y' ? max_clones : 1];
                    expect_same_evaluation(cap, "max_clones " + std::to_string(max_clones) + ", clonality " +
                                                    clonality + ", lose " + rule.lose + ", vector " +
                                                    std::to_string(v));
                }
            }
}

TEST(FastLnL, EqualsPlainAtTwentyClones) {
    Captured cap;
    State& st = *cap;
    fill_ln_factorial(st);
    for (int h = 0; h < 8; ++h) qvx::at(st.model.haplotype_included, qvx::Haplotype(h)) = 'y';
    st.setup().max_clones = 20;
    st.setup().lose_minority_clones = 'n';
    st.setup().detection_limit = 0.1;
    FreqSource source(47);
    std::mt19937_64 gen(9);

    // All eight haplotypes, then the third codon held wildtype (data type 2).
    for (int kind : {0, 2}) {
        source.draw(st, kind);
        ASSERT_EQ(compare_tables(st), "") << "kind " << kind;
    }
    // Minority clones lost.
    st.setup().lose_minority_clones = 'y';
    source.draw(st, 0);
    ASSERT_EQ(compare_tables(st), "");

    // The log-likelihood, known and unknown clonality.
    for (char clonality : {'y', 'n'}) {
        st.setup().clonality_known = clonality;
        simulate_observed(st, gen, 200);
        st.setup().distribution_type = 0;
        st.model.NB_mean = 1.5;
        st.model.NB_disp = 3.2;
        expect_same_evaluation(cap, std::string("clonality ") + clonality);
    }
}

TEST(FastTable, HoldsEverySplitOnce) {
    // C(n+7, 7) splits of n clones: 12,869 in all up to 8 clones and
    // 3,108,104 up to 20.
    Captured cap;
    State& st = *cap;
    fill_ln_factorial(st);
    st.setup().lose_minority_clones = 'n';
    st.model.freq[0][0][0] = 1.0;
    ProbTable prob{};
    for (int max_clones : {1, 8, 20}) {
        st.setup().max_clones = max_clones;
        qvx::fill_prob_fast(st.fit_context(), prob);
        long expected = 0;
        for (int n = 1; n <= max_clones; ++n) {
            long splits = 1;  // C(n+7, 7)
            for (int k = 1; k <= 7; ++k) splits = splits * (n + k) / k;
            expected += splits;
        }
        EXPECT_EQ(static_cast<long>(st.caches.split.all.group_start.back()), expected) << max_clones;
    }
    EXPECT_EQ(st.caches.split.all.group_start.back(), 3108104u);
}

TEST(FastTable, FollowsChangedSettingsAndLogFactorials) {
    Captured cap;
    State& st = *cap;
    fill_ln_factorial(st);
    FreqSource source(3);
    source.draw(st, 0);
    st.setup().max_clones = 6;
    st.setup().lose_minority_clones = 'y';
    st.setup().detection_limit = 0.3;
    ASSERT_EQ(compare_tables(st), "");

    st.setup().detection_limit = 0.2;  // 1 of 4 (0.25) is now seen
    EXPECT_EQ(compare_tables(st), "");
    st.setup().lose_minority_clones = 'n';
    EXPECT_EQ(compare_tables(st), "");
    st.setup().max_clones = 7;
    EXPECT_EQ(compare_tables(st), "");
    st.setup().max_clones = 5;
    EXPECT_EQ(compare_tables(st), "");

    // A log-factorial table filled by hand: the coefficients must follow it.
    ProbTable before{};
    qvx::fill_prob_plain(st.fit_context(), before);
    st.Ln_factorial[3] += 1e-3;
    ProbTable after{};
    qvx::fill_prob_plain(st.fit_context(), after);
    ASSERT_NE(first_difference(before, after, st.params.max_clones), "");  // the change matters
    EXPECT_EQ(compare_tables(st), "");
    fill_ln_factorial(st);
    EXPECT_EQ(compare_tables(st), "");

    // Zero frequencies coming and going between evaluations, more sets of
    // them than are kept, and earlier sets met again.
    std::vector<std::vector<double>> met;
    for (int round = 0; round < 14; ++round) {
        if (round < 8) {
            source.draw(st, round % 4 == 3 ? 0 : 1);
            met.push_back(freqs_of(st));
        } else {
            set_freqs(st, met[(round * 5) % 8].data());
        }
        EXPECT_EQ(compare_tables(st), "") << round;
    }
    // Tables filled earlier were reused along the way (each comparison above
    // would catch one kept past a change of what it was built from).
    EXPECT_GT(st.caches.reuse.tables.hits, 0);
}

// Frequencies that make a split probability fall outside [0, 1] (or not be a
// number): the fast evaluation stops at the same split with the same
// messages as the plain one.
TEST(FastLnL, StopsLikePlainOnAnOutOfRangeSplit) {
    struct Case {
        const char* what;
        double freq[8];
        double ln_factorial_3;  // 0: the real table
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"sum far above one", {0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9}, 0},
        {"a frequency above one", {0.0, 0.0, 1.5, 0.0, 0.0, 0.0, 0.0, 0.0}, 0},
        {"a negative frequency", {0.6, 0.2, 0.0, 0.0, 0.0, 0.0, -0.1, 0.3}, 0},
        {"a frequency that is not a number", {0.5, 0.5, 0.0, 0.0, 0.0, nan, 0.0, 0.0}, 0},
        // Infinite coefficients for every split of 3 clones over more than one
        // haplotype, each times a zero power: not a number.
        {"a corrupt log-factorial table", {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 800.0},
    };
    for (const Case& c : cases) {
        Captured cap;
        State& st = *cap;
        fill_ln_factorial(st);
        if (c.ln_factorial_3 != 0) st.Ln_factorial[3] = c.ln_factorial_3;
        for (int h = 0; h < 8; ++h) {
            qvx::at(st.model.freq, qvx::Haplotype(h)) = c.freq[h];
            qvx::at(st.model.haplotype_included, qvx::Haplotype(h)) = 'y';
        }
        st.setup().max_clones = 3;
        st.setup().lose_minority_clones = 'n';
        st.setup().clonality_known = 'y';
        bool plain_stopped = stops([&] { qvx::calc_LnL_plain(st.fit_context()); });
        const std::string plain_screen = cap.screen;
        cap.clear();
        bool fast_stopped = stops([&] { qvx::calc_LnL(st.fit_context()); });
        EXPECT_TRUE(plain_stopped) << c.what;
        EXPECT_TRUE(fast_stopped) << c.what;
        EXPECT_EQ(plain_screen.rfind("error...prob combination =", 0), 0u) << c.what << ": " << plain_screen;
        EXPECT_EQ(plain_screen, cap.screen) << c.what;
    }
}

}  // namespace
