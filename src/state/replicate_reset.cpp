/*
 * Sets a replicate's estimates, limits, MOI parameters and distribution, counts and log-factorial
 * table back to zero, and marks every haplotype included.
 */
#include "state/replicate_reset.h"

#include <cstring>

namespace qvx {

void reset_replicate(ReplicateModel& model, Observations& obs, LogFactorials& ln_factorial) {
    obs.n_records = 0;
    model.NB_mean = 0.0;
    model.NB_disp = 0.0;
    model.max_LnL = 0.0;
    model.derived.clear();
    model.NB_disp_at_lower_mean = 0.0;
    model.NB_disp_at_upper_mean = 0.0;

    for_each_haplotype([&](Haplotype h) {
        at(model.freq, h) = 0.0;
        at(model.saved_freq, h) = 0.0;
        at(obs.true_freq, h) = 0.0;
        for (double& limit : at(model.allele_CI, h)) limit = 0.0;
        at(model.haplotype_included, h) = 'y';
    });
    // memset zeroes every count of the four-dimensional int array at once.
    std::memset(obs.observed, 0, sizeof obs.observed);
    for (double& v : model.MOI_freq) v = 0.0;
    // Replaced by a default-built table.
    ln_factorial = LogFactorials{};
    for (auto& row : model.MOI_freq_CI)
        for (double& v : row) v = 0.0;
    for (int c = 0; c < 3; ++c) {
        model.NB_mean_CI[c] = 0.0;
        model.NB_disp_CI[c] = 0.0;
    }
}

}  // namespace qvx
