// Derived quantities as functions of a point, with their gradients.
#include "exact/derived.h"

#include <algorithm>
#include <cmath>

namespace qvx::exact {

namespace {

// Codon 0 is the highest bit of the flat index i*4 + j*2 + k, so for h = 6 (110) codons 0 and 1
// give 1 and codon 2 gives 0.
int bit(int h, int codon) { return (h >> (2 - codon)) & 1; }

// Sum of the frequencies of the included haplotypes mutant at every codon of
// `mask` (bit 2 - c for codon c).
double share(const Model& model, const Point& x, int mask) {
    // A haplotype counts only when all bits of the mask are set in it, so mask 5 takes haplotypes
    // 5 and 7 if included, and mask 0 sums every included haplotype; excluded haplotypes never
    // add.
    double s = 0.0;
    for (int h : model.haplotypes)
        if ((h & mask) == mask) s += x.f[h];
    return s;
}

// Adds `scale` times d(sum of q[n] (1 - (1 - p)^n)) / d(mean, disp) to grad.
void add_moi_terms(const Moi& q, double p, double scale, Gradient* grad) {
    // Empty derivative vectors mean none were asked for, or clonality is known; the MOI parameters
    // then get no terms.
    if (q.dq_dmean.empty()) return;
    for (std::size_t n = 1; n < q.q.size(); ++n) {
        const double carried = 1.0 - std::pow(1.0 - p, static_cast<double>(n));
        grad->mean += scale * q.dq_dmean[n] * carried;
        grad->disp += scale * q.dq_ddisp[n] * carried;
    }
}

// Derivative of p_a (1 - p_b)-like products, as gradients over frequencies:
// the frequency sums are linear, so each one's gradient is an indicator.
struct Linear {
    double value;
    double g[8];
};

Linear linear(const Model& model, const Point& x, int mask) {
    // g starts all zero, so haplotypes outside model.haplotypes keep a zero gradient.
    Linear l{share(model, x, mask), {}};
    for (int h : model.haplotypes) l.g[h] = (h & mask) == mask ? 1.0 : 0.0;
    return l;
}

}  // namespace

std::string haplotype_label(int h) {
    // Each character is one codon's bit in codon order, so h = 3 gives "011".
    return std::string{static_cast<char>('0' + bit(h, 0)), static_cast<char>('0' + bit(h, 1)),
                       static_cast<char>('0' + bit(h, 2))};
}

Moi clone_shares(const Model& model, const Point& x, bool derivatives) {
    // With unknown clonality the shares come from the fitted MOI family at x.mean and x.disp.
    if (!model.clonality_known)
        return moi_distribution(model.distribution_type, model.max_clones, x.mean, x.disp, derivatives);
    Moi moi;
    // With known clonality the shares are the observed people per number of clones, pooled over
    // patterns: 30 people with one clone and 10 with two give q[1] = 0.75, q[2] = 0.25. No
    // derivative vectors are filled.
    moi.q.assign(static_cast<std::size_t>(model.max_clones) + 1, 0.0);
    double total = 0.0;
    for (int n = 1; n <= model.max_clones; ++n)
        for (int p = 0; p < kPatterns; ++p) {
            moi.q[static_cast<std::size_t>(n)] += model.counts[static_cast<std::size_t>(n)][p];
            total += model.counts[static_cast<std::size_t>(n)][p];
        }
    // With no people at all the shares stay zero instead of dividing by zero.
    if (total > 0.0)
        for (double& v : moi.q) v /= total;
    return moi;
}

double prevalence_of(const Moi& q, double p, double* d_dp) {
    double s = 0.0, d = 0.0;
    // left = (1 - p)^(n - 1) serves both sums, since d/dp of 1 - (1 - p)^n is n (1 - p)^(n - 1).
    // With q[1] = q[2] = 0.5 and p = 0.2 this gives 0.1 + 0.18 = 0.28, derivative 0.5 + 0.8 = 1.3.
    for (std::size_t n = 1; n < q.q.size(); ++n) {
        const double left = std::pow(1.0 - p, static_cast<double>(n) - 1.0);
        s += q.q[n] * (1.0 - left * (1.0 - p));
        d += q.q[n] * static_cast<double>(n) * left;
    }
    if (d_dp) *d_dp = d;
    return s;
}

std::vector<Derived> derived_quantities(const Model& model, const CodonNames& names) {
    std::vector<Derived> out;
    // The closures hold this pointer, which is why the model must outlive the returned functions.
    const Model* m = &model;
    auto add = [&out](const char* quantity, std::string item, double low, double high, PointFunction f) {
        Derived d;
        d.quantity = quantity;
        d.item = std::move(item);
        d.low = low;
        d.high = high;
        d.value = std::move(f);
        out.push_back(std::move(d));
    };
    // Prevalence of a set of haplotypes (those mutant at every codon of the
    // mask, or the one haplotype when `single` is given).
    auto prevalence = [m](int mask, int single) {
        return [m, mask, single](const Point& x, Gradient* grad) {
            // p depends on the chosen frequencies with slope 1 each, so each of them gets d/dp,
            // and add_moi_terms adds the MOI part of the chain rule.
            const double p = single >= 0 ? x.f[single] : share(*m, x, mask);
            const Moi q = clone_shares(*m, x, grad != nullptr);
            double d = 0.0;
            const double v = prevalence_of(q, p, &d);
            if (grad) {
                *grad = Gradient{};
                for (int h : m->haplotypes)
                    if (single >= 0 ? h == single : (h & mask) == mask) grad->f[h] = d;
                add_moi_terms(q, p, 1.0, grad);
            }
            return v;
        };
    };
    // The mask is ignored here because a single haplotype is given.
    for (int h : model.haplotypes) add("prevalence", haplotype_label(h), 0.0, 1.0, prevalence(0, h));

    std::vector<int> varying;
    for (int c = 0; c < 3; ++c) {
        bool mutant = false, wild = false;
        // A codon varies only when the included haplotypes hold both its mutant and its wildtype;
        // with haplotypes {0, 1} only codon 2 varies.
        for (int h : model.haplotypes) (bit(h, c) ? mutant : wild) = true;
        if (mutant && wild) varying.push_back(c);
    }
    for (int c : varying) {
        // Codon 0 maps to mask 4, codon 2 to mask 1, matching bit().
        const int mask = 1 << (2 - c);
        add("mutant_frequency", names[static_cast<std::size_t>(c)], 0.0, 1.0,
            [m, mask](const Point& x, Gradient* grad) {
                const Linear l = linear(*m, x, mask);
                if (grad) {
                    *grad = Gradient{};
                    std::copy(l.g, l.g + 8, grad->f);
                }
                return l.value;
            });
    }
    for (int c : varying)
        add("mutant_prevalence", names[static_cast<std::size_t>(c)], 0.0, 1.0, prevalence(1 << (2 - c), -1));

    // Each unordered pair of varying codons is visited once, i before j.
    for (std::size_t i = 0; i < varying.size(); ++i)
        for (std::size_t j = i + 1; j < varying.size(); ++j) {
            const int ma = 1 << (2 - varying[i]), mb = 1 << (2 - varying[j]);
            const std::string pair =
                names[static_cast<std::size_t>(varying[i])] + "-" + names[static_cast<std::size_t>(varying[j])];
            // D with its gradient, and the allele frequencies with theirs.
            struct LD {
                Linear a, b;
                double D;
                double dD[8];
            };
            auto ld = [m, ma, mb](const Point& x) {
                LD r{linear(*m, x, ma), linear(*m, x, mb), 0.0, {}};
                const Linear ab = linear(*m, x, ma | mb);
                r.D = ab.value - r.a.value * r.b.value;
                // Product rule on D = p_ab - pa pb, each share's gradient being its indicator
                // vector.
                for (int h = 0; h < 8; ++h) r.dD[h] = ab.g[h] - r.a.g[h] * r.b.value - r.b.g[h] * r.a.value;
                return r;
            };
            add("LD_D", pair, -0.25, 0.25, [ld](const Point& x, Gradient* grad) {
                const LD r = ld(x);
                if (grad) {
                    *grad = Gradient{};
                    std::copy(r.dD, r.dD + 8, grad->f);
                }
                return r.D;
            });
            // D' = D / Dmax: Dmax is the smaller of pa (1 - pb) and (1 - pa) pb
            // where D >= 0, of pa pb and (1 - pa)(1 - pb) where D < 0; each
            // ratio D / denominator is a smooth piece.
            auto ratio = [ld](int which) {
                return [ld, which](const Point& x, Gradient* grad) {
                    const LD r = ld(x);
                    const double pa = r.a.value, pb = r.b.value;
                    // which picks the denominator as listed below; sa and sb are the signs of d ua
                    // / d pa and d ub / d pb.
                    const double ua = which == 0 || which == 2 ? pa : 1.0 - pa;
                    const double ub = which == 0 || which == 3 ? 1.0 - pb : pb;
                    const double sa = which == 0 || which == 2 ? 1.0 : -1.0;
                    const double sb = which == 0 || which == 3 ? -1.0 : 1.0;
                    const double den = ua * ub;
                    if (grad) *grad = Gradient{};
                    // A zero or NaN denominator gives 0 with the gradient already cleared.
                    if (!(den > 0.0)) return 0.0;
                    if (grad)
                        for (int h = 0; h < 8; ++h) {
                            const double dden = sa * r.a.g[h] * ub + ua * sb * r.b.g[h];
                            grad->f[h] = (r.dD[h] * den - r.D * dden) / (den * den);
                        }
                    return r.D / den;
                };
            };
            add("LD_Dprime", pair, -1.0, 1.0, [ratio](const Point& x, Gradient* grad) {
                // 0: pa (1 - pb), 1: (1 - pa) pb, 2: pa pb, 3: (1 - pa)(1 - pb)
                const double r0 = ratio(0)(x, nullptr), r1 = ratio(1)(x, nullptr);
                int which = 0;
                // When D >= 0 the smaller of the two denominators gives the larger ratio, so r0 >=
                // r1 chooses piece 0.
                if (r0 >= 0.0 || r1 >= 0.0) {
                    // D >= 0: the smaller denominator, the larger ratio.
                    which = r0 >= r1 ? 0 : 1;
                } else {
                    const double r2 = ratio(2)(x, nullptr), r3 = ratio(3)(x, nullptr);
                    // When D < 0 the smaller denominator gives the more negative ratio, hence the
                    // smaller of r2 and r3.
                    which = r2 <= r3 ? 2 : 3;
                }
                // Only the chosen piece is evaluated with the gradient.
                return ratio(which)(x, grad);
            });
            // out.back() is the LD_Dprime entry just added, so these assignments must follow that
            // add.
            out.back().upper_pieces = {ratio(0), ratio(1)};
            out.back().lower_pieces = {ratio(2), ratio(3)};
            add("LD_r2", pair, 0.0, 1.0, [ld](const Point& x, Gradient* grad) {
                const LD r = ld(x);
                const double pa = r.a.value, pb = r.b.value;
                const double va = pa * (1.0 - pa), vb = pb * (1.0 - pb);
                const double den = va * vb;
                if (grad) *grad = Gradient{};
                if (!(den > 0.0)) return 0.0;
                if (grad)
                    for (int h = 0; h < 8; ++h) {
                        const double dden = (1.0 - 2.0 * pa) * r.a.g[h] * vb + va * (1.0 - 2.0 * pb) * r.b.g[h];
                        // Quotient rule on r^2 = D^2 / (pa (1 - pa) pb (1 - pb)), with d(pa (1 -
                        // pa)) / d pa = 1 - 2 pa.
                        grad->f[h] = 2.0 * r.D * r.dD[h] / den - r.D * r.D * dden / (den * den);
                    }
                return r.D * r.D / den;
            });
        }

    // Only when the MOI is estimated; its range runs from 1 to max_clones.
    if (model.moi_free())
        add("mean_clones", "all", 1.0, static_cast<double>(model.max_clones), [m](const Point& x, Gradient* grad) {
            const Moi q = moi_distribution(m->distribution_type, m->max_clones, x.mean, x.disp, grad != nullptr);
            if (grad) {
                *grad = Gradient{};
                // The dq_dmean check skips the gradient loop when no derivatives were produced.
                for (std::size_t n = 1; n < q.q.size() && !q.dq_dmean.empty(); ++n) {
                    grad->mean += static_cast<double>(n) * q.dq_dmean[n];
                    grad->disp += static_cast<double>(n) * q.dq_ddisp[n];
                }
            }
            return mean_clones(q);
        });
    return out;
}

Limit derived_limit(const Model& model, const Fit& fit, const Derived& d, bool upper) {
    const std::vector<PointFunction>& pieces = upper ? d.upper_pieces : d.lower_pieces;
    // Only LD_Dprime carries pieces; every other quantity goes straight to the final call.
    if (!pieces.empty()) {
        // Where the value is positive (negative) it is the largest
        // (smallest) of the pieces, so its extreme is theirs, when that lies
        // on that side.
        Limit best;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Limit l = constrained_limit(model, fit, pieces[i], d.low, d.high, upper);
            // The first piece seeds best; later ones replace it when more extreme in the asked
            // direction.
            if (i == 0 || (upper ? l.value > best.value : l.value < best.value)) best = l;
        }
        // The pieces' extreme is the value's only on its sign side: an upper best of 0.4 is
        // returned, but an upper best of -0.1 falls back to solving on the kinked function itself.
        if (upper ? best.value > 0.0 : best.value < 0.0) return best;
    }
    return constrained_limit(model, fit, d.value, d.low, d.high, upper);
}

Interval derived_interval(const Model& model, const Fit& fit, const Derived& d) {
    // Lower then upper, each a separate constrained solve.
    return {derived_limit(model, fit, d, false), derived_limit(model, fit, d, true)};
}

}  // namespace qvx::exact
