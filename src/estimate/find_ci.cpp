// Profile-likelihood 95 percent confidence intervals. A trial value of a
// parameter lies inside the interval when, with that value held, the
// log-likelihood can still be raised above the maximum less CI_LnL_drop by
// re-fitting everything else. Each limit is bracketed by bisection.
#include "estimate/estimate.h"
#include "likelihood/likelihood.h"

namespace qvx {

namespace {

const char* const kZeroTestTotal =
    "error testing whether lower CI includes 0 in  find_CI total freq is %f so does not sum to unity\n";
const char* const kTrialTotal = "error in find_CI total freq is %f so does not sum to unity\n";

double restore_best(State& st) {
    double sum = 0.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                st.freq[i][j][k] = st.allele_CI[i][j][k][1];
                sum += st.freq[i][j][k];
            }
    return sum;
}

// Sets haplotype [hi][hj][hk] to v and rescales the others so the vector
// still sums to one.
void place(State& st, int hi, int hj, int hk, double v, const char* total_message) {
    const double f = st.freq[hi][hj][hk];
    double factor = 0.0;
    double share = 0.0;
    const bool from_one = f == 1.0;
    if (from_one) {
        // Every other haplotype is at zero, so scaling cannot bring them back:
        // spread what is left evenly over the other included haplotypes.
        int others = 0;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 2; ++j)
                for (int k = 0; k < 2; ++k)
                    if (!(i == hi && j == hj && k == hk) && st.haplotype_included[i][j][k] == 'y') ++others;
        share = others > 0 ? (1.0 - v) / others : 0.0;
    } else {
        factor = ((1.0 - f) + (f - v)) / (1.0 - f);
    }
    double sum = 0.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                double& g = st.freq[i][j][k];
                if (i == hi && j == hj && k == hk)
                    g = v;
                else if (from_one)
                    g = st.haplotype_included[i][j][k] == 'y' ? share : 0.0;
                else
                    g = g * factor;
                if (g < 0.0 || g > 1.0) {
                    st.out.screen("something gone badly wrong in find_CI\n");
                    fatal(st, "normalised value of freq[%d][%d][%d]=%f\n", i, j, k, g);
                }
            }
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) sum += st.freq[i][j][k];
    if (sum < 0.999999 || sum > 1.0000001) fatal(st, total_message, sum);
}

bool inside(State& st, int i, int j, int k, double target) {
    const double value = st.freq[i][j][k];
    double LL = st.data_type == 1 ? calc_LnL(st) : hillclimb(st, i, j, k, target);
    if (st.observer != nullptr) st.observer->profile_point(st, i * 100 + j * 10 + k, value, LL);
    return LL > target;
}

void haplotype_interval(State& st, int i, int j, int k, double target) {
    double* ci = st.allele_CI[i][j][k];
    if (st.observer != nullptr) st.observer->interval_started(st, i * 100 + j * 10 + k);
    st.out.both("searching for CI for allele[%d][%d][%d]\n", i, j, k);
    st.out.file("current best estimate for freq is %f\n", ci[1]);
    st.out.flush();

    double sum = restore_best(st);
    if (sum < 0.999999 || sum > 1.0000001)
        fatal(st, "error initiating find_CI total freq is %f so does not sum to unity\n", sum);

    place(st, i, j, k, 0.00000001, kZeroTestTotal);
    if (inside(st, i, j, k, target)) {
        ci[0] = 0.0;
        st.out.both("lower CI for allele[%d][%d][%d] includes zero\n", i, j, k);
    } else {
        st.out.screen("lower CI for allele[%d][%d][%d] does not include zero\n", i, j, k);
        restore_best(st);
        double lo = 0.0;
        double hi = ci[1];
        do {
            double mid = (lo + hi) / 2;
            place(st, i, j, k, mid, kTrialTotal);
            if (inside(st, i, j, k, target))
                hi = mid;
            else
                lo = mid;
        } while (!(hi - lo < 0.001));
        ci[0] = lo;
        st.out.both("find_CI has found lower CI for allele[%d][%d][%d]=%f\n", i, j, k, lo);
    }

    restore_best(st);
    place(st, i, j, k, 0.9999, kTrialTotal);
    if (inside(st, i, j, k, target)) {
        ci[2] = 1.0;
        st.out.both("upper CI for allele[%d][%d][%d] includes 1.0\n", i, j, k);
    } else {
        restore_best(st);
        double lo = ci[1];
        double hi = 1.0;
        do {
            double mid = (hi + lo) / 2;
            place(st, i, j, k, mid, kTrialTotal);
            if (inside(st, i, j, k, target))
                lo = mid;
            else
                hi = mid;
        } while (!(hi - lo < 0.001));
        ci[2] = hi;
        st.out.both("find_CI has found upper CI for allele[%d][%d][%d]=%f\n", i, j, k, hi);
    }
    restore_best(st);
}

// Bisection on an MOI parameter held by `code` (222 mean, 333 dispersal).
// `inside_moves_lo` says which end a trial inside the interval replaces.
void bisect_moi(State& st, double& value, int code, double lo, double hi, double tolerance, bool inside_moves_lo,
                double target, bool log_mean) {
    const int a = code / 100;
    do {
        value = (hi + lo) / 2;
        const double trial = value;
        double LL = hillclimb(st, a, a, a, target);
        if (st.observer != nullptr) st.observer->profile_point(st, code, trial, LL);
        if (log_mean) st.out.file("LL for NB_mean %f is %f\n", st.NB_mean, LL);
        bool in = LL > target;
        if (in == inside_moves_lo)
            lo = value;
        else
            hi = value;
    } while (!(hi - lo < tolerance));
}

}  // namespace

void find_CI(State& st) {
    const double target = st.max_LnL - st.CI_LnL_drop;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                if (st.haplotype_included[i][j][k] == 'n') {
                    st.out.file("NOT searching for CI for invariant allele[%d][%d][%d]\n", i, j, k);
                    st.out.screen("NOT searching for CI for invariant allele[%d][%d][%d]\n", i, j, k);
                    continue;
                }
                haplotype_interval(st, i, j, k, target);
            }
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k)
                if (st.allele_CI[i][j][k][0] < 0.0 || st.allele_CI[i][j][k][2] > 1.0)
                    fatal(st, "error in function find_CI, CI limits are outwith bounds 0.0 to 1.0\n");

    if (st.clonality_known != 'n') return;

    st.NB_mean = 5.0;
    if (st.observer != nullptr) st.observer->interval_started(st, kHeldMean);
    const double LL_at_five = hillclimb(st, 2, 2, 2, target);
    if (st.observer != nullptr) st.observer->profile_point(st, kHeldMean, 5.0, LL_at_five);
    if (LL_at_five > target) fatal(st, "probable error, CI for NB mean can exceed %f\n", 5.0);
    st.out.file("about to look for upper CI for NB_mean, ML is %f\n", st.max_LnL);
    bisect_moi(st, st.NB_mean, 222, st.NB_mean_CI[1], 5.0, 0.001, true, target, true);
    st.out.screen("upper 95 percent CI for NB_mean is %f\n", st.NB_mean);
    st.NB_mean_CI[2] = st.NB_mean;
    st.NB_disp_at_upper_mean = st.NB_disp;

    st.out.file("about to look for lower CI for NB_mean\n");
    bisect_moi(st, st.NB_mean, 222, 0.0, st.NB_mean_CI[1], 0.00001, false, target, true);
    st.out.screen("lower 95 percent CI for NB_mean is %f\n", st.NB_mean);
    st.NB_mean_CI[0] = st.NB_mean;
    st.NB_disp_at_lower_mean = st.NB_disp;

    if (st.distribution_type == 1 || st.distribution_type == 2) return;

    st.NB_disp = 20.0;
    if (st.observer != nullptr) st.observer->interval_started(st, kHeldDispersal);
    const double LL_at_twenty = hillclimb(st, 3, 3, 3, target);
    if (st.observer != nullptr) st.observer->profile_point(st, kHeldDispersal, 20.0, LL_at_twenty);
    if (LL_at_twenty > target) {
        st.out.screen("upper CI for neg. binomial dispersal parameter exceeds 20\n");
        st.out.screen("so the upper limit is essentially a poisson distribution\n");
        st.NB_disp_CI[2] = 20.0;
    } else {
        bisect_moi(st, st.NB_disp, 333, st.NB_disp_CI[1], 20.0, 0.01, true, target, false);
        st.out.screen("upper 95 percent CI for NB_disp is %f\n", st.NB_disp);
        st.NB_disp_CI[2] = st.NB_disp;
    }
    bisect_moi(st, st.NB_disp, 333, 0.0, st.NB_disp_CI[1], 0.01, false, target, false);
    st.out.screen("lower 95 percent CI for NB_disp is %f\n", st.NB_disp);
    st.NB_disp_CI[0] = st.NB_disp;
}

}  // namespace qvx
