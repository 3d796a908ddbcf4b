// Estimation: frequency-vector utilities, the hill-climb and the
// profile-likelihood confidence intervals.
#pragma once

#include "likelihood/fit_context.h"

namespace qvx {

// What the hill-climb may move. The interval search holds one parameter at a
// trial value and lets the climb re-fit all the others.
class Movable {
public:
    // Every included haplotype frequency and, with unknown clonality, the MOI
    // mean and (negative binomial) dispersal.
    static constexpr Movable everything() { return Movable(Kind::everything, Haplotype(0)); }
    // All of those but haplotype h, whose frequency stays as it is.
    static constexpr Movable all_but(Haplotype h) { return Movable(Kind::all_but_haplotype, h); }
    static constexpr Movable all_but_mean() { return Movable(Kind::all_but_mean, Haplotype(0)); }
    static constexpr Movable all_but_dispersal() { return Movable(Kind::all_but_dispersal, Haplotype(0)); }

    constexpr bool holds_a_haplotype() const { return kind_ == Kind::all_but_haplotype; }
    // The held haplotype; meaningful only when holds_a_haplotype().
    constexpr Haplotype held() const { return held_; }
    constexpr bool moves(Haplotype h) const { return !(holds_a_haplotype() && h == held_); }
    constexpr bool moves_mean() const { return kind_ != Kind::all_but_mean; }
    constexpr bool moves_dispersal() const { return kind_ != Kind::all_but_dispersal; }

private:
    enum class Kind { everything, all_but_haplotype, all_but_mean, all_but_dispersal };
    constexpr Movable(Kind kind, Haplotype held) : kind_(kind), held_(held) {}
    Kind kind_;
    Haplotype held_;
};

// 1 when every frequency lies in [0, 1] and they sum to one within 1e-6,
// else 0 after printing what is wrong (NaN counts as out of range).
int check_freq(const ReplicateModel& model, Output& out);
// Rescales every haplotype not held so the vector sums to one; bit h of
// held_mask holds haplotype h. Returns false, leaving `freq` untouched, when
// the haplotypes to be rescaled sum to exactly zero (or so nearly that the
// factor overflows) and so cannot be rescaled. Stops when the held or the
// rescaled total lies outside [0, 1].
bool normalise_freqs_around(ReplicateModel& model, Output& out, unsigned held_mask);
// direction 0 saves `freq`, 1 restores the saved copy; anything else stops.
void backup_freqs(ReplicateModel& model, Output& out, int direction);

// Coordinate hill-climb from the current point over what `movable` allows,
// fit.model.precision cycles of steps 0.1, 0.01, ... Returns the best log-likelihood
// reached, with the state at that point; returns at once, with the state at
// the trial point, the first time a trial exceeds `target` (pass 0.0 or any
// value no log-likelihood exceeds to climb to the top). Stops on a frequency
// vector that is invalid on entry or becomes so.
double hillclimb(const FitContext& fit, Movable movable, double target);

// Profile-likelihood 95 percent limits of every included haplotype (into
// allele_CI[..][0] and [2]) and, with unknown clonality, of the MOI mean and
// dispersal (NB_mean_CI, NB_disp_CI), around the maximum fit.model.max_LnL and the
// best estimates already in allele_CI[..][1], NB_mean_CI[1], NB_disp_CI[1].
// Also records the dispersal re-fitted at each limit of the mean.
void find_CI(const FitContext& fit);

}  // namespace qvx
