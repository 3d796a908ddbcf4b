// The exact likelihood: MOI distribution with its derivatives, the chance of
// each blood genotype for every number of clones by recursions over clones,
// and the log-likelihood with its gradient.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <atomic>

#include "exact/exact.h"

namespace qvx::exact {

namespace {

int bit(int h, int codon) { return (h >> (2 - codon)) & 1; }

// Code of one codon after one more clone carrying `allele` joins clones that
// showed `code` (0 wildtype only, 1 both, 2 mutant only).
int join(int code, int allele) { return code == 2 * allele ? code : 1; }

}  // namespace

Model Model::from_context(const FitContext& ctx) {
    Model m;
    m.max_clones = ctx.params.max_clones;
    m.lose_minority_clones = ctx.params.lose_minority_clones == 'y';
    m.detection_limit = ctx.params.detection_limit;
    m.clonality_known = ctx.params.clonality_known == 'y';
    m.distribution_type = ctx.params.distribution_type;
    for_each_haplotype([&](Haplotype h) {
        if (at(ctx.model.haplotype_included, h) == 'y') m.haplotypes.push_back(h.index());
    });
    m.counts.assign(m.max_clones + 1, {});
    const int last = m.clonality_known ? m.max_clones : 1;
    for (int n = 1; n <= last; ++n) {
        int total = 0;
        for (int p = 0; p < kPatterns; ++p) {
            const int k = ctx.obs.observed[p / 9][(p / 3) % 3][p % 3][n];
            m.counts[n][p] = k;
            total += k;
            m.constant -= std::lgamma(k + 1.0);
        }
        if (m.clonality_known) m.constant += std::lgamma(total + 1.0);
    }
    return m;
}

Moi moi_distribution(int family, int max_clones, double mean, double disp, bool derivatives) {
    const int M = max_clones;
    Moi moi;
    moi.q.assign(M + 1, 0.0);
    if (derivatives) {
        moi.dq_dmean.assign(M + 1, 0.0);
        moi.dq_ddisp.assign(M + 1, 0.0);
    }
    const double m = mean;
    const double k = family == 1 ? kDispersalCap : disp;
    // log q[n] for the conditioned, untruncated distribution.
    double log_p0 = 0.0, log_norm = 0.0, lg_k = 0.0, log1p_k_over_m = 0.0;
    if (family == 2) {
        log_norm = std::log(std::expm1(m));  // P(n >= 1) of the Poisson times e^m
    } else {
        log_p0 = -k * std::log1p(m / k);
        log_norm = std::log(-std::expm1(log_p0));  // 1 - P(0) without cancellation
        lg_k = std::lgamma(k);
        log1p_k_over_m = std::log1p(k / m);
    }
    auto log_q = [&](int n) {
        if (family == 2) return n * std::log(m) - std::lgamma(n + 1.0) - log_norm;
        return std::lgamma(n + k) - lg_k - std::lgamma(n + 1.0) + log_p0 - n * log1p_k_over_m - log_norm;
    };
    // Successive terms by their ratio, q[n] / q[n - 1]; from ln q[n] itself
    // where the first term is too small for ratios to carry.
    const double r = family == 2 ? m : m / (m + k);
    auto ratio = [&](int n) { return family == 2 ? r / n : r * ((n - 1) + k) / n; };
    double term = std::exp(log_q(1));
    const bool by_ratio = term > 1e-250;
    double below = 0.0;
    for (int n = 1; n < M; ++n) {
        if (n > 1) term = by_ratio ? term * ratio(n) : std::exp(log_q(n));
        moi.q[n] = term;
        below += term;
    }
    if (below <= 0.5) {
        moi.q[M] = 1.0 - below;
    } else {
        // Most people carry fewer than M clones: sum the tail itself, which
        // 1 - below would give only to the rounding of `below`.
        double tail = 0.0;
        const double past_mode = 2.0 * m + 10.0;
        double t = std::exp(log_q(M));
        for (int n = M; n < M + 100000; ++n) {
            if (n > M) t *= ratio(n);
            tail += t;
            if (n > past_mode && t <= 1e-18 * tail) break;
        }
        moi.q[M] = tail;
    }
    const double norm = family == 2 ? 1.0 : -std::expm1(log_p0);
    moi.zero = family == 2 ? 0.0 : std::exp(log_p0);
    moi.beyond = std::max(0.0, moi.q[M] - std::exp(log_q(M))) * norm;
    if (!derivatives || M == 1) return moi;

    // d log q[n] for n < M; the last class takes minus the sum of the others.
    const double ratio0 = family == 2 ? 0.0 : std::exp(log_p0 - log_norm);  // p0 / (1 - p0)
    double harmonic = 0.0;                                                  // sum of 1/(k + j), j < n
    for (int n = 1; n < M; ++n) {
        double dm, dk = 0.0;
        if (family == 2) {
            dm = n / m + 1.0 / std::expm1(-m);
        } else {
            harmonic += 1.0 / (k + (n - 1));
            dm = n / m - (n + k) / (m + k) - ratio0 * k / (m + k);
            if (family == 0) {
                const double dlog_p0 = -std::log1p(m / k) + m / (m + k);
                dk = harmonic - std::log1p(m / k) + (m - n) / (m + k) + ratio0 * dlog_p0;
            }
        }
        moi.dq_dmean[n] = moi.q[n] * dm;
        moi.dq_ddisp[n] = moi.q[n] * dk;
        moi.dq_dmean[M] -= moi.dq_dmean[n];
        moi.dq_ddisp[M] -= moi.dq_ddisp[n];
    }
    return moi;
}

void fill_moi_freq(const FitContext& ctx, double mean, double disp) {
    const Moi moi = moi_distribution(ctx.params.distribution_type, ctx.params.max_clones, mean, disp, false);
    ctx.model.MOI_freq[0] = moi.zero;
    for (int n = 1; n <= ctx.params.max_clones; ++n) ctx.model.MOI_freq[n] = moi.q[n];
    if (moi.beyond > 0.05) {
        ctx.out.file("may need to increase value of max_clones\n");
        ctx.out.file("%f percentage of hosts have greater than max_clones\n", moi.beyond * 100);
    }
}

double mean_clones(const Moi& moi) {
    double s = 0.0;
    for (std::size_t n = 1; n < moi.q.size(); ++n) s += static_cast<double>(n) * moi.q[n];
    return s;
}

namespace {

// The layer of n clones: codon c holds the counts 0..extent*n, with a border
// of zeros (counts -1 and n + 1) around a varying codon, so a cell may read
// its neighbours in the layer below without tests at the edges.
int side(const int* extent, int c, int n) { return extent[c] ? n + 3 : 1; }
std::size_t layer_size(const int* extent, int n) {
    return static_cast<std::size_t>(side(extent, 0, n)) * static_cast<std::size_t>(side(extent, 1, n)) *
           static_cast<std::size_t>(side(extent, 2, n));
}
struct Shape {
    int e[3];
    int s1, s2;  // strides of the first two codons
    int origin;  // index of the counts (0, 0, 0)
    Shape(const int* extent, int n) {
        for (int c = 0; c < 3; ++c) e[c] = extent[c] * n;
        s2 = side(extent, 2, n);
        s1 = side(extent, 1, n) * s2;
        origin = extent[0] * s1 + extent[1] * s2 + extent[2];
    }
    int at(int a, int b, int c) const { return origin + a * s1 + b * s2 + c; }
};

}  // namespace

PatternChances::PatternChances(const Model& model) : model_(model) {
    const int M = model.max_clones;
    P_.assign(M + 1, {});
    weight_.assign(M + 1, {});
    for (int c = 0; c < 3; ++c)
        for (int h : model.haplotypes)
            if (bit(h, c)) extent_[c] = 1;
    // A cell of n clones takes the terms of the haplotypes whose clone joins
    // a cell of n - 1 clones in the order of those cells in memory, then by
    // the last codon's allele.
    for (int h : model.haplotypes) order_[H_++] = h;
    std::sort(order_, order_ + H_, [](int x, int y) { return (x >> 1) != (y >> 1) ? (x >> 1) > (y >> 1) : x < y; });
    code_.assign(M + 1, {});
    for (int n = 1; n <= M; ++n) {
        code_[n].assign(n + 1, 1);
        for (int mm = 0; mm <= n; ++mm) {
            // The detection rule of the classic engine, the same arithmetic.
            int code = 1;
            if (mm == 0)
                code = 0;
            else if (mm == n)
                code = 2;
            else if (model.lose_minority_clones) {
                const double share = static_cast<double>(mm) / n;
                if (share < model.detection_limit)
                    code = 0;
                else if (share > 1.0 - model.detection_limit)
                    code = 2;
            }
            code_[n][mm] = static_cast<unsigned char>(code);
            if (code != 1 && mm != 0 && mm != n) by_counts_ = true;
        }
    }
    if (by_counts_) {
        // Each layer is made when the recursion first reaches it.
        layer_.assign(M + 1, {});
        acc_.assign(25 * (static_cast<std::size_t>(M) + 1), 0.0);
        for (auto& r : run_) r.assign(static_cast<std::size_t>(M) + 1, 0);
    }
}

void PatternChances::compute(const double* f) { compute(f, model_.max_clones); }

void PatternChances::compute(const double* f, int layers) {
    for (int h = 0; h < 8; ++h) f_[h] = f[h];
    top_ = 0;
    grow(layers);
}

void PatternChances::extend(int layers) { grow(layers); }

void PatternChances::grow(int layers) const {
    layers = std::min(layers, model_.max_clones);
    for (int n = top_ + 1; n <= layers; ++n) {
        if (by_counts_)
            layer_counts(n);
        else
            layer_codes(n);
        top_ = n;
    }
}

namespace {

int pattern_of(int a, int b, int c) { return a * 9 + b * 3 + c; }

// next[s][h]: pattern after a clone of haplotype h joins clones showing s.
struct Joins {
    int next[kPatterns][8];
    int first[8];
    Joins() {
        for (int s = 0; s < kPatterns; ++s)
            for (int h = 0; h < 8; ++h)
                next[s][h] = pattern_of(join(s / 9, bit(h, 0)), join((s / 3) % 3, bit(h, 1)), join(s % 3, bit(h, 2)));
        for (int h = 0; h < 8; ++h) first[h] = pattern_of(2 * bit(h, 0), 2 * bit(h, 1), 2 * bit(h, 2));
    }
};
const Joins kJoins;

}  // namespace

void PatternChances::layer_codes(int n) const {
    auto& cur = P_[n];
    cur.fill(0.0);
    if (n == 1) {
        for (int h : model_.haplotypes) cur[kJoins.first[h]] += f_[h];
        return;
    }
    const auto& prev = P_[n - 1];
    for (int s = 0; s < kPatterns; ++s) {
        const double v = prev[s];
        if (v == 0.0) continue;
        for (int h : model_.haplotypes) cur[kJoins.next[s][h]] += f_[h] * v;
    }
}

namespace {

// Two doubles side by side: each operation on them is the same IEEE
// operation on each, so a cell gets the same bits as with plain doubles.
typedef double Pair __attribute__((vector_size(16)));
Pair load(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }
Pair both(double x) { return Pair{x, x}; }

// One row of a layer of n clones (the last codon's counts 0..len - 1): each
// cell the sum of the H terms f[i] * below[delta[i] + c], taken in the order
// of i, held in a register and written once, two cells at a time; the row is
// also added cell by cell to `acc`, the sum of the rows of its codes.
template <int H>
void row_forward(double* out, double* acc, const double* below, const int* delta, const double* f, int len) {
    Pair fv[H];
    const double* src[H];
    for (int i = 0; i < H; ++i) {
        fv[i] = both(f[i]);
        src[i] = below + delta[i];
    }
    int c = 0;
    for (; c + 1 < len; c += 2) {
        Pair s = fv[0] * load(src[0] + c);
#pragma GCC unroll 8
        for (int i = 1; i < H; ++i) s += fv[i] * load(src[i] + c);
        store(out + c, s);
        store(acc + c, load(acc + c) + s);
    }
    for (; c < len; ++c) {
        double s = f[0] * src[0][c];
        for (int i = 1; i < H; ++i) s += f[i] * src[i][c];
        out[c] = s;
        acc[c] += s;
    }
}

using RowForward = void (*)(double*, double*, const double*, const int*, const double*, int);
constexpr RowForward kRowForward[9] = {nullptr,        row_forward<1>, row_forward<2>, row_forward<3>, row_forward<4>,
                                       row_forward<5>, row_forward<6>, row_forward<7>, row_forward<8>};

// to[c] += row[c] for c < len, two at a time.
void add_row(double* to, const double* row, int len) {
    int c = 0;
    for (; c + 1 < len; c += 2) store(to + c, load(to + c) + load(row + c));
    for (; c < len; ++c) to[c] += row[c];
}

// Sum of x[begin..end) in four interleaved partial sums, then added
// together in a fixed order: no long chain of dependent additions.
double range_sum(const double* x, int begin, int end) {
    Pair s0 = both(0.0), s1 = both(0.0);
    int c = begin;
    for (; c + 3 < end; c += 4) {
        s0 += load(x + c);
        s1 += load(x + c + 2);
    }
    const Pair s = s0 + s1;
    double r = s[0] + s[1];
    for (; c < end; ++c) r += x[c];
    return r;
}

// Where each code's run of the last codon's counts 0..len - 1 ends: the
// code never falls as the count rises.
void code_edges(const std::vector<unsigned char>& code, int len, int* edge) {
    edge[0] = edge[1] = edge[2] = 0;
    edge[3] = len;
    for (int c = 0; c < len; ++c) {
        if (code[c] == 0) edge[1] = c + 1;
        if (code[c] <= 1) edge[2] = c + 1;
    }
}

}  // namespace

void PatternChances::layer_counts(int n) const {
    if (layer_[n].empty()) layer_[n].assign(layer_size(extent_, n), 0.0);
    const Shape to(extent_, n);
    double* cur = layer_[n].data();
    const auto& code = code_[n];
    const int len = to.e[2] + 1;
    // acc_ holds, for each pair of codes of the first two codons, the sum of
    // their rows; `used` marks the pairs that occur.
    double* acc = acc_.data();
    std::fill(acc, acc + 9 * len, 0.0);
    bool used[9] = {};
    if (n == 1) {
        for (int h : model_.haplotypes) cur[to.at(bit(h, 0), bit(h, 1), bit(h, 2))] = f_[h];
        for (int a = 0; a <= to.e[0]; ++a)
            for (int b = 0; b <= to.e[1]; ++b) {
                const int k = code[a] * 3 + code[b];
                used[k] = true;
                add_row(acc + k * len, cur + to.at(a, b, 0), len);
            }
    } else {
        const Shape from(extent_, n - 1);
        const double* prev = layer_[n - 1].data();
        double f[8];
        int delta[8];
        for (int i = 0; i < H_; ++i) {
            const int h = order_[i];
            f[i] = f_[h];
            delta[i] = -(bit(h, 0) * from.s1 + bit(h, 1) * from.s2 + bit(h, 2));
        }
        const RowForward row = kRowForward[H_];
        for (int a = 0; a <= to.e[0]; ++a)
            for (int b = 0; b <= to.e[1]; ++b) {
                const int k = code[a] * 3 + code[b];
                used[k] = true;
                row(cur + to.at(a, b, 0), acc + k * len, prev + from.at(a, b, 0), delta, f, len);
            }
    }
    auto& P = P_[n];
    P.fill(0.0);
    int edge[4];
    code_edges(code, len, edge);
    for (int k = 0; k < 9; ++k)
        if (used[k])
            for (int cc = 0; cc < 3; ++cc)
                if (edge[cc] < edge[cc + 1]) P[k * 3 + cc] = range_sum(acc + k * len, edge[cc], edge[cc + 1]);
}

void PatternChances::gradient(const std::vector<std::array<double, kPatterns>>& weight, double* grad) const {
    int top = 0;
    for (int n = 1; n < static_cast<int>(weight.size()) && n <= model_.max_clones; ++n)
        for (double w : weight[n])
            if (w != 0.0) top = n;
    gradient_to(weight, top, grad);
}

void PatternChances::gradient_to(const std::vector<std::array<double, kPatterns>>& weight, int top,
                                 double* grad) const {
    for (int h = 0; h < 8; ++h) grad[h] = 0.0;
    if (top < 1) return;
    grow(top);
    if (by_counts_)
        gradient_counts(weight, top, grad);
    else
        gradient_codes(weight, top, grad);
}

void PatternChances::gradient_codes(const std::vector<std::array<double, kPatterns>>& weight, int top,
                                    double* grad) const {
    const auto& haps = model_.haplotypes;
    // Adjoint of layer n: weight[n] plus what layer n + 1 passes back.
    std::array<double, kPatterns> adj = weight[top];
    for (int n = top; n >= 2; --n) {
        const auto& prev = P_[n - 1];
        std::array<double, kPatterns> back = weight[n - 1];
        for (int s = 0; s < kPatterns; ++s)
            for (int h : haps) {
                const double a = adj[kJoins.next[s][h]];
                grad[h] += a * prev[s];
                back[s] += f_[h] * a;
            }
        adj = back;
    }
    for (int h : haps) grad[h] += adj[kJoins.first[h]];
}

// The layer of n clones is the n-fold convolution of the frequencies (one
// clone adds e_h with chance f[h]), so its derivative with respect to f[h]
// is n times the layer of n - 1 clones moved by e_h:
//   d P[n][pattern] / d f[h] = n * sum of layer n - 1 over the cells m with
//   m + e_h showing the pattern.
// Along each codon the codes of m and m + 1 at n clones are constant on a
// few runs of counts: the layer's sums over the blocks of runs (one pass
// over the layer) give every haplotype's term.
void PatternChances::gradient_counts(const std::vector<std::array<double, kPatterns>>& weight, int top,
                                     double* grad) const {
    const auto& haps = model_.haplotypes;
    const auto& one = code_[1];
    for (int h : haps) grad[h] += weight[1][one[bit(h, 0)] * 9 + one[bit(h, 1)] * 3 + one[bit(h, 2)]];
    double* acc = acc_.data();
    for (int n = 2; n <= top; ++n) {
        const Shape from(extent_, n - 1);
        const auto& code = code_[n];
        // Runs of each codon's counts 0..extent * (n - 1): run[c][m] the run
        // of count m, first[c][k] the first count of run k.
        int runs[3] = {0, 0, 0};
        int first[3][6];
        for (int c = 0; c < 3; ++c) {
            int key = -1;
            for (int m = 0; m <= from.e[c]; ++m) {
                const int k = extent_[c] ? code[m] * 3 + code[m + 1] : 0;
                if (k != key) {
                    first[c][runs[c]++] = m;
                    key = k;
                }
                run_[c][m] = static_cast<unsigned char>(runs[c] - 1);
            }
            first[c][runs[c]] = from.e[c] + 1;
        }
        // Rows summed by the runs of the first two codons, then each block
        // of rows by the runs of the last.
        const int len = from.e[2] + 1;
        const int rows = runs[0] * runs[1];
        std::fill(acc, acc + rows * len, 0.0);
        const double* layer = layer_[n - 1].data();
        for (int a = 0; a <= from.e[0]; ++a)
            for (int b = 0; b <= from.e[1]; ++b) {
                add_row(acc + (run_[0][a] * runs[1] + run_[1][b]) * len, layer + from.at(a, b, 0), len);
            }
        double block[5][5][5];
        for (int i = 0; i < runs[0]; ++i)
            for (int j = 0; j < runs[1]; ++j)
                for (int k = 0; k < runs[2]; ++k)
                    block[i][j][k] = range_sum(acc + (i * runs[1] + j) * len, first[2][k], first[2][k + 1]);
        const auto& w = weight[n];
        for (int h : haps) {
            const int h0 = bit(h, 0), h1 = bit(h, 1), h2 = bit(h, 2);
            double g = 0.0;
            for (int i = 0; i < runs[0]; ++i)
                for (int j = 0; j < runs[1]; ++j) {
                    const int pab = code[first[0][i] + h0] * 9 + code[first[1][j] + h1] * 3;
                    for (int k = 0; k < runs[2]; ++k) g += block[i][j][k] * w[pab + code[first[2][k] + h2]];
                }
            grad[h] += n * g;
        }
    }
}

namespace {

// Relative change of the log-likelihood that the MOI tail left out of the
// recursion may make at most (with unknown clonality).
constexpr double kTailTolerance = 1e-15;

std::atomic<long long> evaluations{0};

// Largest number of clones with an observation (known clonality).
int largest_observed(const Model& model) {
    int top = 0;
    for (int n = 1; n < static_cast<int>(model.counts.size()); ++n)
        for (int k : model.counts[n])
            if (k != 0) top = n;
    return top;
}

}  // namespace

long long likelihood_evaluations() { return evaluations.load(std::memory_order_relaxed); }

double log_likelihood(const Model& model, PatternChances& chances, const Point& x, Gradient* grad,
                      const std::vector<double>* moi_override) {
    evaluations.fetch_add(1, std::memory_order_relaxed);
    constexpr double kImpossible = -std::numeric_limits<double>::infinity();
    const int M = model.max_clones;
    double LL = model.constant;
    auto& weight = chances.weight_;
    if (grad) *grad = Gradient{};
    if (model.clonality_known) {
        // No one has more clones than the largest observed number: the
        // layers above it take no part.
        const int top = largest_observed(model);
        chances.compute(x.f, top);
        if (grad)
            for (int n = 1; n <= top; ++n) weight[n].fill(0.0);
        for (int n = 1; n <= top; ++n)
            for (int p = 0; p < kPatterns; ++p) {
                const int k = model.counts[n][p];
                if (k == 0) continue;
                const double P = chances.P_[n][p];
                if (!(P > 0.0)) return kImpossible;
                LL += k * std::log(P);
                if (grad) weight[n][p] = k / P;
            }
        if (grad) chances.gradient_to(weight, top, grad->f);
        return LL;
    }
    Moi moi;
    if (moi_override)
        moi.q = *moi_override;
    else
        moi = moi_distribution(model.distribution_type, M, x.mean, x.disp, grad != nullptr);
    // R[p] = sum over n of q[n] P[n][p], one number of clones at a time. The
    // recursion stops after n clones once the share of people with more,
    // tail[n], cannot move the log-likelihood by more than kTailTolerance of
    // its value (at least 1): with P at most 1, the rest of R[p] is at most
    // tail[n], and k ln R[p] grows by at most k tail[n] / R[p].
    std::vector<double> tail(M + 1, 0.0);
    for (int n = M - 1; n >= 1; --n) tail[n] = tail[n + 1] + moi.q[n + 1];
    int people = 0;
    for (int p = 0; p < kPatterns; ++p) people += model.counts[1][p];
    // |LL| is at most |constant| + S with S = sum k / R, and S is at least
    // the number of people: no stop is possible while the tail exceeds this.
    const double reachable = kTailTolerance * ((1.0 + std::fabs(model.constant)) / std::max(people, 1) + 1.0);
    double R[kPatterns] = {};
    chances.compute(x.f, 0);
    int top = M;
    auto sum_logs = [&]() {
        double s = model.constant;
        for (int p = 0; p < kPatterns; ++p)
            if (model.counts[1][p] != 0) s += model.counts[1][p] * std::log(R[p]);
        return s;
    };
    bool summed = false;
    for (int n = 1; n <= M; ++n) {
        chances.extend(n);
        const auto& P = chances.P_[n];
        for (int p = 0; p < kPatterns; ++p)
            if (model.counts[1][p] != 0) R[p] += moi.q[n] * P[p];
        if (n == M || !(tail[n] <= reachable)) continue;
        double S = 0.0;
        for (int p = 0; p < kPatterns; ++p)
            if (model.counts[1][p] != 0) S += model.counts[1][p] / R[p];
        if (!(S < std::numeric_limits<double>::infinity())) continue;
        const double value = sum_logs();
        if (tail[n] * S <= kTailTolerance * std::max(1.0, std::fabs(value))) {
            top = n;
            LL = value;
            summed = true;
            break;
        }
    }
    for (int p = 0; p < kPatterns; ++p)
        if (model.counts[1][p] != 0 && !(R[p] > 0.0)) return kImpossible;
    if (!summed) LL = sum_logs();
    if (!grad) return LL;
    std::vector<double> dLL_dq(top + 1, 0.0);
    for (int n = 1; n <= top; ++n) weight[n].fill(0.0);
    for (int p = 0; p < kPatterns; ++p) {
        const int k = model.counts[1][p];
        if (k == 0) continue;
        const double w = k / R[p];
        for (int n = 1; n <= top; ++n) {
            weight[n][p] = w * moi.q[n];
            dLL_dq[n] += w * chances.P_[n][p];
        }
    }
    if (!moi_override && M > 1) {
        for (int n = 1; n <= top; ++n) {
            grad->mean += dLL_dq[n] * moi.dq_dmean[n];
            grad->disp += dLL_dq[n] * moi.dq_ddisp[n];
        }
    }
    chances.gradient_to(weight, top, grad->f);
    return LL;
}

}  // namespace qvx::exact
