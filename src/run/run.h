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
void report_run_summary(State& st);
void report_MOI_CI(State& st);

}  // namespace qvx
