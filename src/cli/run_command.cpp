#include "cli/run_command.h"

#include <cstdio>
#include <memory>

#include "check/check.h"
#include "cli/command_line.h"
#include "run/run.h"

namespace qvx {

int run_command(int argc, const char* const argv[]) {
    CommandLine cl = parse_command_line(argc, argv);
    if (cl.outcome == CommandLine::Outcome::done) {
        std::fputs(cl.out_text.c_str(), stdout);
        std::fputs(cl.err_text.c_str(), stderr);
        return cl.status;
    }
    if (cl.outcome == CommandLine::Outcome::check || cl.outcome == CommandLine::Outcome::import) {
        Output out;
        return cl.outcome == CommandLine::Outcome::check ? check_inputs(cl.options, out) : import_sheet(cl.import, out);
    }
    auto st = std::make_unique<State>();
    st->options = cl.options;
    return run_program(*st);
}

}  // namespace qvx
