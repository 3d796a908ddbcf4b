// Simulated data sets for the accuracy check: a parasite population with
// random haplotype frequencies (restricted to the haplotypes of the chosen
// data type), and a sample of infected people, each carrying a number of
// clones drawn from a fixed distribution for low or high transmission, each
// clone's haplotype drawn from the population. Each person's blood genotype is
// counted exactly as a field record would be.
#include <algorithm>

#include "data/data.h"

namespace qvx {

namespace {

// Probability that a person carries n clones, n = 1..6 (none carries more).
// Low transmission: mean 1.45 clones; high transmission: mean 3.25.
constexpr double kLowTransmission[7] = {0.0, 0.6, 0.35, 0.05, 0.0, 0.0, 0.0};
constexpr double kHighTransmission[7] = {0.0, 0.1, 0.2, 0.3, 0.2, 0.15, 0.05};

// Blood genotype at one codon of a person with m clones, s of which carry
// the mutant allele there: 0 wildtype only, 2 mutant only, 1 mixed.
int codon_state(int s, int m) {
    if (s == 0) return 0;
    if (s == m) return 2;
    return 1;
}

}  // namespace

void simulate_data(State& st, int size) {
    // Nobody to simulate would leave no clones to share the haplotypes among.
    // Start-up refuses such a size in an accuracy check.
    if (size < 1)
        fatal(st, "ERROR in simulate_data....  the number of people to simulate is %d but must be at least 1\n",
              size);

    const double* clones_table;
    if (st.simulation_transmission_intensity == 'L')
        clones_table = kLowTransmission;
    else if (st.simulation_transmission_intensity == 'H')
        clones_table = kHighTransmission;
    else
        fatal(st,
              "Error from function simulate_data, variable simulation_transmission_intensity must be either 'H' or "
              "'L'\n\n");
    for (int n = 1; n <= 20; ++n) st.MOI_freq[n] = n <= 6 ? clones_table[n] : 0.0;

    double* freq = &st.freq[0][0][0];
    for (int h = 0; h < 8; ++h) freq[h] = st.rng.uniform();
    if (st.data_type < 1 || st.data_type > 4)
        fatal(st, "ERROR in simulate_data....  data_type must have a value between 1 and 4\n");
    for (int h = 0; h < 8; ++h)
        if (!kHaplotypeTakesPart[st.data_type][h]) freq[h] = 0.0;

    double sum = 0.0;
    for (int h = 0; h < 8; ++h) sum += freq[h];
    // Every kept haplotype drew exactly 0: there is nothing to scale.
    if (!(sum > 0.0))
        fatal(st, "error from function simulate_data while making up initial frequncies...do not sum to unity\n");
    for (int h = 0; h < 8; ++h) freq[h] = freq[h] / sum;
    double total = 0.0;
    for (int h = 0; h < 8; ++h) total += freq[h];
    if (total > 1.000001 || total < 1e-06)
        fatal(st, "error from function simulate_data while making up initial frequncies...do not sum to unity\n");

    // Start-up refuses a max_clones outside 1..20; the table has no room for
    // more clones in any case.
    const int clone_limit = std::min(st.max_clones, kMaxCloneSlot);
    double mean = 0.0;
    for (int n = 1; n <= clone_limit; ++n) mean += n * st.MOI_freq[n];
    st.out.screen("simulating a data set with conditional mean of NB distribution of %f\n", mean);

    double* true_freq = &st.true_freq[0][0][0];
    for (int h = 0; h < 8; ++h) true_freq[h] = 0.0;
    int clone_total = 0;

    for (int person = 1; person <= size; ++person) {
        // Number of clones: the first n whose cumulative probability reaches
        // the deviate. With max_clones below the largest possible number the
        // distribution is cut short and a deviate may not be reached.
        double u = st.rng.uniform();
        double running = 0.0;
        int m = 0;
        for (int n = 1; n <= clone_limit; ++n) {
            running += st.MOI_freq[n];
            if (running >= u) {
                m = n;
                break;
            }
        }
        if (m == 0) fatal(st, "error simulating data set..number of clones not found\n");

        // Each clone's haplotype, in the same way from the frequencies.
        int s1 = 0, s2 = 0, s3 = 0;
        for (int c = 0; c < m; ++c) {
            u = st.rng.uniform();
            running = 0.0;
            int found = -1;
            for (int h = 0; h < 8; ++h) {
                running += freq[h];
                if (running >= u) {
                    found = h;
                    break;
                }
            }
            if (found < 0) fatal(st, "error simulating data set..haplotype not identified\n");
            ++clone_total;
            true_freq[found] += 1.0;
            s1 += (found >> 2) & 1;
            s2 += (found >> 1) & 1;
            s3 += found & 1;
        }

        const int a = codon_state(s1, m);
        const int b = codon_state(s2, m);
        const int c = codon_state(s3, m);
        if (st.clonality_known == 'y')
            ++st.observed[a][b][c][m];
        else
            ++st.observed[a][b][c][1];
    }
    st.out.screen("\n");

    // Share of each haplotype among all the clones simulated (at least one
    // clone per person, so the total is positive).
    for (int h = 0; h < 8; ++h) true_freq[h] = true_freq[h] / clone_total;
    st.out.screen("data set simulated with random variation\n");
}

}  // namespace qvx
