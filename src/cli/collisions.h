// Outputs that would overwrite inputs. Before a run or an import creates or
// truncates anything, every file it may write is compared with every file it
// reads: by device and inode when both exist, else by their absolute names
// with symbolic links resolved.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvx {

struct NamedFile {
    std::string role;  // e.g. "the results file", "the parameter file"
    std::string path;
};

// True when the two paths are, or would be, the same file.
bool same_file(const std::string& a, const std::string& b);

// The first output that is one of the inputs, as a message naming both;
// nothing when none is.
std::optional<std::string> output_overwrites_input(const std::vector<NamedFile>& outputs,
                                                   const std::vector<NamedFile>& inputs);

}  // namespace qvx
