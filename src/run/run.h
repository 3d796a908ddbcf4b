// Run control: start-up, parameter file, replicate initialisation, the
// stages of one replicate and the run-level report.
#pragma once

#include "run/state.h"

namespace qvx {

// Whole run as `main` performs it, on an already-constructed state. Returns
// the process exit status: 0 for a completed run, 1 after a fatal stop.
int run_program(State& st);

// Reads the thirteen run parameters from options.params_file, echoing each
// value as stored; a line's value ends at the first space, tab or comma.
// Stops when the file cannot be opened. Sets CI_LnL_drop.
void read_parameters(State& st);
// Stops, naming the line, its value and what it must be, on a parameter
// file with fewer than thirteen lines, on a number line whose value is
// empty, starts with a blank, has a decimal comma, a non-ASCII character or
// is not a number of its kind, and on required_dataset_size or
// required_reps below 1. Runs straight after read_parameters.
void check_parameter_values(State& st);
// Prints the assumptions of the run and checks the parameters that would
// make it meaningless (intensity, distribution, both checks at once,
// max_clones outside 1..20, a simulated data set outside 1..5000 people),
// stopping on the first that fails. An analysis gets required_reps = 1.
void print_assumptions(State& st);
// Stops on settings that would give results that mean nothing: yes/no
// values other than lower-case y or n, a detection limit that is not finite
// or (with lost clones) outside [0, 0.5), precisions outside 1..12.
void check_run_settings(State& st);
// Start of every replicate: reset_replicate, choose_haplotypes,
// draw_start_frequencies, starting MOI mean 0.3 and dispersal 3.2,
// check_maths_library, fill_ln_factorial (with its check lines on the
// screen) and check_random_source. Spends 8 + 1001 random draws.
void Initialise(State& st);
// Marks 'n' the haplotypes the data type leaves out; stops on a data type
// outside 1..4.
void choose_haplotypes(State& st);
// Eight uniform draws, one per haplotype in flat order whatever the data
// type; the excluded ones set to 0 and the rest scaled to sum to one. Stops
// when every included haplotype drew exactly 0.
void draw_start_frequencies(State& st);
// Stops unless pow(x, 0) and pow(0, 0) are 1 and log(1) is 0, which the
// likelihood relies on; prints the value of 0^0.
void check_maths_library(State& st);
// Spends 1001 draws, stopping on any outside [0, 1].
void check_random_source(State& st);
void run_replicate(State& st, int r);
// One replicate with the exact engine: the same contract as run_replicate.
void run_replicate_exact(State& st, int r);
// A replicate outside --replicates: the random numbers it would draw
// (starting frequencies, the source's self-check and, in the accuracy check,
// the simulated data set) are drawn and nothing else happens.
void skip_replicate(State& st);

// Report stage of a replicate, in the order run_replicate calls them.

// Screen: the sample size, the maximum log-likelihood and the estimates in
// `freq`; with unknown clonality also the MOI parameters from NB_mean_CI[1]
// and NB_disp_CI[1] (which it makes current) and the fitted distribution.
void report_estimates(State& st);
// Both engines: `freq` (and NB_mean, NB_disp) become the best values of
// allele_CI, NB_mean_CI and NB_disp_CI; then report_estimates, a flush and
// the observer's estimates_reported.
void keep_and_report_estimates(State& st);
// Convergence check: folds this replicate's max_LnL and `freq` into the
// run's lowest and highest values. The first replicate run (replicate 1,
// or the first of --replicates) starts them afresh.
void record_spread(State& st);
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
