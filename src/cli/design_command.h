// The subcommands of study designs: `quorvex design` (simulate and fit data
// sets, or one shard of them) and `quorvex merge` (join shards).
#pragma once

namespace qvx {

// Whether argv names one of these subcommands.
bool is_design_command(int argc, const char* const argv[]);

// Returns the exit status: 0 done, 1 stopped (message on standard output),
// 2 usage error (message on standard error, nothing written).
int design_command(int argc, const char* const argv[]);

}  // namespace qvx
