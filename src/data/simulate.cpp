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

void set_simulated_clone_table(const DataStage& data) {
    const double* clones_table;
    if (data.params.simulation_transmission_intensity == 'L')
        clones_table = kLowTransmission;
    else if (data.params.simulation_transmission_intensity == 'H')
        clones_table = kHighTransmission;
    else
        fatal(data.out,
              "Error from function simulate_data, variable simulation_transmission_intensity must be either 'H' or "
              "'L'\n\n");
    for (int n = 1; n <= 20; ++n) data.model.MOI_freq[n] = n <= 6 ? clones_table[n] : 0.0;
}

void draw_population_frequencies(const DataStage& data) {
    for_each_haplotype([&](Haplotype h) { at(data.model.freq, h) = data.rng.uniform(); });
    if (data.params.data_type < 1 || data.params.data_type > 4)
        fatal(data.out, "ERROR in simulate_data....  data_type must have a value between 1 and 4\n");
    for_each_haplotype([&](Haplotype h) {
        if (!kHaplotypeTakesPart[data.params.data_type][h.index()]) at(data.model.freq, h) = 0.0;
    });

    double sum = 0.0;
    for_each_haplotype([&](Haplotype h) { sum += at(data.model.freq, h); });
    // Every kept haplotype drew exactly 0: there is nothing to scale.
    if (!(sum > 0.0))
        fatal(data.out, "error from function simulate_data while making up initial frequncies...do not sum to unity\n");
    for_each_haplotype([&](Haplotype h) { at(data.model.freq, h) = at(data.model.freq, h) / sum; });
    double total = 0.0;
    for_each_haplotype([&](Haplotype h) { total += at(data.model.freq, h); });
    if (total > kSumHigh || total < 1e-06)
        fatal(data.out, "error from function simulate_data while making up initial frequncies...do not sum to unity\n");
}

SimulatedPerson simulate_person(const DataStage& data, int clone_limit) {
    SimulatedPerson person;
    // Number of clones: the first n whose cumulative probability reaches
    // the deviate. With max_clones below the largest possible number the
    // distribution is cut short and a deviate may not be reached.
    double u = data.rng.uniform();
    double running = 0.0;
    for (int n = 1; n <= clone_limit; ++n) {
        running += data.model.MOI_freq[n];
        if (running >= u) {
            person.clones = n;
            break;
        }
    }
    if (person.clones == 0) fatal(data.out, "error simulating data set..number of clones not found\n");

    // Each clone's haplotype, in the same way from the frequencies.
    int mutants[3] = {0, 0, 0};  // clones carrying the mutant allele at each codon
    for (int c = 0; c < person.clones; ++c) {
        u = data.rng.uniform();
        running = 0.0;
        int found = -1;
        for (int x = 0; x < Haplotype::kCount; ++x) {
            running += at(data.model.freq, Haplotype(x));
            if (running >= u) {
                found = x;
                break;
            }
        }
        if (found < 0) fatal(data.out, "error simulating data set..haplotype not identified\n");
        const Haplotype h(found);
        at(data.obs.true_freq, h) += 1.0;
        for (int codon = 1; codon <= 3; ++codon) mutants[codon - 1] += h.codon(codon);
    }
    for (int codon = 0; codon < 3; ++codon) person.genotype[codon] = codon_state(mutants[codon], person.clones);
    return person;
}

void simulate_data(const DataStage& data, int size) {
    // Nobody to simulate would leave no clones to share the haplotypes among.
    // Start-up refuses such a size in an accuracy check.
    if (size < 1)
        fatal(data.out, "ERROR in simulate_data....  the number of people to simulate is %d but must be at least 1\n",
              size);

    set_simulated_clone_table(data);
    draw_population_frequencies(data);

    // Start-up refuses a max_clones outside 1..20 (1..60 with the exact
    // engine); the table has no room for more clones in any case.
    const int clone_limit = std::min(data.params.max_clones, kMaxObservedClones);
    double mean = 0.0;
    for (int n = 1; n <= clone_limit; ++n) mean += n * data.model.MOI_freq[n];
    data.out.screen("simulating a data set with conditional mean of NB distribution of %f\n", mean);

    for_each_haplotype([&](Haplotype h) { at(data.obs.true_freq, h) = 0.0; });
    int clone_total = 0;

    for (int person = 1; person <= size; ++person) {
        const SimulatedPerson p = simulate_person(data, clone_limit);
        clone_total += p.clones;
        const int(&g)[3] = p.genotype;
        if (data.params.clonality_known == 'y')
            ++data.obs.observed[g[0]][g[1]][g[2]][p.clones];
        else
            ++data.obs.observed[g[0]][g[1]][g[2]][1];
    }
    data.out.screen("\n");

    // Share of each haplotype among all the clones simulated (at least one
    // clone per person, so the total is positive).
    for_each_haplotype([&](Haplotype h) { at(data.obs.true_freq, h) = at(data.obs.true_freq, h) / clone_total; });
    data.out.screen("data set simulated with random variation\n");
}

}  // namespace qvx
