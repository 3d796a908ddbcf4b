// The exact engine: the classic model (data types, the three MOI families
// with their truncation at max_clones, the detection rule, known or unknown
// clonality) with its likelihood computed exactly by recursions over clones,
// maximised to its optimality conditions and with true profile-likelihood
// intervals.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "likelihood/fit_context.h"
#include "state/limits.h"
#include "state/options.h"

namespace qvx::exact {

// Blood genotypes (a, b, c), each code 0 wildtype, 1 mixed, 2 mutant, index
// a * 9 + b * 3 + c.
inline constexpr int kPatterns = 27;
// Bounds of the MOI parameters. The mean of the untruncated distribution is
// positive without limit; beyond kMeanHigh nearly every person sits in the
// last (folded) class for any max_clones the engine takes, so the likelihood
// is flat there. The dispersal is bounded at 20 as in the classic engine.
inline constexpr double kMeanLow = 1e-6;
inline constexpr double kMeanHigh = 100.0;
inline constexpr double kDispLow = 1e-6;
inline constexpr double kDispHigh = kDispersalCap;
// Log-likelihood drop at a 95 percent profile limit (chi-square, 1 df).
inline constexpr double kProfileDrop = ci_loglik_drop(Engine::exact);

// Everything about one data set and run parameters that the likelihood needs.
struct Model {
    int max_clones = 1;
    bool lose_minority_clones = false;
    double detection_limit = 0.0;
    bool clonality_known = false;
    int distribution_type = 0;    // 0 negative binomial, 1 Poisson (NB at dispersal 20), 2 conditional Poisson
    std::vector<int> haplotypes;  // included haplotypes, flat index i*4 + j*2 + k
    // counts[n][pattern]: people with n clones (known clonality) showing the
    // pattern; with unknown clonality only counts[1] is used.
    std::vector<std::array<int, kPatterns>> counts;
    double constant = 0.0;  // the multinomial terms that do not depend on parameters

    // Built from the run parameters and `observed` of the state.
    static Model from_context(const FitContext& ctx);
    bool moi_free() const { return !clonality_known; }
    bool disp_free() const { return !clonality_known && distribution_type == 0; }
};

// The distribution of clones per infected person, n = 1..max_clones, as the
// classic engine defines it: the untruncated distribution (negative binomial
// of mean `mean` and dispersal `disp`, the same at dispersal 20, or the
// zero-truncated Poisson), the share beyond max_clones folded into the last
// class, conditioned on at least one clone. q[n], and its derivatives when
// asked, for n = 0..max_clones (q[0] = 0).
struct Moi {
    std::vector<double> q, dq_dmean, dq_ddisp;
    double zero = 0.0;    // P(0) of the untruncated distribution (0 for the conditional Poisson)
    double beyond = 0.0;  // its share beyond max_clones, before conditioning (after, for the conditional Poisson)
};
Moi moi_distribution(int family, int max_clones, double mean, double disp, bool derivatives);
// The same distribution in model.MOI_freq (entry 0 holding P(0)) for the
// reports, at `mean` and `disp`, with the classic's note in the results file
// when more than 5 percent lie beyond max_clones.
void fill_moi_freq(const FitContext& ctx, double mean, double disp);
// Mean number of clones per infected person, sum of n q[n].
double mean_clones(const Moi& moi);

// P[n][pattern]: chance that a person with exactly n clones shows the
// pattern, n = 1..max_clones, at the frequencies f (flat, eight entries).
// Without lost clones the pattern of n clones follows from that of n - 1 and
// the added clone (27 states); with lost clones it depends on the numbers of
// clones mutant at each codon, (m1, m2, m3), which the recursion carries.
// Both sum positive terms only, in a fixed order: the same input gives the
// same bits in every run and on every thread.
//
// The recursion runs one number of clones at a time and may stop early:
// compute(f, n) fills layers 1..n only, extend(n) continues it, and P(n, ...)
// of a layer not yet filled continues it up to n first. Each object owns all
// its buffers (the gradient's too, kept between calls): two threads with an
// object each share nothing, but one object must not be used by two threads.
struct Point;
struct Gradient;
class PatternChances {
public:
    explicit PatternChances(const Model& model);
    void compute(const double* f);
    void compute(const double* f, int layers);
    void extend(int layers);
    int layers() const { return top_; }
    double P(int n, int pattern) const {
        if (n > top_) grow(n);
        return P_[n][pattern];
    }
    // Gradient of sum over n, pattern of weight[n][pattern] * P[n][pattern]
    // with respect to the eight frequencies, at the last computed f. Layers
    // above the highest nonzero weight add nothing and are not visited.
    void gradient(const std::vector<std::array<double, kPatterns>>& weight, double* grad) const;

private:
    friend double log_likelihood(const Model&, PatternChances&, const Point&, Gradient*, const std::vector<double>*);
    void grow(int layers) const;
    void layer_codes(int n) const;
    void layer_counts(int n) const;
    void gradient_to(const std::vector<std::array<double, kPatterns>>& weight, int top, double* grad) const;
    void gradient_codes(const std::vector<std::array<double, kPatterns>>& weight, int top, double* grad) const;
    void gradient_counts(const std::vector<std::array<double, kPatterns>>& weight, int top, double* grad) const;
    const Model& model_;
    bool by_counts_ = false;
    int extent_[3] = {0, 0, 0};  // 1 where some included haplotype is mutant at the codon
    // Included haplotypes in the order their terms are summed into a cell.
    int order_[8] = {};
    int H_ = 0;
    // Filled layers: P_[1..top_] (and layer_[1..top_]) hold the last f.
    mutable int top_ = 0;
    mutable std::vector<std::array<double, kPatterns>> P_;
    // Layers of the recursion over mutant counts (n = 1..max_clones), each
    // with a border of zeros around the counts 0..n of a varying codon,
    // allocated when the recursion first reaches it.
    mutable std::vector<std::vector<double>> layer_;
    std::vector<std::vector<unsigned char>> code_;  // code_[n][m]: code of m mutant clones out of n
    // Sums of the rows of a layer by the codes (or, for the gradient, the
    // runs) of the first two codons; the run of each count of each codon.
    mutable std::vector<double> acc_;
    mutable std::vector<unsigned char> run_[3];
    // The weights the log-likelihood hands the gradient.
    std::vector<std::array<double, kPatterns>> weight_;
    double f_[8] = {};
};

// A point of the parameter space: frequencies (flat, eight entries, the
// excluded ones 0) and MOI parameters.
struct Point {
    double f[8] = {};
    double mean = 1.0;
    double disp = 1.0;
};

struct Gradient {
    double f[8] = {};
    double mean = 0.0;
    double disp = 0.0;
};

// Value of a quantity at a point; its gradient in `grad` when given.
using PointFunction = std::function<double(const Point& x, Gradient* grad)>;

// Log-likelihood, the same value as the classic calc_LnL (minus infinity
// where the classic reports an impossible genotype). `moi_override`, when
// given, replaces the MOI distribution (tests compare with the classic's).
double log_likelihood(const Model& model, PatternChances& chances, const Point& x, Gradient* grad = nullptr,
                      const std::vector<double>* moi_override = nullptr);

// Evaluations of the log-likelihood so far, on every thread (the
// benchmarks report it per analysis).
long long likelihood_evaluations();

// Largest violation of the first-order optimality conditions at x, relative
// to max(1, |log-likelihood|): on the simplex the gradient is the same for
// every positive frequency and no larger for a zero one; a free MOI parameter
// has zero derivative unless it sits at a bound and the derivative points out.
double kkt_violation(const Model& model, PatternChances& chances, const Point& x);

struct Fit {
    Point x;
    double LL = 0.0;
    double kkt = 0.0;
    double spread = 0.0;  // largest minus smallest maximum over the starts
    int starts = 0;
};
// Maximum-likelihood estimates from several starting points.
Fit maximise(const Model& model);
// The same search from one given starting point only (the convergence check
// starts each replicate from its own random frequencies).
Fit maximise_from(const Model& model, const Point& start);

// What a profile interval is taken over.
enum class Quantity { frequency, mean, disp, mean_clones };
struct Limit {
    double value = 0.0;
    bool at_bound = false;
    // The values within the drop do not form one interval: beyond a nearer
    // crossing they come back, and the limit is their outermost point.
    bool gap = false;
    Point x;  // the maximising point of the other parameters at the limit
};
struct Interval {
    Limit lower, upper;
};
// Maximum of the log-likelihood with the quantity held at `value`, starting
// the search from `start`; `at` receives the maximising point.
double profile(const Model& model, Quantity q, int haplotype, double value, const Point& start, Point* at);
// 95 percent profile interval of the quantity around the fit. `on_point`,
// when given, hears every value the search scored with its profile.
using ProfilePoint = std::function<void(double value, double log_likelihood)>;
Interval profile_interval(const Model& model, const Fit& fit, Quantity q, int haplotype,
                          const ProfilePoint& on_point = {});
double quantity_value(const Model& model, Quantity q, int haplotype, const Point& x);
// The quantity as a function of the point, with its gradient, and the range
// it can take.
PointFunction quantity_function(const Model& model, Quantity q, int haplotype);
void quantity_range(const Model& model, Quantity q, const Fit& fit, double* low, double* high);

// Maximum of the log-likelihood with `held` fixed at `value` (an equality
// constraint), from `start`; `at` receives the maximising point.
double profile_held(const Model& model, const PointFunction& held, double value, const Point& start, Point* at);
// The same interval search as profile_interval, for any function of the
// point: the reference the constrained solves are held to.
Interval profile_interval_of(const Model& model, const Fit& fit, const PointFunction& held, double low, double high);
// One limit of either, towards `bound`; `near`, when given, is a value close
// to the limit (from a constrained solve) that the search starts from, or,
// when `settled`, the limit itself, which only the checks from other starts
// of an MOI quantity's limit (see profile_interval) may move.
Limit profile_limit_of(const Model& model, const Fit& fit, const PointFunction& held, double bound,
                       const Limit* near = nullptr);
Limit profile_limit(const Model& model, const Fit& fit, Quantity q, int haplotype, double bound,
                    const Limit* near = nullptr, bool settled = false);

// One limit of a 95 percent profile interval as one constrained solve: the
// smallest (upper false) or largest value of `quantity` over the points
// whose log-likelihood is at least the maximum less kProfileDrop, from the
// fit. A limit where the log-likelihood stays above that is at_bound.
// `low` and `high` are the range the quantity can take. Each call works
// with its own likelihood objects, so calls may run on different threads.
Limit constrained_limit(const Model& model, const Fit& fit, const PointFunction& quantity, double low, double high,
                        bool upper);
Interval constrained_interval(const Model& model, const Fit& fit, const PointFunction& quantity, double low,
                              double high);
Limit constrained_limit(const Model& model, const Fit& fit, Quantity q, int haplotype, bool upper);
Interval constrained_interval(const Model& model, const Fit& fit, Quantity q, int haplotype);

}  // namespace qvx::exact
