// The program as the command line asks for it: parse, then either print
// help, version or a usage error, or run with whatever watches the run
// (tables and run record with --out, the progress line).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "run/state.h"

namespace qvx {

// Returns the process exit status.
int run_command(int argc, const char* const argv[]);

// One run on `st` (options set) with the watchers its options ask for: with
// an output prefix the tables and the run record (which names `arguments` as
// the command line), with `progress` the progress line on `progress_stream`.
// Returns the exit status of the run.
int run_watched(State& st, const std::vector<std::string>& arguments, std::FILE* progress_stream = stderr,
                bool progress_shares_screen = false);

}  // namespace qvx
