// Internals of the log-likelihood shared by its two evaluations and the tests
// that prove them identical.
#pragma once

#include <vector>

#include "likelihood/fit_context.h"

namespace qvx {

// prob[a][b][c][n]: probability that a host with exactly n clones shows blood
// genotype (a, b, c).
using ProbTable = double[3][3][3][kCloneSlots];

// Blood-genotype code of one codon with m mutant clones out of n, under the
// detection rule (minority clones below the detection limit unseen).
int codon_code(const FitContext& fit, int m, int n);

// Fill prob[..][n] for n = 1..max_clones (at most kMaxCloneSlot) with the
// probability of each blood genotype among hosts with n clones. The table
// must be cleared for those n beforehand.
//
// fill_prob_plain visits every split of n clones over the eight haplotypes in
// lexicographic order of the counts and adds exp(log multinomial coefficient)
// * pow(f000, i1) * ... * pow(f111, i8) to its cell: the reference.
//
// fill_prob_fast gives the same table bit for bit: it takes the coefficients,
// cells and counts from fit.caches.split (building it when needed) and the
// powers from a table made once per call. Both stop the run, with the same
// messages, at the first split whose probability lies outside [0, 1].
void fill_prob_plain(const FitContext& fit, ProbTable& prob);
void fill_prob_fast(const FitContext& fit, ProbTable& prob);

// Where a cache keeps a new result: a new entry while fewer than capacity are
// kept, otherwise the least recently used one (capacity at least 1).
template <typename Entry>
Entry& slot_to_keep(std::vector<Entry>& entries, std::size_t capacity) {
    if (entries.size() < capacity) return entries.emplace_back();
    Entry* slot = &entries.front();
    for (Entry& kept : entries)
        if (kept.last_use < slot->last_use) slot = &kept;
    return *slot;
}

// Calls visit(n, counts) for every split of n = 1..max_clones clones over the
// eight haplotypes, counts in flat haplotype order, in lexicographic order of
// (i1, ..., i7); i8 takes what is left.
template <typename Visit>
void for_each_split(int max_clones, Visit&& visit) {
    int c[8];
    for (int n = 1; n <= max_clones; ++n)
        for (c[0] = 0; c[0] <= n; ++c[0])
            for (c[1] = 0; c[1] <= n - c[0]; ++c[1])
                for (c[2] = 0; c[2] <= n - c[0] - c[1]; ++c[2])
                    for (c[3] = 0; c[3] <= n - c[0] - c[1] - c[2]; ++c[3])
                        for (c[4] = 0; c[4] <= n - c[0] - c[1] - c[2] - c[3]; ++c[4])
                            for (c[5] = 0; c[5] <= n - c[0] - c[1] - c[2] - c[3] - c[4]; ++c[5])
                                for (c[6] = 0; c[6] <= n - c[0] - c[1] - c[2] - c[3] - c[4] - c[5]; ++c[6]) {
                                    c[7] = n - (c[0] + c[1] + c[2] + c[3] + c[4] + c[5] + c[6]);
                                    visit(n, static_cast<const int(&)[8]>(c));
                                }
}

}  // namespace qvx
