// Fast evaluation of the blood-genotype probability table.
//
// The plain enumeration spends one exp and eight pow calls on each of the
// C(n+7, 7) splits of every clone number n, at every evaluation: 3,108,104
// splits for 20 clones. Almost none of that depends on the haplotype
// frequencies: the cell a split is coded to, its multinomial coefficient and
// its eight clone counts depend only on the clone numbers, the detection rule
// and the log-factorial table. They are worked out once per run and kept in
// fit.caches.split; an evaluation then needs only the 8 x 21 powers of the
// frequencies and, per split, eight products and one sum.
//
// The table comes out bit for bit as the plain enumeration makes it:
//   * a coefficient is exp(L) with L formed exactly as the plain code forms
//     it, from the same log-factorial entries (the cache is rebuilt when they
//     change). With the real table there are only 2,739 distinct values up
//     to 20 clones, so a split holds a 16-bit index to its coefficient;
//   * a split's probability is formed in the same order,
//     ((coefficient * pow(f000, i1)) * pow(f001, i2)) * ... * pow(f111, i8),
//     with the powers from the same pow calls; pow(f, 0) = 1 is multiplied
//     like any other power (an exact identity either way);
//   * the splits of each cell are added in the order of the plain
//     enumeration, starting from the cleared cell. Cells never share a sum,
//     so grouping the splits by cell changes no sum, and each running sum
//     stays in a register.
//
// Memory traffic decides the speed at 20 clones, so a split takes six bytes:
// the coefficient index and, for each of the four haplotype pairs (000, 001),
// (010, 011), (100, 101), (110, 111), one byte that indexes the pair of counts
// (x, y), x + y <= 20 (231 pairs). Per evaluation two small tables give the
// powers of the first and of the second haplotype of each pair for each index.
//
// Two shortcuts, both exact:
//   * Range check. The plain enumeration stops at the first split whose
//     probability lies outside [0, 1]. With every frequency in [0, 1], each
//     split probability is a positive coefficient times factors in [0, 1]:
//     non-negative, and no larger than the final sum of its cell (adding
//     non-negative numbers never makes a rounded sum smaller); a coefficient
//     that is not finite leaves its cell infinite or not a number. So when
//     every cell ends in [0, 1], every split was in range. Otherwise, and
//     whenever a frequency lies outside [0, 1] or is not a number, the plain
//     enumeration runs instead: it meets the same values and stops with the
//     same messages, or gives the same table.
//   * Haplotypes of frequency 0. A split that gives a clone to a haplotype of
//     frequency exactly 0 has probability exactly 0 (a finite coefficient
//     times finite factors, one of them 0), and adding 0 leaves a sum
//     unchanged. Those splits are left out through a table built for the
//     set of zero frequencies (the last four sets met are kept): with data
//     types 1, 2 and 4 that leaves 231, 10,626 and 53,130 of the 3,108,104
//     splits at 20 clones.
//
// On top of that, the filled tables of the last few frequency vectors are
// kept (fit.caches.split.filled, by the exact bits of the frequencies): the
// hill-climb moves the clone-number parameters, and returns to frequencies it
// rejected, far more often than it meets new frequencies. A kept table is the
// very table the fill made, so reusing it changes no bit; it is only kept when
// the fill finished without falling back to the plain enumeration, which is
// the one path that can print.
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "likelihood/calc_lnl_internal.h"

namespace qvx {

namespace {

constexpr int kCells = kBloodGenotypes;
constexpr int kPairs = 231;  // pairs of counts (x, y) with x + y <= 20

// Numbering of the pairs of counts (x, y), x + y <= kMaxCloneSlot.
struct PairIndex {
    unsigned char of[kMaxCloneSlot + 1][kMaxCloneSlot + 1] = {};
    unsigned char x[kPairs] = {};
    unsigned char y[kPairs] = {};
    constexpr PairIndex() {
        int k = 0;
        for (int i = 0; i <= kMaxCloneSlot; ++i)
            for (int j = 0; i + j <= kMaxCloneSlot; ++j) {
                of[i][j] = static_cast<unsigned char>(k);
                x[k] = static_cast<unsigned char>(i);
                y[k] = static_cast<unsigned char>(j);
                ++k;
            }
    }
};
constexpr PairIndex kPair;
static_assert(kPairs <= 256, "a pair index must fit in a byte");

int cell_of(const FitContext& fit, int n, const int (&c)[8]) {
    const int m1 = c[4] + c[5] + c[6] + c[7];
    const int m2 = c[2] + c[3] + c[6] + c[7];
    const int m3 = c[1] + c[3] + c[5] + c[7];
    return codon_code(fit, m1, n) * 9 + codon_code(fit, m2, n) * 3 + codon_code(fit, m3, n);
}

bool cache_is_current(const FitContext& fit) {
    const SplitCache& cache = fit.caches.split;
    return cache.valid && cache.max_clones == fit.params.max_clones &&
           cache.lose_minority_clones == fit.params.lose_minority_clones &&
           std::memcmp(&cache.detection_limit, &fit.params.detection_limit, sizeof(double)) == 0 &&
           std::memcmp(cache.ln_factorial, fit.Ln_factorial.data(), sizeof(double) * (fit.params.max_clones + 1)) == 0;
}

void build_cache(const FitContext& fit) {
    SplitCache& cache = fit.caches.split;
    SplitCache::Table& table = cache.all;
    const int max_clones = fit.params.max_clones;
    cache.valid = false;
    cache.sparse.clear();
    cache.filled.clear();

    // Group sizes, then the first split of every group.
    std::vector<std::uint32_t> size(static_cast<std::size_t>(max_clones) * kCells, 0);
    for_each_split(max_clones, [&](int n, const int(&c)[8]) { ++size[(n - 1) * kCells + cell_of(fit, n, c)]; });
    table.group_start.assign(size.size() + 1, 0);
    for (std::size_t g = 0; g < size.size(); ++g) table.group_start[g + 1] = table.group_start[g] + size[g];

    const std::size_t splits = table.group_start.back();
    table.coefficient.assign(splits, 0);
    table.pairs.assign(splits, 0);
    cache.coefficient_value.clear();
    cache.tabled = true;
    cache.finite = true;
    std::unordered_map<std::uint64_t, std::uint16_t> index_of;
    std::vector<std::uint32_t> next(table.group_start.begin(), table.group_start.end() - 1);
    for_each_split(max_clones, [&](int n, const int(&c)[8]) {
        if (!cache.tabled) return;
        const std::uint32_t at = next[(n - 1) * kCells + cell_of(fit, n, c)]++;
        // The log multinomial coefficient, subtracted in haplotype order.
        double L = fit.Ln_factorial[n];
        for (int h = 0; h < 8; ++h) L = L - fit.Ln_factorial[c[h]];
        const double coefficient = std::exp(L);
        if (!std::isfinite(coefficient)) cache.finite = false;
        std::uint64_t bits;
        std::memcpy(&bits, &coefficient, sizeof bits);
        auto found = index_of.find(bits);
        if (found == index_of.end()) {
            // Only a log-factorial table unlike ln k! gives this many values.
            if (cache.coefficient_value.size() > 0xFFFF) {
                cache.tabled = false;
                return;
            }
            found = index_of.emplace(bits, static_cast<std::uint16_t>(cache.coefficient_value.size())).first;
            cache.coefficient_value.push_back(coefficient);
        }
        table.coefficient[at] = found->second;
        std::uint32_t pairs = 0;
        for (int q = 0; q < 4; ++q) pairs |= static_cast<std::uint32_t>(kPair.of[c[2 * q]][c[2 * q + 1]]) << (8 * q);
        table.pairs[at] = pairs;
    });
    if (!cache.tabled) {
        table = SplitCache::Table();
        cache.coefficient_value.clear();
    }

    cache.max_clones = max_clones;
    cache.lose_minority_clones = fit.params.lose_minority_clones;
    cache.detection_limit = fit.params.detection_limit;
    std::memset(cache.ln_factorial, 0, sizeof cache.ln_factorial);
    std::memcpy(cache.ln_factorial, fit.Ln_factorial.data(), sizeof(double) * (max_clones + 1));
    cache.valid = true;
}

// The splits of the full table that give no clone to a haplotype in mask.
void build_sparse(const SplitCache& cache, unsigned mask, SplitCache::Table& sparse) {
    // holds[q][i]: the haplotypes of pair q that pair index i gives clones to.
    unsigned holds[4][kPairs];
    for (int q = 0; q < 4; ++q)
        for (int i = 0; i < kPairs; ++i)
            holds[q][i] = (kPair.x[i] > 0 ? 1u << (2 * q) : 0u) | (kPair.y[i] > 0 ? 1u << (2 * q + 1) : 0u);
    const SplitCache::Table& all = cache.all;
    sparse.coefficient.clear();
    sparse.pairs.clear();
    sparse.group_start.assign(all.group_start.size(), 0);
    for (std::size_t g = 0; g + 1 < all.group_start.size(); ++g) {
        for (std::uint32_t s = all.group_start[g]; s < all.group_start[g + 1]; ++s) {
            const std::uint32_t w = all.pairs[s];
            const unsigned held =
                holds[0][w & 0xff] | holds[1][(w >> 8) & 0xff] | holds[2][(w >> 16) & 0xff] | holds[3][w >> 24];
            if (held & mask) continue;
            sparse.coefficient.push_back(all.coefficient[s]);
            sparse.pairs.push_back(w);
        }
        sparse.group_start[g + 1] = static_cast<std::uint32_t>(sparse.pairs.size());
    }
}

// The table for the haplotypes of frequency 0 in mask, made the latest. A
// frequency that touches 0 now and then during a search should not cost a
// new table at every evaluation, so the last few are kept.
const SplitCache::Table& sparse_table(SplitCache& cache, unsigned mask) {
    constexpr std::size_t kKept = 4;
    std::vector<SplitCache::Sparse>& kept = cache.sparse;
    std::size_t i = 0;
    while (i < kept.size() && kept[i].zero_mask != mask) ++i;
    if (i == kept.size()) {
        if (kept.size() == kKept) kept.pop_back();
        SplitCache::Sparse made;
        made.zero_mask = mask;
        build_sparse(cache, mask, made.table);
        kept.insert(kept.begin(), std::move(made));
    } else if (i > 0) {
        SplitCache::Sparse latest = std::move(kept[i]);
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
        kept.insert(kept.begin(), std::move(latest));
    }
    return kept.front().table;
}

// Sum of the probabilities of one group's splits, added in order to `sum`.
// first/second[256 * q + i]: power of the first/second haplotype of pair q
// for pair index i. Kept out of line: inlined into the fill, the loop ran out
// of registers and reloaded two pointers from the stack on every split.
__attribute__((noinline)) double sum_group(const std::uint16_t* coefficient, const std::uint32_t* pairs,
                                           const std::uint32_t* pairs_end, const double* value, const double* first,
                                           const double* second, double sum) {
    for (; pairs != pairs_end; ++pairs, ++coefficient) {
        const std::uint32_t w = *pairs;
        const std::uint32_t p0 = w & 0xff;
        const std::uint32_t p1 = 256 + ((w >> 8) & 0xff);
        const std::uint32_t p2 = 512 + ((w >> 16) & 0xff);
        const std::uint32_t p3 = 768 + (w >> 24);
        double P = value[*coefficient];
        P = P * first[p0];
        P = P * second[p0];
        P = P * first[p1];
        P = P * second[p1];
        P = P * first[p2];
        P = P * second[p2];
        P = P * first[p3];
        P = P * second[p3];
        sum = sum + P;
    }
    return sum;
}

// Copies the kept table for these frequencies into prob; false when none.
bool reuse_filled(const FitContext& fit, const std::uint64_t (&bits)[8], ProbTable& prob) {
    LikelihoodReuse& reuse = fit.caches.reuse;
    for (SplitCache::Filled& kept : fit.caches.split.filled) {
        if (std::memcmp(kept.freq_bits, bits, sizeof bits) != 0) continue;
        kept.last_use = ++reuse.clock;
        for (int cell = 0; cell < kCells; ++cell)
            std::memcpy(&prob[cell / 9][cell / 3 % 3][cell % 3][1], kept.prob[cell],
                        sizeof(double) * fit.params.max_clones);
        ++reuse.tables.hits;
        return true;
    }
    ++reuse.tables.misses;
    return false;
}

// Keeps a filled table, in place of the least recently used when full.
void keep_filled(const FitContext& fit, const std::uint64_t (&bits)[8], const ProbTable& prob) {
    LikelihoodReuse& reuse = fit.caches.reuse;
    std::vector<SplitCache::Filled>& filled = fit.caches.split.filled;
    if (reuse.table_capacity == 0) return;
    SplitCache::Filled& slot = slot_to_keep(filled, reuse.table_capacity);
    std::memcpy(slot.freq_bits, bits, sizeof bits);
    slot.last_use = ++reuse.clock;
    for (int cell = 0; cell < kCells; ++cell)
        std::memcpy(slot.prob[cell], &prob[cell / 9][cell / 3 % 3][cell % 3][1],
                    sizeof(double) * fit.params.max_clones);
}

void clear_classes(const FitContext& fit, ProbTable& prob) {
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int n = 1; n <= fit.params.max_clones; ++n) prob[a][b][c][n] = 0.0;
}

}  // namespace

void fill_prob_fast(const FitContext& fit, ProbTable& prob) {
    const int max_clones = fit.params.max_clones;
    if (max_clones < 1) return;
    double f[8];
    for_each_haplotype([&](Haplotype h) { f[h.index()] = at(fit.model.freq, h); });
    unsigned zero_mask = 0;
    for (int h = 0; h < 8; ++h) {
        if (!(f[h] >= 0.0 && f[h] <= 1.0)) {  // a NaN too: see the range check above
            fill_prob_plain(fit, prob);
            return;
        }
        if (f[h] == 0.0) zero_mask |= 1u << h;
    }
    if (!cache_is_current(fit)) build_cache(fit);
    SplitCache& cache = fit.caches.split;
    if (!cache.tabled) {
        fill_prob_plain(fit, prob);
        return;
    }
    std::uint64_t bits[8];
    for (int h = 0; h < 8; ++h) bits[h] = std::bit_cast<std::uint64_t>(f[h]);
    const bool reusing = fit.caches.reuse.enabled;
    if (reusing && reuse_filled(fit, bits, prob)) return;
    const SplitCache::Table* table = &cache.all;
    if (zero_mask != 0 && cache.finite) table = &sparse_table(cache, zero_mask);

    // power[h][c] = pow(frequency of haplotype h, c), then laid out by pair.
    double power[8][kMaxCloneSlot + 1];
    for (int h = 0; h < 8; ++h)
        for (int c = 0; c <= max_clones; ++c) power[h][c] = std::pow(f[h], static_cast<double>(c));
    alignas(64) double first[4 * 256];
    alignas(64) double second[4 * 256];
    for (int q = 0; q < 4; ++q)
        for (int x = 0; x <= max_clones; ++x)
            for (int y = 0; x + y <= max_clones; ++y) {
                const int i = kPair.of[x][y];
                first[256 * q + i] = power[2 * q][x];
                second[256 * q + i] = power[2 * q + 1][y];
            }

    const std::uint16_t* coefficient = table->coefficient.data();
    const std::uint32_t* pairs = table->pairs.data();
    const double* value = cache.coefficient_value.data();
    for (int n = 1; n <= max_clones; ++n)
        for (int cell = 0; cell < kCells; ++cell) {
            const std::uint32_t begin = table->group_start[(n - 1) * kCells + cell];
            const std::uint32_t end = table->group_start[(n - 1) * kCells + cell + 1];
            if (begin == end) continue;
            double& slot = prob[cell / 9][cell / 3 % 3][cell % 3][n];
            slot = sum_group(coefficient + begin, pairs + begin, pairs + end, value, first, second, slot);
        }

    // Every split was in range if every cell is (see above); if not, the
    // plain enumeration finds the split and stops, or gives the same table.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int n = 1; n <= max_clones; ++n)
                    if (!(prob[a][b][c][n] >= 0.0 && prob[a][b][c][n] <= 1.0)) {
                        clear_classes(fit, prob);
                        fill_prob_plain(fit, prob);
                        return;
                    }
    if (reusing) keep_filled(fit, bits, prob);
}

}  // namespace qvx
