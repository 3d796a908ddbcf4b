// Keeping the haplotype frequency vector valid while the hill-climb moves it:
// range and sum checks, renormalisation around held haplotypes, and a single
// level of save/restore.
#include <cmath>

#include "estimate/estimate.h"

namespace qvx {

// The range tests are written as "not inside" so that a NaN, which compares
// false with everything, is reported as out of range rather than passing.
int check_freq(const ReplicateModel& model, Output& out) {
    int result = 1;
    double total = 0.0;
    for_each_haplotype([&](Haplotype h) {
        double f = at(model.freq, h);
        if (!(f >= 0.0 && f <= 1.0)) {
            out.screen("error:value of freq[%d][%d][%d]=%f\n", h.i(), h.j(), h.k(), f);
            out.screen("frequency must lie between 0 and 1\n");
            result = 0;
        }
        total += f;
    });
    if (!(total >= kSumLow && total <= kSumHigh)) {
        out.screen("error reported by function check_freq total frequency=%12.11f\n", total);
        out.flush();
        return 0;
    }
    return result;
}

namespace {

constexpr bool in_mask(unsigned mask, Haplotype h) { return (mask >> h.index()) & 1u; }

}  // namespace

bool normalise_freqs_around(ReplicateModel& model, Output& out, unsigned held_mask) {
    double total_invariate_freq = 0.0;
    double total_variable_freq = 0.0;
    for_each_haplotype([&](Haplotype h) {
        if (in_mask(held_mask, h))
            total_invariate_freq += at(model.freq, h);
        else
            total_variable_freq += at(model.freq, h);
    });
    if (!(total_invariate_freq >= 0.0 && total_invariate_freq <= 1.0))
        fatal(out, "normalisation will fail because total_invariate_freq =%f and lies otwith boundaries 0 to 1\n",
              total_invariate_freq);
    if (!(total_variable_freq >= 0.0 && total_variable_freq <= 1.0))
        fatal(out, "normalisation will fail because total_variable_freq =%f and lies outwith boundaries 0 to 1\n",
              total_variable_freq);
    // Nothing left to rescale: the factor below would divide by zero.
    if (total_variable_freq == 0.0) return false;
    double factor = (1.0 - total_invariate_freq) / total_variable_freq;
    // A subnormal variable total makes the factor overflow, and infinity
    // times the zero frequencies would put NaN into the vector. The move
    // cannot be taken up by the other haplotypes, exactly as above.
    if (!std::isfinite(factor)) return false;
    for_each_haplotype([&](Haplotype h) {
        if (!in_mask(held_mask, h)) at(model.freq, h) = at(model.freq, h) * factor;
    });
    return true;
}

void backup_freqs(ReplicateModel& model, Output& out, int direction) {
    if (direction != 0 && direction != 1)
        fatal(out, "something gone badly wrong in function backup_freqs using direction %d\n", direction);
    for_each_haplotype([&](Haplotype h) {
        if (direction == 0)
            at(model.saved_freq, h) = at(model.freq, h);
        else
            at(model.freq, h) = at(model.saved_freq, h);
    });
}

}  // namespace qvx
