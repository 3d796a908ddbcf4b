// Internals of the log-likelihood shared by its two evaluations and the tests
// that prove them identical.
#pragma once

#include "state/state.h"

namespace qvx {

// prob[a][b][c][n]: probability that a host with exactly n clones shows blood
// genotype (a, b, c).
using ProbTable = double[3][3][3][21];

// Blood-genotype code of one codon with m mutant clones out of n, under the
// detection rule (minority clones below the detection limit unseen).
int codon_code(const State& st, int m, int n);

// Fill prob[..][n] for n = 1..max_clones by the plain enumeration of every
// split, or by the fast evaluation. Both stop the run on a split probability
// outside [0, 1]. The table must be cleared for those n beforehand.
void fill_prob_plain(State& st, ProbTable& prob);
void fill_prob_fast(State& st, ProbTable& prob);

}  // namespace qvx
