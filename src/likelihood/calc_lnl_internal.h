// Internals of the log-likelihood shared by its two evaluations and the tests
// that prove them identical.
#pragma once

#include "state/state.h"

namespace qvx {

// Largest number of clones the probability and observation tables hold, and
// the largest count whose log factorial the table holds.
constexpr int kMaxCloneSlot = 20;
constexpr int kLnFactorialTop = 5000;

// prob[a][b][c][n]: probability that a host with exactly n clones shows blood
// genotype (a, b, c).
using ProbTable = double[3][3][3][21];

// Blood-genotype code of one codon with m mutant clones out of n, under the
// detection rule (minority clones below the detection limit unseen).
int codon_code(const State& st, int m, int n);

// Fill prob[..][n] for n = 1..max_clones (at most kMaxCloneSlot) with the
// probability of each blood genotype among hosts with n clones. The table
// must be cleared for those n beforehand.
//
// fill_prob_plain visits every split of n clones over the eight haplotypes in
// lexicographic order of the counts and adds exp(log multinomial coefficient)
// * pow(f000, i1) * ... * pow(f111, i8) to its cell: the reference.
//
// fill_prob_fast gives the same table bit for bit: it takes the coefficients,
// cells and counts from st.split_cache (building it when needed) and the
// powers from a table made once per call. Both stop the run, with the same
// messages, at the first split whose probability lies outside [0, 1].
void fill_prob_plain(State& st, ProbTable& prob);
void fill_prob_fast(State& st, ProbTable& prob);

}  // namespace qvx
