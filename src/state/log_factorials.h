// The table of ln n! the likelihood reads, summed upwards in one fixed order
// so that every user of it (the run, tests, benchmarks) sees the same bits.
#pragma once

#include "state/limits.h"

namespace qvx {

struct LogFactorials {
    // ln n! for n = 0..kLnFactorialTop once filled; the spare entries stay 0.
    double value[kLnFactorialSlots] = {};

    double operator[](int n) const { return value[n]; }
    double& operator[](int n) { return value[n]; }
    double* begin() { return value; }
    double* end() { return value + kLnFactorialSlots; }
    const double* data() const { return value; }
};

// Fills ln 0! = ln 1! = log(1.0) and ln n! = log(n) + ln (n-1)! upwards.
void fill_ln_factorial(LogFactorials& table);

}  // namespace qvx
