// Distribution of the number of clones per infected host (multiplicity of
// infection) and the special functions behind it: the negative binomial
// probability, ln n!, and the gamma function by a power series of 1/Gamma
// for small arguments and Stirling's series for large ones.
#include <cmath>

#include "likelihood/likelihood.h"

namespace qvx {

namespace {

// Power series of 1/Gamma(x) (Abramowitz and Stegun 6.1.34), c_1..c_26.
constexpr double kInverseGammaSeries[26] = {
    1.0,
    0.5772156649015329,
    -0.6558780715202538,
    -0.0420026350340952,
    0.1665386113822915,
    -0.0421977345555443,
    -0.009621971527877,
    0.007218943246663,
    -0.0011651675918591,
    -0.0002152416741149,
    0.0001280502823882,
    -2.01348547807e-05,
    -1.2504934821e-06,
    1.133027232e-06,
    -2.056338417e-07,
    6.116095e-09,
    5.0020075e-09,
    -1.1812746e-09,
    1.043427e-10,
    7.7823e-12,
    -3.6968e-12,
    5.1e-13,
    -2.06e-14,
    -5.4e-15,
    1.4e-15,
    1e-16,
};

}  // namespace

double ln_power(double base, double exponent) { return std::log(base) * exponent; }

double log_factorial(int n) {
    if (n == 0) return std::log(1.0);
    double sum = 0.0;
    for (int i = 1; i <= n; ++i) sum += std::log(static_cast<double>(i));
    return sum;
}

double stirling_gamma(double x) {
    const double pi = 3.141592654;
    double L = (x - 0.5) * std::log(x) - x + 0.5 * std::log(2.0 * pi) + 1.0 / (12.0 * x) - 1.0 / (360.0 * x * x * x) +
               1.0 / (1260.0 * x * x * x * x * x) - 1.0 / (1680.0 * x * x * x * x * x * x * x);
    return std::exp(L);
}

double gamma_function(double x) {
    if (x > 2.0) return stirling_gamma(x);
    double s = 0.0;
    for (int j = 1; j <= 26; ++j) s += kInverseGammaSeries[j - 1] * std::pow(x, static_cast<double>(j));
    return 1.0 / s;
}

double neg_binomial(const FitContext& fit, int count, double temp_mean, double temp_disp) {
    const double n = count;
    const double m = temp_mean;
    const double k = temp_disp;
    double a = std::log(gamma_function(n + k)) - log_factorial(count);
    a = a - std::log(gamma_function(k));
    double b = k * std::log(k / (k + m));
    double c = n * std::log(m / (m + k));
    double P = std::exp(a + b + c);
    if (!(P >= 0.0 && P <= 1.0)) {  // a NaN fails too
        fit.out.screen("function neg_binomial is about to return a probability of %f\n", P);
        fatal(fit.out, "it was passed values count as %ld temp_mean as %f and temp_disp as %f\n",
              static_cast<long>(count), temp_mean, temp_disp);
    }
    return P;
}

void NBdistribution(const FitContext& fit) { NBdistribution(fit, fit.model.NB_mean, fit.model.NB_disp); }

void NBdistribution(const FitContext& fit, double mean, double disp) {
    const int max_clones = fit.params.max_clones;
    for (int i = 0; i <= max_clones; ++i) {
        double p;
        switch (fit.params.distribution_type) {
            case 0:
                p = neg_binomial(fit, i, mean, disp);
                break;
            case 1:
                p = neg_binomial(fit, i, mean, kDispersalCap);
                break;
            default:
                if (i == 0)
                    p = 0.0;
                else
                    p = std::exp(ln_power(mean, i) - log_factorial(i) - std::log(std::exp(mean) - 1.0));
                break;
        }
        fit.model.MOI_freq[i] = p;
        if (!(p >= 0.0 && p <= kEntryHigh))  // a NaN fails too
            fatal(fit.out, "error in function NBdistribution clonal multiplicity %d is %13.12f\n", i, p);
    }
    double total = 0.0;
    for (int i = 0; i <= max_clones; ++i) total += fit.model.MOI_freq[i];
    if (!(total >= 0.0 && total <= kEntryHigh))
        fatal(fit.out, "major problem in function NBdistribution.. total probability is %13.12f\n", total);
    if (total < 1.0) fit.model.MOI_freq[max_clones] = (1.0 - total) + fit.model.MOI_freq[max_clones];
    if ((1.0 - total) > 0.05) {
        fit.out.file("may need to increase value of max_clones\n");
        fit.out.file("%f percentage of hosts have greater than max_clones\n", (1.0 - total) * 100);
    }
    double unconditioned[kMoiSlots];
    for (int n = 0; n <= max_clones; ++n) unconditioned[n] = fit.model.MOI_freq[n];
    for (int n = 1; n <= max_clones; ++n) fit.model.MOI_freq[n] = fit.model.MOI_freq[n] / (1.0 - fit.model.MOI_freq[0]);
    if (!conditioned_in_bounds(fit.model.MOI_freq, max_clones))
        condition_by_own_total(unconditioned, fit.model.MOI_freq, max_clones);
    double sum = 0.0;
    for (int n = 1; n <= max_clones; ++n) {
        if (!(fit.model.MOI_freq[n] >= 0.0 && fit.model.MOI_freq[n] <= kEntryHigh))
            fatal(fit.out, "error freq of clonal multiplicity %d after normalising is %13.12f\n", n,
                  fit.model.MOI_freq[n]);
        sum += fit.model.MOI_freq[n];
    }
    if (!(sum >= kSumLow && sum <= kSumHigh))
        fatal(fit.out, "total freq of clonal multiplicity is %13.12f so does not sum to unity\n", sum);
}

bool conditioned_in_bounds(const double* moi_freq, int max_clones) {
    double sum = 0.0;
    for (int n = 1; n <= max_clones; ++n) {
        if (!(moi_freq[n] >= 0.0 && moi_freq[n] <= kEntryHigh)) return false;
        sum += moi_freq[n];
    }
    return sum >= kSumLow && sum <= kSumHigh;
}

// Dividing by 1 - P(0) magnifies every error of the unconditioned entries:
// the gamma routine's 1e-8, and the rounding of P(0) itself when it lies
// within a few ulps of 1 (a tiny mean, or a dispersal halved towards 0; P(0)
// may even round to 1 exactly). The entries beyond 0 are still right
// relative to each other, so dividing them by their own total gives the
// conditioned distribution they describe. A total that is zero or not
// finite cannot be repaired; the entries are then left for the checks to
// stop on.
void condition_by_own_total(const double* unconditioned, double* conditioned, int max_clones) {
    double total = 0.0;
    for (int n = 1; n <= max_clones; ++n) total += unconditioned[n];
    if (!(std::isfinite(total) && total > 0.0)) return;
    for (int n = 1; n <= max_clones; ++n) conditioned[n] = unconditioned[n] / total;
}

}  // namespace qvx
