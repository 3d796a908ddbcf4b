// Observations: the field data file and simulated data sets.
#pragma once

#include "state/state.h"

namespace qvx {

void read_real_data(State& st);
void simulate_data(State& st, int size);

}  // namespace qvx
