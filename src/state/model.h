// The model of one replicate: the haplotype frequencies being estimated, the
// distribution of the number of clones per host, and the estimates and
// intervals found for them. Cleared at the start of every replicate.
#pragma once

#include <string>
#include <vector>

#include "state/haplotype.h"
#include "state/limits.h"

namespace qvx {

// A quantity derived from the fitted parameters (exact engine), with its
// 95 percent profile interval: what it is (prevalence, mutant_frequency,
// ...), of which haplotype, codon or pair of codons, and whether each limit
// is where the quantity's range, not the likelihood, stopped it.
struct DerivedEstimate {
    std::string quantity, item;
    double estimate = 0.0, lower = 0.0, upper = 0.0;
    bool lower_at_bound = false, upper_at_bound = false;
};

struct ReplicateModel {
    // Haplotype frequencies, indexed [codon 1][codon 2][codon 3], 0 wildtype.
    double freq[2][2][2] = {};
    // 'n' for the haplotypes the data type leaves out, else 'y'.
    char haplotype_included[2][2][2] = {};
    // The frequencies before the latest trial move, for undoing it.
    double saved_freq[2][2][2] = {};
    double allele_CI[2][2][2][3] = {};  // lower limit, best estimate, upper limit
    double max_LnL = 0.0;
    // Step the hill-climb currently moves by: 10^-precision.
    int precision = 0;

    // Distribution of the number of clones per host (unknown clonality).
    double NB_mean = 0.0;
    double NB_disp = 0.0;
    double NB_mean_CI[3] = {};
    double NB_disp_CI[3] = {};
    double NB_disp_at_lower_mean = 0.0;
    double NB_disp_at_upper_mean = 0.0;
    // Exact engine: mean number of clones per infected person, lower limit,
    // estimate, upper limit.
    double mean_clones_CI[3] = {};
    std::vector<DerivedEstimate> derived;  // exact engine, in report order
    double MOI_freq[kMoiSlots] = {};
    double MOI_freq_CI[kMoiSlots][3] = {};
};

// Calls fn(h) in flat order for each haplotype not marked 'n' in
// haplotype_included (the mark given to those the data type leaves out).
template <typename Fn>
void for_each_included(const ReplicateModel& model, Fn&& fn) {
    for_each_haplotype([&](Haplotype h) {
        if (at(model.haplotype_included, h) != 'n') fn(h);
    });
}

}  // namespace qvx
