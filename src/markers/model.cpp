// The data reduced to classes of samples, the chance of every present
// pattern by recursions over clones, and the log-likelihood with its
// gradient.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "exact/exact.h"
#include "markers/markers.h"

namespace qvx::markers {

namespace {

int bit(int K, int h, int k) { return (h >> (K - 1 - k)) & 1; }

int power3(int K) {
    int p = 1;
    for (int k = 0; k < K; ++k) p *= 3;
    return p;
}

int digit(int K, int pattern, int k) {
    for (int j = K - 1; j > k; --j) pattern /= 3;
    return pattern % 3;
}

// Code of a marker where m of n clones are mutant: the exact engine's
// detection rule, the same arithmetic.
int detected(const Model& model, int n, int m) {
    if (m == 0) return 0;
    if (m == n) return 2;
    if (model.lose_minority) {
        const double share = static_cast<double>(m) / n;
        if (share < model.detection_limit) return 0;
        if (share > 1.0 - model.detection_limit) return 2;
    }
    return 1;
}

// Whether some number of clones up to max_clones lets a minority go unseen.
bool minority_can_hide(const Model& model) {
    for (int n = 2; n <= model.max_clones; ++n)
        for (int m = 1; m < n; ++m)
            if (detected(model, n, m) != 1) return true;
    return false;
}

// One clone joins every state of a dense layer, marker by marker. Per
// marker a clone carrying allele a leads code d to d where d = 2a and to 1
// (both) otherwise, so the join is the sum over the 4 pairs (a, new code)
// (0,0) <- 0, (0,1) <- 1 or 2, (1,1) <- 0 or 1, (1,2) <- 2 of the states
// behind each, weighted by the frequencies of the haplotypes: 4^m products
// and 2 (4^m - 3^m) additions for m markers, positive terms only. Arrays are
// over m markers, marker 1 the most significant (pattern digit, haplotype
// bit); `work` holds 3^m doubles.
constexpr std::size_t power3_of(int m) { return m == 0 ? 1 : 3 * power3_of(m - 1); }

template <int m>
struct DenseJoin {
    static constexpr std::size_t r = power3_of(m - 1);  // states of the markers after the first
    static constexpr std::size_t half = std::size_t{1} << (m - 1);

    // out[t] += sum over states s and haplotypes h with s joined by h = t of
    // f[h] in[s]. live[node] says whether some haplotype of the subtree has
    // a frequency other than 0 (a tree in heap order, the haplotypes of f
    // its leaves); subtrees without are left out.
    static void forward(const double* in, const double* f, const char* live, std::size_t node, double* out,
                        double* work) {
        if constexpr (m == 1) {
            out[0] += f[0] * in[0];
            out[1] += f[0] * (in[1] + in[2]) + f[1] * (in[0] + in[1]);
            out[2] += f[1] * in[2];
        } else {
            forward_step(in, f, live, node, out, work, work + r);
        }
    }

    // Marker 1 by its four pairs (allele, code after), the other markers by
    // the recursion; t holds the states behind a pair when two add up.
    static void forward_step(const double* in, const double* f, const char* live, std::size_t node, double* out,
                             double* t, double* w) {
        if (live[2 * node]) {
            DenseJoin<m - 1>::forward(in, f, live, 2 * node, out, w);
            for (std::size_t i = 0; i < r; ++i) t[i] = in[r + i] + in[2 * r + i];
            DenseJoin<m - 1>::forward(t, f, live, 2 * node, out + r, w);
        }
        if (live[2 * node + 1]) {
            for (std::size_t i = 0; i < r; ++i) t[i] = in[i] + in[r + i];
            DenseJoin<m - 1>::forward(t, f + half, live, 2 * node + 1, out + r, w);
            DenseJoin<m - 1>::forward(in + 2 * r, f + half, live, 2 * node + 1, out + 2 * r, w);
        }
    }

    // The adjoint of forward with the states `in` it read and the adjoint
    // `a` of its output: back[s] = sum over h of f[h] a[s joined by h]
    // (overwritten), g[h] += sum over s of in[s] a[s joined by h].
    static void adjoint(const double* in, const double* a, const double* f, double* g, double* back, double* work) {
        if constexpr (m == 1) {
            g[0] += a[0] * in[0] + a[1] * (in[1] + in[2]);
            g[1] += a[1] * (in[0] + in[1]) + a[2] * in[2];
            back[0] = f[0] * a[0] + f[1] * a[1];
            back[1] = f[0] * a[1] + f[1] * a[1];
            back[2] = f[0] * a[1] + f[1] * a[2];
        } else {
            adjoint_step(in, a, f, g, back, work, work + r, work + 2 * r);
        }
    }

    // The pairs in the same order; y holds the adjoint of the states behind
    // a pair of two.
    static void adjoint_step(const double* in, const double* a, const double* f, double* g, double* back, double* t,
                             double* y, double* w) {
        DenseJoin<m - 1>::adjoint(in, a, f, g, back, w);
        DenseJoin<m - 1>::adjoint(in + 2 * r, a + 2 * r, f + half, g + half, back + 2 * r, w);
        for (std::size_t i = 0; i < r; ++i) t[i] = in[r + i] + in[2 * r + i];
        DenseJoin<m - 1>::adjoint(t, a + r, f, g, y, w);
        for (std::size_t i = 0; i < r; ++i) {
            back[r + i] = y[i];
            back[2 * r + i] += y[i];
        }
        for (std::size_t i = 0; i < r; ++i) t[i] = in[i] + in[r + i];
        DenseJoin<m - 1>::adjoint(t, a + r, f + half, g + half, y, w);
        for (std::size_t i = 0; i < r; ++i) {
            back[i] += y[i];
            back[r + i] += y[i];
        }
    }
};

// The dense layers take the time of about this many sparse joins per 4^K
// (measured at 3 to 8 markers).
constexpr double kDenseJoins = 1.5;

using DenseForward = void (*)(const double*, const double*, const char*, std::size_t, double*, double*);
using DenseAdjoint = void (*)(const double*, const double*, const double*, double*, double*, double*);

template <std::size_t... m>
constexpr std::array<DenseForward, sizeof...(m)> forwards(std::index_sequence<m...>) {
    return {&DenseJoin<static_cast<int>(m) + 1>::forward...};
}
template <std::size_t... m>
constexpr std::array<DenseAdjoint, sizeof...(m)> adjoints(std::index_sequence<m...>) {
    return {&DenseJoin<static_cast<int>(m) + 1>::adjoint...};
}
constexpr auto kDenseForward = forwards(std::make_index_sequence<kMaxMarkers>{});
constexpr auto kDenseAdjoint = adjoints(std::make_index_sequence<kMaxMarkers>{});

// The values the number of clones mutant at one marker takes with n
// clones: the numbers a clone of some included haplotype can give, the ones
// that leave the marker mixed for good (whatever clones join, up to
// max_clones) merged into one value.
struct CountValues {
    std::vector<int> m;         // per value: a number mutant it stands for
    std::vector<int> code;      // per value: the code of the marker
    std::vector<int> value_of;  // per number 0..n: its value, or -1 where no clones give it
    int for_good = -1;          // the value of the numbers mixed for good, or -1
};

// [n][k] for n = 0..max_clones.
std::vector<std::vector<CountValues>> count_values(const Model& model) {
    const int K = model.K, M = model.max_clones;
    const std::size_t uM = static_cast<std::size_t>(M);
    // good[n][m]: m of n clones mutant shows mixed, and so do all the numbers
    // more clones can lead to.
    std::vector<std::vector<char>> good(uM + 1);
    for (int n = M; n >= 0; --n) {
        const std::size_t un = static_cast<std::size_t>(n);
        good[un].assign(un + 1, 0);
        for (int m = 0; m <= n; ++m) {
            const std::size_t um = static_cast<std::size_t>(m);
            good[un][um] = detected(model, n, m) == 1 && (n == M || (good[un + 1][um] && good[un + 1][um + 1]));
        }
    }
    std::vector<std::vector<CountValues>> values(uM + 1, std::vector<CountValues>(static_cast<std::size_t>(K)));
    for (int k = 0; k < K; ++k) {
        bool held[2] = {false, false};
        for (int h : model.haplotypes) held[bit(K, h, k)] = true;
        for (int n = 0; n <= M; ++n) {
            CountValues& c = values[static_cast<std::size_t>(n)][static_cast<std::size_t>(k)];
            c.value_of.assign(static_cast<std::size_t>(n) + 1, -1);
            for (int m = 0; m <= n; ++m) {
                if (!(held[0] && held[1]) && m != (held[1] ? n : 0)) continue;
                int& v = c.value_of[static_cast<std::size_t>(m)];
                if (n > 0 && good[static_cast<std::size_t>(n)][static_cast<std::size_t>(m)] && c.for_good >= 0) {
                    v = c.for_good;
                    continue;
                }
                v = static_cast<int>(c.m.size());
                if (n > 0 && good[static_cast<std::size_t>(n)][static_cast<std::size_t>(m)]) c.for_good = v;
                c.m.push_back(m);
                c.code.push_back(n == 0 ? 0 : detected(model, n, m));
            }
        }
    }
    return values;
}

// States of a layer of counts: the product of the values at every marker.
double count_states(const std::vector<CountValues>& layer) {
    double states = 1.0;
    for (const CountValues& c : layer) states *= static_cast<double>(c.m.size());
    return states;
}

std::string sample_name(const Data& data, std::size_t i) {
    if (i < data.samples.size() && !data.samples[i].empty()) return data.samples[i];
    return "sample " + std::to_string(i + 1);
}

}  // namespace

Model Model::build(const Data& data, const Settings& settings) {
    Model m;
    m.K = static_cast<int>(data.markers.size());
    if (m.K < 1 || m.K > kMaxMarkers)
        throw Refused("the analysis takes 1 to " + std::to_string(kMaxMarkers) + " markers, not " +
                      std::to_string(m.K));
    if (settings.max_clones < 1 || settings.max_clones > 60)
        throw Refused("max_clones must be 1 to 60, not " + std::to_string(settings.max_clones));
    if (settings.lose_minority && !(settings.detection_limit >= 0.0 && settings.detection_limit < 0.5))
        throw Refused("the detection limit must be at least 0 and below 0.5");
    m.max_clones = settings.max_clones;
    m.lose_minority = settings.lose_minority;
    m.detection_limit = settings.lose_minority ? settings.detection_limit : 0.0;
    m.clonality_known = settings.moi == MoiFamily::known;
    m.family = settings.moi == MoiFamily::poisson ? 1 : settings.moi == MoiFamily::cpoisson ? 2 : 0;
    if (!data.clones.empty() && data.clones.size() != data.codes.size())
        throw Refused("the clone counts are not one per sample");

    std::map<std::vector<int>, std::size_t> index;
    const int M = m.max_clones;
    for (std::size_t i = 0; i < data.codes.size(); ++i) {
        const std::vector<int>& row = data.codes[i];
        if (static_cast<int>(row.size()) != m.K)
            throw Refused(sample_name(data, i) + " has " + std::to_string(row.size()) + " codes for " +
                          std::to_string(m.K) + " markers");
        bool typed = false;
        for (int c : row) {
            if (c != 0 && c != 1 && c != 2 && c != kMissing)
                throw Refused(sample_name(data, i) + ": code " + std::to_string(c) +
                              " is not 0 (wildtype), 1 (mixed), 2 (mutant) or missing");
            typed = typed || c != kMissing;
        }
        int n = 1;
        if (m.clonality_known) {
            const int given = data.clones.empty() ? 0 : data.clones[i];
            if (given < 1)
                throw Refused(sample_name(data, i) + " has no number of clones, which a known clonality needs");
            if (given > M)
                throw Refused(sample_name(data, i) + " has " + std::to_string(given) +
                              " clones, more than max_clones " + std::to_string(M));
            n = given;
        }
        if (!typed) continue;  // tells nothing about the frequencies
        auto [it, fresh] = index.emplace(row, m.classes.size());
        if (fresh) {
            Class c;
            c.count.assign(static_cast<std::size_t>(M) + 1, 0);
            // Every pattern the row may stand for, missing markers expanded.
            c.patterns.push_back(0);
            for (int k = 0; k < m.K; ++k) {
                std::vector<int> next;
                for (int p : c.patterns)
                    for (int d = 0; d < 3; ++d)
                        if (row[static_cast<std::size_t>(k)] == kMissing || row[static_cast<std::size_t>(k)] == d)
                            next.push_back(p * 3 + d);
                c.patterns.swap(next);
            }
            m.classes.push_back(c);
        }
        ++m.classes[it->second].count[static_cast<std::size_t>(n)];
        ++m.samples;
    }
    if (m.samples == 0) throw Refused("no sample has a typed marker");

    // The multinomial constant, as the exact engine takes it.
    for (int n = 1; n <= (m.clonality_known ? M : 1); ++n) {
        int total = 0;
        for (const Class& c : m.classes) {
            const int k = c.count[static_cast<std::size_t>(n)];
            total += k;
            m.constant -= std::lgamma(k + 1.0);
        }
        if (m.clonality_known) m.constant += std::lgamma(total + 1.0);
    }

    // A haplotype is kept when the codes of some class allow its allele at
    // every marker: a mixed or missing marker allows both, a pure one its
    // own allele, and the other too where a minority clone can go unseen.
    const bool hide = minority_can_hide(m);
    for (int h = 0; h < m.haplotype_count(); ++h) {
        bool held = false;
        for (auto& [row, c] : index) {
            bool fits = true;
            for (int k = 0; k < m.K && fits; ++k) {
                const int code = row[static_cast<std::size_t>(k)];
                if (code == 1 || code == kMissing || hide) continue;
                fits = code == 2 * bit(m.K, h, k);
            }
            if (fits) {
                held = true;
                break;
            }
        }
        (held ? m.haplotypes : m.excluded).push_back(h);
    }
    return m;
}

double lost_clone_cost(const Model& model) {
    if (!model.lose_minority || !minority_can_hide(model)) return 0.0;
    const std::vector<std::vector<CountValues>> values = count_values(model);
    const double H = static_cast<double>(model.haplotypes.size());
    double cost = H * H * H / 2;  // the search's own step (SLSQP)
    // Walking a state takes about as long as 8 multiply-adds.
    for (int n = 1; n <= model.max_clones; ++n)
        cost += count_states(values[static_cast<std::size_t>(n) - 1]) * (H + 8.0);
    return cost;
}

PatternChances::PatternChances(const Model& model, Layers layers) : model_(model) {
    const int K = model.K, M = model.max_clones;
    const int H = static_cast<int>(model.haplotypes.size());
    slot_.assign(static_cast<std::size_t>(power3(K)), -1);
    for (const Model::Class& c : model.classes)
        for (int p : c.patterns) slot_[static_cast<std::size_t>(p)] = 0;
    for (int p = 0; p < power3(K); ++p)
        if (slot_[static_cast<std::size_t>(p)] == 0) {
            slot_[static_cast<std::size_t>(p)] = static_cast<int>(present_.size());
            present_.push_back(p);
        }
    P_.assign(static_cast<std::size_t>(M) + 1, std::vector<double>(present_.size(), 0.0));
    f_.assign(static_cast<std::size_t>(model.haplotype_count()), 0.0);
    by_counts_ = model.lose_minority && minority_can_hide(model);

    if (!by_counts_) {
        // The patterns below a present one: its pure markers as they are,
        // its mixed ones any code. Patterns only grow as clones join, so
        // nothing else can lead to a present pattern.
        std::vector<int> state_of(static_cast<std::size_t>(power3(K)), -1);
        for (int p : present_) {
            std::vector<int> below = {0};
            for (int k = 0; k < K; ++k) {
                const int d = digit(K, p, k);
                std::vector<int> next;
                for (int b : below)
                    for (int e = 0; e < 3; ++e)
                        if (d == 1 || e == d) next.push_back(b * 3 + e);
                below.swap(next);
            }
            for (int b : below) state_of[static_cast<std::size_t>(b)] = 0;
        }
        // Per layer a state has a join to each pattern its pure markers may
        // turn into (two each).
        double sparse_joins = 0.0;
        for (int p = 0; p < power3(K); ++p)
            if (state_of[static_cast<std::size_t>(p)] == 0) {
                double joins = 1.0;
                for (int k = 0; k < K; ++k) joins *= digit(K, p, k) == 1 ? 1.0 : 2.0;
                sparse_joins += joins;
            }
        dense_ =
            layers == Layers::dense || (layers == Layers::automatic && sparse_joins > kDenseJoins * std::pow(4.0, K));
        if (dense_) {
            state_slot_ = slot_;
            first_.assign(static_cast<std::size_t>(H), -1);
            for (int i = 0; i < H; ++i) {
                int q = 0;
                for (int k = 0; k < K; ++k) q = q * 3 + 2 * bit(K, model.haplotypes[static_cast<std::size_t>(i)], k);
                first_[static_cast<std::size_t>(i)] = q;
            }
            dense_f_.assign(static_cast<std::size_t>(model.haplotype_count()), 0.0);
            live_.assign(2 * dense_f_.size(), 0);
            work_.assign(static_cast<std::size_t>(power3(K)), 0.0);
            layer_.assign(static_cast<std::size_t>(M) + 1,
                          std::vector<double>(static_cast<std::size_t>(power3(K)), 0.0));
            return;
        }
        for (int p = 0; p < power3(K); ++p)
            if (state_of[static_cast<std::size_t>(p)] == 0) {
                state_of[static_cast<std::size_t>(p)] = static_cast<int>(state_pattern_.size());
                state_pattern_.push_back(p);
            }
        const std::size_t S = state_pattern_.size();
        // Only the joins that stay below a present pattern are kept.
        step_start_.assign(S + 1, 0);
        step_hap_start_.assign(1, 0);
        state_slot_.assign(S, -1);
        std::vector<std::pair<int, int>> joins;  // (state reached, haplotype index)
        for (std::size_t s = 0; s < S; ++s) {
            const int p = state_pattern_[s];
            state_slot_[s] = slot_[static_cast<std::size_t>(p)];
            joins.clear();
            for (int i = 0; i < H; ++i) {
                const int h = model.haplotypes[static_cast<std::size_t>(i)];
                int q = 0;
                for (int k = 0; k < K; ++k) {
                    const int d = digit(K, p, k), a = bit(K, h, k);
                    q = q * 3 + (d == 2 * a ? d : 1);
                }
                const int to = state_of[static_cast<std::size_t>(q)];
                if (to >= 0) joins.emplace_back(to, i);
            }
            std::sort(joins.begin(), joins.end());
            for (std::size_t j = 0; j < joins.size(); ++j) {
                if (j == 0 || joins[j].first != joins[j - 1].first) {
                    if (j > 0) step_hap_start_.push_back(step_hap_.size());
                    step_to_.push_back(joins[j].first);
                }
                step_hap_.push_back(joins[j].second);
            }
            if (!joins.empty()) step_hap_start_.push_back(step_hap_.size());
            step_start_[s + 1] = step_to_.size();
        }
        step_f_.assign(step_to_.size(), 0.0);
        first_.assign(static_cast<std::size_t>(H), -1);
        for (int i = 0; i < H; ++i) {
            int q = 0;
            for (int k = 0; k < K; ++k) q = q * 3 + 2 * bit(K, model.haplotypes[static_cast<std::size_t>(i)], k);
            first_[static_cast<std::size_t>(i)] = state_of[static_cast<std::size_t>(q)];
        }
        layer_.assign(static_cast<std::size_t>(M) + 1, std::vector<double>(S, 0.0));
        return;
    }

    // Lost clones: layer n holds the values of the numbers of mutant clones
    // at every marker.
    const std::vector<std::vector<CountValues>> values = count_values(model);
    layer_.assign(static_cast<std::size_t>(M) + 1, {});
    count_size_.assign(static_cast<std::size_t>(M) + 1, std::vector<int>(static_cast<std::size_t>(K), 1));
    count_step_.assign(static_cast<std::size_t>(M) + 1, {});
    count_slot_.assign(static_cast<std::size_t>(M) + 1, {});
    count_first_.assign(static_cast<std::size_t>(H), 0);
    for (int i = 0; i < H; ++i) {
        const int h = model.haplotypes[static_cast<std::size_t>(i)];
        last_hap_[h & 1].push_back(i);
        last_rest_[h & 1].push_back(h >> 1);
    }
    for (int n = 1; n <= M; ++n) {
        const std::size_t un = static_cast<std::size_t>(n);
        const std::vector<CountValues>& now = values[un];
        const std::vector<CountValues>& before = values[un - 1];
        std::vector<int> stride(static_cast<std::size_t>(K) + 1, 1);
        for (int k = K - 1; k >= 0; --k) {
            const std::size_t uk = static_cast<std::size_t>(k);
            count_size_[un][uk] = static_cast<int>(now[uk].m.size());
            stride[uk] = stride[uk + 1] * count_size_[un][uk];
        }
        layer_[un].assign(static_cast<std::size_t>(stride[0]), 0.0);
        count_step_[un].assign(static_cast<std::size_t>(K), {});
        for (int k = 0; k < K; ++k) {
            const std::size_t uk = static_cast<std::size_t>(k);
            std::vector<int>& step = count_step_[un][uk];
            step.assign(2 * before[uk].m.size(), 0);
            for (std::size_t v = 0; v < before[uk].m.size(); ++v)
                for (int a = 0; a < 2; ++a) {
                    const int to = static_cast<int>(v) == before[uk].for_good
                                       ? now[uk].for_good
                                       : now[uk].value_of[static_cast<std::size_t>(before[uk].m[v] + a)];
                    step[2 * v + static_cast<std::size_t>(a)] = std::max(to, 0) * stride[uk + 1];
                }
        }
        if (n == 1)
            for (int i = 0; i < H; ++i)
                for (int k = 0; k < K; ++k) {
                    const int a = bit(K, model.haplotypes[static_cast<std::size_t>(i)], k);
                    count_first_[static_cast<std::size_t>(i)] +=
                        count_step_[1][static_cast<std::size_t>(k)][static_cast<std::size_t>(a)];
                }
        // Walk the states of layer n in index order.
        std::vector<int> v(static_cast<std::size_t>(K), 0);
        auto& slots = count_slot_[un];
        slots.assign(layer_[un].size(), -1);
        for (std::size_t idx = 0; idx < slots.size(); ++idx) {
            int p = 0;
            for (int k = 0; k < K; ++k)
                p = p * 3 +
                    now[static_cast<std::size_t>(k)].code[static_cast<std::size_t>(v[static_cast<std::size_t>(k)])];
            slots[idx] = slot_[static_cast<std::size_t>(p)];
            for (int k = K - 1; k >= 0; --k) {
                if (++v[static_cast<std::size_t>(k)] < count_size_[un][static_cast<std::size_t>(k)]) break;
                v[static_cast<std::size_t>(k)] = 0;
            }
        }
    }
}

// Calls visit(idx, T, s0, s1) for every state idx of layer n - 1: a clone
// of an included haplotype h leads it to state T[h without the last marker]
// + s0 or s1 (its allele at the last marker 0 or 1) of layer n.
template <class Visit>
void PatternChances::walk_counts(int n, Visit&& visit) const {
    const std::vector<int>& size = count_size_[static_cast<std::size_t>(n) - 1];
    const auto& steps = count_step_[static_cast<std::size_t>(n)];
    const std::size_t K = size.size(), last = K - 1;
    std::vector<int> value(K, 0), T(std::size_t{1} << last, 0);
    const std::size_t inner = static_cast<std::size_t>(size[last]);
    std::size_t idx = 0;
    while (true) {
        // Haplotype bits appended marker by marker, marker 1 the most significant.
        T[0] = 0;
        for (std::size_t k = 0, len = 1; k < last; ++k, len *= 2) {
            const int s0 = steps[k][2 * static_cast<std::size_t>(value[k])];
            const int s1 = steps[k][2 * static_cast<std::size_t>(value[k]) + 1];
            for (std::size_t j = len; j-- > 0;) {
                T[2 * j + 1] = T[j] + s1;
                T[2 * j] = T[j] + s0;
            }
        }
        for (std::size_t v = 0; v < inner; ++v, ++idx) visit(idx, T.data(), steps[last][2 * v], steps[last][2 * v + 1]);
        std::size_t k = last;
        while (k-- > 0) {
            if (++value[k] < size[k]) break;
            value[k] = 0;
        }
        if (k == static_cast<std::size_t>(-1)) return;
    }
}

double PatternChances::P(int n, int pattern) const {
    const int s = slot_[static_cast<std::size_t>(pattern)];
    return s < 0 ? 0.0 : P_[static_cast<std::size_t>(n)][static_cast<std::size_t>(s)];
}

void PatternChances::compute(const std::vector<double>& f) {
    f_ = f;
    if (by_counts_)
        compute_counts();
    else if (dense_)
        compute_dense();
    else
        compute_codes();
}

void PatternChances::compute_dense() {
    const auto& haps = model_.haplotypes;
    const std::size_t H = haps.size();
    for (int h : haps) dense_f_[static_cast<std::size_t>(h)] = f_[static_cast<std::size_t>(h)];
    const std::size_t leaves = dense_f_.size();
    for (std::size_t h = 0; h < leaves; ++h) live_[leaves + h] = dense_f_[h] != 0.0;
    for (std::size_t node = leaves; node-- > 1;) live_[node] = live_[2 * node] || live_[2 * node + 1];
    const DenseForward join = kDenseForward[static_cast<std::size_t>(model_.K) - 1];
    for (int n = 1; n <= model_.max_clones; ++n) {
        std::vector<double>& cur = layer_[static_cast<std::size_t>(n)];
        std::fill(cur.begin(), cur.end(), 0.0);
        if (n == 1)
            for (std::size_t i = 0; i < H; ++i)
                cur[static_cast<std::size_t>(first_[i])] = dense_f_[static_cast<std::size_t>(haps[i])];
        else if (live_[1])
            join(layer_[static_cast<std::size_t>(n) - 1].data(), dense_f_.data(), live_.data(), 1, cur.data(),
                 work_.data());
        std::vector<double>& P = P_[static_cast<std::size_t>(n)];
        for (std::size_t slot = 0; slot < present_.size(); ++slot)
            P[slot] = cur[static_cast<std::size_t>(present_[slot])];
    }
}

void PatternChances::compute_codes() {
    const auto& haps = model_.haplotypes;
    const std::size_t H = haps.size(), S = state_pattern_.size();
    for (std::size_t g = 0; g < step_to_.size(); ++g) {
        double c = 0.0;
        for (std::size_t j = step_hap_start_[g]; j < step_hap_start_[g + 1]; ++j)
            c += f_[static_cast<std::size_t>(haps[static_cast<std::size_t>(step_hap_[j])])];
        step_f_[g] = c;
    }
    for (int n = 1; n <= model_.max_clones; ++n) {
        std::vector<double>& cur = layer_[static_cast<std::size_t>(n)];
        std::fill(cur.begin(), cur.end(), 0.0);
        if (n == 1) {
            for (std::size_t i = 0; i < H; ++i)
                if (first_[i] >= 0) cur[static_cast<std::size_t>(first_[i])] += f_[static_cast<std::size_t>(haps[i])];
        } else {
            const std::vector<double>& prev = layer_[static_cast<std::size_t>(n) - 1];
            for (std::size_t s = 0; s < S; ++s) {
                const double v = prev[s];
                if (v == 0.0) continue;
                for (std::size_t g = step_start_[s]; g < step_start_[s + 1]; ++g)
                    cur[static_cast<std::size_t>(step_to_[g])] += step_f_[g] * v;
            }
        }
        std::vector<double>& P = P_[static_cast<std::size_t>(n)];
        for (std::size_t s = 0; s < S; ++s)
            if (state_slot_[s] >= 0) P[static_cast<std::size_t>(state_slot_[s])] = cur[s];
    }
}

void PatternChances::compute_counts() {
    const auto& haps = model_.haplotypes;
    const std::size_t H = haps.size();
    std::vector<double> fh(H);
    for (std::size_t i = 0; i < H; ++i) fh[i] = f_[static_cast<std::size_t>(haps[i])];
    // The haplotypes of frequency above 0 only, by their allele at the last marker.
    std::vector<int> live_rest[2];
    std::vector<double> live_f[2];
    for (int a = 0; a < 2; ++a)
        for (std::size_t j = 0; j < last_hap_[a].size(); ++j) {
            const double f = fh[static_cast<std::size_t>(last_hap_[a][j])];
            if (f == 0.0) continue;
            live_rest[a].push_back(last_rest_[a][j]);
            live_f[a].push_back(f);
        }
    for (int n = 1; n <= model_.max_clones; ++n) {
        const std::size_t un = static_cast<std::size_t>(n);
        std::vector<double>& cur = layer_[un];
        std::fill(cur.begin(), cur.end(), 0.0);
        if (n == 1) {
            for (std::size_t i = 0; i < H; ++i) cur[static_cast<std::size_t>(count_first_[i])] += fh[i];
        } else {
            const std::vector<double>& prev = layer_[un - 1];
            walk_counts(n, [&](std::size_t idx, const int* T, int s0, int s1) {
                const double x = prev[idx];
                if (x == 0.0) return;
                for (int a = 0; a < 2; ++a) {
                    double* to = cur.data() + (a ? s1 : s0);
                    const std::vector<int>& rest = live_rest[a];
                    const std::vector<double>& f = live_f[a];
                    for (std::size_t j = 0; j < rest.size(); ++j) to[T[rest[j]]] += f[j] * x;
                }
            });
        }
        std::vector<double>& P = P_[un];
        std::fill(P.begin(), P.end(), 0.0);
        const std::vector<int>& slots = count_slot_[un];
        for (std::size_t idx = 0; idx < cur.size(); ++idx)
            if (slots[idx] >= 0) P[static_cast<std::size_t>(slots[idx])] += cur[idx];
    }
}

void PatternChances::gradient(const std::vector<std::vector<double>>& weight, std::vector<double>& grad) const {
    const auto& haps = model_.haplotypes;
    const std::size_t H = haps.size();
    const int M = model_.max_clones;
    grad.assign(static_cast<std::size_t>(model_.haplotype_count()), 0.0);
    std::vector<double> fh(H), g(H, 0.0);
    for (std::size_t i = 0; i < H; ++i) fh[i] = f_[static_cast<std::size_t>(haps[i])];
    // The adjoint of layer n: its weights, plus what layer n + 1 passes back.
    auto weights_of = [&](int n, std::vector<double>& adj) {
        const std::size_t un = static_cast<std::size_t>(n);
        const std::vector<int>& slots = by_counts_ ? count_slot_[un] : state_slot_;
        adj.assign(layer_[un].size(), 0.0);
        for (std::size_t idx = 0; idx < adj.size(); ++idx)
            if (slots[idx] >= 0) adj[idx] = weight[un][static_cast<std::size_t>(slots[idx])];
    };
    std::vector<double>& adj = adj_;
    std::vector<double>& back = back_;
    if (dense_) {
        const DenseAdjoint join = kDenseAdjoint[static_cast<std::size_t>(model_.K) - 1];
        std::vector<double> gd(dense_f_.size(), 0.0);
        weights_of(M, adj);
        back.assign(adj.size(), 0.0);
        for (int n = M; n >= 2; --n) {
            join(layer_[static_cast<std::size_t>(n) - 1].data(), adj.data(), dense_f_.data(), gd.data(), back.data(),
                 work_.data());
            const std::vector<double>& w = weight[static_cast<std::size_t>(n) - 1];
            for (std::size_t slot = 0; slot < present_.size(); ++slot)
                back[static_cast<std::size_t>(present_[slot])] += w[slot];
            adj.swap(back);
        }
        for (std::size_t i = 0; i < H; ++i) {
            const std::size_t h = static_cast<std::size_t>(haps[i]);
            grad[h] = gd[h] + adj[static_cast<std::size_t>(first_[i])];
        }
        return;
    }
    if (!by_counts_) step_grad_.assign(step_to_.size(), 0.0);
    // With lost clones: frequencies and gradient by the allele at the last marker.
    std::vector<double> last_f[2], last_g[2];
    for (int a = 0; a < 2 && by_counts_; ++a) {
        for (int i : last_hap_[a]) last_f[a].push_back(fh[static_cast<std::size_t>(i)]);
        last_g[a].assign(last_f[a].size(), 0.0);
    }
    weights_of(M, adj);
    for (int n = M; n >= 2; --n) {
        const std::size_t un = static_cast<std::size_t>(n);
        weights_of(n - 1, back);
        const std::vector<double>& prev = layer_[un - 1];
        if (by_counts_) {
            walk_counts(n, [&](std::size_t idx, const int* T, int s0, int s1) {
                const double v = prev[idx];
                double b = 0.0;
                for (int a = 0; a < 2; ++a) {
                    const double* from = adj.data() + (a ? s1 : s0);
                    const std::vector<int>& rest = last_rest_[a];
                    const std::vector<double>& f = last_f[a];
                    std::vector<double>& ga = last_g[a];
                    for (std::size_t j = 0; j < rest.size(); ++j) {
                        const double w = from[T[rest[j]]];
                        ga[j] += w * v;
                        b += f[j] * w;
                    }
                }
                back[idx] += b;
            });
        } else {
            for (std::size_t idx = 0; idx < prev.size(); ++idx) {
                const double v = prev[idx];
                double b = 0.0;
                for (std::size_t t = step_start_[idx]; t < step_start_[idx + 1]; ++t) {
                    const double a = adj[static_cast<std::size_t>(step_to_[t])];
                    step_grad_[t] += a * v;
                    b += step_f_[t] * a;
                }
                back[idx] += b;
            }
        }
        adj.swap(back);
    }
    for (int a = 0; a < 2 && by_counts_; ++a)
        for (std::size_t j = 0; j < last_hap_[a].size(); ++j)
            g[static_cast<std::size_t>(last_hap_[a][j])] += last_g[a][j];
    if (!by_counts_)
        for (std::size_t t = 0; t < step_to_.size(); ++t)
            for (std::size_t j = step_hap_start_[t]; j < step_hap_start_[t + 1]; ++j)
                g[static_cast<std::size_t>(step_hap_[j])] += step_grad_[t];
    for (std::size_t i = 0; i < H; ++i) {
        const int at = by_counts_ ? count_first_[i] : first_[i];
        if (at >= 0) g[i] += adj[static_cast<std::size_t>(at)];
        grad[static_cast<std::size_t>(haps[i])] = g[i];
    }
}

double log_likelihood(const Model& model, PatternChances& chances, const Point& x, Gradient* grad) {
    constexpr double kImpossible = -std::numeric_limits<double>::infinity();
    const int M = model.max_clones;
    const std::size_t uM = static_cast<std::size_t>(M);
    chances.compute(x.f);
    double LL = model.constant;
    std::vector<std::vector<double>> weight;
    if (grad) {
        *grad = Gradient{};
        weight.assign(uM + 1, std::vector<double>(static_cast<std::size_t>(chances.slots()), 0.0));
    }
    auto class_chance = [&](const Model::Class& c, int n) {
        double s = 0.0;
        for (int p : c.patterns) s += chances.P(n, p);
        return s;
    };
    if (model.clonality_known) {
        for (const Model::Class& c : model.classes)
            for (int n = 1; n <= M; ++n) {
                const int k = c.count[static_cast<std::size_t>(n)];
                if (k == 0) continue;
                const double P = class_chance(c, n);
                if (!(P > 0.0)) return kImpossible;
                LL += k * std::log(P);
                if (grad)
                    for (int p : c.patterns)
                        weight[static_cast<std::size_t>(n)][static_cast<std::size_t>(chances.slot_of(p))] += k / P;
            }
    } else {
        const exact::Moi moi = exact::moi_distribution(model.family, M, x.mean, x.disp, grad != nullptr);
        std::vector<double> dLL_dq(grad ? uM + 1 : 0, 0.0);
        std::vector<double> Pn(uM + 1, 0.0);
        for (const Model::Class& c : model.classes) {
            const int k = c.count[1];
            if (k == 0) continue;
            double R = 0.0;
            for (int n = 1; n <= M; ++n) {
                Pn[static_cast<std::size_t>(n)] = class_chance(c, n);
                R += moi.q[static_cast<std::size_t>(n)] * Pn[static_cast<std::size_t>(n)];
            }
            if (!(R > 0.0)) return kImpossible;
            LL += k * std::log(R);
            if (grad) {
                const double w = k / R;
                for (int n = 1; n <= M; ++n) {
                    const std::size_t un = static_cast<std::size_t>(n);
                    for (int p : c.patterns) weight[un][static_cast<std::size_t>(chances.slot_of(p))] += w * moi.q[un];
                    dLL_dq[un] += w * Pn[un];
                }
            }
        }
        if (grad && M > 1)
            for (std::size_t n = 1; n <= uM; ++n) {
                grad->mean += dLL_dq[n] * moi.dq_dmean[n];
                grad->disp += dLL_dq[n] * moi.dq_ddisp[n];
            }
    }
    if (grad) chances.gradient(weight, grad->f);
    return LL;
}

double kkt_violation(const Model& model, PatternChances& chances, const Point& x) {
    Gradient g;
    const double LL = log_likelihood(model, chances, x, &g);
    if (!std::isfinite(LL)) return std::numeric_limits<double>::infinity();
    double weighted = 0.0, total = 0.0;
    for (int h : model.haplotypes) {
        weighted += x.f[static_cast<std::size_t>(h)] * g.f[static_cast<std::size_t>(h)];
        total += x.f[static_cast<std::size_t>(h)];
    }
    const double lambda = weighted / total;
    double worst = 0.0;
    for (int h : model.haplotypes) {
        const double d = g.f[static_cast<std::size_t>(h)] - lambda;
        worst = std::max(worst, x.f[static_cast<std::size_t>(h)] > 0.0 ? std::fabs(d) : std::max(d, 0.0));
    }
    auto bounded = [&](double v, double lo, double hi, double d) {
        double pg = d * v;
        if (v <= lo && pg < 0.0) pg = 0.0;
        if (v >= hi && pg > 0.0) pg = 0.0;
        worst = std::max(worst, std::fabs(pg));
    };
    if (model.moi_free()) bounded(x.mean, exact::kMeanLow, exact::kMeanHigh, g.mean);
    if (model.disp_free()) bounded(x.disp, exact::kDispLow, exact::kDispHigh, g.disp);
    return worst / std::max(1.0, std::fabs(LL));
}

}  // namespace qvx::markers
