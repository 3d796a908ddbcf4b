// Input check (`quorvex --check`): the parameter file and the data file read
// exactly as a run reads them, what was understood, and warnings about the
// mistakes users make most often. Nothing is written.
#pragma once

#include "state/options.h"
#include "state/output.h"

namespace qvx {

// Reads the files named in `options` with the run's own readers on a private
// state whose output is captured, prints that output, the parameters as
// understood, the records used and skipped and any warnings on `out`'s
// screen. Returns 0 when a run could start, 1 when it could not (a stop at
// start-up, or no usable record).
int check_inputs(const RunOptions& options, Output& out);

}  // namespace qvx
