/*
 * Fills the log-factorial table as running sums of logs.
 */
#include "state/log_factorials.h"

#include <cmath>

namespace qvx {

void fill_ln_factorial(LogFactorials& table) {
    double* t = table.value;
    t[0] = std::log(1.0);
    t[1] = std::log(1.0);
    // Example: t[3] = log 3 + log 2 + 0.
    for (int n = 2; n <= kLnFactorialTop; ++n) t[n] = std::log(static_cast<double>(n)) + t[n - 1];
}

}  // namespace qvx
