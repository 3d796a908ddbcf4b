// Quantities derived from the fitted frequencies and MOI, as functions of a
// point with their gradients: haplotype prevalence, each marker's mutant
// frequency and prevalence, linkage disequilibrium between pairs of markers
// (D, D', r^2) and the mean number of clones per infected person. The
// definitions are the exact engine's (src/exact/derived.h), over any number
// of markers.
#include <algorithm>
#include <cmath>

#include "exact/exact.h"
#include "markers/markers.h"

namespace qvx::markers {

namespace {

int mask_of(int K, int k) { return 1 << (K - 1 - k); }

// A sum of the frequencies of the included haplotypes carrying every mutant
// allele of `mask`: its value; its gradient is the indicator of those haplotypes.
double share(const Model& model, const Point& x, int mask) {
    double s = 0.0;
    for (int h : model.haplotypes)
        if ((h & mask) == mask) s += x.f[static_cast<std::size_t>(h)];
    return s;
}

void add_indicator(const Model& model, int mask, double scale, Gradient* grad) {
    for (int h : model.haplotypes)
        if ((h & mask) == mask) grad->f[static_cast<std::size_t>(h)] += scale;
}

Gradient zero_gradient(const Model& model) {
    Gradient g;
    g.f.assign(static_cast<std::size_t>(model.haplotype_count()), 0.0);
    return g;
}

// Chance that an infected person carries a type of frequency p, with its
// derivative in p: sum over n of q[n] (1 - (1 - p)^n).
double prevalence_of(const exact::Moi& q, double p, double* d_dp) {
    double s = 0.0, d = 0.0;
    for (std::size_t n = 1; n < q.q.size(); ++n) {
        const double left = std::pow(1.0 - p, static_cast<double>(n) - 1.0);
        s += q.q[n] * (1.0 - left * (1.0 - p));
        d += q.q[n] * static_cast<double>(n) * left;
    }
    if (d_dp) *d_dp = d;
    return s;
}

// Share of infected people with n clones: fitted or, known, observed.
exact::Moi clone_shares(const Model& model, const Point& x, bool derivatives) {
    if (model.moi_free()) return exact::moi_distribution(model.family, model.max_clones, x.mean, x.disp, derivatives);
    exact::Moi moi;
    const std::size_t M = static_cast<std::size_t>(model.max_clones);
    moi.q.assign(M + 1, 0.0);
    for (const Model::Class& c : model.classes)
        for (std::size_t n = 1; n <= M; ++n) moi.q[n] += c.count[n];
    for (double& v : moi.q) v /= model.samples;
    return moi;
}

}  // namespace

std::vector<Derived> derived_quantities(const Model& model, const std::vector<std::string>& markers,
                                        const std::vector<std::string>& haplotype_names) {
    std::vector<Derived> out;
    const Model* m = &model;
    const int K = model.K;
    auto add = [&out](const char* quantity, std::string item, double low, double high, PointFunction f) {
        Derived d;
        d.quantity = quantity;
        d.item = std::move(item);
        d.low = low;
        d.high = high;
        d.value = std::move(f);
        out.push_back(std::move(d));
    };
    // Prevalence of the haplotypes carrying every mutant allele of `mask`, or
    // of the one haplotype `single`.
    auto prevalence = [m](int mask, int single) {
        return [m, mask, single](const Point& x, Gradient* grad) {
            const double p = single >= 0 ? x.f[static_cast<std::size_t>(single)] : share(*m, x, mask);
            const exact::Moi q = clone_shares(*m, x, grad != nullptr);
            double d = 0.0;
            const double v = prevalence_of(q, p, &d);
            if (grad) {
                *grad = zero_gradient(*m);
                if (single >= 0)
                    grad->f[static_cast<std::size_t>(single)] = d;
                else
                    add_indicator(*m, mask, d, grad);
                for (std::size_t n = 1; n < q.q.size() && !q.dq_dmean.empty(); ++n) {
                    const double carried = 1.0 - std::pow(1.0 - p, static_cast<double>(n));
                    grad->mean += q.dq_dmean[n] * carried;
                    grad->disp += q.dq_ddisp[n] * carried;
                }
            }
            return v;
        };
    };
    for (int h : model.haplotypes)
        add("prevalence", haplotype_names[static_cast<std::size_t>(h)], 0.0, 1.0, prevalence(0, h));

    // Markers where the included haplotypes carry both alleles.
    std::vector<int> varying;
    for (int k = 0; k < K; ++k) {
        bool mutant = false, wild = false;
        for (int h : model.haplotypes) ((h & mask_of(K, k)) ? mutant : wild) = true;
        if (mutant && wild) varying.push_back(k);
    }
    for (int k : varying) {
        const int mask = mask_of(K, k);
        add("mutant_frequency", markers[static_cast<std::size_t>(k)], 0.0, 1.0,
            [m, mask](const Point& x, Gradient* grad) {
                if (grad) {
                    *grad = zero_gradient(*m);
                    add_indicator(*m, mask, 1.0, grad);
                }
                return share(*m, x, mask);
            });
    }
    for (int k : varying)
        add("mutant_prevalence", markers[static_cast<std::size_t>(k)], 0.0, 1.0, prevalence(mask_of(K, k), -1));

    for (std::size_t i = 0; i < varying.size(); ++i)
        for (std::size_t j = i + 1; j < varying.size(); ++j) {
            const int ma = mask_of(K, varying[i]), mb = mask_of(K, varying[j]);
            const std::string pair =
                markers[static_cast<std::size_t>(varying[i])] + "-" + markers[static_cast<std::size_t>(varying[j])];
            // D = p_ab - p_a p_b; each frequency sum is linear with an
            // indicator gradient, so dD/df_h = [ab] - [a] p_b - [b] p_a.
            struct LD {
                double pa, pb, D;
            };
            auto ld = [m, ma, mb](const Point& x) {
                LD r{share(*m, x, ma), share(*m, x, mb), 0.0};
                r.D = share(*m, x, ma | mb) - r.pa * r.pb;
                return r;
            };
            // Adds scale_D dD/df + scale_a dpa/df + scale_b dpb/df to grad.
            auto ld_gradient = [m, ma, mb](const LD& r, double scale_D, double scale_a, double scale_b,
                                           Gradient* grad) {
                add_indicator(*m, ma | mb, scale_D, grad);
                add_indicator(*m, ma, scale_a - scale_D * r.pb, grad);
                add_indicator(*m, mb, scale_b - scale_D * r.pa, grad);
            };
            add("LD_D", pair, -0.25, 0.25, [m, ld, ld_gradient](const Point& x, Gradient* grad) {
                const LD r = ld(x);
                if (grad) {
                    *grad = zero_gradient(*m);
                    ld_gradient(r, 1.0, 0.0, 0.0, grad);
                }
                return r.D;
            });
            // D' = D / Dmax: Dmax is the smaller of pa (1 - pb) and (1 - pa) pb
            // where D >= 0, of pa pb and (1 - pa)(1 - pb) where D < 0; each
            // ratio D / denominator is a smooth piece.
            auto ratio = [m, ld, ld_gradient](int which) {
                return [m, ld, ld_gradient, which](const Point& x, Gradient* grad) {
                    const LD r = ld(x);
                    const double ua = which == 0 || which == 2 ? r.pa : 1.0 - r.pa;
                    const double ub = which == 0 || which == 3 ? 1.0 - r.pb : r.pb;
                    const double sa = which == 0 || which == 2 ? 1.0 : -1.0;
                    const double sb = which == 0 || which == 3 ? -1.0 : 1.0;
                    const double den = ua * ub;
                    if (grad) *grad = zero_gradient(*m);
                    if (!(den > 0.0)) return 0.0;
                    if (grad) {
                        const double v = r.D / (den * den);
                        ld_gradient(r, 1.0 / den, -v * sa * ub, -v * ua * sb, grad);
                    }
                    return r.D / den;
                };
            };
            add("LD_Dprime", pair, -1.0, 1.0, [ratio](const Point& x, Gradient* grad) {
                const double r0 = ratio(0)(x, nullptr), r1 = ratio(1)(x, nullptr);
                int which = 0;
                if (r0 >= 0.0 || r1 >= 0.0) {
                    which = r0 >= r1 ? 0 : 1;  // D >= 0: the smaller denominator, the larger ratio
                } else {
                    const double r2 = ratio(2)(x, nullptr), r3 = ratio(3)(x, nullptr);
                    which = r2 <= r3 ? 2 : 3;
                }
                return ratio(which)(x, grad);
            });
            out.back().upper_pieces = {ratio(0), ratio(1)};
            out.back().lower_pieces = {ratio(2), ratio(3)};
            add("LD_r2", pair, 0.0, 1.0, [m, ld, ld_gradient](const Point& x, Gradient* grad) {
                const LD r = ld(x);
                const double va = r.pa * (1.0 - r.pa), vb = r.pb * (1.0 - r.pb);
                const double den = va * vb;
                if (grad) *grad = zero_gradient(*m);
                if (!(den > 0.0)) return 0.0;
                if (grad) {
                    const double v = r.D * r.D / (den * den);
                    ld_gradient(r, 2.0 * r.D / den, -v * (1.0 - 2.0 * r.pa) * vb, -v * va * (1.0 - 2.0 * r.pb), grad);
                }
                return r.D * r.D / den;
            });
        }

    if (model.moi_free())
        add("mean_clones", "all", 1.0, static_cast<double>(model.max_clones), [m](const Point& x, Gradient* grad) {
            const exact::Moi q = exact::moi_distribution(m->family, m->max_clones, x.mean, x.disp, grad != nullptr);
            if (grad) {
                *grad = zero_gradient(*m);
                for (std::size_t n = 1; n < q.q.size() && !q.dq_dmean.empty(); ++n) {
                    grad->mean += static_cast<double>(n) * q.dq_dmean[n];
                    grad->disp += static_cast<double>(n) * q.dq_ddisp[n];
                }
            }
            return exact::mean_clones(q);
        });
    return out;
}

Limit derived_limit(const Model& model, const Fit& fit, const Derived& d, bool upper) {
    const std::vector<PointFunction>& pieces = upper ? d.upper_pieces : d.lower_pieces;
    if (!pieces.empty()) {
        // Where the value is positive (negative) it is the largest
        // (smallest) of the pieces, so its extreme is theirs, when that lies
        // on that side.
        Limit best;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const Limit l = function_limit(model, fit, pieces[i], d.low, d.high, upper);
            if (i == 0 || (upper ? l.value > best.value : l.value < best.value)) best = l;
        }
        if (upper ? best.value > 0.0 : best.value < 0.0) return best;
        // Otherwise the limit lies on the estimate's side, where the value
        // is the larger (smaller) of the other pieces: its lower (upper)
        // limit is that of their envelope, which passes none of theirs. Their
        // limits often meet where the pieces do, a kink no solve settles.
        const std::vector<PointFunction>& others = upper ? d.lower_pieces : d.upper_pieces;
        const double estimate = d.value(fit.x, nullptr);
        if (!others.empty() && (upper ? estimate < 0.0 : estimate > 0.0)) {
            double from = upper ? d.high : d.low;
            for (const PointFunction& f : others) {
                const Limit l = function_limit(model, fit, f, d.low, d.high, upper);
                from = upper ? std::min(from, l.value) : std::max(from, l.value);
            }
            return envelope_limit(model, fit, others, d.low, d.high, upper, from);
        }
    }
    return function_limit(model, fit, d.value, d.low, d.high, upper);
}

}  // namespace qvx::markers
