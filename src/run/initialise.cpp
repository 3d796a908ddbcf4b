// Start of every replicate: clear the previous replicate's results, choose
// the haplotypes taking part, draw random starting frequencies, set the
// starting MOI parameters, check the maths library and fill ln(n!).
#include <cmath>

#include "run/run.h"

namespace qvx {

void choose_haplotypes(State& st) {
    if (st.params.data_type < 1 || st.params.data_type > 4)
        fatal(st.out, "ERROR in Initialise  data_type must have a value between 1 and 4\n");
    for_each_haplotype([&](Haplotype h) {
        if (!kHaplotypeTakesPart[st.params.data_type][h.index()]) at(st.model.haplotype_included, h) = 'n';
    });
}

void draw_start_frequencies(State& st) {
    // Eight draws whatever the data type, so later draws keep their place.
    for_each_haplotype([&](Haplotype h) { at(st.model.freq, h) = st.rng.uniform(); });
    for_each_haplotype([&](Haplotype h) {
        if (at(st.model.haplotype_included, h) == 'n') at(st.model.freq, h) = 0.0;
    });

    double sum = 0.0;
    for_each_haplotype([&](Haplotype h) { sum += at(st.model.freq, h); });
    // Every included haplotype drew exactly 0: the vector cannot be scaled.
    if (sum == 0.0) fatal(st.out, "error making up initial frequncies\n");
    for_each_haplotype([&](Haplotype h) { at(st.model.freq, h) = at(st.model.freq, h) / sum; });
    double total = 0.0;
    for_each_haplotype([&](Haplotype h) { total += at(st.model.freq, h); });
    if (total > kSumHigh || total < 0.000001) fatal(st.out, "error making up initial frequncies\n");
}

void check_maths_library(State& st) {
    // The likelihood raises frequencies that may be 0 to counts that may be
    // 0 and relies on 0^0 = 1.
    if (std::pow(0.7, 0.0) != 1.0 || std::pow(0.0, 0.0) != 1.0)
        fatal(st.out, "error in calculating power in initialise\n");
    st.out.screen("this system assumes 0 raised to the power 0 is %f\n", std::pow(0.0, 0.0));
    if (std::log(1.0) != 0.0) fatal(st.out, "error in calculating natural log of 1 in initialise\n");
}

void check_random_source(State& st) {
    for (int d = 0; d < 1001; ++d) {
        double value = st.rng.uniform();
        if (value < 0.0 || value > 1.0)
            fatal(st.out,
                  "error in random number which appears to lie outwith accepted bounds of 0.0 and 1.0 i.e. has a "
                  "value of %f\n",
                  value);
    }
}

void Initialise(State& st) {
    reset_replicate(st.model, st.obs, st.Ln_factorial);
    choose_haplotypes(st);
    draw_start_frequencies(st);

    st.model.NB_mean = 0.3;
    st.model.NB_disp = 3.2;

    check_maths_library(st);
    fill_ln_factorial(st.Ln_factorial);
    st.out.screen("\n checking log factorials are being calculated correctly\n");
    st.out.screen("log factorial of 5 should be 4.787, programme calulates it as %f\n", st.Ln_factorial[5]);
    st.out.screen("log factorial of 50 calculated as %f\n", st.Ln_factorial[50]);
    st.out.screen("log factorial of %d calculated as %f\n", kLnFactorialTop, st.Ln_factorial[kLnFactorialTop]);
    st.out.screen("starting estimate for the wildtype haplotype is %f\n", st.model.freq[0][0][0]);

    check_random_source(st);
}

}  // namespace qvx
