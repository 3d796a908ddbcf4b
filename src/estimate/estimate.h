// Estimation: frequency-vector utilities, the hill-climb and the
// profile-likelihood confidence intervals.
#pragma once

#include "state/state.h"

namespace qvx {

int check_freq(State& st);
// Rescales every haplotype except the (up to two) held ones so the vector
// sums to one. Returns false, leaving `freq` untouched, when the haplotypes
// to be rescaled sum to exactly zero and so cannot be rescaled.
bool normalise_freqs(State& st, int held_a, int held_b);
void backup_freqs(State& st, int direction);
double hillclimb(State& st, int int1, int int2, int int3, double target);
void find_CI(State& st);

}  // namespace qvx
