// Likelihood model: the distribution of clones per host, the special
// functions behind it, and the log-likelihood of the observations.
#pragma once

#include "state/state.h"

namespace qvx {

void NBdistribution(State& st);
// NBdistribution with reuse: for inputs met before (compared bit for bit) it
// sets the same MOI_freq and writes the same output again instead of
// computing them; with st.reuse.enabled false it is NBdistribution itself.
void moi_distribution(State& st);
double neg_binomial(State& st, int count, double temp_mean, double temp_disp);
double ln_power(double base, double exponent);
double log_factorial(int n);
double gamma_function(double x);
double stirling_gamma(double x);

// Log-likelihood of `observed` at the current frequencies (and MOI
// parameters when clonality is unknown). Uses the fast evaluation.
double calc_LnL(State& st);
// The same, by the plain enumeration; the reference the fast path must match
// bit for bit.
double calc_LnL_plain(State& st);
void dump_diagnoses(State& st);

}  // namespace qvx
