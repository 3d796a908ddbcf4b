// Derived quantities as functions of a point, with their gradients.
#include "exact/derived.h"

#include <algorithm>
#include <cmath>

namespace qvx::exact {

namespace {

int bit(int h, int codon) { return (h >> (2 - codon)) & 1; }

// Sum of the frequencies of the included haplotypes mutant at every codon of
// `mask` (bit 2 - c for codon c).
double share(const Model& model, const Point& x, int mask) {
    double s = 0.0;
    for (int h : model.haplotypes)
        if ((h & mask) == mask) s += x.f[h];
    return s;
}

// Adds `scale` times d(sum of q[n] (1 - (1 - p)^n)) / d(mean, disp) to grad.
void add_moi_terms(const Moi& q, double p, double scale, Gradient* grad) {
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
    Linear l{share(model, x, mask), {}};
    for (int h : model.haplotypes) l.g[h] = (h & mask) == mask ? 1.0 : 0.0;
    return l;
}

}  // namespace

std::string haplotype_label(int h) {
    return std::string{static_cast<char>('0' + bit(h, 0)), static_cast<char>('0' + bit(h, 1)),
                       static_cast<char>('0' + bit(h, 2))};
}

Moi clone_shares(const Model& model, const Point& x, bool derivatives) {
    if (!model.clonality_known) return moi_distribution(model.distribution_type, model.max_clones, x.mean, x.disp, derivatives);
    Moi moi;
    moi.q.assign(static_cast<std::size_t>(model.max_clones) + 1, 0.0);
    double total = 0.0;
    for (int n = 1; n <= model.max_clones; ++n)
        for (int p = 0; p < kPatterns; ++p) {
            moi.q[static_cast<std::size_t>(n)] += model.counts[static_cast<std::size_t>(n)][p];
            total += model.counts[static_cast<std::size_t>(n)][p];
        }
    if (total > 0.0)
        for (double& v : moi.q) v /= total;
    return moi;
}

double prevalence_of(const Moi& q, double p, double* d_dp) {
    double s = 0.0, d = 0.0;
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
    const Model* m = &model;
    // Prevalence of a set of haplotypes (those mutant at every codon of the
    // mask, or the one haplotype when `single` is given).
    auto prevalence = [m](int mask, int single) {
        return [m, mask, single](const Point& x, Gradient* grad) {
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
    for (int h : model.haplotypes) out.push_back({"prevalence", haplotype_label(h), 0.0, 1.0, prevalence(0, h)});

    std::vector<int> varying;
    for (int c = 0; c < 3; ++c) {
        bool mutant = false, wild = false;
        for (int h : model.haplotypes) (bit(h, c) ? mutant : wild) = true;
        if (mutant && wild) varying.push_back(c);
    }
    for (int c : varying) {
        const int mask = 1 << (2 - c);
        out.push_back({"mutant_frequency", names[static_cast<std::size_t>(c)], 0.0, 1.0,
                       [m, mask](const Point& x, Gradient* grad) {
                           const Linear l = linear(*m, x, mask);
                           if (grad) {
                               *grad = Gradient{};
                               std::copy(l.g, l.g + 8, grad->f);
                           }
                           return l.value;
                       }});
    }
    for (int c : varying)
        out.push_back({"mutant_prevalence", names[static_cast<std::size_t>(c)], 0.0, 1.0, prevalence(1 << (2 - c), -1)});

    for (std::size_t i = 0; i < varying.size(); ++i)
        for (std::size_t j = i + 1; j < varying.size(); ++j) {
            const int ma = 1 << (2 - varying[i]), mb = 1 << (2 - varying[j]);
            const std::string pair = names[static_cast<std::size_t>(varying[i])] + "-" +
                                     names[static_cast<std::size_t>(varying[j])];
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
                for (int h = 0; h < 8; ++h) r.dD[h] = ab.g[h] - r.a.g[h] * r.b.value - r.b.g[h] * r.a.value;
                return r;
            };
            out.push_back({"LD_D", pair, -0.25, 0.25, [ld](const Point& x, Gradient* grad) {
                               const LD r = ld(x);
                               if (grad) {
                                   *grad = Gradient{};
                                   std::copy(r.dD, r.dD + 8, grad->f);
                               }
                               return r.D;
                           }});
            out.push_back({"LD_Dprime", pair, -1.0, 1.0, [ld](const Point& x, Gradient* grad) {
                               const LD r = ld(x);
                               const double pa = r.a.value, pb = r.b.value;
                               // The largest |D| the allele frequencies allow, on the side of D.
                               double first, second, dfirst[8], dsecond[8];
                               for (int h = 0; h < 8; ++h) {
                                   if (r.D >= 0.0) {
                                       dfirst[h] = r.a.g[h] * (1.0 - pb) - pa * r.b.g[h];
                                       dsecond[h] = -r.a.g[h] * pb + (1.0 - pa) * r.b.g[h];
                                   } else {
                                       dfirst[h] = r.a.g[h] * pb + pa * r.b.g[h];
                                       dsecond[h] = -r.a.g[h] * (1.0 - pb) - (1.0 - pa) * r.b.g[h];
                                   }
                               }
                               if (r.D >= 0.0) {
                                   first = pa * (1.0 - pb);
                                   second = (1.0 - pa) * pb;
                               } else {
                                   first = pa * pb;
                                   second = (1.0 - pa) * (1.0 - pb);
                               }
                               const bool take_first = first <= second;
                               const double dmax = take_first ? first : second;
                               if (grad) *grad = Gradient{};
                               if (!(dmax > 0.0)) return 0.0;
                               if (grad)
                                   for (int h = 0; h < 8; ++h)
                                       grad->f[h] = (r.dD[h] * dmax - r.D * (take_first ? dfirst[h] : dsecond[h])) /
                                                    (dmax * dmax);
                               return r.D / dmax;
                           }});
            out.push_back({"LD_r2", pair, 0.0, 1.0, [ld](const Point& x, Gradient* grad) {
                               const LD r = ld(x);
                               const double pa = r.a.value, pb = r.b.value;
                               const double va = pa * (1.0 - pa), vb = pb * (1.0 - pb);
                               const double den = va * vb;
                               if (grad) *grad = Gradient{};
                               if (!(den > 0.0)) return 0.0;
                               if (grad)
                                   for (int h = 0; h < 8; ++h) {
                                       const double dden = (1.0 - 2.0 * pa) * r.a.g[h] * vb + va * (1.0 - 2.0 * pb) * r.b.g[h];
                                       grad->f[h] = 2.0 * r.D * r.dD[h] / den - r.D * r.D * dden / (den * den);
                                   }
                               return r.D * r.D / den;
                           }});
        }

    if (model.moi_free())
        out.push_back({"mean_clones", "all", 1.0, static_cast<double>(model.max_clones),
                       [m](const Point& x, Gradient* grad) {
                           const Moi q = moi_distribution(m->distribution_type, m->max_clones, x.mean, x.disp,
                                                          grad != nullptr);
                           if (grad) {
                               *grad = Gradient{};
                               for (std::size_t n = 1; n < q.q.size() && !q.dq_dmean.empty(); ++n) {
                                   grad->mean += static_cast<double>(n) * q.dq_dmean[n];
                                   grad->disp += static_cast<double>(n) * q.dq_ddisp[n];
                               }
                           }
                           return mean_clones(q);
                       }});
    return out;
}

}  // namespace qvx::exact
