// Keeping the haplotype frequency vector valid while the hill-climb moves it:
// range and sum checks, renormalisation around held haplotypes, and a single
// level of save/restore.
#include <cmath>

#include "estimate/estimate.h"

namespace qvx {

// The range tests are written as "not inside" so that a NaN, which compares
// false with everything, is reported as out of range rather than passing.
int check_freq(State& st) {
    int result = 1;
    double total = 0.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                double f = st.freq[i][j][k];
                if (!(f >= 0.0 && f <= 1.0)) {
                    st.out.screen("error:value of freq[%d][%d][%d]=%f\n", i, j, k, f);
                    st.out.screen("frequency must lie between 0 and 1\n");
                    result = 0;
                }
                total += f;
            }
    if (!(total >= 0.999999 && total <= 1.000001)) {
        st.out.screen("error reported by function check_freq total frequency=%12.11f\n", total);
        st.out.flush();
        return 0;
    }
    return result;
}

bool normalise_freqs(State& st, int held_a, int held_b) {
    double total_invariate_freq = 0.0;
    double total_variable_freq = 0.0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                int code = i * 100 + j * 10 + k;
                if (code == held_a || code == held_b)
                    total_invariate_freq += st.freq[i][j][k];
                else
                    total_variable_freq += st.freq[i][j][k];
            }
    if (!(total_invariate_freq >= 0.0 && total_invariate_freq <= 1.0))
        fatal(st, "normalisation will fail because total_invariate_freq =%f and lies otwith boundaries 0 to 1\n",
              total_invariate_freq);
    if (!(total_variable_freq >= 0.0 && total_variable_freq <= 1.0))
        fatal(st, "normalisation will fail because total_variable_freq =%f and lies outwith boundaries 0 to 1\n",
              total_variable_freq);
    // Nothing left to rescale: the factor below would divide by zero.
    if (total_variable_freq == 0.0) return false;
    double factor = (1.0 - total_invariate_freq) / total_variable_freq;
    // A subnormal variable total makes the factor overflow, and infinity
    // times the zero frequencies would put NaN into the vector. The move
    // cannot be taken up by the other haplotypes, exactly as above.
    if (!std::isfinite(factor)) return false;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                int code = i * 100 + j * 10 + k;
                if (code != held_a && code != held_b) st.freq[i][j][k] = st.freq[i][j][k] * factor;
            }
    return true;
}

void backup_freqs(State& st, int direction) {
    if (direction != 0 && direction != 1)
        fatal(st, "something gone badly wrong in function backup_freqs using direction %d\n", direction);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                if (direction == 0)
                    st.saved_freq[i][j][k] = st.freq[i][j][k];
                else
                    st.freq[i][j][k] = st.saved_freq[i][j][k];
            }
}

}  // namespace qvx
