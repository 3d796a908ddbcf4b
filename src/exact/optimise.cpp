// Maximisation of the exact likelihood over the simplex of included
// haplotype frequencies and the MOI parameters, and profile-likelihood
// limits. The constrained searches use NLopt's SLSQP with analytic
// gradients; each is restarted from its own result while that still gains,
// since a fresh quasi-Newton model often finishes what a stale one stalls on.
#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "exact/exact.h"
#include "exact/newton.h"
#include "exact/slots.h"

namespace qvx::exact {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// What SLSQP is shown where the data cannot arise: a very low, finite value,
// which its line search backs away from.
constexpr double kFloor = -1e100;
// Optimality conditions a search must meet, relative to the log-likelihood.
constexpr double kKktTolerance = 1e-9;

// One constrained maximisation: which parameters move, what is held.
struct Problem : Slots {
    const Model& model;
    PatternChances& chances;
    double ftotal = 1.0;                  // sum of the free frequencies
    const PointFunction* held = nullptr;  // a quantity held at held_target
    double held_target = 0.0;
    bool coarse = false;     // one SLSQP run, unpolished: a quick lower bound of the maximum
    int evaluations = 3000;  // at most, in each SLSQP run

    Point best;
    double best_LL = kNegInf;

    Problem(const Model& m, PatternChances& c) : model(m), chances(c) {}

    bool feasible(const Point& p) const {
        double s = 0.0;
        for (int h : fslots) s += p.f[h];
        if (!(std::fabs(s - ftotal) <= 1e-12)) return false;
        if (held) {
            const double e = (*held)(p, nullptr);
            if (!(std::fabs(e - held_target) <= 1e-10 * std::max(1.0, std::fabs(held_target)))) return false;
        }
        return true;
    }
};

double objective(unsigned n, const double* x, double* grad, void* data) {
    auto& pr = *static_cast<Problem*>(data);
    const Point p = pr.point(x);
    Gradient g;
    const double LL = log_likelihood(pr.model, pr.chances, p, grad ? &g : nullptr);
    if (!std::isfinite(LL)) {
        if (grad)
            for (unsigned i = 0; i < n; ++i) grad[i] = 0.0;
        return kFloor;
    }
    if (grad) pr.pack_gradient(g, grad);
    if (LL > pr.best_LL && pr.feasible(p)) {
        pr.best_LL = LL;
        pr.best = p;
    }
    return LL;
}

double sum_constraint(unsigned n, const double* x, double* grad, void* data) {
    auto& pr = *static_cast<Problem*>(data);
    double s = 0.0;
    for (std::size_t i = 0; i < pr.fslots.size(); ++i) {
        s += x[i];
        if (grad) grad[i] = 1.0;
    }
    if (grad)
        for (unsigned i = static_cast<unsigned>(pr.fslots.size()); i < n; ++i) grad[i] = 0.0;
    return s - pr.ftotal;
}

double held_constraint(unsigned, const double* x, double* grad, void* data) {
    auto& pr = *static_cast<Problem*>(data);
    const Point p = pr.point(x);
    Gradient g;
    const double v = (*pr.held)(p, grad ? &g : nullptr);
    if (grad) pr.pack_gradient(g, grad);
    return v - pr.held_target;
}

// Largest violation of the optimality conditions of the problem at
// pr.best, relative to max(1, |LL|); with the mean number of clones held,
// the MOI gradient must be parallel to that of the constraint.
double problem_kkt(Problem& pr) {
    Gradient g;
    const double LL = log_likelihood(pr.model, pr.chances, pr.best, &g);
    if (!std::isfinite(LL)) return std::numeric_limits<double>::infinity();
    double worst = 0.0;
    if (!pr.fslots.empty()) {
        double weighted = 0.0, total = 0.0;
        for (int h : pr.fslots) {
            weighted += pr.best.f[h] * g.f[h];
            total += pr.best.f[h];
        }
        const double lambda = total > 0.0 ? weighted / total : 0.0;
        for (int h : pr.fslots) {
            const double d = g.f[h] - lambda;
            worst = std::max(worst, pr.best.f[h] > 0.0 ? std::fabs(d) : std::max(d, 0.0));
        }
    }
    auto bounded = [&](double v, double lo, double hi, double d) {
        double pg = d * v;
        if (v <= lo && pg < 0.0) pg = 0.0;
        if (v >= hi && pg > 0.0) pg = 0.0;
        worst = std::max(worst, std::fabs(pg));
    };
    if (pr.held) {
        // Stationary on the face of the free coordinates (positive
        // frequencies, MOI parameters inside their bounds; those in log
        // coordinates) up to multiples of the simplex and of the held
        // quantity's gradient, fitted by least squares.
        Gradient a;
        (*pr.held)(pr.best, &a);
        std::vector<double> gv, av, ev;
        std::vector<char> zero;
        for (int h : pr.fslots) {
            gv.push_back(g.f[h]);
            av.push_back(a.f[h]);
            ev.push_back(1.0);
            zero.push_back(pr.best.f[h] > 0.0 ? 0 : 1);
        }
        auto moi_slot = [&](double v, double lo, double hi, double dg, double da) {
            if (v <= lo || v >= hi) return;
            gv.push_back(dg * v);
            av.push_back(da * v);
            ev.push_back(0.0);
            zero.push_back(0);
        };
        if (pr.mean_slot) moi_slot(pr.best.mean, kMeanLow, kMeanHigh, g.mean, a.mean);
        if (pr.disp_slot) moi_slot(pr.best.disp, kDispLow, kDispHigh, g.disp, a.disp);
        double ee = 0, ea = 0, aa = 0, ge = 0, ga = 0;
        for (std::size_t i = 0; i < gv.size(); ++i)
            if (!zero[i]) {
                ee += ev[i] * ev[i];
                ea += ev[i] * av[i];
                aa += av[i] * av[i];
                ge += gv[i] * ev[i];
                ga += gv[i] * av[i];
            }
        double lambda = 0.0, mu = 0.0;
        const double det = ee * aa - ea * ea;
        if (det > 1e-14 * std::max(1.0, ee * aa)) {
            lambda = (ge * aa - ga * ea) / det;
            mu = (ga * ee - ge * ea) / det;
        } else if (ee > 0.0) {
            lambda = ge / ee;
        } else if (aa > 0.0) {
            mu = ga / aa;
        }
        for (std::size_t i = 0; i < gv.size(); ++i) {
            const double d = gv[i] - lambda * ev[i] - mu * av[i];
            worst = std::max(worst, zero[i] ? std::max(d, 0.0) : std::fabs(d));
        }
    } else {
        if (pr.mean_slot) bounded(pr.best.mean, kMeanLow, kMeanHigh, g.mean);
        if (pr.disp_slot) bounded(pr.best.disp, kDispLow, kDispHigh, g.disp);
    }
    return worst / std::max(1.0, std::fabs(LL));
}

// The face a Newton step of polish moves on: the positive frequencies but
// the largest (`ref`, which takes up their changes), and the MOI parameters
// inside their bounds. Coordinate j < dirs.size() moves frequency dirs[j]
// against ref; the next the mean, then the dispersal, when they move.
struct Face {
    std::vector<int> dirs;
    int ref = -1;
    bool use_mean = false, use_disp = false;

    int size() const { return static_cast<int>(dirs.size()) + (use_mean ? 1 : 0) + (use_disp ? 1 : 0); }
    bool is_mean(int j) const { return use_mean && j == static_cast<int>(dirs.size()); }
    void move(Point& p, int j, double step) const {
        if (j < static_cast<int>(dirs.size())) {
            p.f[dirs[j]] += step;
            p.f[ref] -= step;
        } else if (is_mean(j)) {
            p.mean += step;
        } else {
            p.disp += step;
        }
    }
};

// Sets frequencies that are zero to the last bits to exactly 0 and the
// largest to what the others leave of the total; the face of the result.
Face snap_to_face(const Problem& pr, Point& x) {
    Face face;
    for (int h : pr.fslots)
        if (x.f[h] < 1e-13 * pr.ftotal) x.f[h] = 0.0;
    for (int h : pr.fslots)
        if (x.f[h] > 0.0) {
            if (face.ref < 0 || x.f[h] > x.f[face.ref]) face.ref = h;
        }
    for (int h : pr.fslots)
        if (x.f[h] > 0.0 && h != face.ref) face.dirs.push_back(h);
    if (face.ref >= 0) {
        double s = 0.0;
        for (int h : face.dirs) s += x.f[h];
        x.f[face.ref] = pr.ftotal - s;
    }
    face.use_mean = pr.mean_slot && x.mean > kMeanLow && x.mean < kMeanHigh;
    face.use_disp = pr.disp_slot && x.disp > kDispLow && x.disp < kDispHigh;
    return face;
}

// Log-likelihood at p, and in `out` its gradient along the face.
double reduced_gradient(const Problem& pr, const Face& face, const Point& p, std::vector<double>& out) {
    Gradient g;
    const double LL = log_likelihood(pr.model, pr.chances, p, &g);
    out.assign(face.size(), 0.0);
    int j = 0;
    for (int h : face.dirs) out[j++] = g.f[h] - g.f[face.ref];
    if (face.use_mean) out[j++] = g.mean;
    if (face.use_disp) out[j++] = g.disp;
    return LL;
}

// Whether the reduced gradient (MOI parameters in log coordinates) is within
// the rounding of the log-likelihood LL of zero.
bool stationary(const Face& face, const Point& x, const std::vector<double>& g, double LL) {
    double worst = 0.0;
    for (int j = 0; j < face.size(); ++j) {
        const bool moi = j >= static_cast<int>(face.dirs.size());
        const double v = !moi ? 1.0 : (face.is_mean(j) ? x.mean : x.disp);
        worst = std::max(worst, std::fabs(g[j]) * v);
    }
    return worst <= 1e-12 * std::max(1.0, std::fabs(LL));
}

// Negative Hessian along the face at x, symmetrised, from central
// differences of the reduced gradient; empty where a difference point has
// no finite log-likelihood.
std::vector<double> negative_hessian(const Problem& pr, const Face& face, const Point& x) {
    const int d = face.size();
    std::vector<double> scale(d);
    for (int j = 0; j < d; ++j) {
        if (j < static_cast<int>(face.dirs.size()))
            scale[j] = 1e-6 * std::min(x.f[face.dirs[j]], x.f[face.ref]);
        else
            scale[j] = 1e-6 * (face.is_mean(j) ? x.mean : x.disp);
    }
    std::vector<double> A(static_cast<std::size_t>(d) * d);
    std::vector<double> gp, gm;
    for (int j = 0; j < d; ++j) {
        Point up = x, down = x;
        face.move(up, j, scale[j]);
        face.move(down, j, -scale[j]);
        const double a = reduced_gradient(pr, face, up, gp), b = reduced_gradient(pr, face, down, gm);
        if (!std::isfinite(a) || !std::isfinite(b)) return {};
        for (int i = 0; i < d; ++i) A[i * d + j] = -(gp[i] - gm[i]) / (2 * scale[j]);
    }
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < i; ++j) A[i * d + j] = A[j * d + i] = 0.5 * (A[i * d + j] + A[j * d + i]);
    return A;
}

// Longest fraction (at most 1) of `step` from x that stays inside the
// bounds; `blocking` names the frequency that reaches 0 there (-1: none).
double feasible_step(const Face& face, const Point& x, const std::vector<double>& step, int& blocking) {
    double alpha = 1.0;
    blocking = -1;
    double sum_steps = 0.0;
    for (int j = 0; j < static_cast<int>(face.dirs.size()); ++j) {
        sum_steps += step[j];
        if (step[j] < 0.0 && x.f[face.dirs[j]] + alpha * step[j] < 0.0) {
            alpha = -x.f[face.dirs[j]] / step[j];
            blocking = face.dirs[j];
        }
    }
    if (sum_steps > 0.0 && x.f[face.ref] - alpha * sum_steps < 0.0) {
        alpha = x.f[face.ref] / sum_steps;
        blocking = face.ref;
    }
    int j = static_cast<int>(face.dirs.size());
    if (face.use_mean) {
        const double v = x.mean + alpha * step[j];
        if (v < kMeanLow) alpha = (kMeanLow - x.mean) / step[j];
        if (v > kMeanHigh) alpha = (kMeanHigh - x.mean) / step[j];
        ++j;
    }
    if (face.use_disp) {
        const double v = x.disp + alpha * step[j];
        if (v < kDispLow) alpha = (kDispLow - x.disp) / step[j];
        if (v > kDispHigh) alpha = (kDispHigh - x.disp) / step[j];
    }
    return alpha;
}

// Halves the step from x until its point scores no more than `noise` below
// LL0 (at most 30 tries), and makes that point the incumbent. Near the
// maximum the gain of a step is below the rounding of the log-likelihood: a
// step that loses no more than that is taken, and the gradient decides when
// to stop. False when no try is accepted.
bool line_search(Problem& pr, const Face& face, const Point& x, const std::vector<double>& step, double alpha,
                 int blocking, double LL0, double noise) {
    for (int tries = 0; tries < 30; ++tries, alpha *= 0.5, blocking = -1) {
        Point t = x;
        for (int k = 0; k < face.size(); ++k) face.move(t, k, alpha * step[k]);
        if (blocking >= 0) {
            // Exactly onto the face: the blocking frequency is 0.
            const double excess = t.f[blocking];
            t.f[blocking] = 0.0;
            if (blocking != face.ref) t.f[face.ref] += excess;
        }
        bool inside = true;
        for (int h : pr.fslots) inside = inside && t.f[h] >= 0.0;
        t.mean = std::clamp(t.mean, kMeanLow, kMeanHigh);
        t.disp = std::clamp(t.disp, kDispLow, kDispHigh);
        if (!inside) continue;
        const double LL = log_likelihood(pr.model, pr.chances, t);
        if (LL >= LL0 - noise) {
            pr.best = t;
            pr.best_LL = LL;
            return true;
        }
    }
    return false;
}

// Newton steps on the face where pr.best lies, the Hessian from differences
// of the analytic gradient. A frequency that a step drives to 0 is set to
// exactly 0. SLSQP stops short of the optimality conditions now and then;
// this finishes the job.
void polish(Problem& pr) {
    if (pr.held || !std::isfinite(pr.best_LL)) return;
    for (int iter = 0; iter < 30; ++iter) {
        Point x = pr.best;
        const Face face = snap_to_face(pr, x);
        const int d = face.size();
        if (d == 0) return;
        std::vector<double> g0;
        const double LL0 = reduced_gradient(pr, face, x, g0);
        if (!std::isfinite(LL0)) return;
        // Snapping moves the log-likelihood by the order of 1e-13 times a
        // derivative: the snapped point becomes the incumbent.
        pr.best = x;
        pr.best_LL = LL0;
        if (stationary(face, x, g0, LL0)) return;
        const std::vector<double> A = negative_hessian(pr, face, x);
        if (A.empty()) return;
        const std::vector<double> step = shifted_cholesky_solve(A, d, g0);
        if (step.empty()) return;
        int blocking = -1;
        const double alpha = feasible_step(face, x, step, blocking);
        const double noise = 1e-13 * std::max(1.0, std::fabs(LL0));
        if (!line_search(pr, face, x, step, alpha, blocking, LL0, noise)) return;
    }
}

// Brings the start inside the bounds and onto the frequency constraint.
void make_feasible(Problem& pr) {
    double s = 0.0;
    for (int h : pr.fslots) {
        pr.base.f[h] = std::clamp(pr.base.f[h], 0.0, 1.0);
        s += pr.base.f[h];
    }
    for (int h : pr.fslots)
        pr.base.f[h] = s > 0.0 ? pr.base.f[h] * (pr.ftotal / s) : pr.ftotal / static_cast<double>(pr.fslots.size());
    pr.base.mean = std::clamp(pr.base.mean, kMeanLow, kMeanHigh);
    pr.base.disp = std::clamp(pr.base.disp, kDispLow, kDispHigh);
}

// Runs SLSQP from pr.base, again from its result while that gains; returns
// the best feasible log-likelihood found and leaves its point in pr.best.
double solve(Problem& pr) {
    make_feasible(pr);
    // A start where the data cannot arise gives the search nothing to climb:
    // mix in equal frequencies until they can.
    for (double mix : {0.01, 0.1, 0.5, 1.0}) {
        if (std::isfinite(log_likelihood(pr.model, pr.chances, pr.base)) || pr.fslots.empty()) break;
        for (int h : pr.fslots)
            pr.base.f[h] = (1.0 - mix) * pr.base.f[h] + mix * pr.ftotal / static_cast<double>(pr.fslots.size());
    }
    pr.best = pr.base;
    pr.best_LL =
        pr.held ? kNegInf : log_likelihood(pr.model, pr.chances, pr.base);  // the start need not meet the quantity held
    const int n = pr.dim();
    if (n == 0) return pr.best_LL;
    std::vector<double> lo(n), hi(n), x(n);
    int i = 0;
    for (std::size_t s = 0; s < pr.fslots.size(); ++s, ++i) {
        lo[i] = 0.0;
        hi[i] = pr.ftotal;
    }
    if (pr.mean_slot) {
        lo[i] = kMeanLow;
        hi[i++] = kMeanHigh;
    }
    if (pr.disp_slot) {
        lo[i] = kDispLow;
        hi[i++] = kDispHigh;
    }
    double last = kNegInf;
    Point from = pr.base;
    for (int round = 0; round < 8; ++round) {
        nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(n));
        nlopt_set_lower_bounds(opt, lo.data());
        nlopt_set_upper_bounds(opt, hi.data());
        nlopt_set_max_objective(opt, objective, &pr);
        if (!pr.fslots.empty()) nlopt_add_equality_constraint(opt, sum_constraint, &pr, 1e-14);
        if (pr.held) nlopt_add_equality_constraint(opt, held_constraint, &pr, 1e-12);
        nlopt_set_ftol_rel(opt, 1e-15);
        nlopt_set_xtol_rel(opt, 1e-12);
        nlopt_set_maxeval(opt, pr.evaluations);
        pr.pack(from, x.data());
        for (int j = 0; j < n; ++j) x[j] = std::clamp(x[j], lo[j], hi[j]);
        double value = 0.0;
        nlopt_optimize(opt, x.data(), &value);  // whatever it returns, pr.best holds the best feasible point
        nlopt_destroy(opt);
        if (pr.coarse) break;
        polish(pr);
        if (problem_kkt(pr) <= kKktTolerance) break;
        // A zero frequency whose derivative exceeds the others' should grow:
        // start the next round with it inside.
        from = pr.best;
        bool released = false;
        if (!pr.fslots.empty() && std::isfinite(pr.best_LL)) {
            Gradient g;
            log_likelihood(pr.model, pr.chances, pr.best, &g);
            double weighted = 0.0;
            for (int h : pr.fslots) weighted += pr.best.f[h] * g.f[h];
            const double lambda = weighted / pr.ftotal;
            for (int h : pr.fslots)
                if (pr.best.f[h] == 0.0 && g.f[h] - lambda > kKktTolerance * std::max(1.0, std::fabs(pr.best_LL))) {
                    from.f[h] = 1e-3 * pr.ftotal;
                    released = true;
                }
            double s = 0.0;
            for (int h : pr.fslots) s += from.f[h];
            for (int h : pr.fslots) from.f[h] *= pr.ftotal / s;
        }
        if (!released && pr.best_LL - last <= 1e-13 * std::max(1.0, std::fabs(pr.best_LL)))
            break;  // nothing more to gain
        last = pr.best_LL;
    }
    // The searches accept frequencies summing to within 1e-12 of their total,
    // which is worth up to 1e-10 of log-likelihood: score the point exactly
    // on the constraint.
    if (!pr.fslots.empty() && std::isfinite(pr.best_LL)) {
        double s = 0.0;
        for (int h : pr.fslots) s += pr.best.f[h];
        for (int h : pr.fslots) pr.best.f[h] *= pr.ftotal / s;
        pr.best_LL = log_likelihood(pr.model, pr.chances, pr.best);
    }
    return pr.best_LL;
}

Problem full_problem(const Model& model, PatternChances& chances, const Point& start) {
    Problem pr(model, chances);
    pr.base = start;
    pr.fslots = model.haplotypes;
    pr.mean_slot = model.moi_free();
    pr.disp_slot = model.disp_free();
    return pr;
}

}  // namespace

// The optimality conditions of the whole problem are those every search of
// this file is held to.
double kkt_violation(const Model& model, PatternChances& chances, const Point& x) {
    Problem pr = full_problem(model, chances, x);
    pr.best = x;
    return problem_kkt(pr);
}

Fit maximise(const Model& model) {
    PatternChances chances(model);
    std::vector<Point> starts;
    Point uniform;
    for (int h : model.haplotypes) uniform.f[h] = 1.0 / static_cast<double>(model.haplotypes.size());
    uniform.mean = 1.0;
    uniform.disp = 1.0;
    starts.push_back(uniform);
    // A fixed generator of its own: the starts are the same in every run and
    // the program's random source is left alone.
    std::mt19937 gen(20240517u);
    std::exponential_distribution<double> draw(1.0);
    const double means[3] = {0.5, 2.0, 4.0}, disps[3] = {0.3, 3.0, 15.0};
    for (int s = 0; s < 3; ++s) {
        Point p;
        double total = 0.0;
        for (int h : model.haplotypes) total += (p.f[h] = draw(gen));
        for (int h : model.haplotypes) p.f[h] /= total;
        p.mean = means[s];
        p.disp = disps[s];
        starts.push_back(p);
    }
    Fit fit;
    fit.LL = kNegInf;
    double lowest = std::numeric_limits<double>::infinity();
    for (const Point& s : starts) {
        Problem pr = full_problem(model, chances, s);
        const double LL = solve(pr);
        ++fit.starts;
        lowest = std::min(lowest, LL);
        if (LL > fit.LL) {
            fit.LL = LL;
            fit.x = pr.best;
        }
    }
    fit.spread = std::isfinite(fit.LL) ? fit.LL - lowest : 0.0;
    if (std::isfinite(fit.LL)) fit.kkt = kkt_violation(model, chances, fit.x);
    return fit;
}

Fit maximise_from(const Model& model, const Point& start) {
    PatternChances chances(model);
    Problem pr = full_problem(model, chances, start);
    Fit fit;
    fit.LL = solve(pr);
    fit.x = pr.best;
    fit.starts = 1;
    if (std::isfinite(fit.LL)) fit.kkt = kkt_violation(model, chances, fit.x);
    return fit;
}

double quantity_value(const Model& model, Quantity q, int haplotype, const Point& x) {
    switch (q) {
        case Quantity::frequency:
            return x.f[haplotype];
        case Quantity::mean:
            return x.mean;
        case Quantity::disp:
            return x.disp;
        case Quantity::mean_clones:
            return mean_clones(moi_distribution(model.distribution_type, model.max_clones, x.mean, x.disp, false));
    }
    return 0.0;
}

PointFunction quantity_function(const Model& model, Quantity q, int haplotype) {
    switch (q) {
        case Quantity::frequency:
            return [haplotype](const Point& x, Gradient* g) {
                if (g) {
                    *g = Gradient{};
                    g->f[haplotype] = 1.0;
                }
                return x.f[haplotype];
            };
        case Quantity::mean:
            return [](const Point& x, Gradient* g) {
                if (g) {
                    *g = Gradient{};
                    g->mean = 1.0;
                }
                return x.mean;
            };
        case Quantity::disp:
            return [](const Point& x, Gradient* g) {
                if (g) {
                    *g = Gradient{};
                    g->disp = 1.0;
                }
                return x.disp;
            };
        case Quantity::mean_clones:
            break;
    }
    const int family = model.distribution_type, M = model.max_clones;
    return [family, M](const Point& x, Gradient* g) {
        const Moi moi = moi_distribution(family, M, x.mean, x.disp, g != nullptr);
        if (g) {
            *g = Gradient{};
            for (std::size_t n = 1; n < moi.dq_dmean.size(); ++n) {
                g->mean += static_cast<double>(n) * moi.dq_dmean[n];
                g->disp += static_cast<double>(n) * moi.dq_ddisp[n];
            }
        }
        return mean_clones(moi);
    };
}

void quantity_range(const Model& model, Quantity q, const Fit& fit, double* low, double* high) {
    switch (q) {
        case Quantity::frequency:
            *low = 0.0;
            *high = 1.0;
            return;
        case Quantity::mean:
            *low = kMeanLow;
            *high = kMeanHigh;
            return;
        case Quantity::disp:
            *low = kDispLow;
            *high = kDispHigh;
            return;
        case Quantity::mean_clones:
            *low =
                mean_clones(moi_distribution(model.distribution_type, model.max_clones, kMeanLow, fit.x.disp, false));
            *high =
                mean_clones(moi_distribution(model.distribution_type, model.max_clones, kMeanHigh, kDispHigh, false));
            return;
    }
}

double profile_held(const Model& model, const PointFunction& held, double value, const Point& start, Point* at) {
    PatternChances chances(model);
    Problem pr = full_problem(model, chances, start);
    pr.held = &held;
    pr.held_target = value;
    const double LL = solve(pr);
    if (at) *at = pr.best;
    return LL;
}

namespace {

// `coarse`, when positive, asks for one SLSQP run of at most that many
// evaluations.
double profile_from(const Model& model, Quantity q, int haplotype, double value, const Point& start, Point* at,
                    int coarse = 0) {
    PatternChances chances(model);
    Problem pr = full_problem(model, chances, start);
    pr.coarse = coarse > 0;
    if (coarse > 0) pr.evaluations = coarse;
    const PointFunction clones = quantity_function(model, Quantity::mean_clones, 0);
    switch (q) {
        case Quantity::frequency: {
            pr.base.f[haplotype] = value;
            pr.fslots.erase(std::find(pr.fslots.begin(), pr.fslots.end(), haplotype));
            pr.ftotal = 1.0 - value;
            if (!(pr.ftotal > 0.0)) {
                for (int h : pr.fslots) pr.base.f[h] = 0.0;
                pr.fslots.clear();
            }
            break;
        }
        case Quantity::mean:
            pr.base.mean = value;
            pr.mean_slot = false;
            break;
        case Quantity::disp:
            pr.base.disp = value;
            pr.disp_slot = false;
            break;
        case Quantity::mean_clones: {
            pr.held = &clones;
            pr.held_target = value;
            // Start on the constraint: the mean that gives `value` at the
            // start's dispersal (the mean number of clones rises with the mean).
            double lo = std::log(kMeanLow), hi = std::log(kMeanHigh);
            for (int it = 0; it < 60; ++it) {
                const double mid = 0.5 * (lo + hi);
                const double e = quantity_value(model, q, 0, Point{{}, std::exp(mid), pr.base.disp});
                (e < value ? lo : hi) = mid;
            }
            pr.base.mean = std::exp(0.5 * (lo + hi));
            break;
        }
    }
    const double LL = solve(pr);
    if (at) *at = pr.best;
    return LL;
}

}  // namespace

double profile(const Model& model, Quantity q, int haplotype, double value, const Point& start, Point* at) {
    return profile_from(model, q, haplotype, value, start, at);
}

namespace {

// Maximum of the log-likelihood with the quantity held at a value, from a start.
using HeldProfile = std::function<double(double value, const Point& start, Point* at)>;

// With the negative binomial the profile of an MOI quantity can have two
// peaks in the other MOI parameter: one towards the Poisson end (large
// dispersal) and one towards the log-series end (small mean and dispersal).
// A search warm-started on one misses the other. This re-maximises from
// starts on each side (those far from `start`), for checking a limit: each a
// single SLSQP run of at most `budget` evaluations, whose best point is a
// lower bound of the profile (the search that follows a point found inside
// settles the digits).
double profile_elsewhere(const Model& model, Quantity q, int haplotype, double value, const Point& start, Point* at,
                         int budget) {
    double LL = kNegInf;
    for (double other : {1e-2, 1.0, kDispHigh}) {
        Point from = start;
        if (q == Quantity::disp) {
            const double mean = other * 5.0;  // 0.05, 5, 100
            if (std::fabs(std::log(mean / start.mean)) < std::log(3.0)) continue;
            from.mean = mean;
        } else {
            if (std::fabs(std::log(other / start.disp)) < std::log(3.0)) continue;
            from.disp = other;
        }
        Point x;
        const double L = profile_from(model, q, haplotype, value, from, &x, budget);
        if (L > LL) {
            LL = L;
            if (at) *at = x;
        }
    }
    return LL;
}

// The check of the limits of a quantity: none where its profile has one
// peak. At a limit each run goes to convergence; at the bound of the range
// (where the profile is, but for a gap, far below the level) a run stops
// after kBoundCheck evaluations.
constexpr int kLimitCheck = 3000;
constexpr int kBoundCheck = 150;
HeldProfile elsewhere_of(const Model& model, Quantity q, int haplotype, int budget) {
    if (q == Quantity::frequency || !model.disp_free()) return {};
    return [&model, q, haplotype, budget](double v, const Point& start, Point* x) {
        return profile_elsewhere(model, q, haplotype, v, start, x, budget);
    };
}

// The limit between the estimate and `bound` where the profile falls
// kProfileDrop below the maximum. The signed root of twice the drop is
// nearly linear in the value, so regula falsi (Illinois) on it converges in
// a few steps; where the profile is minus infinity it bisects.
// `near`, when given, is a value close to the limit found otherwise (with
// the point there): the search starts from it and the secant through it.
// A value inside the interval with its profile and maximising point.
struct Inside {
    double value = 0.0;
    double PL = 0.0;
    Point x;
};

Limit search(const HeldProfile& profile_at, double estimate, const Fit& fit, double bound, const ProfilePoint& on_point,
             const Limit* near = nullptr, const Inside* from = nullptr) {
    constexpr double kTolerance = 1e-7;
    const double root_drop = std::sqrt(2.0 * kProfileDrop);
    // Positive inside the interval, zero at the limit.
    auto g = [&](double PL) { return root_drop - std::sqrt(2.0 * std::max(fit.LL - PL, 0.0)); };
    Limit limit;
    double a = from ? from->value : estimate;
    double ga = from ? g(from->PL) : root_drop;
    Point xa = from ? from->x : fit.x, xb;
    double b = bound;
    if (a == b) {
        limit.value = b;
        limit.at_bound = true;
        limit.x = fit.x;
        return limit;
    }
    auto scored = [&](double v, Point* at) {
        const double PL = profile_at(v, xa, at);
        if (on_point && std::isfinite(PL)) on_point(v, PL);
        return PL;
    };
    double gb = 0.0;
    bool scored_b = false;
    if (near && !near->at_bound && (near->value - a) * (b - near->value) > 0.0) {
        Point xc;
        const double gc = g(scored(near->value, &xc));
        if (std::fabs(gc) < 1e-9) {
            // The profile at the solved value is at the level: that is the limit.
            limit.value = near->value;
            limit.x = xc;
            return limit;
        }
        if (gc >= 0.0) {
            // Inside: extrapolate the nearly linear root of the drop through
            // the estimate and this value, and step past the limit by as much.
            const double c = near->value;
            const double slope = (gc - root_drop) / (c - a);
            a = c;
            ga = gc;
            xa = xc;
            if (slope < 0.0) {
                const double root = c - gc / slope;
                const double beyond = root + (root - c) + 1e-9 * (b - c);
                if ((beyond - c) * (b - beyond) > 0.0) {
                    Point xt;
                    const double gt = g(scored(beyond, &xt));
                    if (gt < 0.0) {
                        b = beyond;
                        gb = gt;
                        scored_b = true;
                    } else {
                        a = beyond;
                        ga = gt;
                        xa = xt;
                    }
                }
            }
        } else if (std::isfinite(gc)) {
            b = near->value;
            gb = gc;
            scored_b = true;
        }
    }
    if (!scored_b) gb = g(scored(b, &xb));
    if (!scored_b && gb >= 0.0) {
        limit.value = b;
        limit.at_bound = true;
        limit.x = xb;
        return limit;
    }
    int kept = 0;  // -1 while a was kept, +1 while b was kept
    // 1e-7 absolute, and relative for a limit close to 0, where a profile
    // that falls like ln(value) needs it.
    while (std::fabs(b - a) > kTolerance * std::min(1.0, std::max(std::fabs(a), std::fabs(b))) + 1e-300) {
        double c = 0.5 * (a + b);
        if (std::isfinite(gb)) {
            const double t = b - gb * (b - a) / (gb - ga);
            if (t > std::min(a, b) && t < std::max(a, b)) c = t;
        }
        Point xc;
        const double gc = g(scored(c, &xc));
        if (gc >= 0.0) {
            a = c;
            ga = gc;
            xa = xc;
            if (kept == 1) gb *= 0.5;
            kept = 1;
        } else {
            b = c;
            gb = gc;
            if (kept == -1) ga *= 0.5;
            kept = -1;
        }
        // Done when the secant through the bracket puts the limit within
        // 1e-8 of the last value.
        if (std::fabs(gc) < 1e-9 ||
            (std::isfinite(ga) && std::isfinite(gb) && std::fabs(gc) * std::fabs(b - a) < 1e-8 * std::fabs(gb - ga))) {
            a = b = c;
            ga = gb = gc;
            if (gc >= 0.0) xa = xc;
            break;
        }
    }
    limit.value = (std::fabs(ga) <= std::fabs(gb) || !std::isfinite(gb)) ? a : b;
    limit.x = xa;
    return limit;
}

// The search, with each limit it finds re-maximised from other starts
// (`elsewhere`). Where the profile there is in fact above the level, the
// search goes on from that point; where it can go no further (the profile
// falls by a jump, as when the other parameters reach their bounds), that
// value is the limit, marked at_bound. And where the profile at the bound
// is above the level, the values within the drop do not form one interval:
// the limit is the bound, their outermost point, marked at_bound and gap.
Limit checked_search(const HeldProfile& profile_at, const HeldProfile& elsewhere, const HeldProfile& at_bound,
                     double estimate, const Fit& fit, double bound, const ProfilePoint& on_point,
                     const Limit* near = nullptr, bool settled = false) {
    Limit limit = settled && near ? *near : search(profile_at, estimate, fit, bound, on_point, near);
    if (!elsewhere) return limit;
    // Re-maximised, the profile at a limit is within 1e-5 of the level.
    const double level = fit.LL - kProfileDrop + 1e-5;
    auto stop = [](double value, const Point& x, bool gap) {
        Limit l;
        l.value = value;
        l.at_bound = true;
        l.gap = gap;
        l.x = x;
        return l;
    };
    // Equal within the search's own tolerance.
    auto same = [](double u, double v) { return std::fabs(u - v) <= 1e-7 * std::min(1.0, std::fabs(v)); };
    for (int round = 0; round < 8 && !limit.at_bound; ++round) {
        Inside in;
        in.value = limit.value;
        in.PL = elsewhere(limit.value, limit.x, &in.x);
        if (!(in.PL > level)) break;  // the limit holds
        if (on_point) on_point(in.value, in.PL);
        if (same(in.value, bound)) return stop(bound, in.x, false);
        limit = search(profile_at, estimate, fit, bound, on_point, nullptr, &in);
        if (!limit.at_bound && same(limit.value, in.value)) return stop(in.value, in.x, false);
    }
    if (!limit.at_bound) {
        Point x;
        const double PL = at_bound(bound, limit.x, &x);
        if (PL > level) return stop(bound, x, true);
    }
    return limit;
}

}  // namespace

Interval profile_interval(const Model& model, const Fit& fit, Quantity q, int haplotype, const ProfilePoint& on_point) {
    if (q == Quantity::mean_clones && model.distribution_type != 0) {
        // One MOI parameter, and the mean number of clones rises with it:
        // the limits are those of the mean, taken at the limit values.
        Interval in = profile_interval(model, fit, Quantity::mean, haplotype);
        for (Limit* l : {&in.lower, &in.upper}) {
            Point at = l->x;
            at.mean = l->value;
            l->value = quantity_value(model, q, haplotype, at);
        }
        if (in.lower.at_bound) in.lower.value = 1.0;
        return in;
    }
    double lo = 0.0, hi = 1.0;
    quantity_range(model, q, fit, &lo, &hi);
    const double estimate = quantity_value(model, q, haplotype, fit.x);
    auto at = [&](double v, const Point& start, Point* x) { return profile(model, q, haplotype, v, start, x); };
    const HeldProfile other = elsewhere_of(model, q, haplotype, kLimitCheck);
    const HeldProfile beyond = elsewhere_of(model, q, haplotype, kBoundCheck);
    return {checked_search(at, other, beyond, estimate, fit, lo, on_point),
            checked_search(at, other, beyond, estimate, fit, hi, on_point)};
}

Limit profile_limit_of(const Model& model, const Fit& fit, const PointFunction& held, double bound, const Limit* near) {
    auto at = [&](double v, const Point& start, Point* x) { return profile_held(model, held, v, start, x); };
    return search(at, held(fit.x, nullptr), fit, bound, {}, near);
}

Limit profile_limit(const Model& model, const Fit& fit, Quantity q, int haplotype, double bound, const Limit* near,
                    bool settled) {
    auto at = [&](double v, const Point& start, Point* x) { return profile(model, q, haplotype, v, start, x); };
    return checked_search(at, elsewhere_of(model, q, haplotype, kLimitCheck),
                          elsewhere_of(model, q, haplotype, kBoundCheck), quantity_value(model, q, haplotype, fit.x),
                          fit, bound, {}, near, settled);
}

Interval profile_interval_of(const Model& model, const Fit& fit, const PointFunction& held, double low, double high) {
    return {profile_limit_of(model, fit, held, low), profile_limit_of(model, fit, held, high)};
}

}  // namespace qvx::exact
