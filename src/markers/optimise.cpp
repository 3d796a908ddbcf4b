// Maximisation over the simplex of included haplotype frequencies and the
// MOI parameters, and profile-likelihood limits, as the exact engine does
// them: NLopt's SLSQP with the analytic gradient, restarted from its own
// result while that gains, with a frequency at 0 whose derivative says it
// should grow released into the next round; the limits where the profile
// falls exact::kProfileDrop below the maximum, by regula falsi on the signed
// root of twice the drop.
#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "exact/exact.h"
#include "exact/newton.h"
#include "markers/markers.h"

namespace qvx::markers {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kFloor = -1e100;  // what SLSQP is shown where the data cannot arise
constexpr double kKktTolerance = 1e-9;
// Above this many moving frequencies, a face's Newton steps take their
// Hessian from forward differences and SLSQP moves only the positive
// frequencies.
constexpr std::size_t kWideFace = 64;
// The most directions a face's Newton steps take.
constexpr std::size_t kNewtonFace = 256;

struct Problem {
    const Model& model;
    PatternChances& chances;
    Point base;
    std::vector<int> fslots;
    double ftotal = 1.0;
    bool mean_slot = false, disp_slot = false;
    // A function of the parameters held at a value (a derived quantity's
    // profile), or none; or smooth pieces held all at most (`side` +1) or
    // all at least (-1) the value, the profile of the larger or smaller of
    // them.
    const PointFunction* held = nullptr;
    const std::vector<PointFunction>* pieces = nullptr;
    double side = 1.0;
    double held_value = 0.0;
    Point best;
    double best_LL = kNegInf;

    Problem(const Model& m, PatternChances& c) : model(m), chances(c) {}
    int dim() const { return static_cast<int>(fslots.size()) + (mean_slot ? 1 : 0) + (disp_slot ? 1 : 0); }
    Point point(const double* x) const {
        Point p = base;
        std::size_t i = 0;
        for (int h : fslots) p.f[static_cast<std::size_t>(h)] = x[i++];
        if (mean_slot) p.mean = x[i++];
        if (disp_slot) p.disp = x[i++];
        return p;
    }
    void pack(const Point& p, double* x) const {
        std::size_t i = 0;
        for (int h : fslots) x[i++] = p.f[static_cast<std::size_t>(h)];
        if (mean_slot) x[i++] = p.mean;
        if (disp_slot) x[i++] = p.disp;
    }
    bool holds(const Point& p) const {
        const double tolerance = 1e-10 * std::max(1.0, std::fabs(held_value));
        if (pieces)
            for (const PointFunction& f : *pieces)
                if (side * (f(p, nullptr) - held_value) > tolerance) return false;
        return held == nullptr || std::fabs((*held)(p, nullptr) - held_value) <= tolerance;
    }
    bool holding() const { return held != nullptr || pieces != nullptr; }
    double fsum(const Point& p) const {
        double s = 0.0;
        for (int h : fslots) s += p.f[static_cast<std::size_t>(h)];
        return s;
    }
};

double objective(unsigned n, const double* x, double* grad, void* data) {
    auto& pr = *static_cast<Problem*>(data);
    const Point p = pr.point(x);
    Gradient g;
    const double LL = log_likelihood(pr.model, pr.chances, p, grad ? &g : nullptr);
    if (!std::isfinite(LL)) {
        if (grad) std::fill(grad, grad + n, 0.0);
        return kFloor;
    }
    // SLSQP sees the log-likelihood per sample: its first quasi-Newton step
    // is the gradient itself, which at the scale of a whole data set leaps
    // to where the data cannot arise.
    const double per = 1.0 / static_cast<double>(std::max(1, pr.model.samples));
    if (grad) {
        std::size_t i = 0;
        for (int h : pr.fslots) grad[i++] = g.f[static_cast<std::size_t>(h)] * per;
        if (pr.mean_slot) grad[i++] = g.mean * per;
        if (pr.disp_slot) grad[i++] = g.disp * per;
    }
    if (LL > pr.best_LL && std::fabs(pr.fsum(p) - pr.ftotal) <= 1e-12 && pr.holds(p)) {
        pr.best_LL = LL;
        pr.best = p;
    }
    return LL * per;
}

// f(x) - value, times `factor`, with its gradient in SLSQP's variables.
double held_term(const Problem& pr, const PointFunction& f, double factor, unsigned n, const double* x, double* grad) {
    Gradient g;
    const double v = f(pr.point(x), grad ? &g : nullptr);
    if (grad) {
        std::size_t i = 0;
        for (int h : pr.fslots) grad[i++] = factor * g.f[static_cast<std::size_t>(h)];
        if (pr.mean_slot) grad[i++] = factor * g.mean;
        if (pr.disp_slot) grad[i++] = factor * g.disp;
        for (; i < n; ++i) grad[i] = 0.0;
    }
    return factor * (v - pr.held_value);
}

double held_constraint(unsigned n, const double* x, double* grad, void* data) {
    auto& pr = *static_cast<Problem*>(data);
    return held_term(pr, *pr.held, 1.0, n, x, grad);
}

// One piece on its side of the value: side * (piece - value) at most 0.
struct PieceTerm {
    const Problem* pr;
    std::size_t i;
};
double piece_constraint(unsigned n, const double* x, double* grad, void* data) {
    const auto& t = *static_cast<PieceTerm*>(data);
    return held_term(*t.pr, (*t.pr->pieces)[t.i], t.pr->side, n, x, grad);
}

double sum_constraint(unsigned n, const double* x, double* grad, void* data) {
    auto& pr = *static_cast<Problem*>(data);
    double s = 0.0;
    for (std::size_t i = 0; i < pr.fslots.size(); ++i) s += x[i];
    if (grad)
        for (unsigned i = 0; i < n; ++i) grad[i] = i < pr.fslots.size() ? 1.0 : 0.0;
    return s - pr.ftotal;
}

// The common derivative of the positive frequencies (their multiplier).
double multiplier(const Problem& pr, const Gradient& g) {
    double weighted = 0.0, total = 0.0;
    for (int h : pr.fslots) {
        weighted += pr.best.f[static_cast<std::size_t>(h)] * g.f[static_cast<std::size_t>(h)];
        total += pr.best.f[static_cast<std::size_t>(h)];
    }
    return total > 0.0 ? weighted / total : 0.0;
}

double problem_kkt(Problem& pr) {
    Gradient g;
    const double LL = log_likelihood(pr.model, pr.chances, pr.best, &g);
    if (!std::isfinite(LL)) return std::numeric_limits<double>::infinity();
    double worst = 0.0;
    const double lambda = multiplier(pr, g);
    for (int h : pr.fslots) {
        const double d = g.f[static_cast<std::size_t>(h)] - lambda;
        worst = std::max(worst, pr.best.f[static_cast<std::size_t>(h)] > 0.0 ? std::fabs(d) : std::max(d, 0.0));
    }
    auto bounded = [&](double v, double lo, double hi, double d) {
        double pg = d * v;
        if (v <= lo && pg < 0.0) pg = 0.0;
        if (v >= hi && pg > 0.0) pg = 0.0;
        worst = std::max(worst, std::fabs(pg));
    };
    if (pr.mean_slot) bounded(pr.best.mean, exact::kMeanLow, exact::kMeanHigh, g.mean);
    if (pr.disp_slot) bounded(pr.best.disp, exact::kDispLow, exact::kDispHigh, g.disp);
    return worst / std::max(1.0, std::fabs(LL));
}

// Expectation-maximisation over the moving frequencies, the MOI held: the
// expected number of clones of each haplotype given the data is f_h times
// the derivative of the log-likelihood in f_h, and the frequencies that
// maximise the expected complete-data likelihood are those counts scaled to
// the frequencies' total. Each step raises the likelihood and keeps a zero
// frequency at zero, so it brings any start near the maximum without ever
// leaving the region where the data can arise; SLSQP then finishes.
void expectation_maximisation(Problem& pr, int steps) {
    if (pr.fslots.size() < 2 || !std::isfinite(pr.best_LL)) return;
    Point x = pr.best;
    double LL = pr.best_LL;
    for (int it = 0; it < steps; ++it) {
        Gradient g;
        log_likelihood(pr.model, pr.chances, x, &g);
        double total = 0.0;
        for (int h : pr.fslots) total += x.f[static_cast<std::size_t>(h)] * g.f[static_cast<std::size_t>(h)];
        if (!(total > 0.0)) return;
        double moved = 0.0;
        Point next = x;
        for (int h : pr.fslots) {
            const std::size_t uh = static_cast<std::size_t>(h);
            next.f[uh] = pr.ftotal * (x.f[uh] * g.f[uh]) / total;
            moved = std::max(moved, std::fabs(next.f[uh] - x.f[uh]));
        }
        const double nextLL = log_likelihood(pr.model, pr.chances, next);
        if (!(nextLL >= LL)) return;
        x = next;
        const double gain = nextLL - LL;
        LL = nextLL;
        pr.best = x;
        pr.best_LL = LL;
        if (moved < 1e-9 * pr.ftotal || gain < 1e-9 * std::max(1.0, std::fabs(LL))) return;
    }
}

// The MOI parameters that maximise the likelihood at pr.best's frequencies.
// With the frequencies held every class's chance for each number of clones
// is fixed, so the search over mean and dispersal costs no recursion: a
// bounded SLSQP on the classes' mixtures, accepted where the whole
// likelihood agrees that it gains.
struct MoiSearch {
    const Problem* pr;
    std::vector<std::vector<double>> Pn;  // [class][n]
    std::vector<double> k;                // samples of the class
};

double moi_objective(unsigned n, const double* x, double* grad, void* data) {
    const auto& ms = *static_cast<MoiSearch*>(data);
    const Problem& pr = *ms.pr;
    const double mean = pr.mean_slot ? x[0] : pr.best.mean;
    const double disp = pr.disp_slot ? x[n - 1] : pr.best.disp;
    const exact::Moi moi = exact::moi_distribution(pr.model.family, pr.model.max_clones, mean, disp, grad != nullptr);
    double LL = 0.0, dmean = 0.0, ddisp = 0.0;
    for (std::size_t c = 0; c < ms.Pn.size(); ++c) {
        double R = 0.0;
        for (std::size_t m = 1; m < ms.Pn[c].size(); ++m) R += moi.q[m] * ms.Pn[c][m];
        if (!(R > 0.0)) {
            if (grad) std::fill(grad, grad + n, 0.0);
            return kFloor;
        }
        LL += ms.k[c] * std::log(R);
        if (grad && ms.Pn[c].size() > 2)
            for (std::size_t m = 1; m < ms.Pn[c].size(); ++m) {
                dmean += ms.k[c] / R * ms.Pn[c][m] * moi.dq_dmean[m];
                ddisp += ms.k[c] / R * ms.Pn[c][m] * moi.dq_ddisp[m];
            }
    }
    const double per = 1.0 / static_cast<double>(std::max(1, pr.model.samples));
    if (grad) {
        if (pr.mean_slot) grad[0] = dmean * per;
        if (pr.disp_slot) grad[n - 1] = ddisp * per;
    }
    return LL * per;
}

void maximise_moi(Problem& pr) {
    if ((!pr.mean_slot && !pr.disp_slot) || !std::isfinite(pr.best_LL)) return;
    MoiSearch ms{&pr, {}, {}};
    pr.chances.compute(pr.best.f);
    const std::size_t M = static_cast<std::size_t>(pr.model.max_clones);
    for (const Model::Class& c : pr.model.classes) {
        if (c.count[1] == 0) continue;
        std::vector<double> row(M + 1, 0.0);
        for (std::size_t m = 1; m <= M; ++m)
            for (int p : c.patterns) row[m] += pr.chances.P(static_cast<int>(m), p);
        ms.Pn.push_back(std::move(row));
        ms.k.push_back(c.count[1]);
    }
    std::vector<double> lo, hi, x;
    if (pr.mean_slot) {
        lo.push_back(exact::kMeanLow);
        hi.push_back(exact::kMeanHigh);
        x.push_back(pr.best.mean);
    }
    if (pr.disp_slot) {
        lo.push_back(exact::kDispLow);
        hi.push_back(exact::kDispHigh);
        x.push_back(pr.best.disp);
    }
    const unsigned n = static_cast<unsigned>(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = std::clamp(x[j], lo[j], hi[j]);
    nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, n);
    nlopt_set_lower_bounds(opt, lo.data());
    nlopt_set_upper_bounds(opt, hi.data());
    nlopt_set_max_objective(opt, moi_objective, &ms);
    nlopt_set_ftol_rel(opt, 1e-14);
    nlopt_set_xtol_rel(opt, 1e-10);
    nlopt_set_maxeval(opt, 200);
    double value = 0.0;
    const nlopt_result status = nlopt_optimize(opt, x.data(), &value);
    nlopt_destroy(opt);
    if (status < 0) return;
    Point t = pr.best;
    if (pr.mean_slot) t.mean = x[0];
    if (pr.disp_slot) t.disp = x[n - 1];
    const double LL = log_likelihood(pr.model, pr.chances, t);
    if (LL > pr.best_LL) {
        pr.best = t;
        pr.best_LL = LL;
    }
}

// Expectation-maximisation of the frequencies accelerated by squared
// extrapolation, the MOI parameters maximised between cycles: each cycle
// takes two steps, extrapolates along them (falling back towards the
// second step while that leaves the simplex or loses), and keeps the result
// only where it raises the likelihood. With many haplotypes it brings a
// start to the maximum's neighbourhood in far fewer evaluations than the
// plain steps, and drives the vanishing frequencies towards 0.
void accelerated_em(Problem& pr, int cycles) {
    if (pr.fslots.size() < 2 || !std::isfinite(pr.best_LL)) return;
    auto em_step = [&](const Point& x, Point& next) {
        Gradient g;
        const double LL = log_likelihood(pr.model, pr.chances, x, &g);
        if (!std::isfinite(LL)) return false;
        double total = 0.0;
        for (int h : pr.fslots) total += x.f[static_cast<std::size_t>(h)] * g.f[static_cast<std::size_t>(h)];
        if (!(total > 0.0)) return false;
        next = x;
        for (int h : pr.fslots) {
            const std::size_t uh = static_cast<std::size_t>(h);
            next.f[uh] = pr.ftotal * (x.f[uh] * g.f[uh]) / total;
        }
        return true;
    };
    for (int cycle = 0; cycle < cycles; ++cycle) {
        if (cycle % 5 == 0) maximise_moi(pr);
        const Point x0 = pr.best;
        const double LL0 = pr.best_LL;
        Point x1, x2;
        if (!em_step(x0, x1) || !em_step(x1, x2)) return;
        double rr = 0.0, vv = 0.0;
        for (int h : pr.fslots) {
            const std::size_t uh = static_cast<std::size_t>(h);
            const double r = x1.f[uh] - x0.f[uh], v = x2.f[uh] - 2.0 * x1.f[uh] + x0.f[uh];
            rr += r * r;
            vv += v * v;
        }
        if (!(rr > 0.0)) return;
        double alpha = vv > 0.0 ? -std::sqrt(rr / vv) : -1.0;
        alpha = std::min(alpha, -1.0);
        Point best = x2;
        double bestLL = log_likelihood(pr.model, pr.chances, x2);
        for (int tries = 0; tries < 10 && alpha < -1.0; ++tries, alpha = 0.5 * (alpha - 1.0)) {
            Point t = x0;
            bool inside = true;
            for (int h : pr.fslots) {
                const std::size_t uh = static_cast<std::size_t>(h);
                const double r = x1.f[uh] - x0.f[uh], v = x2.f[uh] - 2.0 * x1.f[uh] + x0.f[uh];
                t.f[uh] = x0.f[uh] - 2.0 * alpha * r + alpha * alpha * v;
                inside = inside && t.f[uh] >= 0.0;
            }
            if (!inside) continue;
            Point stabilised;
            if (!em_step(t, stabilised)) continue;
            const double LL = log_likelihood(pr.model, pr.chances, stabilised);
            if (LL > bestLL) {
                best = stabilised;
                bestLL = LL;
            }
            break;
        }
        if (!(bestLL > LL0)) return;
        pr.best = best;
        pr.best_LL = bestLL;
        if (bestLL - LL0 < 1e-10 * std::max(1.0, std::fabs(bestLL))) return;
    }
    maximise_moi(pr);
}

// Frequencies below 1e-7 of the total whose derivative is below the common
// one of the others would shrink further: they are set to 0 (which, to first
// order, raises the likelihood) where that does not lower it.
void snap_to_zero(Problem& pr) {
    if (pr.fslots.size() < 2 || !std::isfinite(pr.best_LL)) return;
    Gradient g;
    log_likelihood(pr.model, pr.chances, pr.best, &g);
    double weighted = 0.0, total = 0.0;
    for (int h : pr.fslots) {
        weighted += pr.best.f[static_cast<std::size_t>(h)] * g.f[static_cast<std::size_t>(h)];
        total += pr.best.f[static_cast<std::size_t>(h)];
    }
    const double lambda = total > 0.0 ? weighted / total : 0.0;
    Point x = pr.best;
    bool changed = false;
    for (int h : pr.fslots) {
        const std::size_t uh = static_cast<std::size_t>(h);
        if (x.f[uh] > 0.0 && x.f[uh] < 1e-7 * pr.ftotal && g.f[uh] < lambda) {
            x.f[uh] = 0.0;
            changed = true;
        }
    }
    if (!changed) return;
    const double s = pr.fsum(x);
    if (!(s > 0.0)) return;
    for (int h : pr.fslots) x.f[static_cast<std::size_t>(h)] *= pr.ftotal / s;
    const double LL = log_likelihood(pr.model, pr.chances, x);
    if (LL >= pr.best_LL - 1e-13 * std::max(1.0, std::fabs(pr.best_LL))) {
        pr.best = x;
        pr.best_LL = LL;
    }
}

// Newton steps on the face where pr.best lies (the positive frequencies but
// the largest, which takes up their changes, and the MOI parameters inside
// their bounds), the Hessian from differences of the analytic gradient and
// shifted until positive definite. SLSQP stops short of the optimality
// conditions now and then; this finishes the job.
void newton_on_face(Problem& pr) {
    for (int iter = 0; iter < 30 && std::isfinite(pr.best_LL); ++iter) {
        const Point x = pr.best;
        std::vector<int> dirs;
        int ref = -1;
        for (int h : pr.fslots)
            if (x.f[static_cast<std::size_t>(h)] > 0.0 &&
                (ref < 0 || x.f[static_cast<std::size_t>(h)] > x.f[static_cast<std::size_t>(ref)]))
                ref = h;
        for (int h : pr.fslots)
            if (x.f[static_cast<std::size_t>(h)] > 0.0 && h != ref) dirs.push_back(h);
        const bool use_mean = pr.mean_slot && x.mean > exact::kMeanLow && x.mean < exact::kMeanHigh;
        const bool use_disp = pr.disp_slot && x.disp > exact::kDispLow && x.disp < exact::kDispHigh;
        const std::size_t F = dirs.size();
        const std::size_t d = F + (use_mean ? 1 : 0) + (use_disp ? 1 : 0);
        // The Hessian costs 2d gradients, or d + 1 by forward differences on
        // a wide face; beyond kNewtonFace directions SLSQP's rounds alone
        // finish.
        if (d == 0 || d > kNewtonFace) return;
        const bool forward = d > kWideFace;
        auto move = [&](Point& p, std::size_t j, double step) {
            if (j < F) {
                p.f[static_cast<std::size_t>(dirs[j])] += step;
                p.f[static_cast<std::size_t>(ref)] -= step;
            } else if (use_mean && j == F) {
                p.mean += step;
            } else {
                p.disp += step;
            }
        };
        auto reduced = [&](const Point& p, std::vector<double>& out) {
            Gradient g;
            const double LL = log_likelihood(pr.model, pr.chances, p, &g);
            out.assign(d, 0.0);
            std::size_t j = 0;
            for (int h : dirs) out[j++] = g.f[static_cast<std::size_t>(h)] - g.f[static_cast<std::size_t>(ref)];
            if (use_mean) out[j++] = g.mean;
            if (use_disp) out[j++] = g.disp;
            return LL;
        };
        std::vector<double> g0, gp, gm;
        const double LL0 = reduced(x, g0);
        if (!std::isfinite(LL0)) return;
        const double scale_LL = std::max(1.0, std::fabs(LL0));
        std::vector<double> scale(d);
        double worst = 0.0;
        for (std::size_t j = 0; j < d; ++j) {
            const double v = j < F
                                 ? std::min(x.f[static_cast<std::size_t>(dirs[j])], x.f[static_cast<std::size_t>(ref)])
                             : (use_mean && j == F) ? x.mean
                                                    : x.disp;
            scale[j] = 1e-6 * v;
            worst = std::max(worst, std::fabs(g0[j]) * (j < F ? 1.0 : v));
        }
        if (worst <= 1e-12 * scale_LL) return;
        std::vector<double> A(d * d);
        for (std::size_t j = 0; j < d; ++j) {
            Point up = x, down = x;
            move(up, j, scale[j]);
            move(down, j, -scale[j]);
            if (forward) {
                // One-sided, away from the nearer bound of the pair.
                if (!std::isfinite(reduced(down, gm))) return;
                for (std::size_t i = 0; i < d; ++i) A[i * d + j] = -(g0[i] - gm[i]) / scale[j];
                continue;
            }
            if (!std::isfinite(reduced(up, gp)) || !std::isfinite(reduced(down, gm))) return;
            for (std::size_t i = 0; i < d; ++i) A[i * d + j] = -(gp[i] - gm[i]) / (2 * scale[j]);
        }
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < i; ++j) A[i * d + j] = A[j * d + i] = 0.5 * (A[i * d + j] + A[j * d + i]);
        // Cholesky of A + shift.
        std::vector<double> L;
        double top = 0.0, shift = 0.0;
        for (std::size_t i = 0; i < d; ++i) top = std::max(top, std::fabs(A[i * d + i]));
        for (int attempt = 0; attempt < 40 && L.empty(); ++attempt) {
            L = A;
            for (std::size_t i = 0; i < d && !L.empty(); ++i) {
                L[i * d + i] += shift;
                for (std::size_t j = 0; j <= i; ++j) {
                    double v = L[i * d + j];
                    for (std::size_t k = 0; k < j; ++k) v -= L[i * d + k] * L[j * d + k];
                    if (i == j) {
                        if (!(v > 0.0)) {
                            L.clear();
                            break;
                        }
                        L[i * d + i] = std::sqrt(v);
                    } else {
                        L[i * d + j] = v / L[j * d + j];
                    }
                }
            }
            shift = shift == 0.0 ? 1e-10 * std::max(top, 1.0) : shift * 10.0;
        }
        if (L.empty()) return;
        std::vector<double> step = g0;
        for (std::size_t i = 0; i < d; ++i) {
            for (std::size_t k = 0; k < i; ++k) step[i] -= L[i * d + k] * step[k];
            step[i] /= L[i * d + i];
        }
        for (std::size_t i = d; i-- > 0;) {
            for (std::size_t k = i + 1; k < d; ++k) step[i] -= L[k * d + i] * step[k];
            step[i] /= L[i * d + i];
        }
        // The longest step that keeps the frequencies at or above 0; a
        // frequency that reaches 0 is put exactly on that face.
        double reach = 1.0, sum_steps = 0.0;
        int blocking = -1;
        for (std::size_t j = 0; j < F; ++j) {
            sum_steps += step[j];
            const double v = x.f[static_cast<std::size_t>(dirs[j])];
            if (step[j] < 0.0 && v + reach * step[j] < 0.0) {
                reach = -v / step[j];
                blocking = dirs[j];
            }
        }
        if (sum_steps > 0.0 && x.f[static_cast<std::size_t>(ref)] - reach * sum_steps < 0.0) {
            reach = x.f[static_cast<std::size_t>(ref)] / sum_steps;
            blocking = ref;
        }
        bool accepted = false;
        for (double alpha = reach; alpha > 1e-9 * reach && !accepted; alpha *= 0.5, blocking = -1) {
            Point t = x;
            for (std::size_t k = 0; k < d; ++k) move(t, k, alpha * step[k]);
            if (blocking >= 0) {
                const double excess = t.f[static_cast<std::size_t>(blocking)];
                t.f[static_cast<std::size_t>(blocking)] = 0.0;
                if (blocking != ref) t.f[static_cast<std::size_t>(ref)] += excess;
            }
            bool inside = t.mean >= exact::kMeanLow && t.mean <= exact::kMeanHigh && t.disp >= exact::kDispLow &&
                          t.disp <= exact::kDispHigh;
            for (int h : pr.fslots) inside = inside && t.f[static_cast<std::size_t>(h)] >= 0.0;
            if (!inside) continue;
            const double LL = log_likelihood(pr.model, pr.chances, t);
            if (LL >= LL0 - 1e-13 * scale_LL) {
                accepted = true;
                pr.best = t;
                pr.best_LL = std::max(LL, pr.best_LL);
            }
        }
        if (!accepted) return;
    }
}

double solve(Problem& pr) {
    for (int h : pr.fslots)
        pr.base.f[static_cast<std::size_t>(h)] = std::clamp(pr.base.f[static_cast<std::size_t>(h)], 0.0, 1.0);
    const double s0 = pr.fsum(pr.base);
    const double share = pr.fslots.empty() ? 0.0 : pr.ftotal / static_cast<double>(pr.fslots.size());
    for (int h : pr.fslots) {
        double& v = pr.base.f[static_cast<std::size_t>(h)];
        v = s0 > 0.0 ? v * (pr.ftotal / s0) : share;
    }
    pr.base.mean = std::clamp(pr.base.mean, exact::kMeanLow, exact::kMeanHigh);
    pr.base.disp = std::clamp(pr.base.disp, exact::kDispLow, exact::kDispHigh);
    for (double mix : {0.01, 0.1, 0.5, 1.0}) {
        if (pr.fslots.empty() || std::isfinite(log_likelihood(pr.model, pr.chances, pr.base))) break;
        for (int h : pr.fslots) {
            double& v = pr.base.f[static_cast<std::size_t>(h)];
            v = (1.0 - mix) * v + mix * share;
        }
    }
    pr.best = pr.base;
    pr.best_LL = pr.holds(pr.base) ? log_likelihood(pr.model, pr.chances, pr.base) : kNegInf;
    const int n = pr.dim();
    if (n == 0) return pr.best_LL;
    if (!pr.holding()) {
        if (pr.fslots.size() > kWideFace)
            accelerated_em(pr, 100);
        else
            expectation_maximisation(pr, 100);
        snap_to_zero(pr);
    }
    // Bounds and start of SLSQP's variables: the moving frequencies, then
    // the MOI parameters.
    std::vector<double> lo, hi, x;
    auto bounds = [&]() {
        const std::size_t un = static_cast<std::size_t>(pr.dim());
        lo.assign(un, 0.0);
        hi.assign(un, pr.ftotal);
        x.assign(un, 0.0);
        std::size_t i = pr.fslots.size();
        if (pr.mean_slot) {
            lo[i] = exact::kMeanLow;
            hi[i++] = exact::kMeanHigh;
        }
        if (pr.disp_slot) {
            lo[i] = exact::kDispLow;
            hi[i++] = exact::kDispHigh;
        }
    };
    // With many haplotypes SLSQP's rounds move only the positive
    // frequencies (those at 0 are held there): each round costs the cube of
    // its dimension, and expectation-maximisation has already found which
    // frequencies vanish. A frequency at 0 whose derivative says it should
    // grow is released into the next round, as below.
    const std::vector<int> all = pr.fslots;
    const bool narrow = !pr.holding() && all.size() > kWideFace;
    double last = kNegInf;
    Point from = pr.best;
    for (int round = 0; round < 8; ++round) {
        if (narrow) {
            pr.base = from;  // the held frequencies' values
            pr.fslots.clear();
            for (int h : all)
                if (from.f[static_cast<std::size_t>(h)] > 0.0) pr.fslots.push_back(h);
        }
        bounds();
        const std::size_t un = x.size();
        nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(un));
        nlopt_set_lower_bounds(opt, lo.data());
        nlopt_set_upper_bounds(opt, hi.data());
        nlopt_set_max_objective(opt, objective, &pr);
        if (!pr.fslots.empty()) nlopt_add_equality_constraint(opt, sum_constraint, &pr, 1e-14);
        if (pr.held) nlopt_add_equality_constraint(opt, held_constraint, &pr, 1e-12);
        std::vector<PieceTerm> terms;
        if (pr.pieces)
            for (std::size_t i = 0; i < pr.pieces->size(); ++i) terms.push_back({&pr, i});
        for (PieceTerm& t : terms) nlopt_add_inequality_constraint(opt, piece_constraint, &t, 1e-12);
        nlopt_set_ftol_rel(opt, 1e-15);
        nlopt_set_xtol_rel(opt, 1e-12);
        nlopt_set_maxeval(opt, pr.holding() ? 1000 : 300);
        pr.pack(from, x.data());
        for (std::size_t j = 0; j < un; ++j) x[j] = std::clamp(x[j], lo[j], hi[j]);
        double value = 0.0;
        nlopt_optimize(opt, x.data(), &value);  // pr.best holds the best feasible point whatever it returns
        nlopt_destroy(opt);
        pr.fslots = all;
        if (pr.holding()) {
            // The held function's constraint is SLSQP's alone: restarted
            // from its result while that gains.
            if (!std::isfinite(pr.best_LL) || pr.best_LL - last <= 1e-13 * std::max(1.0, std::fabs(pr.best_LL))) break;
            last = pr.best_LL;
            from = pr.best;
            continue;
        }
        snap_to_zero(pr);
        if (problem_kkt(pr) <= kKktTolerance) break;
        newton_on_face(pr);
        if (problem_kkt(pr) <= kKktTolerance) break;
        from = pr.best;
        bool released = false;
        if (!pr.fslots.empty() && std::isfinite(pr.best_LL)) {
            Gradient g;
            log_likelihood(pr.model, pr.chances, pr.best, &g);
            const double lambda = multiplier(pr, g);
            for (int h : pr.fslots)
                if (pr.best.f[static_cast<std::size_t>(h)] == 0.0 &&
                    g.f[static_cast<std::size_t>(h)] - lambda > kKktTolerance * std::max(1.0, std::fabs(pr.best_LL))) {
                    from.f[static_cast<std::size_t>(h)] = 1e-3 * pr.ftotal;
                    released = true;
                }
            const double s = pr.fsum(from);
            for (int h : pr.fslots) from.f[static_cast<std::size_t>(h)] *= pr.ftotal / s;
        }
        if (!released && pr.best_LL - last <= 1e-13 * std::max(1.0, std::fabs(pr.best_LL))) break;
        last = pr.best_LL;
    }
    // Scored exactly on the constraint.
    if (!pr.fslots.empty() && std::isfinite(pr.best_LL) && !pr.holding()) {
        const double s = pr.fsum(pr.best);
        for (int h : pr.fslots) pr.best.f[static_cast<std::size_t>(h)] *= pr.ftotal / s;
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

Fit maximise(const Model& model) {
    PatternChances chances(model);
    const std::size_t N = static_cast<std::size_t>(model.haplotype_count());
    std::vector<Point> starts;
    Point uniform;
    uniform.f.assign(N, 0.0);
    for (int h : model.haplotypes)
        uniform.f[static_cast<std::size_t>(h)] = 1.0 / static_cast<double>(model.haplotypes.size());
    starts.push_back(uniform);
    // A fixed generator of its own: the same starts in every run.
    std::mt19937 gen(20240517u);
    std::exponential_distribution<double> draw(1.0);
    const double means[3] = {0.5, 2.0, 4.0}, disps[3] = {0.3, 3.0, 15.0};
    for (int s = 0; s < 3; ++s) {
        Point p;
        p.f.assign(N, 0.0);
        double total = 0.0;
        for (int h : model.haplotypes) total += (p.f[static_cast<std::size_t>(h)] = draw(gen));
        for (int h : model.haplotypes) p.f[static_cast<std::size_t>(h)] /= total;
        p.mean = means[s];
        p.disp = disps[s];
        starts.push_back(p);
    }
    Fit fit;
    fit.LL = kNegInf;
    double lowest = std::numeric_limits<double>::infinity();
    // Starts that reach the same maximum to rounding are told apart by how
    // well they meet the optimality conditions.
    double best_kkt = std::numeric_limits<double>::infinity();
    for (const Point& s : starts) {
        Problem pr = full_problem(model, chances, s);
        const double LL = solve(pr);
        ++fit.starts;
        lowest = std::min(lowest, LL);
        if (!std::isfinite(LL)) continue;
        const double kkt = kkt_violation(model, chances, pr.best);
        const bool tie = std::fabs(LL - fit.LL) <= 1e-12 * std::max(1.0, std::fabs(LL));
        if ((tie && kkt < best_kkt) || (!tie && LL > fit.LL)) {
            fit.LL = LL;
            fit.x = pr.best;
            best_kkt = kkt;
        }
    }
    if (!std::isfinite(fit.LL)) throw Refused("the data cannot arise under the model at any frequencies");
    fit.spread = fit.LL - lowest;
    fit.kkt = kkt_violation(model, chances, fit.x);
    return fit;
}

double profile(const Model& model, Quantity q, int haplotype, double value, const Point& start, Point* at) {
    PatternChances chances(model);
    Problem pr = full_problem(model, chances, start);
    switch (q) {
        case Quantity::frequency:
            pr.base.f[static_cast<std::size_t>(haplotype)] = value;
            pr.fslots.erase(std::find(pr.fslots.begin(), pr.fslots.end(), haplotype));
            pr.ftotal = 1.0 - value;
            if (!(pr.ftotal > 0.0)) {
                for (int h : pr.fslots) pr.base.f[static_cast<std::size_t>(h)] = 0.0;
                pr.fslots.clear();
            }
            break;
        case Quantity::mean:
            pr.base.mean = value;
            pr.mean_slot = false;
            break;
        case Quantity::disp:
            pr.base.disp = value;
            pr.disp_slot = false;
            break;
    }
    const double LL = solve(pr);
    if (at) *at = pr.best;
    return LL;
}

namespace {

double value_of(Quantity q, int haplotype, const Point& x) {
    return q == Quantity::frequency ? x.f[static_cast<std::size_t>(haplotype)] : q == Quantity::mean ? x.mean : x.disp;
}

// The profile log-likelihood at a value of the quantity, the search started
// from `start`; the maximising point in `at`.
using ProfileAt = std::function<double(double value, const Point& start, Point* at)>;

// The limit of the quantity between its estimate and `bound` where the
// profile falls kProfileDrop below the maximum; `step` the first step out.
Limit search(const ProfileAt& profile_at, double estimate, double step, const Fit& fit, double bound) {
    constexpr double kTolerance = 1e-7;
    const double root_drop = std::sqrt(2.0 * exact::kProfileDrop);
    auto g = [&](double PL) { return root_drop - std::sqrt(2.0 * std::max(fit.LL - PL, 0.0)); };
    Limit limit;
    double a = estimate, ga = root_drop, b = bound;
    Point xa = fit.x, xb;
    if (a == b) {
        limit.value = b;
        limit.at_bound = true;
        return limit;
    }
    // The limit is bracketed by steps out from the estimate, so the profile
    // is scored near the limit rather than at the far bound, where every
    // other frequency must give way. After the first step each one aims a
    // little past the crossing the last two points foretell (the signed
    // root is nearly straight in the quantity), growing at most threefold.
    double gb = -std::numeric_limits<double>::infinity();
    bool bracketed = false;
    const double dir = b > a ? 1.0 : -1.0;
    while (!bracketed && step > 0.0) {
        const double c = a + dir * step;
        if ((c - b) * dir >= 0.0) break;
        Point xc;
        const double gc = g(profile_at(c, xa, &xc));
        if (gc < 0.0) {
            b = c;
            gb = gc;
            bracketed = true;
            break;
        }
        const double fall = (ga - gc) / step;  // fall of the root per unit of the quantity
        double next = 3.0 * step;
        if (fall > 0.0) next = std::clamp(1.05 * gc / fall + 1e-6 * std::fabs(c), 0.1 * step, next);
        a = c;
        ga = gc;
        xa = xc;
        step = next;
    }
    if (!bracketed) {
        gb = g(profile_at(b, xa, &xb));
        if (gb >= 0.0) {
            limit.value = b;
            limit.at_bound = true;
            return limit;
        }
    }
    int kept = 0;
    while (std::fabs(b - a) > kTolerance * std::min(1.0, std::max(std::fabs(a), std::fabs(b))) + 1e-300) {
        double c = 0.5 * (a + b);
        if (std::isfinite(gb)) {
            const double t = b - gb * (b - a) / (gb - ga);
            if (t > std::min(a, b) && t < std::max(a, b)) c = t;
        }
        Point xc;
        const double gc = g(profile_at(c, xa, &xc));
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
        if (std::fabs(gc) < 1e-9 ||
            (std::isfinite(ga) && std::isfinite(gb) && std::fabs(gc) * std::fabs(b - a) < 1e-8 * std::fabs(gb - ga))) {
            a = b = c;
            ga = gb = gc;
            break;
        }
    }
    limit.value = (std::fabs(ga) <= std::fabs(gb) || !std::isfinite(gb)) ? a : b;
    return limit;
}

}  // namespace

namespace {
Limit region_solve(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                   bool upper, double* above);
}  // namespace

Limit profile_limit(const Model& model, const Fit& fit, Quantity q, int haplotype, bool upper) {
    double lo = 0.0, hi = 1.0;
    if (q == Quantity::mean) {
        lo = exact::kMeanLow;
        hi = exact::kMeanHigh;
    } else if (q == Quantity::disp) {
        lo = exact::kDispLow;
        hi = exact::kDispHigh;
    }
    const double estimate = value_of(q, haplotype, fit.x);
    const ProfileAt at = [&](double value, const Point& start, Point* x) {
        return profile(model, q, haplotype, value, start, x);
    };
    double step = q == Quantity::frequency ? 0.01 : 0.05 * std::fabs(estimate);
    if (q == Quantity::frequency) {
        // A frequency's limit is first sought as one constrained solve; the
        // profile search settles it where the solve stops short. (The MOI
        // parameters' region need not be connected: their limits are the
        // crossings nearest the estimate, which only the search finds.)
        const std::size_t h = static_cast<std::size_t>(haplotype);
        const PointFunction frequency = [h](const Point& x, Gradient* g) {
            if (g) {
                g->f.assign(x.f.size(), 0.0);
                g->f[h] = 1.0;
                g->mean = g->disp = 0.0;
            }
            return x.f[h];
        };
        double above = 0.0;
        const Limit near = region_solve(model, fit, frequency, lo, hi, upper, &above);
        // A point of the region on the range's bound proves the limit.
        if (estimate == (upper ? hi : lo) || (above <= 1e-8 && !near.at_bound) ||
            (near.at_bound && near.value == (upper ? hi : lo)))
            return near;
        if (near.value != estimate) step = std::fabs(near.value - estimate);
    }
    return search(at, estimate, step, fit, upper ? hi : lo);
}

Interval profile_interval(const Model& model, const Fit& fit, Quantity q, int haplotype) {
    return {profile_limit(model, fit, q, haplotype, false), profile_limit(model, fit, q, haplotype, true)};
}

namespace {

// A point counts as inside the region when its log-likelihood is at most
// this far below the level.
constexpr double kInside = 1e-9;

struct Region {
    PatternChances chances;
    Problem pr;  // the parameters that move and their packing
    const PointFunction& quantity;
    double level = 0.0;  // maximum less the drop
    double sign = 1.0;   // +1 for the upper limit, -1 for the lower
    double scale = 1.0;  // the objective is sign * quantity / scale
    Point best;
    double best_value = 0.0, best_LL = 0.0;

    Region(const Model& m, const PointFunction& q) : chances(m), pr(m, chances), quantity(q) {}

    void pack_gradient(const Gradient& g, double* out) const {
        std::size_t i = 0;
        for (int h : pr.fslots) out[i++] = g.f[static_cast<std::size_t>(h)];
        if (pr.mean_slot) out[i++] = g.mean;
        if (pr.disp_slot) out[i++] = g.disp;
    }
    // Keeps the point when it lies in the region and goes further.
    void consider(const Point& p, double LL) {
        if (!(std::fabs(pr.fsum(p) - 1.0) <= 1e-12) || !(LL >= level - kInside)) return;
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
    const double v = r.quantity(r.pr.point(x), grad ? &g : nullptr);
    if (grad) {
        r.pack_gradient(g, grad);
        for (int i = 0; i < r.pr.dim(); ++i) grad[i] *= r.sign / r.scale;
    }
    return r.sign * v / r.scale;
}

// level - LL, at most 0 inside the region.
double region_constraint(unsigned n, const double* x, double* grad, void* data) {
    auto& r = *static_cast<Region*>(data);
    const Point p = r.pr.point(x);
    Gradient g;
    const double LL = log_likelihood(r.pr.model, r.chances, p, grad ? &g : nullptr);
    if (!std::isfinite(LL)) {
        if (grad) std::fill(grad, grad + n, 0.0);
        return r.level - kFloor;
    }
    if (grad) {
        r.pack_gradient(g, grad);
        for (unsigned i = 0; i < n; ++i) grad[i] = -grad[i];
    }
    r.consider(p, LL);
    return r.level - LL;
}

// Whether r.best meets the optimality conditions of the region's problem:
// on the level (to 1e-8), and the objective's gradient plus a positive
// multiple of the log-likelihood's, less a common multiple on the
// frequencies, within 1e-4 (relative to the objective's gradient) of zero on
// the coordinates off their bounds and pointing out of the box on those at a
// bound. The quantity there is within about the square of that of the limit.
bool meets_conditions(Region& r, const std::vector<double>& lo, const std::vector<double>& hi) {
    constexpr double kSolved = 1e-4;
    if (!(r.best_LL <= r.level + 1e-8)) return false;
    const std::size_t n = static_cast<std::size_t>(r.pr.dim());
    const std::size_t nf = r.pr.fslots.size();
    std::vector<double> x(n), a(n), b(n);
    r.pr.pack(r.best, x.data());
    Gradient gq, gl;
    r.quantity(r.best, &gq);
    const double LL = log_likelihood(r.pr.model, r.chances, r.best, &gl);
    if (!std::isfinite(LL)) return false;
    r.pack_gradient(gq, a.data());
    r.pack_gradient(gl, b.data());
    // Least-squares multipliers mu (of the log-likelihood) and lambda (of
    // the simplex) over the coordinates off their bounds.
    double bb = 0.0, bc = 0.0, cc = 0.0, ab = 0.0, ac = 0.0, size = 0.0;
    std::vector<char> free(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] *= r.sign;
        size = std::max(size, std::fabs(a[i]));
        // A coordinate within 1e-12 of a bound (the whitened moves leave a
        // frequency of 0 at a few units of rounding) counts as on it.
        if (x[i] <= lo[i] + 1e-12 || x[i] >= hi[i] - 1e-12) continue;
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
        const double det = bb * cc - bc * bc;
        if (!(det > 1e-12 * bb * cc)) return false;
        mu = (-ab * cc + bc * ac) / det;
        lambda = (bb * ac - bc * ab) / det;
    } else {
        if (!(bb > 0.0)) return false;
        mu = -ab / bb;
    }
    if (!(mu > 0.0) || !(size > 0.0)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = (a[i] + mu * b[i] - (i < nf ? lambda : 0.0)) / size;
        if (free[i] ? std::fabs(d) > kSolved : x[i] <= lo[i] + 1e-12 ? d > kSolved : d < -kSolved) return false;
    }
    return true;
}

// Moves r.best along the ray from `from` through it as far as the region
// and the parameters' bounds allow, by bisection on the level: SLSQP can
// stall well inside the region.
void push_to_level(Region& r, const Point& from) {
    const Point to = r.best;
    const auto& slots = r.pr.fslots;
    auto at = [&](double t) {
        Point p = to;
        double s = 0.0;
        for (int h : slots) {
            const std::size_t uh = static_cast<std::size_t>(h);
            s += p.f[uh] = std::max(0.0, from.f[uh] + t * (to.f[uh] - from.f[uh]));
        }
        for (int h : slots) p.f[static_cast<std::size_t>(h)] /= s;
        if (r.pr.mean_slot)
            p.mean = std::clamp(from.mean + t * (to.mean - from.mean), exact::kMeanLow, exact::kMeanHigh);
        if (r.pr.disp_slot)
            p.disp = std::clamp(from.disp + t * (to.disp - from.disp), exact::kDispLow, exact::kDispHigh);
        return p;
    };
    double tmax = std::numeric_limits<double>::infinity();
    for (int h : slots) {
        const std::size_t uh = static_cast<std::size_t>(h);
        if (to.f[uh] < from.f[uh]) tmax = std::min(tmax, from.f[uh] / (from.f[uh] - to.f[uh]));
    }
    auto limit_by = [&](bool slot, double a, double b, double low_end, double high_end) {
        if (!slot || a == b) return;
        tmax = std::min(tmax, ((b > a ? high_end : low_end) - a) / (b - a));
    };
    limit_by(r.pr.mean_slot, from.mean, to.mean, exact::kMeanLow, exact::kMeanHigh);
    limit_by(r.pr.disp_slot, from.disp, to.disp, exact::kDispLow, exact::kDispHigh);
    if (!(tmax > 1.0)) return;
    if (!std::isfinite(tmax)) tmax = 1e6;
    auto inside = [&](double t) {
        const Point p = at(t);
        const double LL = log_likelihood(r.pr.model, r.chances, p);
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
// that keep the frequencies' sum (each frequency against the largest, the
// MOI parameters) and L L^T the negative Hessian along B at the fit, from
// forward differences of the gradient (shifted where it is not positive
// definite). Columns of T in packed coordinates, T[i * k + j].
struct Whitened {
    std::vector<double> x0;  // the fit, packed
    std::vector<double> T;
    std::vector<double> L;  // row-major, lower triangle
    std::vector<int> dirs;  // the packed coordinate each move raises
    int n = 0, k = 0;
    std::size_t face = 0;  // the first `face` moves keep every coordinate off its bounds
};

bool whiten(Region& r, const Point& fit, const std::vector<double>& lo, const std::vector<double>& hi, Whitened& w) {
    const int n = r.pr.dim();
    const int nf = static_cast<int>(r.pr.fslots.size());
    w.n = n;
    w.x0.assign(static_cast<std::size_t>(n), 0.0);
    r.pr.pack(fit, w.x0.data());
    int ref = -1;
    for (int i = 0; i < nf; ++i)
        if (ref < 0 || w.x0[static_cast<std::size_t>(i)] > w.x0[static_cast<std::size_t>(ref)]) ref = i;
    // The moves along the face of the fit first (positive frequencies, MOI
    // parameters inside their ranges), then those of coordinates at a bound
    // (a frequency at 0, a dispersal at its largest): along the face the fit
    // is a maximum and the Hessian negative definite; off it the fit is a
    // corner, where the Hessian need not be, so those moves are only scaled
    // by their own curvature.
    auto on_face = [&](int i) {
        const std::size_t ui = static_cast<std::size_t>(i);
        return w.x0[ui] > lo[ui] && w.x0[ui] < hi[ui];
    };
    std::vector<int> dirs;
    for (int i = 0; i < n; ++i)
        if (i != ref && on_face(i)) dirs.push_back(i);
    const std::size_t face = dirs.size();
    w.face = face;
    for (int i = 0; i < n; ++i)
        if (i != ref && !on_face(i)) dirs.push_back(i);
    const int k = static_cast<int>(dirs.size());
    w.k = k;
    if (k == 0) return false;
    const std::size_t uk = static_cast<std::size_t>(k);
    // The basis move j raises coordinate dirs[j] and, for a frequency, lowers
    // the largest by as much.
    auto reduced = [&](const Point& p, std::vector<double>& out) {
        Gradient g;
        const double LL = log_likelihood(r.pr.model, r.chances, p, &g);
        std::vector<double> full(static_cast<std::size_t>(n));
        r.pack_gradient(g, full.data());
        out.assign(uk, 0.0);
        for (std::size_t j = 0; j < uk; ++j) {
            const int d = dirs[j];
            out[j] = full[static_cast<std::size_t>(d)] - (d < nf ? full[static_cast<std::size_t>(ref)] : 0.0);
        }
        return LL;
    };
    std::vector<double> g0, g1;
    if (!std::isfinite(reduced(fit, g0))) return false;
    std::vector<double> A(uk * uk);
    std::vector<double> x(static_cast<std::size_t>(n));
    for (std::size_t j = 0; j < uk; ++j) {
        const int d = dirs[j];
        const double v = w.x0[static_cast<std::size_t>(d)];
        // Inwards from a bound.
        double step = d < nf ? 1e-6 * std::max(v, 1e-3) : 1e-6 * v;
        if (v >= hi[static_cast<std::size_t>(d)]) step = -step;
        x = w.x0;
        x[static_cast<std::size_t>(d)] += step;
        if (d < nf) x[static_cast<std::size_t>(ref)] -= step;
        if (!std::isfinite(reduced(r.pr.point(x.data()), g1))) return false;
        for (std::size_t i = 0; i < uk; ++i) A[i * uk + j] = -(g1[i] - g0[i]) / step;
    }
    double top = 0.0;
    for (std::size_t i = 0; i < uk; ++i) {
        for (std::size_t j = 0; j < i; ++j)
            A[i * uk + j] = A[j * uk + i] = i < face ? 0.5 * (A[i * uk + j] + A[j * uk + i]) : 0.0;
        top = std::max(top, std::fabs(A[i * uk + i]));
    }
    if (!(top > 0.0)) return false;
    // Cholesky of A + shift I along the face, the shift grown until it
    // succeeds; off the face the square roots of the curvatures.
    const int F = static_cast<int>(face);
    std::vector<double> block(face * face);
    for (std::size_t i = 0; i < face; ++i)
        for (std::size_t j = 0; j < face; ++j) block[i * face + j] = A[i * uk + j];
    const std::vector<double> LF = exact::shifted_cholesky_factor(block, F, top);
    if (face > 0 && LF.empty()) return false;
    std::vector<double> L(uk * uk, 0.0);
    for (std::size_t i = 0; i < face; ++i)
        for (std::size_t j = 0; j <= i; ++j) L[i * uk + j] = LF[i * face + j];
    for (std::size_t i = face; i < uk; ++i) L[i * uk + i] = std::sqrt(std::max(A[i * uk + i], 1e-10 * top));
    const std::vector<double> Z = exact::inverse_transpose(L, k);
    w.L = L;
    w.dirs = dirs;
    // T = B Z: row dirs[j] of T is row j of Z; the largest frequency's row
    // is minus the sum of the frequencies' rows.
    w.T.assign(static_cast<std::size_t>(n) * uk, 0.0);
    for (std::size_t j = 0; j < uk; ++j) {
        const int d = dirs[j];
        for (std::size_t c = 0; c < uk; ++c) {
            w.T[static_cast<std::size_t>(d) * uk + c] = Z[j * uk + c];
            if (d < nf) w.T[static_cast<std::size_t>(ref) * uk + c] -= Z[j * uk + c];
        }
    }
    return true;
}

// SLSQP over the whitened moves, along the face of the fit alone (the
// coordinates at a bound stay there) or all of them: the log-likelihood is
// there nearly a sphere, which suits SLSQP's first (identity) model of its
// curvature, so with many haplotypes it reaches the limit in a few steps
// where the plain coordinates take hundreds. The parameters' bounds are
// linear constraints on the moves. Feasible points land in r.best as always.
struct WhiteSolve {
    Region& r;
    const Whitened& w;
    const std::vector<double>& lo;
    const std::vector<double>& hi;
    std::size_t dims = 0;  // the moves that are SLSQP's variables: the first `dims`
    double scale = 1.0;
    std::vector<double> x, g;
    std::size_t stride() const { return static_cast<std::size_t>(w.k); }
    Point at(const double* y) {
        x = w.x0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            double sum = x[i];
            for (std::size_t c = 0; c < dims; ++c) sum += w.T[i * stride() + c] * y[c];
            x[i] = std::clamp(sum, lo[i], hi[i]);
        }
        return r.pr.point(x.data());
    }
    // out[c] = factor * sum_i T[i][c] * gradient[i], c < dims
    void pull(const Gradient& grad, double factor, double* out) {
        g.assign(static_cast<std::size_t>(w.n), 0.0);
        r.pack_gradient(grad, g.data());
        std::fill(out, out + dims, 0.0);
        for (std::size_t i = 0; i < g.size(); ++i)
            if (g[i] != 0.0)
                for (std::size_t c = 0; c < dims; ++c) out[c] += w.T[i * stride() + c] * g[i];
        for (std::size_t c = 0; c < dims; ++c) out[c] *= factor;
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
    const double LL = log_likelihood(s.r.pr.model, s.r.chances, p, grad ? &g : nullptr);
    if (!std::isfinite(LL)) {
        if (grad) std::fill(grad, grad + n, 0.0);
        return s.r.level - kFloor;
    }
    if (grad) s.pull(g, -1.0, grad);
    s.r.consider(p, LL);
    return s.r.level - LL;
}

// lo <= x0 + T y <= hi, as 2n constraints at most 0.
void white_bounds(unsigned, double* result, unsigned k, const double* y, double* grad, void* data) {
    auto& s = *static_cast<WhiteSolve*>(data);
    const std::size_t uk = k;
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.w.n); ++i) {
        double xi = s.w.x0[i];
        for (std::size_t c = 0; c < uk; ++c) xi += s.w.T[i * s.stride() + c] * y[c];
        result[2 * i] = s.lo[i] - xi;
        result[2 * i + 1] = xi - s.hi[i];
        if (grad)
            for (std::size_t c = 0; c < uk; ++c) {
                grad[(2 * i) * uk + c] = -s.w.T[i * s.stride() + c];
                grad[(2 * i + 1) * uk + c] = s.w.T[i * s.stride() + c];
            }
    }
}

nlopt_result white_slsqp(WhiteSolve& s, std::vector<double>& y) {
    const std::size_t uk = s.dims;
    std::vector<double> ylo(uk, -1e3), yhi(uk, 1e3), tol(2 * static_cast<std::size_t>(s.w.n), 1e-14);
    nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(uk));
    nlopt_set_lower_bounds(opt, ylo.data());
    nlopt_set_upper_bounds(opt, yhi.data());
    nlopt_set_max_objective(opt, white_objective, &s);
    nlopt_add_inequality_constraint(opt, white_constraint, &s, 1e-10);
    nlopt_add_inequality_mconstraint(opt, static_cast<unsigned>(2 * s.w.n), white_bounds, &s, tol.data());
    nlopt_set_ftol_rel(opt, 1e-10);
    nlopt_set_xtol_rel(opt, 1e-10);
    nlopt_set_maxeval(opt, 100);  // beyond, the rounds in plain coordinates do better
    double value = 0.0;
    const nlopt_result rc = nlopt_optimize(opt, y.data(), &value);
    nlopt_destroy(opt);
    return rc;
}

// Every limit of an analysis starts from the same fit: each thread whitens
// it once and keeps the result for the next limit of the same model and fit
// (the same bits on any thread, as the computation is the same).
const Whitened* whitened_fit(Region& r, const Point& fit, const std::vector<double>& lo,
                             const std::vector<double>& hi) {
    struct Kept {
        bool filled = false, ok = false;
        const Model* model = nullptr;
        std::vector<int> fslots;
        Point fit;
        Whitened w;
    };
    thread_local Kept kept;
    if (!kept.filled || kept.model != &r.pr.model || kept.fslots != r.pr.fslots || kept.fit.f != fit.f ||
        kept.fit.mean != fit.mean || kept.fit.disp != fit.disp) {
        kept.filled = true;
        kept.model = &r.pr.model;
        kept.fslots = r.pr.fslots;
        kept.fit = fit;
        kept.w = Whitened{};
        kept.ok = whiten(r, fit, lo, hi, kept.w);
    }
    return kept.ok ? &kept.w : nullptr;
}

// A solve in whitened moves, along the face alone or in all moves (`all`),
// from `from` or else from inside the region in the quantity's direction.
void whitened_round(Region& r, const Point& fit, const std::vector<double>& lo, const std::vector<double>& hi,
                    const Point* from, bool all) {
    const Whitened* kept = whitened_fit(r, fit, lo, hi);
    if (!kept || kept->face == 0) return;
    const Whitened& w = *kept;
    WhiteSolve s{r, w, lo, hi, all ? static_cast<std::size_t>(w.k) : w.face, 1.0, {}, {}};
    const std::size_t uk = s.dims;
    Gradient gq;
    r.quantity(fit, &gq);
    std::vector<double> u(uk);
    s.pull(gq, r.sign, u.data());
    double norm = 0.0;
    for (double v : u) norm += v * v;
    norm = std::sqrt(norm);
    if (!(norm > 0.0)) return;
    s.scale = norm;
    std::vector<double> y(uk);
    if (from) {
        // y = L^T z, z the moves from the fit to `from`.
        std::vector<double> xs(static_cast<std::size_t>(w.n));
        r.pr.pack(*from, xs.data());
        for (std::size_t c = 0; c < uk; ++c) {
            double sum = 0.0;
            for (std::size_t j = c; j < uk; ++j) {
                const std::size_t d = static_cast<std::size_t>(w.dirs[j]);
                sum += w.L[j * uk + c] * (xs[d] - w.x0[d]);
            }
            y[c] = sum;
        }
        white_slsqp(s, y);
        return;
    }
    // Inside the region, short of the bounds and of the quadratic model's
    // limit.
    double t = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < static_cast<std::size_t>(w.n); ++i) {
        double d = 0.0;
        for (std::size_t c = 0; c < uk; ++c) d += w.T[i * s.stride() + c] * u[c];
        const double xi = w.x0[i];
        if (d < 0.0) t = std::min(t, (lo[i] - xi) / d);
        if (d > 0.0) t = std::min(t, (hi[i] - xi) / d);
    }
    t = std::max(0.0, std::min(0.9 * std::sqrt(2.0 * exact::kProfileDrop) / norm, 0.9 * t));
    for (int tries = 0; tries < 30 && t > 0.0; ++tries, t *= 0.5) {
        for (std::size_t c = 0; c < uk; ++c) y[c] = t * u[c];
        const Point p = s.at(y.data());
        const double LL = log_likelihood(r.pr.model, r.chances, p);
        if (std::isfinite(LL) && LL >= r.level) {
            r.consider(p, LL);
            white_slsqp(s, y);
            return;
        }
    }
}

}  // namespace

namespace {

// The region solve; `above` receives how far above the level the
// log-likelihood of the limit's point lies.
Limit region_solve(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                   bool upper, double* above) {
    Limit limit;
    *above = 0.0;
    const double estimate = quantity(fit.x, nullptr);
    const double bound = upper ? high : low;
    if (upper ? estimate >= bound : estimate <= bound) {
        limit.value = bound;
        limit.at_bound = true;
        return limit;
    }
    Region r(model, quantity);
    r.pr.base = fit.x;
    r.pr.fslots = model.haplotypes;
    r.pr.mean_slot = model.moi_free();
    r.pr.disp_slot = model.disp_free();
    r.level = fit.LL - exact::kProfileDrop;
    r.sign = upper ? 1.0 : -1.0;
    r.best = fit.x;
    r.best_value = estimate;
    r.best_LL = fit.LL;
    const int n = r.pr.dim();
    const std::size_t un = static_cast<std::size_t>(n);
    std::vector<double> lo(un), hi(un), x(un), gq(un);
    {
        std::size_t i = 0;
        for (; i < r.pr.fslots.size(); ++i) {
            lo[i] = 0.0;
            hi[i] = 1.0;
        }
        if (r.pr.mean_slot) {
            lo[i] = exact::kMeanLow;
            hi[i++] = exact::kMeanHigh;
        }
        if (r.pr.disp_slot) {
            lo[i] = exact::kDispLow;
            hi[i++] = exact::kDispHigh;
        }
    }
    // The objective is scaled so that its gradient at the fit has unit length.
    Gradient g0;
    quantity(fit.x, &g0);
    r.pack_gradient(g0, gq.data());
    double norm = 0.0;
    for (double v : gq) norm += v * v;
    r.scale = norm > 0.0 ? std::sqrt(norm) : 1.0;

    // First in whitened moves along the fit's face from inside the region in
    // the quantity's direction, then, where that does not meet the
    // optimality conditions (a frequency at 0 may have to grow on the way to
    // the limit, or the solve stopped short), in all moves. A solve that
    // meets them is the limit.
    whitened_round(r, fit.x, lo, hi, nullptr, false);
    if (r.best_LL > r.level + 1e-6) push_to_level(r, fit.x);
    bool met = meets_conditions(r, lo, hi);
    if (!met) {
        // From where the first stopped or, where the face alone cannot
        // move the quantity (a frequency at 0, say), from the fit.
        const Point from = r.best;
        whitened_round(r, fit.x, lo, hi, r.best_value != estimate ? &from : nullptr, true);
        if (r.best_LL > r.level + 1e-6) push_to_level(r, fit.x);
        met = meets_conditions(r, lo, hi);
    }
    if (r.best_value == estimate) {
        // The whitened moves found nothing: the plain rounds start inside the region
        // where the log-likelihood has fallen by about half the drop, along
        // the quantity's gradient projected on the simplex (the MOI
        // parameters in log coordinates), as at the fit the log-likelihood
        // gives them no slope to follow.
        Point dir = fit.x;
        {
            double gbar = 0.0;
            for (int h : r.pr.fslots) gbar += g0.f[static_cast<std::size_t>(h)];
            if (!r.pr.fslots.empty()) gbar /= static_cast<double>(r.pr.fslots.size());
            std::fill(dir.f.begin(), dir.f.end(), 0.0);
            for (int h : r.pr.fslots)
                dir.f[static_cast<std::size_t>(h)] = r.sign * (g0.f[static_cast<std::size_t>(h)] - gbar);
            dir.mean = r.pr.mean_slot ? r.sign * g0.mean * fit.x.mean * fit.x.mean : 0.0;
            dir.disp = r.pr.disp_slot ? r.sign * g0.disp * fit.x.disp * fit.x.disp : 0.0;
            // A parameter at a bound of its range moves only inwards (a
            // dispersal estimated at its upper bound, say), or no step at all
            // would stay inside.
            if ((dir.mean > 0.0 && fit.x.mean >= exact::kMeanHigh) || (dir.mean < 0.0 && fit.x.mean <= exact::kMeanLow))
                dir.mean = 0.0;
            if ((dir.disp > 0.0 && fit.x.disp >= exact::kDispHigh) || (dir.disp < 0.0 && fit.x.disp <= exact::kDispLow))
                dir.disp = 0.0;
        }
        auto along = [&](double t) {
            Point p = fit.x;
            for (int h : r.pr.fslots) {
                const std::size_t uh = static_cast<std::size_t>(h);
                p.f[uh] = std::max(0.0, fit.x.f[uh] + t * dir.f[uh]);
            }
            const double s = r.pr.fsum(p);
            for (int h : r.pr.fslots) p.f[static_cast<std::size_t>(h)] /= s;
            p.mean = std::clamp(fit.x.mean + t * dir.mean, exact::kMeanLow, exact::kMeanHigh);
            p.disp = std::clamp(fit.x.disp + t * dir.disp, exact::kDispLow, exact::kDispHigh);
            return p;
        };
        // The longest step that keeps every frequency at or above 0 and the
        // parameters in bounds, halved until the drop is within half the level.
        double tmax = std::numeric_limits<double>::infinity();
        for (int h : r.pr.fslots) {
            const std::size_t uh = static_cast<std::size_t>(h);
            if (dir.f[uh] < 0.0) tmax = std::min(tmax, -fit.x.f[uh] / dir.f[uh]);
        }
        if (dir.mean > 0.0) tmax = std::min(tmax, (exact::kMeanHigh - fit.x.mean) / dir.mean);
        if (dir.mean < 0.0) tmax = std::min(tmax, (exact::kMeanLow - fit.x.mean) / dir.mean);
        if (dir.disp > 0.0) tmax = std::min(tmax, (exact::kDispHigh - fit.x.disp) / dir.disp);
        if (dir.disp < 0.0) tmax = std::min(tmax, (exact::kDispLow - fit.x.disp) / dir.disp);
        if (std::isfinite(tmax) && tmax > 0.0) {
            double t = tmax;
            for (int it = 0; it < 60; ++it, t *= 0.5) {
                const Point p = along(t);
                const double LL = log_likelihood(model, r.chances, p);
                if (std::isfinite(LL) && LL >= fit.LL - 0.5 * exact::kProfileDrop) {
                    r.consider(p, LL);
                    break;
                }
            }
        }
    }
    double last = r.best_value;
    for (int round = 0; round < 6 && n > 0 && !met; ++round) {
        nlopt_opt opt = nlopt_create(NLOPT_LD_SLSQP, static_cast<unsigned>(n));
        nlopt_set_lower_bounds(opt, lo.data());
        nlopt_set_upper_bounds(opt, hi.data());
        nlopt_set_max_objective(opt, region_objective, &r);
        nlopt_add_inequality_constraint(opt, region_constraint, &r, 1e-10);
        if (!r.pr.fslots.empty()) nlopt_add_equality_constraint(opt, sum_constraint, &r.pr, 1e-14);
        nlopt_set_ftol_rel(opt, 1e-15);
        nlopt_set_xtol_rel(opt, 1e-12);
        nlopt_set_maxeval(opt, 2000);
        r.pr.pack(r.best, x.data());
        for (std::size_t j = 0; j < un; ++j) x[j] = std::clamp(x[j], lo[j], hi[j]);
        double value = 0.0;
        nlopt_optimize(opt, x.data(), &value);  // r.best: the furthest point inside
        nlopt_destroy(opt);
        // A solve that meets the optimality conditions is done; one that
        // stopped elsewhere is restarted from its best point while that gains.
        if (r.best_LL > r.level + 1e-6) push_to_level(r, fit.x);
        if ((met = meets_conditions(r, lo, hi))) break;
        if (round > 0 && std::fabs(r.best_value - last) <= 1e-12 * std::max(1.0, std::fabs(r.best_value))) break;
        last = r.best_value;
    }
    limit.value = r.best_value;
    // Where the log-likelihood has not fallen to the level, the range of the
    // quantity (or of the parameters) stopped the solve.
    limit.at_bound = r.best_LL > r.level + 1e-6;
    if (limit.at_bound && std::fabs(limit.value - bound) <= 1e-9 * std::max(1.0, std::fabs(bound))) limit.value = bound;
    *above = r.best_LL - r.level;
    // A solve on the level that does not meet the optimality conditions is
    // only a start for the profile search.
    if (!met && !limit.at_bound) *above = std::max(*above, 1.0);
    return limit;
}

}  // namespace

Limit region_limit(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                   bool upper) {
    double above = 0.0;
    return region_solve(model, fit, quantity, low, high, upper, &above);
}

double profile_held(const Model& model, const PointFunction& held, double value, const Point& start, Point* at) {
    PatternChances chances(model);
    Problem pr = full_problem(model, chances, start);
    pr.held = &held;
    pr.held_value = value;
    const double LL = solve(pr);
    if (at) *at = pr.best;
    return LL;
}

Limit function_limit(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                     bool upper) {
    double above = 0.0;
    const Limit near = region_solve(model, fit, quantity, low, high, upper, &above);
    const double estimate = quantity(fit.x, nullptr);
    if (estimate == (upper ? high : low)) return near;
    // The solve mostly ends on the level, at the limit; now and then it
    // stops short, inside the region, and a search of the profile started
    // there settles the limit.
    if (above <= 1e-8 && !near.at_bound) return near;
    // A point of the region on the range's bound proves the limit.
    if (near.at_bound && near.value == (upper ? high : low)) return near;
    double step = std::fabs(near.value - estimate);
    if (!(step > 0.0)) step = 0.01 * (high - low);
    const ProfileAt at = [&](double value, const Point& start, Point* x) {
        return profile_held(model, quantity, value, start, x);
    };
    return search(at, estimate, step, fit, upper ? high : low);
}

double profile_envelope(const Model& model, const std::vector<PointFunction>& pieces, bool upper, double value,
                        const Point& start, Point* at) {
    PatternChances chances(model);
    Problem pr = full_problem(model, chances, start);
    pr.pieces = &pieces;
    pr.side = upper ? -1.0 : 1.0;
    pr.held_value = value;
    const double LL = solve(pr);
    if (at) *at = pr.best;
    return LL;
}

Limit envelope_limit(const Model& model, const Fit& fit, const std::vector<PointFunction>& pieces, double low,
                     double high, bool upper, double from) {
    double estimate = 0.0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const double v = pieces[i](fit.x, nullptr);
        if (i == 0 || (upper ? v < estimate : v > estimate)) estimate = v;
    }
    const double bound = upper ? high : low;
    if (estimate == bound) return {bound, true};
    // The profile where every piece is on the far side of the value: its
    // maximum rises with the value towards the estimate and is the fit's
    // there, and the limit is where it falls to the level.
    const ProfileAt at = [&](double value, const Point& start, Point* x) {
        return profile_envelope(model, pieces, upper, value, start, x);
    };
    double step = std::fabs(from - estimate);
    if (!(step > 0.0)) step = 0.01 * (high - low);
    const Limit found = search(at, estimate, step, fit, bound);
    if (found.at_bound) return found;
    // Near a kink the profile can have more than one maximum: where one
    // from even frequencies lies above the level at the limit, the search
    // is made again with every profile point sought from both.
    Point even = fit.x;
    for (int h : model.haplotypes)
        even.f[static_cast<std::size_t>(h)] = 1.0 / static_cast<double>(model.haplotypes.size());
    if (!(profile_envelope(model, pieces, upper, found.value, even, nullptr) > fit.LL - exact::kProfileDrop + 1e-6))
        return found;
    const ProfileAt both = [&](double value, const Point& start, Point* x) {
        Point there;
        const double LL = profile_envelope(model, pieces, upper, value, start, x);
        const double other = profile_envelope(model, pieces, upper, value, even, &there);
        if (!(other > LL)) return LL;
        if (x) *x = there;
        return other;
    };
    return search(both, estimate, std::fabs(found.value - estimate), fit, bound);
}

}  // namespace qvx::markers
