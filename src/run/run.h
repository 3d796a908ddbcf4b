// Run control: start-up, parameter file, replicate initialisation, the
// stages of one replicate and the run-level report.
#pragma once

#include "state/state.h"

namespace qvx {

// Whole run as `main` performs it, on an already-constructed state. Returns
// the process exit status: 0 for a completed run, 1 after a fatal stop.
int run_program(State& st);

void read_parameters(State& st);
void print_assumptions(State& st);
void Initialise(State& st);
void run_replicate(State& st, int r);

// Report stage of a replicate, in the order run_replicate calls them.

// Screen: the sample size, the maximum log-likelihood and the estimates in
// `freq`; with unknown clonality also the MOI parameters from NB_mean_CI[1]
// and NB_disp_CI[1] (which it makes current) and the fitted distribution.
void report_estimates(State& st);
// Convergence check: folds this replicate's max_LnL and `freq` into the
// run's lowest and highest values. Replicate r == 1 starts them afresh.
void record_spread(State& st, int r);
// Both streams: each haplotype's best estimate and limits from allele_CI,
// and with unknown clonality the MOI parameters with theirs.
void report_intervals(State& st);
// Accuracy check: a true frequency inside its interval, limits included,
// counts one hit in CI_hits; one line per haplotype on both streams.
void score_intervals(State& st);

// After the last replicate of a convergence or accuracy check: the spread of
// the estimates, or the share of true frequencies found inside their
// intervals. Prints nothing for an analysis.
void report_run_summary(State& st);
// The MOI distribution at the best estimate and at each limit of the mean,
// each limit with the dispersal the interval search found there
// (NB_disp_at_lower_mean, NB_disp_at_upper_mean). Leaves NB_mean and NB_disp
// at the upper limit.
void report_MOI_CI(State& st);

}  // namespace qvx
