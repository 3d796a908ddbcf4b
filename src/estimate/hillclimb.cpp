// Coordinate hill-climb of the log-likelihood: one haplotype frequency (and,
// with unknown clonality, the MOI mean and dispersal) at a time, up or down by
// a step that shrinks tenfold each precision cycle. One parameter may be held
// fixed, and the search may stop as soon as it passes a target value.
#include <cmath>

#include "estimate/estimate.h"
#include "likelihood/likelihood.h"

namespace qvx {

namespace {

bool valid_argument(int v) { return (v >= 0 && v <= 3) || v == 9; }

bool valid_held_code(int code) {
    switch (code) {
        case 0: case 1: case 10: case 11: case 100: case 101: case 110: case 111:
        case 222: case 333: case 999:
            return true;
        default:
            return false;
    }
}

// A frequency of exactly one leaves nothing for the renormalisation to work
// with, so a millionth is moved off it before the climb starts.
void adjust_frequencies_of_one(State& st) {
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                if (st.freq[i][j][k] != 1.0) continue;
                st.out.screen("Hillclimb having to ajdust frequencies because one has a value of %f\n",
                              st.freq[i][j][k]);
                if (i == 0 && j == 0 && k == 0) {
                    st.freq[0][0][0] -= 0.000001;
                    // [1][0][0] is held at zero when data_type is 4; [0][0][1]
                    // takes part in every analysis that excludes it.
                    if (st.haplotype_included[1][0][0] == 'n')
                        st.freq[0][0][1] += 0.000001;
                    else
                        st.freq[1][0][0] += 0.000001;
                } else {
                    st.freq[i][j][k] -= 0.000001;
                    st.freq[0][0][0] += 0.000001;
                }
            }
}

// Outcome of a tried move: either the early return value or acceptance.
struct Climb {
    State& st;
    double target;
    double best = -1e200;
    double last = -1e200;
    bool improved = false;

    // Scores the point that has just been set. Returns true when the search
    // must return at once (the trial passed the target).
    bool score(bool& accepted) {
        last = calc_LnL(st);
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
    if (cap_at_twenty && value > 20.0) value = 20.0;
    if (climb.score(accepted)) return true;
    if (!accepted) value = remembered;
    return false;
}

}  // namespace

double hillclimb(State& st, int int1, int int2, int int3, double target) {
    if (!valid_argument(int1)) fatal(st, "error in parameters passed to hillclimb int1=%d\n", int1);
    if (!valid_argument(int2)) fatal(st, "error in parameters passed to hillclimb int2=%d\n", int2);
    if (!valid_argument(int3)) fatal(st, "error in parameters passed to hillclimb int3=%d\n", int3);
    adjust_frequencies_of_one(st);
    const int held = int1 * 100 + int2 * 10 + int3;
    if (!valid_held_code(held)) fatal(st, "error message from hillclimb...haplotype value of %d is invalid\n", held);
    if (check_freq(st) == 0) fatal(st, "hillclimb being invoked with invalid frequencies\n");

    const bool climb_moi = st.clonality_known == 'n';
    const bool climb_disp = climb_moi && st.distribution_type != 1 && st.distribution_type != 2;
    double* held_freq = nullptr;
    if (held < 222) held_freq = &st.freq[held / 100][(held / 10) % 10][held % 10];

    Climb climb{st, target};
    double previous = -1e200;
    int passes = 0;

    for (int cycle = 1; cycle <= st.precision; ++cycle) {
        const double freq_step = 1.0 / std::pow(10.0, cycle);
        const double mean_step = 1.0 / std::pow(10.0, cycle);
        const double disp_step = 1.0 / std::pow(10.0, cycle - 1);
        for (;;) {
            ++passes;
            climb.improved = false;

            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    for (int k = 0; k < 2; ++k) {
                        if (check_freq(st) == 0) fatal(st, "error starting hillclimb for allele[%d][%d][%d]\n", i, j, k);
                        const int code = i * 100 + j * 10 + k;
                        if (code == held || st.haplotype_included[i][j][k] == 'n') continue;
                        double& f = st.freq[i][j][k];

                        bool accepted = false;
                        if (f - freq_step < 0.0) {
                            climb.not_tried();
                        } else {
                            backup_freqs(st, 0);
                            f = f - freq_step;
                            if (!normalise_freqs(st, held, code)) {
                                // Nothing else can take up the change.
                                backup_freqs(st, 1);
                                climb.not_tried();
                            } else {
                                if (check_freq(st) == 0)
                                    fatal(st, "error in hillclimb while incrementing value of freq[%d][%d][%d]=%f\n", i,
                                          j, k, f);
                                st.out.flush();
                                if (climb.score(accepted)) return climb.last;
                                if (!accepted) backup_freqs(st, 1);
                            }
                        }
                        if (accepted) continue;

                        if (f + freq_step > 1.0) {
                            climb.not_tried();
                            continue;
                        }
                        if (held_freq != nullptr && f + freq_step + *held_freq > 1.0) {
                            climb.not_tried();
                            continue;
                        }
                        backup_freqs(st, 0);
                        f = f + freq_step;
                        if (!normalise_freqs(st, held, code)) {
                            backup_freqs(st, 1);
                            climb.not_tried();
                            continue;
                        }
                        if (check_freq(st) == 0) {
                            st.out.screen("something gone badly wrong in hillclimb\n");
                            fatal(st, "while incrementing value of freq[%d][%d][%d]=%f\n", i, j, k, f);
                        }
                        if (climb.score(accepted)) return climb.last;
                        if (!accepted) backup_freqs(st, 1);
                    }

            if (climb_moi && held != 222)
                if (move_moi_parameter(climb, st.NB_mean, mean_step, false)) return climb.last;
            if (climb_disp && held != 333)
                if (move_moi_parameter(climb, st.NB_disp, disp_step, true)) return climb.last;

            if (st.observer != nullptr) st.observer->climb_pass(st, climb.best);
            if (passes > 999) {
                if (st.observer != nullptr) st.observer->climb_cap(st);
                st.out.screen("Hillclimb is breaking out of precision cycle no %d after %d iterations\n", cycle,
                              passes);
                break;
            }
            if (!climb.improved) break;
            if ((cycle == 1 || cycle == 2) && climb.best - previous < 1.0) break;
            previous = climb.last;
        }
    }
    st.out.flush();
    return climb.best;
}

}  // namespace qvx
