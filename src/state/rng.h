// The program's one random source.
#pragma once

#include <cstdint>

namespace qvx {

// 15-bit linear congruential generator: s = s * 214013 + 2531011 (mod 2^32),
// yielding (s >> 16) & 0x7FFF. Every random value the program uses is one of
// these integers divided by 32768.0. `draws` counts every integer handed out
// so tests can see how many draws a stage spent.
struct Rng {
    std::uint32_t s = 0;
    long draws = 0;
    void seed(std::uint32_t value) { s = value; }
    int next() {
        s = s * 214013u + 2531011u;
        ++draws;
        return static_cast<int>((s >> 16) & 0x7FFFu);
    }
    double uniform() { return next() / 32768.0; }
};

}  // namespace qvx
