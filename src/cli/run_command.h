// The program as the command line asks for it: parse, then either print
// help, version or a usage error, or run with whatever watches the run
// (tables and run record with --out, the progress line).
#pragma once

namespace qvx {

// Returns the process exit status.
int run_command(int argc, const char* const argv[]);

}  // namespace qvx
