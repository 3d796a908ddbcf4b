/*
 * Opens an input file or stops the run, adding the system's reason unless the file is simply
 * missing.
 */
#include "state/input_file.h"

#include <cerrno>
#include <cstring>

namespace qvx {

InputFile open_input_or_stop(Output& out, const std::string& path, const char* shown, const char* what) {
    InputFile file(std::fopen(path.c_str(), "r"));
    if (file == nullptr) {
        // Saved before out.screen, since that output call may itself change errno.
        const int reason = errno;
        if (reason != ENOENT) out.screen("cannot open %s: %s\n", shown, std::strerror(reason));
        fatal(out, "cannot open %s %s for reading\n", what, shown);
    }
    return file;
}

}  // namespace qvx
