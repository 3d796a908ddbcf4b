// Keeping the haplotype frequency vector valid while the hill-climb moves it:
// range and sum checks, renormalisation around held haplotypes, and a single
// level of save/restore.
#include <cmath>

#include "estimate/estimate.h"

namespace qvx {

// The range tests are written as "not inside" so that a NaN, which compares
// false with everything, is reported as out of range rather than passing.
int check_freq(const FitContext& fit) {
    int result = 1;
    double total = 0.0;
    for_each_haplotype([&](Haplotype h) {
        double f = at(fit.model.freq, h);
        if (!(f >= 0.0 && f <= 1.0)) {
            fit.out.screen("error:value of freq[%d][%d][%d]=%f\n", h.i(), h.j(), h.k(), f);
            fit.out.screen("frequency must lie between 0 and 1\n");
            result = 0;
        }
        total += f;
    });
    if (!(total >= 0.999999 && total <= 1.000001)) {
        fit.out.screen("error reported by function check_freq total frequency=%12.11f\n", total);
        fit.out.flush();
        return 0;
    }
    return result;
}

namespace {

constexpr int code_of(Haplotype h) { return h.i() * 100 + h.j() * 10 + h.k(); }
constexpr bool in_mask(unsigned mask, Haplotype h) { return (mask >> h.index()) & 1u; }

}  // namespace

bool normalise_freqs(const FitContext& fit, int held_a, int held_b) {
    unsigned mask = 0;
    for_each_haplotype([&](Haplotype h) {
        if (code_of(h) == held_a || code_of(h) == held_b) mask |= 1u << h.index();
    });
    return normalise_freqs_around(fit, mask);
}

bool normalise_freqs_around(const FitContext& fit, unsigned held_mask) {
    double total_invariate_freq = 0.0;
    double total_variable_freq = 0.0;
    for_each_haplotype([&](Haplotype h) {
        if (in_mask(held_mask, h))
            total_invariate_freq += at(fit.model.freq, h);
        else
            total_variable_freq += at(fit.model.freq, h);
    });
    if (!(total_invariate_freq >= 0.0 && total_invariate_freq <= 1.0))
        fatal(fit.out, "normalisation will fail because total_invariate_freq =%f and lies otwith boundaries 0 to 1\n",
              total_invariate_freq);
    if (!(total_variable_freq >= 0.0 && total_variable_freq <= 1.0))
        fatal(fit.out, "normalisation will fail because total_variable_freq =%f and lies outwith boundaries 0 to 1\n",
              total_variable_freq);
    // Nothing left to rescale: the factor below would divide by zero.
    if (total_variable_freq == 0.0) return false;
    double factor = (1.0 - total_invariate_freq) / total_variable_freq;
    // A subnormal variable total makes the factor overflow, and infinity
    // times the zero frequencies would put NaN into the vector. The move
    // cannot be taken up by the other haplotypes, exactly as above.
    if (!std::isfinite(factor)) return false;
    for_each_haplotype([&](Haplotype h) {
        if (!in_mask(held_mask, h)) at(fit.model.freq, h) = at(fit.model.freq, h) * factor;
    });
    return true;
}

void backup_freqs(const FitContext& fit, int direction) {
    if (direction != 0 && direction != 1)
        fatal(fit.out, "something gone badly wrong in function backup_freqs using direction %d\n", direction);
    for_each_haplotype([&](Haplotype h) {
        if (direction == 0)
            at(fit.model.saved_freq, h) = at(fit.model.freq, h);
        else
            at(fit.model.freq, h) = at(fit.model.saved_freq, h);
    });
}

}  // namespace qvx
