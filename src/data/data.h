// Observations: the field data file and simulated data sets.
#pragma once

#include "state/model.h"
#include "state/observations.h"
#include "state/observer.h"
#include "state/output.h"
#include "state/rng.h"
#include "state/run_parameters.h"
#include "state/summary.h"

namespace qvx {

// The parts of a run that reading or simulating a data set reads and writes.
// The observations are what it fills; a simulation also draws the population
// it samples into the model (freq, MOI_freq) and uses the random source.
struct DataStage {
    const RunParameters& params;
    Observations& obs;
    ReplicateModel& model;
    Rng& rng;
    Output& out;
    const RunSummary& summary;        // which replicate reads the file
    RunObserver* observer = nullptr;  // null: nobody watches

    operator RunView() const { return {params, model, obs}; }
};

// Fills `observed` (and n_records) from options.data_file: one record per
// line, each reported with its fate; lines that are not records are reported
// and skipped; codons the data type leaves out are recoded to wildtype.
// Stops when the file cannot be opened, the data type lies outside 1..4, or
// more than 1500 records were accepted (after printing the totals).
void read_real_data(const DataStage& data);

// A simulated data set of `size` people for the accuracy check, in this
// order: set_simulated_clone_table, draw_population_frequencies, then
// simulate_person for each person, counted in `observed` (under its number of
// clones when clonality is known, else under 1). true_freq ends as each
// haplotype's share of all clones drawn. Stops on a size below 1.
void simulate_data(const DataStage& data, int size);

// MOI_freq[1..20] from the fixed distribution of clones per person for low
// ('L') or high ('H') transmission; stops on any other intensity.
void set_simulated_clone_table(const DataStage& data);
// Eight uniform draws into `freq` in flat order, then the haplotypes the data
// type leaves out set to 0 and the rest scaled to sum to one. Stops on a data
// type outside 1..4 (after the draws) or when nothing is left to scale.
void draw_population_frequencies(const DataStage& data);

struct SimulatedPerson {
    int clones = 0;
    int genotype[3] = {0, 0, 0};  // per codon: 0 wildtype only, 1 mixed, 2 mutant only
};
// One person: a number of clones drawn from MOI_freq[1..clone_limit], then
// each clone's haplotype from `freq` (one draw each, the first whose
// cumulative probability reaches the draw), each counted in true_freq.
// Stops when no number of clones or no haplotype is reached.
SimulatedPerson simulate_person(const DataStage& data, int clone_limit);

}  // namespace qvx
