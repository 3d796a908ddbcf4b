// Shared by the fuzz targets: each works in a private folder of its own,
// since the program reads and writes fixed file names in the working
// directory, and reports a broken invariant as a crash.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

inline std::filesystem::path& private_folder() {
    static std::filesystem::path folder;
    return folder;
}

inline void remove_private_folder() {
    std::error_code ec;
    std::filesystem::remove_all(private_folder(), ec);
}

// Creates /tmp/<prefix>-XXXXXX, makes it the working directory and removes
// it at exit.
inline void enter_private_folder(const char* prefix) {
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr || chdir(templ.c_str()) != 0) std::abort();
    private_folder() = templ;
    std::atexit(remove_private_folder);
}

inline void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace fuzz
