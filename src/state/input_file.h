// Opening a file the run reads its input from.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "state/output.h"

namespace qvx {

struct CloseFile {
    void operator()(std::FILE* fp) const { std::fclose(fp); }
};
using InputFile = std::unique_ptr<std::FILE, CloseFile>;

// Opens `path` for reading. When it cannot be opened, stops with "cannot open
// <what> <shown> for reading"; a missing file keeps that one classic line,
// any other failure first gives the system's reason.
InputFile open_input_or_stop(Output& out, const std::string& path, const char* shown, const char* what);

}  // namespace qvx
