// What a run keeps across its replicates for its closing summary.
#pragma once

namespace qvx {

struct RunSummary {
    // Accuracy check: per haplotype, the replicates whose interval held the
    // true frequency (and, exact engine, the generating frequency).
    double CI_hits[2][2][2] = {};
    double CI_hits_generating[2][2][2] = {};
    // Convergence check: the spread of the maxima and of the estimates.
    double largest_LnL = 0.0;
    double lowest_LnL = 0.0;
    double lowest_estimate[2][2][2] = {};
    double highest_estimate[2][2][2] = {};
    int replicates_run = 0;
};

}  // namespace qvx
