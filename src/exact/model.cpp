// The exact likelihood: MOI distribution with its derivatives, the chance of
// each blood genotype for every number of clones by recursions over clones,
// and the log-likelihood with its gradient.
#include <algorithm>
#include <cmath>
#include <limits>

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
    double harmonic = 0.0;  // sum of 1/(k + j), j < n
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

PatternChances::PatternChances(const Model& model) : model_(model) {
    const int M = model.max_clones;
    P_.assign(M + 1, {});
    for (int c = 0; c < 3; ++c)
        for (int h : model.haplotypes)
            if (bit(h, c)) extent_[c] = 1;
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
        layer_.assign(M + 1, {});
        for (int n = 1; n <= M; ++n) {
            const std::size_t size = static_cast<std::size_t>(extent_[0] * n + 1) * (extent_[1] * n + 1) *
                                     (extent_[2] * n + 1);
            layer_[n].assign(size, 0.0);
        }
    }
}

void PatternChances::compute(const double* f) {
    for (int h = 0; h < 8; ++h) f_[h] = f[h];
    if (by_counts_)
        compute_counts(f);
    else
        compute_codes(f);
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

void PatternChances::compute_codes(const double* f) {
    const int M = model_.max_clones;
    P_[1].fill(0.0);
    for (int h : model_.haplotypes) P_[1][kJoins.first[h]] += f[h];
    for (int n = 2; n <= M; ++n) {
        auto& cur = P_[n];
        const auto& prev = P_[n - 1];
        cur.fill(0.0);
        for (int s = 0; s < kPatterns; ++s) {
            const double v = prev[s];
            if (v == 0.0) continue;
            for (int h : model_.haplotypes) cur[kJoins.next[s][h]] += f[h] * v;
        }
    }
}

namespace {

// Sizes and strides of the layer of n clones: codon c holds 0..extent*n.
struct Shape {
    int e[3];
    int s1, s2;  // strides of m1 and m2
    Shape(const int* extent, int n) {
        for (int c = 0; c < 3; ++c) e[c] = extent[c] * n;
        s2 = e[2] + 1;
        s1 = (e[1] + 1) * s2;
    }
    int offset(int h) const { return bit(h, 0) * s1 + bit(h, 1) * s2 + bit(h, 2); }
};

}  // namespace

void PatternChances::compute_counts(const double* f) {
    const int M = model_.max_clones;
    const auto& haps = model_.haplotypes;
    for (int n = 1; n <= M; ++n) {
        std::vector<double>& cur = layer_[n];
        std::fill(cur.begin(), cur.end(), 0.0);
        const Shape to(extent_, n);
        if (n == 1) {
            for (int h : haps) cur[to.offset(h)] += f[h];
        } else {
            const Shape from(extent_, n - 1);
            const std::vector<double>& prev = layer_[n - 1];
            int off[8];
            double fh[8];
            const int H = static_cast<int>(haps.size());
            for (int i = 0; i < H; ++i) {
                off[i] = to.offset(haps[i]);
                fh[i] = f[haps[i]];
            }
            // Rows of the last codon are contiguous in both layers.
            const int row = from.e[2] + 1;
            const double* src = prev.data();
            for (int a = 0; a <= from.e[0]; ++a)
                for (int b = 0; b <= from.e[1]; ++b, src += row) {
                    double* base = &cur[a * to.s1 + b * to.s2];
                    for (int i = 0; i < H; ++i) {
                        double* t = base + off[i];
                        const double w = fh[i];
                        for (int c = 0; c < row; ++c) t[c] += w * src[c];
                    }
                }
        }
        auto& P = P_[n];
        P.fill(0.0);
        const auto& code = code_[n];
        int idx = 0;
        for (int a = 0; a <= to.e[0]; ++a)
            for (int b = 0; b <= to.e[1]; ++b) {
                const int pab = code[a] * 9 + code[b] * 3;
                for (int c = 0; c <= to.e[2]; ++c, ++idx) P[pab + code[c]] += cur[idx];
            }
    }
}

void PatternChances::gradient(const std::vector<std::array<double, kPatterns>>& weight, double* grad) const {
    const int M = model_.max_clones;
    const auto& haps = model_.haplotypes;
    for (int h = 0; h < 8; ++h) grad[h] = 0.0;
    if (!by_counts_) {
        // Adjoint of layer n: weight[n] plus what layer n + 1 passes back.
        std::array<double, kPatterns> adj = weight[M];
        for (int n = M; n >= 2; --n) {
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
        return;
    }
    auto adjoint_of_weights = [&](int n, std::vector<double>& adj) {
        const Shape shape(extent_, n);
        adj.assign(layer_[n].size(), 0.0);
        const auto& code = code_[n];
        int idx = 0;
        for (int a = 0; a <= shape.e[0]; ++a)
            for (int b = 0; b <= shape.e[1]; ++b) {
                const int pab = code[a] * 9 + code[b] * 3;
                for (int c = 0; c <= shape.e[2]; ++c, ++idx) adj[idx] = weight[n][pab + code[c]];
            }
    };
    std::vector<double> adj, back;
    adjoint_of_weights(M, adj);
    const int H = static_cast<int>(haps.size());
    for (int n = M; n >= 2; --n) {
        const Shape to(extent_, n), from(extent_, n - 1);
        adjoint_of_weights(n - 1, back);
        const std::vector<double>& prev = layer_[n - 1];
        int off[8];
        double fh[8], g[8] = {};
        for (int i = 0; i < H; ++i) {
            off[i] = to.offset(haps[i]);
            fh[i] = f_[haps[i]];
        }
        const int row = from.e[2] + 1;
        int src = 0;
        for (int a = 0; a <= from.e[0]; ++a)
            for (int b = 0; b <= from.e[1]; ++b, src += row) {
                const double* base = &adj[a * to.s1 + b * to.s2];
                const double* v = &prev[src];
                double* out = &back[src];
                for (int i = 0; i < H; ++i) {
                    const double* t = base + off[i];
                    const double w = fh[i];
                    double gi = 0.0;
                    for (int c = 0; c < row; ++c) {
                        gi += t[c] * v[c];
                        out[c] += w * t[c];
                    }
                    g[i] += gi;
                }
            }
        for (int i = 0; i < H; ++i) grad[haps[i]] += g[i];
        adj.swap(back);
    }
    const Shape one(extent_, 1);
    for (int h : haps) grad[h] += adj[one.offset(h)];
}

double log_likelihood(const Model& model, PatternChances& chances, const Point& x, Gradient* grad,
                      const std::vector<double>* moi_override) {
    constexpr double kImpossible = -std::numeric_limits<double>::infinity();
    const int M = model.max_clones;
    chances.compute(x.f);
    double LL = model.constant;
    std::vector<std::array<double, kPatterns>> weight;
    if (grad) {
        *grad = Gradient{};
        weight.assign(M + 1, {});
    }
    if (model.clonality_known) {
        for (int n = 1; n <= M; ++n)
            for (int p = 0; p < kPatterns; ++p) {
                const int k = model.counts[n][p];
                if (k == 0) continue;
                const double P = chances.P(n, p);
                if (!(P > 0.0)) return kImpossible;
                LL += k * std::log(P);
                if (grad) weight[n][p] = k / P;
            }
    } else {
        Moi moi;
        if (moi_override)
            moi.q = *moi_override;
        else
            moi = moi_distribution(model.distribution_type, M, x.mean, x.disp, grad != nullptr);
        std::vector<double> dLL_dq(grad ? M + 1 : 0, 0.0);
        for (int p = 0; p < kPatterns; ++p) {
            const int k = model.counts[1][p];
            if (k == 0) continue;
            double R = 0.0;
            for (int n = 1; n <= M; ++n) R += moi.q[n] * chances.P(n, p);
            if (!(R > 0.0)) return kImpossible;
            LL += k * std::log(R);
            if (grad) {
                const double w = k / R;
                for (int n = 1; n <= M; ++n) {
                    weight[n][p] = w * moi.q[n];
                    dLL_dq[n] += w * chances.P(n, p);
                }
            }
        }
        if (grad && !moi_override && M > 1) {
            for (int n = 1; n <= M; ++n) {
                grad->mean += dLL_dq[n] * moi.dq_dmean[n];
                grad->disp += dLL_dq[n] * moi.dq_ddisp[n];
            }
        }
    }
    if (grad) chances.gradient(weight, grad->f);
    return LL;
}

}  // namespace qvx::exact
