// Profile-likelihood 95 percent confidence intervals. A trial value of a
// parameter lies inside the interval when, with that value held, the
// log-likelihood can still be raised above the maximum less CI_LnL_drop by
// re-fitting everything else. Each limit is bracketed by bisection.
#include "estimate/estimate.h"
#include "likelihood/likelihood.h"

namespace qvx {

namespace {

// The interval search holds the frequency total tighter above one than the
// other checks do.
constexpr double kIntervalSumHigh = 1.0000001;

const char* const kZeroTestTotal =
    "error testing whether lower CI includes 0 in  find_CI total freq is %f so does not sum to unity\n";
const char* const kTrialTotal = "error in find_CI total freq is %f so does not sum to unity\n";

double restore_best(const FitContext& fit) {
    double sum = 0.0;
    for_each_haplotype([&](Haplotype h) {
        at(fit.model.freq, h) = at(fit.model.allele_CI, h)[1];
        sum += at(fit.model.freq, h);
    });
    return sum;
}

// Sets haplotype `held` to v and rescales the others so the vector still
// sums to one.
void place(const FitContext& fit, Haplotype held, double v, const char* total_message) {
    const double f = at(fit.model.freq, held);
    double factor = 0.0;
    double share = 0.0;
    const bool from_one = f == 1.0;
    if (from_one) {
        // Every other haplotype is at zero, so scaling cannot bring them back:
        // spread what is left evenly over the other included haplotypes.
        int others = 0;
        for_each_haplotype([&](Haplotype h) {
            if (!(h == held) && at(fit.model.haplotype_included, h) == 'y') ++others;
        });
        share = others > 0 ? (1.0 - v) / others : 0.0;
    } else {
        factor = ((1.0 - f) + (f - v)) / (1.0 - f);
    }
    for_each_haplotype([&](Haplotype h) {
        double& g = at(fit.model.freq, h);
        if (h == held)
            g = v;
        else if (from_one)
            g = at(fit.model.haplotype_included, h) == 'y' ? share : 0.0;
        else
            g = g * factor;
        if (g < 0.0 || g > 1.0) {
            fit.out.screen("something gone badly wrong in find_CI\n");
            fatal(fit.out, "normalised value of freq[%d][%d][%d]=%f\n", h.i(), h.j(), h.k(), g);
        }
    });
    double sum = 0.0;
    for_each_haplotype([&](Haplotype h) { sum += at(fit.model.freq, h); });
    if (sum < kSumLow || sum > kIntervalSumHigh) fatal(fit.out, total_message, sum);
}

// The code by which the observer names a haplotype: i*100 + j*10 + k.
int observer_code(Haplotype h) { return h.i() * 100 + h.j() * 10 + h.k(); }

bool inside(const FitContext& fit, Haplotype h, double target) {
    const double value = at(fit.model.freq, h);
    double LL = fit.params.data_type == 1 ? calc_LnL(fit) : hillclimb(fit, Movable::all_but(h), target);
    if (fit.observer != nullptr) fit.observer->profile_point(fit, observer_code(h), value, LL);
    return LL > target;
}

// Which limit a bisection looks for: the interval lies below an upper limit,
// so a trial inside it raises the low end of the bracket, and above a lower
// limit, so a trial inside lowers the high end.
enum class Limit { lower, upper };

struct Bracket {
    double lo;
    double hi;
};

// Halves [lo, hi] around the limit until it is narrower than `tolerance`;
// `trial(mid)` sets the parameter to mid and says whether it lies inside the
// interval. The last trial is the last midpoint.
template <typename Trial>
Bracket bisect(double lo, double hi, double tolerance, Limit limit, Trial&& trial) {
    do {
        const double mid = (lo + hi) / 2;
        if (trial(mid) == (limit == Limit::upper))
            lo = mid;
        else
            hi = mid;
    } while (!(hi - lo < tolerance));
    return {lo, hi};
}

void haplotype_interval(const FitContext& fit, Haplotype h, double target) {
    const int i = h.i(), j = h.j(), k = h.k();
    double* ci = at(fit.model.allele_CI, h);
    if (fit.observer != nullptr) fit.observer->interval_started(fit, observer_code(h));
    fit.out.both("searching for CI for allele[%d][%d][%d]\n", i, j, k);
    fit.out.file("current best estimate for freq is %f\n", ci[1]);
    fit.out.flush();

    double sum = restore_best(fit);
    if (sum < kSumLow || sum > kIntervalSumHigh)
        fatal(fit.out, "error initiating find_CI total freq is %f so does not sum to unity\n", sum);

    auto trial = [&](double value) {
        place(fit, h, value, kTrialTotal);
        return inside(fit, h, target);
    };

    place(fit, h, 0.00000001, kZeroTestTotal);
    if (inside(fit, h, target)) {
        ci[0] = 0.0;
        fit.out.both("lower CI for allele[%d][%d][%d] includes zero\n", i, j, k);
    } else {
        fit.out.screen("lower CI for allele[%d][%d][%d] does not include zero\n", i, j, k);
        restore_best(fit);
        ci[0] = bisect(0.0, ci[1], 0.001, Limit::lower, trial).lo;
        fit.out.both("find_CI has found lower CI for allele[%d][%d][%d]=%f\n", i, j, k, ci[0]);
    }

    restore_best(fit);
    place(fit, h, 0.9999, kTrialTotal);
    if (inside(fit, h, target)) {
        ci[2] = 1.0;
        fit.out.both("upper CI for allele[%d][%d][%d] includes 1.0\n", i, j, k);
    } else {
        restore_best(fit);
        ci[2] = bisect(ci[1], 1.0, 0.001, Limit::upper, trial).hi;
        fit.out.both("find_CI has found upper CI for allele[%d][%d][%d]=%f\n", i, j, k, ci[2]);
    }
    restore_best(fit);
}

// Bisection on an MOI parameter (`value`, held by `movable` while everything
// else is re-fitted). Leaves `value` at the last midpoint tried.
void bisect_moi(const FitContext& fit, double& value, Movable movable, int held, double lo, double hi, double tolerance,
                Limit limit, double target, bool log_mean) {
    bisect(lo, hi, tolerance, limit, [&](double mid) {
        value = mid;
        double LL = hillclimb(fit, movable, target);
        if (fit.observer != nullptr) fit.observer->profile_point(fit, held, mid, LL);
        if (log_mean) fit.out.file("LL for NB_mean %f is %f\n", fit.model.NB_mean, LL);
        return LL > target;
    });
}

}  // namespace

void find_CI(const FitContext& fit) {
    const double target = fit.model.max_LnL - fit.params.CI_LnL_drop;
    for_each_haplotype([&](Haplotype h) {
        if (at(fit.model.haplotype_included, h) == 'n') {
            fit.out.file("NOT searching for CI for invariant allele[%d][%d][%d]\n", h.i(), h.j(), h.k());
            fit.out.screen("NOT searching for CI for invariant allele[%d][%d][%d]\n", h.i(), h.j(), h.k());
            return;
        }
        haplotype_interval(fit, h, target);
    });
    for_each_haplotype([&](Haplotype h) {
        if (at(fit.model.allele_CI, h)[0] < 0.0 || at(fit.model.allele_CI, h)[2] > 1.0)
            fatal(fit.out, "error in function find_CI, CI limits are outwith bounds 0.0 to 1.0\n");
    });

    if (fit.params.clonality_known != 'n') return;

    const Movable all_but_mean = Movable::all_but_mean();
    fit.model.NB_mean = 5.0;
    if (fit.observer != nullptr) fit.observer->interval_started(fit, kHeldMean);
    const double LL_at_five = hillclimb(fit, all_but_mean, target);
    if (fit.observer != nullptr) fit.observer->profile_point(fit, kHeldMean, 5.0, LL_at_five);
    if (LL_at_five > target) fatal(fit.out, "probable error, CI for NB mean can exceed %f\n", 5.0);
    fit.out.file("about to look for upper CI for NB_mean, ML is %f\n", fit.model.max_LnL);
    bisect_moi(fit, fit.model.NB_mean, all_but_mean, kHeldMean, fit.model.NB_mean_CI[1], 5.0, 0.001, Limit::upper,
               target, true);
    fit.out.screen("upper 95 percent CI for NB_mean is %f\n", fit.model.NB_mean);
    fit.model.NB_mean_CI[2] = fit.model.NB_mean;
    fit.model.NB_disp_at_upper_mean = fit.model.NB_disp;

    fit.out.file("about to look for lower CI for NB_mean\n");
    bisect_moi(fit, fit.model.NB_mean, all_but_mean, kHeldMean, 0.0, fit.model.NB_mean_CI[1], 0.00001, Limit::lower,
               target, true);
    fit.out.screen("lower 95 percent CI for NB_mean is %f\n", fit.model.NB_mean);
    fit.model.NB_mean_CI[0] = fit.model.NB_mean;
    fit.model.NB_disp_at_lower_mean = fit.model.NB_disp;

    if (fit.params.distribution_type == 1 || fit.params.distribution_type == 2) return;

    const Movable all_but_dispersal = Movable::all_but_dispersal();
    fit.model.NB_disp = kDispersalCap;
    if (fit.observer != nullptr) fit.observer->interval_started(fit, kHeldDispersal);
    const double LL_at_twenty = hillclimb(fit, all_but_dispersal, target);
    if (fit.observer != nullptr) fit.observer->profile_point(fit, kHeldDispersal, kDispersalCap, LL_at_twenty);
    if (LL_at_twenty > target) {
        fit.out.screen("upper CI for neg. binomial dispersal parameter exceeds 20\n");
        fit.out.screen("so the upper limit is essentially a poisson distribution\n");
        fit.model.NB_disp_CI[2] = kDispersalCap;
    } else {
        bisect_moi(fit, fit.model.NB_disp, all_but_dispersal, kHeldDispersal, fit.model.NB_disp_CI[1], kDispersalCap,
                   0.01, Limit::upper, target, false);
        fit.out.screen("upper 95 percent CI for NB_disp is %f\n", fit.model.NB_disp);
        fit.model.NB_disp_CI[2] = fit.model.NB_disp;
    }
    bisect_moi(fit, fit.model.NB_disp, all_but_dispersal, kHeldDispersal, 0.0, fit.model.NB_disp_CI[1], 0.01,
               Limit::lower, target, false);
    fit.out.screen("lower 95 percent CI for NB_disp is %f\n", fit.model.NB_disp);
    fit.model.NB_disp_CI[0] = fit.model.NB_disp;
}

}  // namespace qvx
