// What a replicate analyses: the counts of blood genotypes read from the
// data file or simulated, and, for a simulated data set, the frequencies
// that generated it.
#pragma once

#include <cstdint>

#include "state/limits.h"

namespace qvx {

struct Observations {
    // Counts by blood genotype [a][b][c] (0 wildtype, 1 mutant, 2 both) and
    // number of clones (0 when clonality is unknown).
    int observed[3][3][3][kObservedSlots] = {};
    int n_records = 0;
    // Digest of the data file as the first replicate read it; a later
    // replicate that reads other bytes stops the run.
    std::uint64_t data_digest = 0;
    bool data_digest_known = false;

    // Accuracy check: the population frequencies drawn for the data set, and
    // (exact engine) the frequencies it was generated from.
    double true_freq[2][2][2] = {};
    double generating_freq[2][2][2] = {};
};

}  // namespace qvx
