// Coordinate hill-climb of the log-likelihood: one haplotype frequency (and,
// with unknown clonality, the MOI mean and dispersal) at a time, up or down by
// a step that shrinks tenfold each precision cycle. One parameter may be held
// fixed, and the search may stop as soon as it passes a target value.
#include <cmath>

#include "estimate/estimate.h"
#include "likelihood/likelihood.h"

namespace qvx {

namespace {

// A frequency of exactly one leaves nothing for the renormalisation to work
// with, so a millionth is moved off it before the climb starts.
void adjust_frequencies_of_one(const FitContext& fit) {
    for_each_haplotype([&](Haplotype h) {
        if (at(fit.model.freq, h) != 1.0) return;
        fit.out.screen("Hillclimb having to ajdust frequencies because one has a value of %f\n", at(fit.model.freq, h));
        if (h == Haplotype(0)) {
            fit.model.freq[0][0][0] -= 0.000001;
            // [1][0][0] is held at zero when data_type is 4; [0][0][1]
            // takes part in every analysis that excludes it.
            if (fit.model.haplotype_included[1][0][0] == 'n')
                fit.model.freq[0][0][1] += 0.000001;
            else
                fit.model.freq[1][0][0] += 0.000001;
        } else {
            at(fit.model.freq, h) -= 0.000001;
            fit.model.freq[0][0][0] += 0.000001;
        }
    });
}

// Outcome of a tried move: either the early return value or acceptance.
struct Climb {
    const FitContext& fit;
    double target;
    double best = -1e200;
    double last = -1e200;
    bool improved = false;

    // Scores the point that has just been set. Returns true when the search
    // must return at once (the trial passed the target).
    bool score(bool& accepted) {
        last = calc_LnL(fit);
        if (last > target) return true;
        accepted = last >= best;
        if (accepted) {
            best = last;
            improved = true;
        }
        return false;
    }

    void not_tried() { last = best - 10.0; }
};

// Down then (if the down move fails) up move of an MOI parameter.
// Returns true when the search must return at once with climb.last.
bool move_moi_parameter(Climb& climb, double& value, double step, bool cap_at_twenty) {
    double remembered = value;
    if (value - step <= 0.0)
        value = value / 2.0;
    else
        value = value - step;
    bool accepted = false;
    if (climb.score(accepted)) return true;
    if (accepted) return false;
    value = remembered;

    remembered = value;
    value = value + step;
    if (cap_at_twenty && value > kDispersalCap) value = kDispersalCap;
    if (climb.score(accepted)) return true;
    if (!accepted) value = remembered;
    return false;
}

// One move of haplotype h's frequency by `step`, down or up, the others
// rescaled to keep the sum at one (the held ones excepted). A move that would
// leave [0, 1] (the held haplotype counted in, going up) or that nothing else
// can take up is not tried. Returns true when the search must return at once
// with climb.last; `accepted` says whether the move was kept.
bool move_frequency(Climb& climb, const Movable& movable, unsigned held_mask, Haplotype h, double step, bool up,
                    bool& accepted) {
    const FitContext& fit = climb.fit;
    double& f = at(fit.model.freq, h);
    accepted = false;
    const bool fits =
        up ? !(f + step > 1.0) && !(movable.holds_a_haplotype() && f + step + at(fit.model.freq, movable.held()) > 1.0)
           : !(f - step < 0.0);
    if (!fits) {
        climb.not_tried();
        return false;
    }
    backup_freqs(fit.model, fit.out, 0);
    f = up ? f + step : f - step;
    if (!normalise_freqs_around(fit.model, fit.out, held_mask | (1u << h.index()))) {
        // Nothing else can take up the change.
        backup_freqs(fit.model, fit.out, 1);
        climb.not_tried();
        return false;
    }
    if (check_freq(fit.model, fit.out) == 0) {
        if (up) fit.out.screen("something gone badly wrong in hillclimb\n");
        fatal(fit.out,
              up ? "while incrementing value of freq[%d][%d][%d]=%f\n"
                 : "error in hillclimb while incrementing value of freq[%d][%d][%d]=%f\n",
              h.i(), h.j(), h.k(), f);
    }
    if (!up) fit.out.flush();
    if (climb.score(accepted)) return true;
    if (!accepted) backup_freqs(fit.model, fit.out, 1);
    return false;
}

// One pass over the frequencies: each movable included haplotype down, and
// up if going down was not kept. Returns true when the search must return at
// once with climb.last.
bool frequency_pass(Climb& climb, const Movable& movable, unsigned held_mask, double step) {
    const FitContext& fit = climb.fit;
    for (int x = 0; x < Haplotype::kCount; ++x) {
        const Haplotype h(x);
        if (check_freq(fit.model, fit.out) == 0)
            fatal(fit.out, "error starting hillclimb for allele[%d][%d][%d]\n", h.i(), h.j(), h.k());
        if (!movable.moves(h) || at(fit.model.haplotype_included, h) == 'n') continue;
        bool accepted = false;
        if (move_frequency(climb, movable, held_mask, h, step, false, accepted)) return true;
        if (accepted) continue;
        if (move_frequency(climb, movable, held_mask, h, step, true, accepted)) return true;
    }
    return false;
}

// The climb proper, from frequencies already moved off 1.
double climb(const FitContext& fit, const Movable& movable, double target) {
    if (check_freq(fit.model, fit.out) == 0) fatal(fit.out, "hillclimb being invoked with invalid frequencies\n");

    const bool climb_moi = fit.params.clonality_known == 'n';
    const bool climb_disp = climb_moi && fit.params.distribution_type != 1 && fit.params.distribution_type != 2;
    const unsigned held_mask = movable.holds_a_haplotype() ? 1u << movable.held().index() : 0u;

    Climb search{fit, target};
    double previous = -1e200;
    int passes = 0;

    for (int cycle = 1; cycle <= fit.model.precision; ++cycle) {
        const double freq_step = 1.0 / std::pow(10.0, cycle);
        const double mean_step = 1.0 / std::pow(10.0, cycle);
        const double disp_step = 1.0 / std::pow(10.0, cycle - 1);
        for (;;) {
            ++passes;
            search.improved = false;
            if (frequency_pass(search, movable, held_mask, freq_step)) return search.last;
            if (climb_moi && movable.moves_mean())
                if (move_moi_parameter(search, fit.model.NB_mean, mean_step, false)) return search.last;
            if (climb_disp && movable.moves_dispersal())
                if (move_moi_parameter(search, fit.model.NB_disp, disp_step, true)) return search.last;

            if (fit.observer != nullptr) fit.observer->climb_pass(fit, search.best);
            if (passes > 999) {
                if (fit.observer != nullptr) fit.observer->climb_cap(fit);
                fit.out.screen("Hillclimb is breaking out of precision cycle no %d after %d iterations\n", cycle,
                               passes);
                break;
            }
            if (!search.improved) break;
            if ((cycle == 1 || cycle == 2) && search.best - previous < 1.0) break;
            previous = search.last;
        }
    }
    fit.out.flush();
    return search.best;
}

}  // namespace

double hillclimb(const FitContext& fit, Movable movable, double target) {
    adjust_frequencies_of_one(fit);
    return climb(fit, movable, target);
}

}  // namespace qvx
