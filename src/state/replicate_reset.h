// The clean slate every replicate starts from.
#pragma once

#include "state/log_factorials.h"
#include "state/model.h"
#include "state/observations.h"

namespace qvx {

// Clears everything the previous replicate estimated or observed (the
// frequencies and their saved and true values, the limits, the MOI
// parameters and distribution, the counts and the log-factorial table) and
// marks every haplotype included. The run summary and the data file's digest
// are kept across replicates.
void reset_replicate(ReplicateModel& model, Observations& obs, LogFactorials& ln_factorial);

}  // namespace qvx
