// Shared by the fuzz targets: each writes its inputs into a private folder of
// its own and points the run options at the files there, so it never changes
// the working directory (libFuzzer keeps relative corpus and artifact paths),
// and reports a broken invariant as a crash.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "run/state.h"

namespace fuzz {

inline std::filesystem::path& private_folder() {
    static std::filesystem::path folder;
    return folder;
}

inline void remove_private_folder() {
    std::error_code ec;
    std::filesystem::remove_all(private_folder(), ec);
}

// Creates /tmp/<prefix>-XXXXXX once and removes it at exit; returns it.
inline const std::filesystem::path& make_private_folder(const char* prefix) {
    if (private_folder().empty()) {
        std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        private_folder() = templ;
        std::atexit(remove_private_folder);
    }
    return private_folder();
}

// Writes `size` bytes as the file `name` in the private folder; returns its
// full path.
inline std::string write_input(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::string path = (private_folder() / name).string();
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, fp) != size) std::abort();
    std::fclose(fp);
    return path;
}

inline void require(bool condition) {
    if (!condition) __builtin_trap();
}

// Every accepted record lies in a cell the likelihood can use, consistent
// with the data type and clonality, and n_records is the table's total.
inline void require_observations_usable(const qvx::State& st) {
    int total = 0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c)
                for (int n = 0; n <= 20; ++n) {
                    const int count = st.obs.observed[a][b][c][n];
                    fuzz::require(count >= 0);
                    if (count == 0) continue;
                    total += count;
                    fuzz::require(n >= 1 && n <= st.params.max_clones);
                    if (st.params.clonality_known == 'n') fuzz::require(n == 1);
                    if (st.params.data_type == 1) fuzz::require(b == 0 && c == 0);
                    if (st.params.data_type == 2) fuzz::require(c == 0);
                    if (st.params.data_type == 4)
                        fuzz::require(!(c == 0 && (a != 0 || b != 0)) && !(c == 1 && (a == 2 || b == 2)));
                    // A single clone cannot show both alleles at a codon.
                    if (st.params.clonality_known != 'n' && n == 1) fuzz::require(a != 1 && b != 1 && c != 1);
                }
    fuzz::require(total == st.obs.n_records);
}

}  // namespace fuzz
