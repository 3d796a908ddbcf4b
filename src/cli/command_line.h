// The command line: `quorvex [OPTIONS] [FOLDER]`. Parsing touches no file
// beyond looking at the ones named, so `--help`, `--version` and every usage
// error leave the folder as it was.
#pragma once

#include <string>
#include <vector>

#include "cli/analyse.h"
#include "import/import.h"
#include "state/options.h"

namespace qvx {

// Exit status of a usage error (unknown option, bad value, missing file).
inline constexpr int kUsageStatus = 2;

struct CommandLine {
    // run: start a run with `options`; done: print the texts and exit with
    // `status` without running; check: check the input files named in
    // `options`; import: import a spreadsheet as `import` says; analyse:
    // analyse markers of a spreadsheet as `analyse` says.
    enum class Outcome { run, done, check, import, analyse };
    Outcome outcome = Outcome::run;
    int status = 0;
    std::string out_text;  // for standard output (help, version)
    std::string err_text;  // for standard error (usage errors)
    RunOptions options;
    ImportOptions import;
    AnalyseOptions analyse;
    std::vector<std::string> arguments;  // the command line as given, program name first
};

CommandLine parse_command_line(int argc, const char* const argv[]);

// "A-B" (or "A" alone) with 1 <= A <= B, as --replicates takes it; "" or
// the usage message.
std::string parse_replicate_range(const std::string& text, int& first, int& last);

}  // namespace qvx
