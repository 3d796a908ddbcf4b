// One replicate: initialise, build the observations, climb to the maximum-
// likelihood estimates, report them, then either record the spread of the
// estimates (convergence check) or find and report confidence intervals
// (scoring them against the truth in the accuracy check).
#include "data/data.h"
#include "estimate/estimate.h"
#include "exact/exact.h"
#include "likelihood/likelihood.h"
#include "run/run.h"

namespace qvx {

namespace {

// MOI_freq at a mean and dispersal, as the engine that fitted them computes
// it: the exact engine with exact special functions.
void fill_reported_distribution(State& st, double mean, double disp) {
    // The result is left in st.model.MOI_freq for the caller to read. It must come from the same
    // engine as the fit, or the reported distribution would not match the fitted mean and
    // dispersal.
    if (st.params.options.engine == Engine::exact)
        exact::fill_moi_freq(st.fit_context(), mean, disp);
    else
        NBdistribution(st.fit_context(), mean, disp);
}

}  // namespace

// The mean and dispersal are read from slot 1 of their interval arrays, so
// keep_and_report_estimates must have filled those slots first.
void report_estimates(State& st) {
    if (st.params.check_programme_accuracy == 'y')
        st.out.screen("total no. of records in simulated dataset=%d\n", st.params.required_dataset_size);
    else
        st.out.screen("total no. of records in field data set=%d\n", st.obs.n_records);
    st.out.screen("maximum log likelihood=%20.19f\n", st.model.max_LnL);
    for_each_haplotype([&](Haplotype h) {
        st.out.screen("best estimate of freq[%d][%d][%d]=%f\n", h.i(), h.j(), h.k(), at(st.model.freq, h));
    });
    // With known clonality there is no fitted distribution, so nothing further is shown.
    if (st.params.clonality_known != 'n') return;
    st.out.screen("best estimate of Poisson or NB_mean=%12.10f\n", st.model.NB_mean_CI[1]);
    if (st.params.distribution_type == 0) st.out.screen("best estimate of NB_disp=%f\n", st.model.NB_disp_CI[1]);
    fill_reported_distribution(st, st.model.NB_mean_CI[1], st.model.NB_disp_CI[1]);
    double conditional_mean = 0.0;
    // Conditional mean is the sum of n times MOI_freq[n] over 1..max_clones. For example,
    // max_clones 2 with frequencies 0.6 and 0.4 gives 0.6 + 0.8 = 1.4.
    for (int n = 1; n <= st.params.max_clones; ++n) conditional_mean += n * st.model.MOI_freq[n];
    st.out.screen("best estimate of conditional Poisson or NB_mean=%f\n", conditional_mean);
    for (int n = 1; n <= st.params.max_clones; ++n)
        st.out.screen("frequency of clonal multiplicity %d if %20.19f\n", n, st.model.MOI_freq[n]);
}

// replicates_run is raised only at the end of run_replicate, so it is still 0 while the first
// replicate records its spread.
void record_spread(State& st) {
    // The first replicate run sets the range: replicate 1, or the first of a
    // shard's --replicates.
    const bool first = st.summary.replicates_run == 0;
    for_each_haplotype([&](Haplotype h) {
        const double f = at(st.model.freq, h);
        double& lowest = at(st.summary.lowest_estimate, h);
        double& highest = at(st.summary.highest_estimate, h);
        if (first) {
            lowest = f;
            highest = f;
        } else {
            if (lowest > f) lowest = f;
            if (highest < f) highest = f;
        }
    });
    if (first) {
        st.summary.largest_LnL = st.model.max_LnL;
        st.summary.lowest_LnL = st.model.max_LnL;
    } else {
        if (st.summary.largest_LnL < st.model.max_LnL) st.summary.largest_LnL = st.model.max_LnL;
        if (st.summary.lowest_LnL > st.model.max_LnL) st.summary.lowest_LnL = st.model.max_LnL;
    }
}

void report_intervals(State& st) {
    st.out.screen("best estimates with 95 percent CI for allele frequencies are as follows\n");
    for_each_haplotype([&](Haplotype h) {
        // Each interval array holds lower limit, estimate and upper limit in slots 0, 1 and 2. The
        // line prints the estimate first.
        const double* ci = at(st.model.allele_CI, h);
        st.out.both("allele[%d][%d][%d] %f CI %f to %f\n", h.i(), h.j(), h.k(), ci[1], ci[0], ci[2]);
    });
    if (st.params.clonality_known != 'n') return;
    st.out.both("best estimate of NB or Poisson mean is %f with CI %f to %f\n", st.model.NB_mean_CI[1],
                st.model.NB_mean_CI[0], st.model.NB_mean_CI[2]);
    // Only the negative binomial (type 0) has a dispersal, so only it gets dispersal limits and
    // the multiplicity table.
    if (st.params.distribution_type == 0) {
        st.out.both("best estimate of NB dispersal parameter is %f with CI %f to %f\n", st.model.NB_disp_CI[1],
                    st.model.NB_disp_CI[0], st.model.NB_disp_CI[2]);
        report_MOI_CI(st);
    } else {
        st.out.both("fitted distribution is Poisson so there are no CI for dispersal parameter\n");
    }
}

void score_intervals(State& st) {
    for_each_haplotype([&](Haplotype h) {
        const double truth = at(st.obs.true_freq, h);
        const double* ci = at(st.model.allele_CI, h);
        // A truth exactly on a limit is inside.
        const int inside = (ci[0] <= truth && truth <= ci[2]) ? 1 : 0;
        if (inside) at(st.summary.CI_hits, h) += 1.0;
        st.out.both("for haplotype[%d][%d][%d] best estimate is %f true freq is %f and whether falls into CI is %d \n",
                    h.i(), h.j(), h.k(), ci[1], truth, inside);
    });
}

void keep_and_report_estimates(State& st) {
    // The point estimates go into slot 1 of each interval array. report_estimates,
    // report_intervals and score_intervals read the estimate from there.
    for_each_haplotype([&](Haplotype h) { at(st.model.allele_CI, h)[1] = at(st.model.freq, h); });
    if (st.params.clonality_known == 'n') {
        st.model.NB_mean_CI[1] = st.model.NB_mean;
        st.model.NB_disp_CI[1] = st.model.NB_disp;
    }
    report_estimates(st);
    st.out.flush();
    if (st.observer != nullptr) st.observer->estimates_reported(st.run_view());
}

void run_replicate(State& st, int /*r: the classic replicate needs no number*/) {
    Initialise(st);
    if (st.params.check_programme_accuracy == 'y')
        simulate_data(st.data_stage(), st.params.required_dataset_size);
    else
        read_real_data(st.data_stage());

    // The climb runs at ML_precision. CI_precision is set afterwards, so that find_CI runs at its
    // own precision.
    st.model.precision = st.params.ML_precision;
    st.model.max_LnL = hillclimb(st.fit_context(), Movable::everything(), 0.0);
    st.out.screen("best ML estimates found\n");
    st.model.precision = st.params.CI_precision;
    keep_and_report_estimates(st);

    if (st.params.check_hillclimb == 'y') record_spread(st);
    // score_intervals reads slots 0 and 2 of allele_CI. In the accuracy check those limits are
    // only meaningful if this search ran in the same replicate.
    if (st.params.searches_intervals()) {
        find_CI(st.fit_context());
        report_intervals(st);
    }
    if (st.params.check_programme_accuracy == 'y') score_intervals(st);
    // A replicate counts only once it finishes. One stopped by an interrupt or a fatal stop is
    // left out of the summary's divisions.
    ++st.summary.replicates_run;
}

void report_run_summary(State& st) {
    const bool convergence = st.params.check_hillclimb == 'y';
    const bool accuracy = st.params.check_programme_accuracy == 'y';
    // print_assumptions stops a run that asks for both checks, so the else branch below serves the
    // accuracy check alone.
    if (!convergence && !accuracy) return;
    // Without this guard, the proportions below would divide by zero.
    if (st.summary.replicates_run < 1) {
        // Nothing was estimated, so there is no range or proportion to show.
        st.out.screen("\n\nno replicates were run (required_reps is %d) so there are no results to summarise\n",
                      st.params.required_reps);
        return;
    }
    if (convergence) {
        st.out.screen(
            "\n\nPrograme has run %d replicates to check it always converges on the same set of ML estimates\n",
            st.summary.replicates_run);
        st.out.screen("irrespective of starting estimates of haplotype frequency\n");
        st.out.screen("largest ML was %f lowest was %f\n", st.summary.largest_LnL, st.summary.lowest_LnL);
        for_each_haplotype([&](Haplotype h) {
            st.out.screen("lowest estimate of haplotype[%d][%d][%d] was %f highest was %f\n", h.i(), h.j(), h.k(),
                          at(st.summary.lowest_estimate, h), at(st.summary.highest_estimate, h));
        });
    } else {
        // The line names no haplotype: "[ii1][ii2][ii3]" is printed as it stands.
        for_each_haplotype([&](Haplotype h) {
            st.out.screen("a proportion %f of true haplotype[ii1][ii2][ii3] frequencies falls within 95 percent CI\n",
                          at(st.summary.CI_hits, h) / st.summary.replicates_run);
        });
        // The exact engine also scores its intervals against the frequencies
        // that generated each data set.
        if (st.params.options.engine == Engine::exact)
            for_each_haplotype([&](Haplotype h) {
                st.out.screen(
                    "a proportion %f of generating haplotype[%d][%d][%d] frequencies falls within 95 percent CI\n",
                    at(st.summary.CI_hits_generating, h) / st.summary.replicates_run, h.i(), h.j(), h.k());
            });
    }
}

void report_MOI_CI(State& st) {
    double conditional_mean[3] = {0.0, 0.0, 0.0};
    // Columns 0, 1 and 2 are the lower limit, best value and upper limit of the mean, paired with
    // the dispersal fitted there. Each pass overwrites MOI_freq, which ends holding the
    // upper-limit distribution; the report reads MOI_freq_CI instead.
    for (int c = 0; c < 3; ++c) {
        // The dispersal fitted with the mean held at each limit.
        const double disp = c == 0   ? st.model.NB_disp_at_lower_mean
                            : c == 1 ? st.model.NB_disp_CI[1]
                                     : st.model.NB_disp_at_upper_mean;
        fill_reported_distribution(st, st.model.NB_mean_CI[c], disp);
        for (int n = 1; n <= st.params.max_clones; ++n) {
            st.model.MOI_freq_CI[n][c] = st.model.MOI_freq[n];
            conditional_mean[c] += n * st.model.MOI_freq[n];
        }
    }
    // The exact engine prints the profile interval of this quantity itself;
    // these limits, taken at the limits of the mean, are the classic's.
    if (st.params.options.engine != Engine::exact) {
        // The same line goes to file and screen here through separate calls.
        st.out.file("conditional mean of NB distribution is %f with 95 percent CI %f to %f\n", conditional_mean[1],
                    conditional_mean[0], conditional_mean[2]);
        st.out.screen("conditional mean of NB distribution is %f with 95 percent CI %f to %f\n", conditional_mean[1],
                      conditional_mean[0], conditional_mean[2]);
    }
    st.out.file("if fitting negative binomial distribution treat the following results with DEEP suspicion\n");
    st.out.file("because they do not investigate each combination of mean and dispersal within the CI\n\n");
    st.out.screen("if fitting negative binomial distribution treat results with DEEP suspicion\n");
    st.out.screen("because they do not investigate each combination of mean and dispersal within the CI\n\n");
    st.out.both("freq of each clonal multiplicity with freq at each 95percent CI limit are as follows\n");
    for (int n = 1; n <= st.params.max_clones; ++n)
        st.out.both("multiplicity %d  freq is %f with values at CI limits %f to %f\n", n, st.model.MOI_freq_CI[n][1],
                    st.model.MOI_freq_CI[n][0], st.model.MOI_freq_CI[n][2]);
}

}  // namespace qvx
