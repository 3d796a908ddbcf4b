// Profile limits as constrained solves: the smallest or largest value of a
// quantity over the region where the log-likelihood is within kProfileDrop
// of its maximum, found by SLSQP with the log-likelihood as an inequality
// constraint, starting from the fit. One solve replaces the several profile
// maximisations an interval search makes.
#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "exact/exact.h"
#include "exact/newton.h"
#include "exact/slots.h"

namespace qvx::exact {

namespace {

// What SLSQP is shown where the data cannot arise.
constexpr double kFloor = -1e100;
// A point counts as inside the region when its log-likelihood is at most
// this far below the level (the drop is then 1.92 + 1e-9 at worst).
constexpr double kInside = 1e-9;

struct Region : Slots {
    const Model& model;
    PatternChances chances;
    const PointFunction& quantity;
    double level = 0.0;  // maximum less the drop
    double sign = 1.0;   // +1 for the upper limit, -1 for the lower
    double scale = 1.0;  // the objective is sign * quantity / scale

    Point best;
    double best_value = 0.0;
    double best_LL = 0.0;

    Region(const Model& m, const PointFunction& q) : model(m), chances(m), quantity(q) {}

    // Keeps the point when it lies in the region and goes further.
    void consider(const Point& p, double LL) {
        double s = 0.0;
        for (int h : fslots) s += p.f[h];
        if (!(std::fabs(s - 1.0) <= 1e-12) || !(LL >= level - kInside)) return;
        const double v = quantity(p, nullptr);
        if (sign * v > sign * best_value) {
            best_value = v;
            best = p;
            best_LL = LL;
        }
    }
};

double region_objective(unsigned, const double* x, double* grad, void* data) {
    auto& r = *static_cast<Region*>(data);
    Gradient g;
    const double v = r.quantity(r.point(x), grad ? &g : nullptr);
    if (grad) {
        r.pack_gradient(g, grad);
        for (int i = 0; i < r.dim(); ++i) grad[i] *= r.sign / r.scale;
    }
    return r.sign * v / r.scale;
}

// level - LL <= 0 inside the region.
double region_constraint(unsigned n, const double* x, double* grad, void* data) {
    auto& r = *static_cast<Region*>(data);
    const Point p = r.point(x);
    Gradient g;
    const double LL = log_likelihood(r.model, r.chances, p, grad ? &g : nullptr);
    if (!std::isfinite(LL)) {
        if (grad)
            for (unsigned i = 0; i < n; ++i) grad[i] = 0.0;
        return r.level - kFloor;
    }
    if (grad) {
        r.pack_gradient(g, grad);
        for (unsigned i = 0; i < n; ++i) grad[i] = -grad[i];
    }
    r.consider(p, LL);
    return r.level - LL;
}

double simplex_constraint(unsigned n, const double* x, double* grad, void* data) {
    auto& r = *static_cast<Region*>(data);
    double s = 0.0;
    for (std::size_t i = 0; i < r.fslots.size(); ++i) {
        s += x[i];
        if (grad) grad[i] = 1.0;
    }
    if (grad)
        for (unsigned i = static_cast<unsigned>(r.fslots.size()); i < n; ++i) grad[i] = 0.0;
    return s - 1.0;
}

// Largest violation of the optimality conditions, relative to the size of
// the objective's gradient, that lets a solve's point stand as the limit
// without the profile search: the quantity there is then within about the
// square of it (times the interval's width) of the limit.
constexpr double kSolved = 1e-4;
// SLSQP's relative tolerances in its first round, after which the
// conditions are checked; later rounds go to the last bits.
constexpr double kFirstTolerance = 1e-10;
// Largest distance of the log-likelihood above the level at such a point.
constexpr double kOnLevel = 1e-8;

// Whether r.best meets the optimality conditions of the region's problem:
// on the level, and the objective's gradient plus a positive multiple of
// the log-likelihood's, less a common multiple on the frequencies, zero on
// the coordinates off their bounds and pointing out of the box on those at
// a bound. One evaluation with the gradient.
bool meets_conditions(Region& r, const std::vector<double>& lo, const std::vector<double>& hi) {
    if (!(r.best_LL <= r.level + kOnLevel)) return false;
    const int n = r.dim();
    const std::size_t nf = r.fslots.size();
    std::vector<double> x(static_cast<std::size_t>(n)), a(x.size()), b(x.size());
    r.pack(r.best, x.data());
    Gradient gq, gl;
    r.quantity(r.best, &gq);
    const double LL = log_likelihood(r.model, r.chances, r.best, &gl);
    if (!std::isfinite(LL)) return false;
    r.pack_gradient(gq, a.data());
    r.pack_gradient(gl, b.data());
    // Least-squares multipliers mu (of the log-likelihood) and lambda (of
    // the simplex) over the coordinates off their bounds.
    double bb = 0.0, bc = 0.0, cc = 0.0, ab = 0.0, ac = 0.0, size = 0.0;
    std::vector<char> free(x.size(), 0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        a[i] *= r.sign;
        size = std::max(size, std::fabs(a[i]));
        if (x[i] <= lo[i] || x[i] >= hi[i]) continue;
        free[i] = 1;
        const double c = i < nf ? 1.0 : 0.0;
        bb += b[i] * b[i];
        bc += b[i] * c;
        cc += c * c;
        ab += a[i] * b[i];
        ac += a[i] * c;
    }
    double mu = 0.0, lambda = 0.0;
    if (cc > 0.0) {
        // [bb -bc; -bc cc] [mu; lambda] = [-ab; ac]
        const double det = bb * cc - bc * bc;
        if (!(det > 1e-12 * bb * cc)) return false;
        mu = (-ab * cc + bc * ac) / det;
        lambda = (bb * ac - bc * ab) / det;
    } else {
        if (!(bb > 0.0)) return false;
        mu = -ab / bb;
    }
    if (!(mu > 0.0) || !(size > 0.0)) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double d = (a[i] + mu * b[i] - (i < nf ? lambda : 0.0)) / size;
        if (free[i] ? std::fabs(d) > kSolved : x[i] <= lo[i] ? d > kSolved : d < -kSolved) return false;
    }
    return true;
}

// Moves r.best along the ray from `from` through it as far as the region
// and the parameters' bounds allow, by bisection on the level.
void push_to_level(Region& r, const Point& from) {
    const Point to = r.best;
    auto at = [&](double t) {
        Point p = to;
        for (int h : r.fslots) p.f[h] = std::max(0.0, from.f[h] + t * (to.f[h] - from.f[h]));
        double s = 0.0;
        for (int h : r.fslots) s += p.f[h];
        for (int h : r.fslots) p.f[h] /= s;
        if (r.mean_slot) p.mean = std::clamp(from.mean + t * (to.mean - from.mean), kMeanLow, kMeanHigh);
        if (r.disp_slot) p.disp = std::clamp(from.disp + t * (to.disp - from.disp), kDispLow, kDispHigh);
        return p;
    };
    double tmax = std::numeric_limits<double>::infinity();
    for (int h : r.fslots)
        if (to.f[h] < from.f[h]) tmax = std::min(tmax, from.f[h] / (from.f[h] - to.f[h]));
    auto limit_by = [&](bool slot, double a, double b, double low_end, double high_end) {
        if (!slot || a == b) return;
        tmax = std::min(tmax, ((b > a ? high_end : low_end) - a) / (b - a));
    };
    limit_by(r.mean_slot, from.mean, to.mean, kMeanLow, kMeanHigh);
    limit_by(r.disp_slot, from.disp, to.disp, kDispLow, kDispHigh);
    if (!(tmax > 1.0)) return;
    if (!std::isfinite(tmax)) tmax = 1e6;
    auto inside = [&](double t) {
        const Point p = at(t);
        const double LL = log_likelihood(r.model, r.chances, p);
        if (!std::isfinite(LL) || LL < r.level) return false;
        r.consider(p, LL);
        return true;
    };
    if (inside(tmax)) return;
    double a = 1.0, b = tmax;
    for (int it = 0; it < 60 && b - a > 1e-13 * b; ++it) {
        const double c = 0.5 * (a + b);
        (inside(c) ? a : b) = c;
    }
}

// Moves from the fit in which the log-likelihood falls like half the
// squared length: x = fit + T y, with T = B L^-T for a basis B of the moves
// that keep the frequencies' sum (each free frequency against the largest,
// the MOI parameters) and L L^T the negative Hessian along B at the fit,
// from forward differences of the gradient (shifted where it is not
// positive definite). Columns of T in packed coordinates, T[i * k + j].
struct Whitened {
    std::vector<double> x0;  // the fit, packed
    std::vector<double> T;
    std::vector<double> L;  // row-major, lower triangle
    std::vector<int> dirs;  // the packed coordinate each move raises
    int n = 0, k = 0;
};

bool whiten(Region& r, const Point& fit, Whitened& w) {
    const int n = r.dim();
    const int nf = static_cast<int>(r.fslots.size());
    w.n = n;
    w.x0.assign(static_cast<std::size_t>(n), 0.0);
    r.pack(fit, w.x0.data());
    int ref = -1;
    for (int i = 0; i < nf; ++i)
        if (ref < 0 || w.x0[static_cast<std::size_t>(i)] > w.x0[static_cast<std::size_t>(ref)]) ref = i;
    std::vector<int> dirs;  // packed coordinate each basis move raises
    for (int i = 0; i < n; ++i)
        if (i != ref) dirs.push_back(i);
    const int k = static_cast<int>(dirs.size());
    w.k = k;
    if (k == 0) return false;
    auto basis = [&](int j, int i) {  // B[i][j]
        const int d = dirs[static_cast<std::size_t>(j)];
        if (i == d) return 1.0;
        return (d < nf && i == ref) ? -1.0 : 0.0;
    };
    auto reduced = [&](const Point& p, std::vector<double>& out) {
        Gradient g;
        const double LL = log_likelihood(r.model, r.chances, p, &g);
        std::vector<double> full(static_cast<std::size_t>(n));
        r.pack_gradient(g, full.data());
        out.assign(static_cast<std::size_t>(k), 0.0);
        for (int j = 0; j < k; ++j)
            for (int i = 0; i < n; ++i)
                out[static_cast<std::size_t>(j)] += basis(j, i) * full[static_cast<std::size_t>(i)];
        return LL;
    };
    std::vector<double> g0, g1;
    if (!std::isfinite(reduced(fit, g0))) return false;
    std::vector<double> A(static_cast<std::size_t>(k * k));
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int j = 0; j < k; ++j) {
        const int d = dirs[static_cast<std::size_t>(j)];
        const double v = w.x0[static_cast<std::size_t>(d)];
        const double step = d < nf ? 1e-6 * std::max(v, 1e-3) : 1e-6 * v;
        x = w.x0;
        for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] += step * basis(j, i);
        if (!std::isfinite(reduced(r.point(x.data()), g1))) return false;
        for (int i = 0; i < k; ++i)
            A[static_cast<std::size_t>(i * k + j)] =
                -(g1[static_cast<std::size_t>(i)] - g0[static_cast<std::size_t>(i)]) / step;
    }
    double top = 0.0;
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < i; ++j) {
            const std::size_t a = static_cast<std::size_t>(i * k + j), b = static_cast<std::size_t>(j * k + i);
            A[a] = A[b] = 0.5 * (A[a] + A[b]);
        }
        top = std::max(top, std::fabs(A[static_cast<std::size_t>(i * k + i)]));
    }
    if (!(top > 0.0)) return false;
    // Cholesky of A + shift I, the shift grown until it succeeds.
    const std::vector<double> L = shifted_cholesky_factor(A, k, top);
    if (L.empty()) return false;
    const std::vector<double> Z = inverse_transpose(L, k);
    w.L = L;
    w.dirs = dirs;
    w.T.assign(static_cast<std::size_t>(n * k), 0.0);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < k; ++c) {
            double sum = 0.0;
            for (int j = 0; j < k; ++j) sum += basis(j, i) * Z[static_cast<std::size_t>(j * k + c)];
            w.T[static_cast<std::size_t>(i * k + c)] = sum;
        }
    return true;
}

// SLSQP over the whitened moves: the log-likelihood is there nearly a
// sphere, which suits SLSQP's first (identity) model of its curvature. The
// parameters' bounds are linear constraints on the moves. Feasible points
// land in r.best as always.
struct WhiteSolve {
    Region& r;
    const Whitened& w;
    const std::vector<double>& lo;
    const std::vector<double>& hi;
    double scale = 1.0;
    std::vector<double> x, g;
    Point at(const double* y) {
        x = w.x0;
        for (int i = 0; i < w.n; ++i)
            for (int c = 0; c < w.k; ++c)
                x[static_cast<std::size_t>(i)] += w.T[static_cast<std::size_t>(i * w.k + c)] * y[c];
        for (int i = 0; i < w.n; ++i)
            x[static_cast<std::size_t>(i)] = std::clamp(x[static_cast<std::size_t>(i)], lo[static_cast<std::size_t>(i)],
                                                        hi[static_cast<std::size_t>(i)]);
        return r.point(x.data());
    }
    // out[c] = sum_i T[i][c] * full[i]
    void pull(const Gradient& grad, double factor, double* out) {
        g.assign(static_cast<std::size_t>(w.n), 0.0);
        r.pack_gradient(grad, g.data());
        for (int c = 0; c < w.k; ++c) {
            double sum = 0.0;
            for (int i = 0; i < w.n; ++i)
                sum += w.T[static_cast<std::size_t>(i * w.k + c)] * g[static_cast<std::size_t>(i)];
            out[c] = factor * sum;
        }
    }
};

double white_objective(unsigned, const double* y, double* grad, void* data) {
    auto& s = *static_cast<WhiteSolve*>(data);
    const Point p = s.at(y);
    Gradient g;
    const double v = s.r.quantity(p, grad ? &g : nullptr);
    if (grad) s.pull(g, s.r.sign / s.scale, grad);
    return s.r.sign * v / s.scale;
}

double white_constraint(unsigned n, const double* y, double* grad, void* data) {
    auto& s = *static_cast<WhiteSolve*>(data);
    const Point p = s.at(y);
    Gradient g;
    const double LL = log_likelihood(s.r.model, s.r.chances, p, grad ? &g : nullptr);
    if (!std::isfinite(LL)) {
        if (grad)
            for (unsigned i = 0; i < n; ++i) grad[i] = 0.0;
        return s.r.level - kFloor;
    }
    if (grad) s.pull(g, -1.0, grad);
    s.r.consider(p, LL);
    return s.r.level - LL;
}

// lo <= x0 + T y <= hi, as 2n constraints <= 0.
void white_bounds(unsigned m, double* result, unsigned k, const double* y, double* grad, void* data) {
    auto& s = *static_cast<WhiteSolve*>(data);
    const int n = s.w.n;
    for (int i = 0; i < n; ++i) {
        double xi = s.w.x0[static_cast<std::size_t>(i)];
        for (unsigned c = 0; c < k; ++c) xi += s.w.T[static_cast<std::size_t>(i) * k + c] * y[c];
        result[2 * i] = s.lo[static_cast<std::size_t>(i)] - xi;
        result[2 * i + 1] = xi - s.hi[static_cast<std::size_t>(i)];
        if (grad)
            for (unsigned c = 0; c < k; ++c) {
                grad[(2 * i) * k + c] = -s.w.T[static_cast<std::size_t>(i) * k + c];
                grad[(2 * i + 1) * k + c] = s.w.T[static_cast<std::size_t>(i) * k + c];
            }
    }
    (void)m;
}

nlopt_result white_slsqp(WhiteSolve& s, std::vector<double>& y) {
    const int k = s.w.k;
    std::vector<double> ylo(static_cast<std::size_t>(k), -1e3), yhi(static_cast<std::size_t>(k), 1e3),
        tol(static_cast<std::size_t>(2 * s.w.n), 1e-14);
    nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(k));
    nlopt_set_lower_bounds(opt, ylo.data());
    nlopt_set_upper_bounds(opt, yhi.data());
    nlopt_set_max_objective(opt, white_objective, &s);
    nlopt_add_inequality_constraint(opt, white_constraint, &s, 1e-10);
    nlopt_add_inequality_mconstraint(opt, static_cast<unsigned>(2 * s.w.n), white_bounds, &s, tol.data());
    nlopt_set_ftol_rel(opt, kFirstTolerance);
    nlopt_set_xtol_rel(opt, kFirstTolerance);
    nlopt_set_maxeval(opt, 100);  // beyond, the rounds in plain coordinates do better
    double value = 0.0;
    const nlopt_result rc = nlopt_optimize(opt, y.data(), &value);
    nlopt_destroy(opt);
    return rc;
}

// SLSQP over the whitened moves, from `start` (a point inside the region)
// and, where that fails at once, from inside along the quantity's gradient.
// Every limit of an analysis starts from the same fit: each thread whitens
// it once and keeps the result for the next limit of the same model and fit
// (the same bits on any thread, as the computation is the same).
bool same_model(const Model& a, const Model& b) {
    return a.max_clones == b.max_clones && a.lose_minority_clones == b.lose_minority_clones &&
           a.detection_limit == b.detection_limit && a.clonality_known == b.clonality_known &&
           a.distribution_type == b.distribution_type && a.haplotypes == b.haplotypes && a.counts == b.counts &&
           a.constant == b.constant;
}
bool same_point(const Point& a, const Point& b) {
    for (int h = 0; h < 8; ++h)
        if (a.f[h] != b.f[h]) return false;
    return a.mean == b.mean && a.disp == b.disp;
}
const Whitened* whitened_fit(Region& r, const Point& fit) {
    struct Kept {
        bool filled = false, ok = false;
        Model model;
        Point fit;
        Whitened w;
    };
    thread_local Kept kept;
    if (!kept.filled || !same_point(kept.fit, fit) || !same_model(kept.model, r.model)) {
        kept.filled = true;
        kept.model = r.model;
        kept.fit = fit;
        kept.w = Whitened{};
        kept.ok = whiten(r, fit, kept.w);
    }
    return kept.ok ? &kept.w : nullptr;
}

void whitened_round(Region& r, const Point& fit, const std::vector<double>& lo, const std::vector<double>& hi,
                    const Point* start) {
    const Whitened* kept = whitened_fit(r, fit);
    if (!kept) return;
    const Whitened& w = *kept;
    WhiteSolve s{r, w, lo, hi, 1.0, {}, {}};
    const int k = w.k;
    const std::size_t K = static_cast<std::size_t>(k);
    Gradient gq;
    r.quantity(fit, &gq);
    std::vector<double> u(K);
    s.pull(gq, r.sign, u.data());
    double norm = 0.0;
    for (double v : u) norm += v * v;
    norm = std::sqrt(norm);
    if (!(norm > 0.0)) return;
    s.scale = norm;
    std::vector<double> y(K);
    // y = L^T z, z the moves from the fit to p.
    auto moves_to = [&](const Point& p) {
        std::vector<double> xs(static_cast<std::size_t>(w.n));
        r.pack(p, xs.data());
        for (int c = 0; c < k; ++c) {
            double sum = 0.0;
            for (int j = c; j < k; ++j) {
                const std::size_t d = static_cast<std::size_t>(w.dirs[static_cast<std::size_t>(j)]);
                sum += w.L[static_cast<std::size_t>(j * k + c)] * (xs[d] - w.x0[d]);
            }
            y[static_cast<std::size_t>(c)] = sum;
        }
    };
    if (start) {
        moves_to(*start);
        const nlopt_result rc = white_slsqp(s, y);
        if (rc > 0) {
            // Stalled well inside: on to the level along the ray from the
            // fit, and once more from there.
            if (r.best_LL > r.level + 1e-6) {
                push_to_level(r, fit);
                moves_to(r.best);
                white_slsqp(s, y);
            }
            return;
        }
    }
    // Inside the region, short of the bounds (a frequency of 0 can leave
    // data that cannot arise) and of the quadratic model's limit.
    double t = std::numeric_limits<double>::infinity();
    for (int i = 0; i < w.n; ++i) {
        double d = 0.0;
        for (int c = 0; c < k; ++c) d += w.T[static_cast<std::size_t>(i * k + c)] * u[static_cast<std::size_t>(c)];
        const double xi = w.x0[static_cast<std::size_t>(i)];
        if (d < 0.0) t = std::min(t, (lo[static_cast<std::size_t>(i)] - xi) / d);
        if (d > 0.0) t = std::min(t, (hi[static_cast<std::size_t>(i)] - xi) / d);
    }
    t = std::max(0.0, std::min(0.9 * std::sqrt(2.0 * kProfileDrop) / norm, 0.9 * t));
    for (int tries = 0; tries < 30 && t > 0.0; ++tries, t *= 0.5) {
        for (int c = 0; c < k; ++c) y[static_cast<std::size_t>(c)] = t * u[static_cast<std::size_t>(c)];
        const Point p = s.at(y.data());
        const double LL = log_likelihood(r.model, r.chances, p);
        if (std::isfinite(LL) && LL >= r.level) {
            r.consider(p, LL);
            white_slsqp(s, y);
            return;
        }
    }
}

// The furthest point of the region in the quantity's direction as SLSQP
// finds it: near the limit, on the level or at the range's bound.
Limit solve_region(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                   bool upper, bool* solved) {
    if (solved) *solved = false;
    Limit limit;
    const double estimate = quantity(fit.x, nullptr);
    const double bound = upper ? high : low;
    if (upper ? estimate >= bound : estimate <= bound) {
        limit.value = bound;
        limit.at_bound = true;
        limit.x = fit.x;
        return limit;
    }
    Region r(model, quantity);
    r.base = fit.x;
    r.fslots = model.haplotypes;
    r.mean_slot = model.moi_free();
    r.disp_slot = model.disp_free();
    r.level = fit.LL - kProfileDrop;
    r.sign = upper ? 1.0 : -1.0;
    r.best = fit.x;
    r.best_value = estimate;
    r.best_LL = fit.LL;
    const int n = r.dim();
    std::vector<double> lo(static_cast<std::size_t>(n)), hi(static_cast<std::size_t>(n)),
        x(static_cast<std::size_t>(n)), gq(static_cast<std::size_t>(n));
    {
        int i = 0;
        for (std::size_t s = 0; s < r.fslots.size(); ++s, ++i) {
            lo[static_cast<std::size_t>(i)] = 0.0;
            hi[static_cast<std::size_t>(i)] = 1.0;
        }
        if (r.mean_slot) {
            lo[static_cast<std::size_t>(i)] = kMeanLow;
            hi[static_cast<std::size_t>(i++)] = kMeanHigh;
        }
        if (r.disp_slot) {
            lo[static_cast<std::size_t>(i)] = kDispLow;
            hi[static_cast<std::size_t>(i++)] = kDispHigh;
        }
    }
    // The objective is scaled so that its gradient at the fit has unit length.
    Gradient g0;
    quantity(fit.x, &g0);
    r.pack_gradient(g0, gq.data());
    double norm = 0.0;
    for (double v : gq) norm += v * v;
    r.scale = norm > 0.0 ? std::sqrt(norm) : 1.0;

    // Start inside the region where the log-likelihood has fallen by about
    // half the drop, along the quantity's gradient projected on the simplex
    // (the MOI parameters in log coordinates), since at the fit the
    // log-likelihood gives the search no slope to follow.
    // Coordinates at a bound that the direction would push out of it stay
    // there (a zero frequency, the dispersal at its cap).
    Point dir;
    {
        bool held[8] = {};
        for (int pass = 0; pass < 8; ++pass) {
            double gbar = 0.0;
            int moving = 0;
            for (int h : r.fslots)
                if (!held[h]) {
                    gbar += g0.f[h];
                    ++moving;
                }
            if (moving > 0) gbar /= static_cast<double>(moving);
            bool more = false;
            for (int h : r.fslots) {
                dir.f[h] = held[h] ? 0.0 : r.sign * (g0.f[h] - gbar);
                if (!held[h] && fit.x.f[h] <= 0.0 && dir.f[h] < 0.0) more = held[h] = true;
            }
            if (!more) break;
        }
        auto inward = [](double d, double v, double low_end, double high_end) {
            return (v <= low_end && d < 0.0) || (v >= high_end && d > 0.0) ? 0.0 : d;
        };
        dir.mean =
            r.mean_slot ? inward(r.sign * g0.mean * fit.x.mean * fit.x.mean, fit.x.mean, kMeanLow, kMeanHigh) : 0.0;
        dir.disp =
            r.disp_slot ? inward(r.sign * g0.disp * fit.x.disp * fit.x.disp, fit.x.disp, kDispLow, kDispHigh) : 0.0;
    }
    auto along = [&](double t) {
        Point p = fit.x;
        for (int h : r.fslots) p.f[h] = std::max(0.0, fit.x.f[h] + t * dir.f[h]);
        double s = 0.0;
        for (int h : r.fslots) s += p.f[h];
        for (int h : r.fslots) p.f[h] /= s;
        p.mean = std::clamp(fit.x.mean + t * dir.mean, kMeanLow, kMeanHigh);
        p.disp = std::clamp(fit.x.disp + t * dir.disp, kDispLow, kDispHigh);
        return p;
    };
    {
        // Longest step that keeps every frequency non-negative and the
        // parameters in bounds, then halved until the drop is below the level.
        double tmax = std::numeric_limits<double>::infinity();
        for (int h : r.fslots)
            if (dir.f[h] < 0.0 && fit.x.f[h] > 0.0) tmax = std::min(tmax, -fit.x.f[h] / dir.f[h]);
        if (dir.mean > 0.0) tmax = std::min(tmax, (kMeanHigh - fit.x.mean) / dir.mean);
        if (dir.mean < 0.0) tmax = std::min(tmax, (kMeanLow - fit.x.mean) / dir.mean);
        if (dir.disp > 0.0) tmax = std::min(tmax, (kDispHigh - fit.x.disp) / dir.disp);
        if (dir.disp < 0.0) tmax = std::min(tmax, (kDispLow - fit.x.disp) / dir.disp);
        if (std::isfinite(tmax) && tmax > 0.0) {
            double t = tmax;
            for (int it = 0; it < 60; ++it, t *= 0.5) {
                const Point p = along(t);
                const double LL = log_likelihood(r.model, r.chances, p);
                if (std::isfinite(LL) && LL >= fit.LL - 0.5 * kProfileDrop) {
                    r.consider(p, LL);
                    break;
                }
            }
        }
    }

    double last = r.best_value;
    bool met = false;
    {
        // First in whitened moves, from the start found above.
        const Point start = r.best;
        whitened_round(r, fit.x, lo, hi, r.best_value != estimate ? &start : nullptr);
        met = meets_conditions(r, lo, hi);
    }
    for (int round = 0; round < 6 && n > 0 && !met; ++round) {
        nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(n));
        nlopt_set_lower_bounds(opt, lo.data());
        nlopt_set_upper_bounds(opt, hi.data());
        nlopt_set_max_objective(opt, region_objective, &r);
        nlopt_add_inequality_constraint(opt, region_constraint, &r, 1e-10);
        if (!r.fslots.empty()) nlopt_add_equality_constraint(opt, simplex_constraint, &r, 1e-14);
        nlopt_set_ftol_rel(opt, round == 0 ? kFirstTolerance : 1e-15);
        nlopt_set_xtol_rel(opt, round == 0 ? kFirstTolerance : 1e-12);
        nlopt_set_maxeval(opt, 2000);
        r.pack(r.best, x.data());
        for (std::size_t j = 0; j < x.size(); ++j) x[j] = std::clamp(x[j], lo[j], hi[j]);
        double value = 0.0;
        nlopt_optimize(opt, x.data(), &value);  // r.best holds the furthest point inside the region
        nlopt_destroy(opt);
        // SLSQP can stall well inside the region (a step to where the data
        // cannot arise leaves its line search nothing): carry on to the
        // level along the ray from the fit, and start the next round there.
        if (r.best_LL > r.level + 1e-6) {
            push_to_level(r, fit.x);
        }
        if (meets_conditions(r, lo, hi)) {
            met = true;
            break;
        }
        if (std::fabs(r.best_value - last) <= 1e-12 * std::max(1.0, std::fabs(r.best_value)) && round > 0) break;
        last = r.best_value;
    }
    limit.value = r.best_value;
    limit.x = r.best;
    // Where the log-likelihood has not fallen to the level, the range of
    // the quantity (or of the parameters) stopped the solve.
    limit.at_bound = r.best_LL > r.level + 1e-6;
    if (limit.at_bound && std::fabs(limit.value - bound) <= 1e-9 * std::max(1.0, std::fabs(bound))) limit.value = bound;
    if (solved) *solved = met && !limit.at_bound;
    return limit;
}

}  // namespace

// The solve lands within rounding of the limit more often than not: where
// its point meets the optimality conditions, it is the limit. SLSQP may
// also stop a little inside the region; the profile search, started from
// the solved value and the secant through it, then settles the last digits
// in a profile maximisation or two.
Limit constrained_limit(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                        bool upper) {
    bool solved = false;
    const Limit near = solve_region(model, fit, quantity, low, high, upper, &solved);
    if (near.at_bound && near.value == (upper ? high : low) && near.x.mean == fit.x.mean &&
        quantity(fit.x, nullptr) == near.value)
        return near;  // the estimate itself is on the bound
    if (solved) return near;
    return profile_limit_of(model, fit, quantity, upper ? high : low, &near);
}

Interval constrained_interval(const Model& model, const Fit& fit, const PointFunction& quantity, double low,
                              double high) {
    return {constrained_limit(model, fit, quantity, low, high, false),
            constrained_limit(model, fit, quantity, low, high, true)};
}

Limit constrained_limit(const Model& model, const Fit& fit, Quantity q, int haplotype, bool upper) {
    double low = 0.0, high = 1.0;
    quantity_range(model, q, fit, &low, &high);
    // With the negative binomial the region of the MOI parameters need not
    // be connected (a small mean with a small dispersal, near the log-series
    // limit, can fit as well as the estimate): its limits stay those of the
    // profile search, the crossing nearest the estimate.
    if (q != Quantity::frequency && model.disp_free()) {
        bool solved = false;
        const Limit near = solve_region(model, fit, quantity_function(model, q, haplotype), low, high, upper, &solved);
        return profile_limit(model, fit, q, haplotype, upper ? high : low, &near, solved);
    }
    bool solved = false;
    const Limit near = solve_region(model, fit, quantity_function(model, q, haplotype), low, high, upper, &solved);
    if (solved) return near;
    return profile_limit(model, fit, q, haplotype, upper ? high : low, &near);
}

Interval constrained_interval(const Model& model, const Fit& fit, Quantity q, int haplotype) {
    return {constrained_limit(model, fit, q, haplotype, false), constrained_limit(model, fit, q, haplotype, true)};
}

}  // namespace qvx::exact
