// Work tables the likelihood keeps between evaluations. They change how fast
// a likelihood is found, never what it is.
#pragma once

#include <cstdint>
#include <vector>

#include "state/limits.h"
#include "state/output.h"

namespace qvx {

// Work tables of the fast likelihood evaluation: everything about a split of
// clones over the eight haplotypes that does not depend on the frequencies.
// Built on first use and rebuilt whenever anything it was built from differs.
struct SplitCache {
    // Splits grouped by clone number n and then by the blood genotype (cell)
    // they show; inside a group they keep the order of the plain enumeration,
    // so every cell of the probability table is summed in the same order.
    struct Table {
        std::vector<std::uint16_t> coefficient;  // index into coefficient_value
        std::vector<std::uint32_t> pairs;        // byte q: index of the counts of haplotypes 2q, 2q+1
        std::vector<std::uint32_t> group_start;  // (n - 1) * kBloodGenotypes + cell -> first split; end last
    };

    // What the tables were built from.
    bool valid = false;
    int max_clones = -1;
    char lose_minority_clones = 0;
    double detection_limit = 0.0;           // compared bit for bit
    double ln_factorial[kCloneSlots] = {};  // compared bit for bit

    bool tabled = false;                    // all coefficients indexed (at most 65536 distinct values)
    bool finite = false;                    // every coefficient finite
    std::vector<double> coefficient_value;  // exp of the log multinomial coefficients
    Table all;

    // The splits of `all` that give no clone to a haplotype in zero_mask:
    // the only ones that add anything while those frequencies are 0. The
    // few sets of zero frequencies met last, the latest first.
    struct Sparse {
        unsigned zero_mask = 0;
        Table table;
    };
    std::vector<Sparse> sparse;

    // Probability tables already filled from these split tables, keyed by the
    // exact bits of the eight frequencies: a search evaluates the same
    // frequencies again and again while only the clone-number parameters
    // move. Emptied whenever the split tables are rebuilt.
    struct Filled {
        std::uint64_t freq_bits[8] = {};
        std::uint64_t last_use = 0;
        double prob[kBloodGenotypes][kMaxCloneSlot] = {};  // cell, clones - 1
    };
    std::vector<Filled> filled;
};

// Hits and misses of one of the caches below.
struct CacheCounts {
    long hits = 0;
    long misses = 0;
};

// Distributions of the number of clones per host already computed, keyed by
// the exact bits of everything the computation reads, with every line of
// output it wrote so that a reuse writes them again.
struct MoiCache {
    struct Entry {
        std::uint64_t mean_bits = 0;
        std::uint64_t disp_bits = 0;
        int distribution_type = 0;
        int max_clones = 0;
        std::uint64_t last_use = 0;
        double moi_freq[kCloneSlots] = {};
        std::vector<Output::Written> output;
    };
    std::vector<Entry> entries;
};

// Reuse of earlier results by the likelihood. Results are identical either
// way; `enabled` exists so tests can prove it. The counters are read by tests
// and benchmarks only.
struct LikelihoodReuse {
    bool enabled = true;
    std::size_t table_capacity = 32;
    std::size_t moi_capacity = 32;
    std::uint64_t clock = 0;  // orders uses, for evicting the least recently used
    CacheCounts tables;
    CacheCounts moi;
    MoiCache moi_cache;
};

// Everything the likelihood keeps between evaluations of one run.
struct LikelihoodCaches {
    SplitCache split;
    LikelihoodReuse reuse;
};

}  // namespace qvx
