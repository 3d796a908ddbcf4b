// Likelihood model: the distribution of clones per host, the special
// functions behind it, and the log-likelihood of the observations.
#pragma once

#include "likelihood/fit_context.h"

namespace qvx {

// MOI_freq[1..max_clones]: the distribution of clones per infected person
// (distribution_type 0 negative binomial with NB_mean and NB_disp, 1 Poisson
// as a negative binomial with dispersal 20, 2 conditional Poisson), the tail
// beyond max_clones folded into max_clones, conditioned on at least one
// clone. Writes the truncation warning to the results file when more than 5
// percent lie beyond max_clones; stops on a probability or total out of range.
void NBdistribution(const FitContext& fit);
// The same at a mean and dispersal of its own, leaving NB_mean and NB_disp
// alone (the reports of the distribution at each interval limit).
void NBdistribution(const FitContext& fit, double mean, double disp);
// NBdistribution with reuse: for inputs met before (compared bit for bit) it
// sets the same MOI_freq and writes the same output again instead of
// computing them; with fit.caches.reuse.enabled false it is NBdistribution itself.
void moi_distribution(const FitContext& fit);
// Whether the conditioned entries 1..max_clones each lie in [0, 1.00001] and
// sum to 1 within 1e-6, the bounds NBdistribution checks them against.
bool conditioned_in_bounds(const double* moi_freq, int max_clones);
// Writes the unconditioned entries 1..max_clones divided by their own total
// into `conditioned`, when that total is finite and above zero; otherwise
// leaves `conditioned` as it is. NBdistribution does so only when the
// division by 1 - P(0) fails the bounds above, so a distribution that passes
// keeps every bit.
void condition_by_own_total(const double* unconditioned, double* conditioned, int max_clones);
// Negative binomial probability of `count` with mean temp_mean and dispersal
// temp_disp, through gamma_function; stops unless it lies in [0, 1].
double neg_binomial(const FitContext& fit, int count, double temp_mean, double temp_disp);
// log(base) * exponent.
double ln_power(double base, double exponent);
// ln n! summed term by term (0 for n = 0).
double log_factorial(int n);
// Gamma(x): a power series of 1/Gamma for x <= 2, Stirling's series above.
double gamma_function(double x);
double stirling_gamma(double x);

// Log-likelihood of `observed` at the current frequencies (and MOI
// parameters when clonality is unknown). Uses the fast evaluation.
double calc_LnL(const FitContext& fit);
// The same, by the plain enumeration; the reference the fast path must match
// bit for bit.
double calc_LnL_plain(const FitContext& fit);
// The frequencies and their total on the screen and in the results file,
// printed before a likelihood check stops.
void dump_diagnoses(const FitContext& fit);

}  // namespace qvx
