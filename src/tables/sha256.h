// SHA-256 (FIPS 180-4), for the run record's fingerprints of the input and
// results files.
#pragma once

#include <cstdint>
#include <string>

namespace qvx {

// Lower-case hexadecimal digest of `bytes`.
std::string sha256_hex(const std::string& bytes);

// Digest and size of a whole file; false when it cannot be read, or when an
// interrupt arrives while it is read.
bool sha256_file(const std::string& path, std::string& hex, std::uintmax_t& size);

}  // namespace qvx
