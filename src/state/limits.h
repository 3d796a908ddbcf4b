// Sizes of the tables a run keeps, and the haplotypes each data type takes
// part with.
#pragma once

#include "state/options.h"

namespace qvx {

// Largest number of clones the observation and probability tables hold, and
// the largest count whose log factorial is tabled.
inline constexpr int kMaxCloneSlot = 20;
inline constexpr int kLnFactorialTop = 5000;
// Sizes of the tables indexed by clone number (0..kMaxCloneSlot) and by the
// count whose log factorial is wanted (0..kLnFactorialTop, with a few spare
// entries that stay 0). The MOI distribution keeps room well beyond any
// clone number in use.
inline constexpr int kCloneSlots = kMaxCloneSlot + 1;
inline constexpr int kLnFactorialSlots = kLnFactorialTop + 9;
inline constexpr int kMoiSlots = 200;
// Largest dispersal of the negative binomial; at this cap it stands for the
// Poisson (distribution type 1).
inline constexpr double kDispersalCap = 20.0;
// Checks that frequencies or probabilities sum to one accept totals in
// [kSumLow, kSumHigh]; a single probability may exceed 1 by rounding up to
// kEntryHigh.
inline constexpr double kSumLow = 0.999999;
inline constexpr double kSumHigh = 1.000001;
inline constexpr double kEntryHigh = 1.00001;
// Blood genotypes: each of the three codons wildtype, mixed or mutant.
inline constexpr int kBloodGenotypes = 27;
// Largest number of clones the observations hold: the exact engine takes up
// to 60 clones per person, the classic engine stays at kMaxCloneSlot.
inline constexpr int kMaxObservedClones = 60;
inline constexpr int kObservedSlots = kMaxObservedClones + 1;
// Skipped lines of the data file reported one by one where reports are
// capped (--out, --check); the rest are counted.
inline constexpr long long kSkippedLinesShown = 1000;

// The largest max_clones each engine takes: the classic tables hold
// kMaxCloneSlot clones per person, the exact engine kMaxObservedClones.
// The parameter check and the input check both ask here.
constexpr int clone_limit(Engine engine) { return engine == Engine::exact ? kMaxObservedClones : kMaxCloneSlot; }

// Haplotypes that take part in the analysis for each data type 1..4 (row 0
// is unused), in flat order i*4 + j*2 + k. 1: only the first codon varies;
// 2: the first two vary; 3: all eight; 4: a mutant first or second codon only
// occurs together with a mutant third codon.
inline constexpr bool kHaplotypeTakesPart[5][8] = {
    {false, false, false, false, false, false, false, false}, {true, false, false, false, true, false, false, false},
    {true, false, true, false, true, false, true, false},     {true, true, true, true, true, true, true, true},
    {true, true, false, true, false, true, false, true},
};

}  // namespace qvx
