// Simulated data sets: the random draws spent, the table of observations, the
// generating and realised haplotype frequencies, the clone-number tables and
// the failures of the simulator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "data/data.h"
#include "support.h"

namespace {

using qvx::test::Captured;

// Haplotypes kept by each data type, flat index i*4 + j*2 + k.
const bool kKept[5][8] = {
    {},
    {true, false, false, false, true, false, false, false},
    {true, false, true, false, true, false, true, false},
    {true, true, true, true, true, true, true, true},
    {true, true, false, true, false, true, false, true},
};
const double kLow[7] = {0, 0.6, 0.35, 0.05, 0, 0, 0};
const double kHigh[7] = {0, 0.1, 0.2, 0.3, 0.2, 0.15, 0.05};

struct Settings {
    int data_type;
    char intensity;
    char clonality;
    int max_clones;
};

void set(qvx::State& st, Settings s, std::uint32_t seed) {
    st.setup().data_type = s.data_type;
    st.setup().simulation_transmission_intensity = s.intensity;
    st.setup().clonality_known = s.clonality;
    st.setup().max_clones = s.max_clones;
    st.rng.seed(seed);
}

// The generating frequencies as they must come out: eight deviates from the
// same seed, the haplotypes not kept set to zero, divided by their sum.
std::vector<double> expected_freq(std::uint32_t seed, int data_type) {
    qvx::Rng rng;
    rng.seed(seed);
    std::vector<double> f(8);
    for (double& v : f) v = rng.uniform();
    double sum = 0.0;
    for (int h = 0; h < 8; ++h) {
        if (!kKept[data_type][h]) f[h] = 0.0;
        sum += f[h];
    }
    for (double& v : f) v = v / sum;
    return f;
}

// Under data type 4 a blood genotype is impossible when the third codon is
// wildtype only while the first or second shows a mutant allele, or the
// third is mixed while the first or second is mutant only.
bool forbidden_in_type_4(int a, int b, int c) {
    return (c == 0 && (a != 0 || b != 0)) || (c == 1 && (a == 2 || b == 2));
}

TEST(SimulateData, DrawsTableAndFrequencies) {
    std::vector<Settings> cases;
    for (int type = 1; type <= 4; ++type)
        for (char intensity : {'L', 'H'})
            for (char clonality : {'y', 'n'}) cases.push_back({type, intensity, clonality, 20});
    cases.push_back({3, 'L', 'y', 3});
    cases.push_back({4, 'H', 'y', 6});
    const int size = 400;
    std::uint32_t seed = 11;
    for (const Settings& s : cases) {
        SCOPED_TRACE(testing::Message() << "type " << s.data_type << " " << s.intensity << " clonality " << s.clonality
                                        << " max_clones " << s.max_clones);
        seed += 1000;
        Captured c;
        set(*c, s, seed);
        ASSERT_FALSE(qvx::test::stops([&] { qvx::simulate_data(c->data_stage(), size); })) << c.screen;

        // The clone-number table of the intensity, nothing beyond 6 clones.
        const double* table = s.intensity == 'L' ? kLow : kHigh;
        for (int n = 1; n <= 20; ++n) EXPECT_EQ(c->model.MOI_freq[n], n <= 6 ? table[n] : 0.0) << n;
        EXPECT_EQ(c->model.MOI_freq[0], 0.0);

        // Draws: eight frequencies, then per person one for the number of
        // clones and one per clone.
        const long clones = c->rng.draws - 8 - size;
        ASSERT_GE(clones, size);
        const int top = s.intensity == 'L' ? 3 : 6;
        long people = 0, clones_in_table = 0;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int cc = 0; cc < 3; ++cc)
                    for (int n = 0; n <= 20; ++n) {
                        const int count = c->obs.observed[a][b][cc][n];
                        if (count == 0) continue;
                        people += count;
                        clones_in_table += static_cast<long>(n) * count;
                        if (s.clonality == 'y') {
                            EXPECT_TRUE(n >= 1 && n <= top) << n;
                            // One clone shows one allele at every codon.
                            if (n == 1) {
                                EXPECT_TRUE(a != 1 && b != 1 && cc != 1);
                            }
                        } else {
                            EXPECT_EQ(n, 1);
                        }
                        if (s.data_type == 1) {
                            EXPECT_TRUE(b == 0 && cc == 0);
                        }
                        if (s.data_type == 2) {
                            EXPECT_EQ(cc, 0);
                        }
                        if (s.data_type == 4) {
                            EXPECT_FALSE(forbidden_in_type_4(a, b, cc)) << a << b << cc;
                        }
                    }
        EXPECT_EQ(people, size);
        if (s.clonality == 'y') {
            EXPECT_EQ(clones_in_table, clones);
        }

        // Generating frequencies: the first eight deviates, restricted and
        // scaled.
        std::vector<double> f = expected_freq(seed, s.data_type);
        double truth_sum = 0.0;
        for (int h = 0; h < 8; ++h) {
            const double freq_h = qvx::at(c->model.freq, qvx::Haplotype(h));
            const double truth_h = qvx::at(c->obs.true_freq, qvx::Haplotype(h));
            EXPECT_EQ(freq_h, f[h]) << h;
            // Realised share among all clones: a whole number of clones.
            const double copies = truth_h * clones;
            EXPECT_NEAR(copies, std::round(copies), 1e-9) << h;
            if (!kKept[s.data_type][h]) {
                EXPECT_EQ(truth_h, 0.0) << h;
            }
            truth_sum += truth_h;
        }
        EXPECT_NEAR(truth_sum, 1.0, 1e-12);
        EXPECT_EQ(c->obs.n_records, 0);

        const double mean = s.intensity == 'L' ? 1.45 : 3.25;
        char line[128];
        std::snprintf(line, sizeof line,
                      "simulating a data set with conditional mean of NB distribution of %f\n\n"
                      "data set simulated with random variation\n",
                      mean);
        EXPECT_EQ(c.screen, line);
        EXPECT_EQ(c.file, "");
    }
}

TEST(SimulateData, SameSeedSameDataSet) {
    auto simulate = [](std::uint32_t seed, Captured& c) {
        set(*c, {3, 'H', 'y', 8}, seed);
        qvx::simulate_data(c->data_stage(), 250);
    };
    Captured first, second, other;
    simulate(3, first);
    simulate(3, second);
    simulate(4, other);
    EXPECT_EQ(std::memcmp(first->obs.observed, second->obs.observed, sizeof first->obs.observed), 0);
    EXPECT_EQ(std::memcmp(first->obs.true_freq, second->obs.true_freq, sizeof first->obs.true_freq), 0);
    EXPECT_EQ(std::memcmp(first->model.freq, second->model.freq, sizeof first->model.freq), 0);
    EXPECT_EQ(first->rng.draws, second->rng.draws);
    EXPECT_NE(std::memcmp(first->obs.observed, other->obs.observed, sizeof first->obs.observed), 0);
}

TEST(SimulateData, TooFewClonesAllowedToReachEveryDeviate) {
    struct Case {
        char intensity;
        int max_clones;
        bool fails;
        const char* mean;
    };
    // The cumulative probability stops at 0.95 for 'L' with 2 clones and for
    // 'H' with 5, and a deviate above that finds no number of clones.
    const Case cases[] = {
        {'L', 1, true, "0.600000"}, {'L', 2, true, "1.300000"},  {'L', 3, false, "1.450000"},
        {'H', 5, true, "2.950000"}, {'H', 6, false, "3.250000"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.intensity << " " << k.max_clones);
        Captured c;
        set(*c, {3, k.intensity, 'y', k.max_clones}, 5);
        bool stopped = qvx::test::stops([&] { qvx::simulate_data(c->data_stage(), 2000); });
        EXPECT_EQ(stopped, k.fails);
        const std::string mean_line =
            std::string("simulating a data set with conditional mean of NB distribution of ") + k.mean + "\n";
        EXPECT_EQ(c.screen.rfind(mean_line, 0), 0u) << c.screen;
        if (k.fails) {
            EXPECT_EQ(c.screen, mean_line + "error simulating data set..number of clones not found\n");
        }
    }
}

// The LCG step s -> s * 214013 + 2531011 can be run backwards, so a seed can
// be found that makes chosen draws (1-based) come out as exactly 0.
std::uint32_t seed_for_zero_draws(const std::vector<int>& positions) {
    const std::uint32_t a = 214013u, c = 2531011u;
    std::uint32_t inverse = a;
    for (int i = 0; i < 5; ++i) inverse *= 2u - a * inverse;
    const int first = positions.front();
    for (std::uint32_t candidate = 0; candidate < (1u << 17); ++candidate) {
        // Bits 16..30 of the state are the draw; bit 31 and bits 0..15 are free.
        std::uint32_t s = ((candidate >> 16) << 31) | (candidate & 0xFFFFu);
        std::uint32_t t = s;
        bool all = true;
        for (int p = first + 1, k = 1; k < static_cast<int>(positions.size()); ++p) {
            t = t * a + c;
            if (p == positions[k]) {
                if (((t >> 16) & 0x7FFFu) != 0) {
                    all = false;
                    break;
                }
                ++k;
            }
        }
        if (!all) continue;
        for (int p = 0; p < first; ++p) s = (s - c) * inverse;
        return s;
    }
    ADD_FAILURE() << "no seed found";
    return 0;
}

TEST(SimulateData, ZeroDeviateGivesOneCloneOfTheWildtypeHaplotype) {
    const std::uint32_t seed = seed_for_zero_draws({9, 10});
    qvx::Rng check;
    check.seed(seed);
    for (int d = 1; d <= 10; ++d) {
        int r = check.next();
        if (d >= 9) {
            ASSERT_EQ(r, 0) << d;
        }
    }
    Captured c;
    set(*c, {3, 'H', 'y', 6}, seed);
    qvx::simulate_data(c->data_stage(), 1);
    EXPECT_EQ(c->rng.draws, 10);
    EXPECT_EQ(c->obs.observed[0][0][0][1], 1);
    EXPECT_EQ(c->obs.true_freq[0][0][0], 1.0);
}

TEST(SimulateData, KeptHaplotypesAllDrawingZeroStop) {
    // Data type 1 keeps haplotypes [0][0][0] and [1][0][0]: draws 1 and 5.
    const std::uint32_t seed = seed_for_zero_draws({1, 5});
    Captured c;
    set(*c, {1, 'L', 'y', 5}, seed);
    EXPECT_TRUE(qvx::test::stops([&] { qvx::simulate_data(c->data_stage(), 10); }));
    EXPECT_EQ(c.screen, "error from function simulate_data while making up initial frequncies...do not sum to unity\n");
    EXPECT_EQ(c->rng.draws, 8);
    for (int h = 0; h < 8; ++h) EXPECT_FALSE(std::isnan(qvx::at(c->model.freq, qvx::Haplotype(h))));
}

TEST(SimulateData, BadSettingsStop) {
    struct Case {
        Settings s;
        int size;
        const char* message;
        long draws;
    };
    const Case cases[] = {
        {{3, 'h', 'y', 5},
         10,
         "Error from function simulate_data, variable simulation_transmission_intensity must be either 'H' or "
         "'L'\n\n",
         0},
        {{0, 'L', 'y', 5}, 10, "ERROR in simulate_data....  data_type must have a value between 1 and 4\n", 8},
        {{5, 'H', 'y', 5}, 10, "ERROR in simulate_data....  data_type must have a value between 1 and 4\n", 8},
        {{3, 'L', 'y', 5},
         0,
         "ERROR in simulate_data....  the number of people to simulate is 0 but must be at least 1\n",
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        Captured c;
        set(*c, k.s, 3);
        EXPECT_TRUE(qvx::test::stops([&] { qvx::simulate_data(c->data_stage(), k.size); }));
        EXPECT_EQ(c.screen, k.message);
        EXPECT_EQ(c->rng.draws, k.draws);
    }
}

}  // namespace
