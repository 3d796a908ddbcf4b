/*
 * Decides whether two paths name one file: by stat's device and inode when both exist, by
 * normalised absolute names when neither does, and never when only one does;
 * output_overwrites_input applies this to every output and input pair and reports the first clash.
 */
#include "cli/collisions.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace qvx {

namespace {

namespace fs = std::filesystem;

// The absolute name with every symbolic link of the part that exists
// resolved, and "." and ".." taken out.
fs::path normalised(const std::string& path) {
    std::error_code ec;
    // On error the fallback drops link resolution and only removes "." and ".." lexically.
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return fs::absolute(path).lexically_normal();
    return p;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    const bool a_exists = ::stat(a.c_str(), &sa) == 0;
    const bool b_exists = ::stat(b.c_str(), &sb) == 0;
    if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // One path exists and the other does not, so they cannot name the same file now.
    if (a_exists != b_exists) return false;
    return normalised(a) == normalised(b);
}

std::optional<std::string> output_overwrites_input(const std::vector<NamedFile>& outputs,
                                                   const std::vector<NamedFile>& inputs) {
    for (const NamedFile& out : outputs)
        for (const NamedFile& in : inputs)
            if (same_file(out.path, in.path))
                return out.role + " '" + out.path + "' is " + in.role + " '" + in.path +
                       "': writing it would destroy the input; name another file";
    return std::nullopt;
}

}  // namespace qvx
