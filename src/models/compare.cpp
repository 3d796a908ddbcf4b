// Model choice among the families of clone-number distributions: each
// family maximised on the same data, compared by AIC = 2 k - 2 max ln L.
#include <algorithm>
#include <cmath>

#include "models/models.h"

namespace qvx::models {

// Families 0 and 1 have their own labels; every other value, negative ones included, falls to the
// conditional Poisson. family_code uses the same mapping, so the two must be changed together.
const char* family_label(int family) {
    switch (family) {
        case 0:
            return "negative binomial";
        case 1:
            return "Poisson";
        default:
            return "conditional Poisson";
    }
}

const char* family_code(int family) {
    switch (family) {
        case 0:
            return "negative_binomial";
        case 1:
            return "poisson";
        default:
            return "conditional_poisson";
    }
}

double folded_share(const exact::Moi& moi, int family) {
    // `beyond` is a share of everyone for the negative binomial and the
    // Poisson (which also count people without clones), of infected people
    // for the conditional Poisson.
    if (family == 2) return moi.beyond;
    // Turns a share of everyone into a share of infected people: zero = 0.2 and beyond = 0.04 give
    // 0.04 / 0.8 = 0.05. When zero is 1 or more, the divisor would be zero or negative, so 0 is
    // returned.
    return moi.zero < 1.0 ? moi.beyond / (1.0 - moi.zero) : 0.0;
}

// delta_aic is left at its default here, because compare_families sets it only once every family's
// AIC is known. When the MOI is not free, only haplotype parameters count and the MOI fields keep
// their defaults.
FamilyFit describe(const exact::Model& model, const exact::Fit& fit) {
    FamilyFit f;
    f.family = model.distribution_type;
    f.max_log_likelihood = fit.LL;
    f.parameters = static_cast<int>(model.haplotypes.size()) - 1;
    if (model.moi_free()) {
        // With 4 haplotypes and a free dispersal, the count is 3 + 2 = 5. With the dispersal
        // fixed, it is 3 + 1 = 4.
        f.parameters += model.disp_free() ? 2 : 1;
        f.mean = fit.x.mean;
        f.has_dispersal = model.disp_free();
        f.dispersal = fit.x.disp;
        const exact::Moi moi =
            exact::moi_distribution(model.distribution_type, model.max_clones, fit.x.mean, fit.x.disp, false);
        f.mean_clones = exact::mean_clones(moi);
        f.folded_share = folded_share(moi, model.distribution_type);
        // The searches stop on the bound itself or within rounding of it.
        f.dispersal_at_bound = f.has_dispersal && fit.x.disp <= exact::kDispLow * (1.0 + 1e-6);
    }
    // With 5 parameters and max ln L = -120.3, the AIC is 10 + 240.6 = 250.6.
    f.aic = 2.0 * f.parameters - 2.0 * f.max_log_likelihood;
    return f;
}

// Returns an empty vector when the MOI is not free, and print_comparison reads that as known
// clonality. Otherwise the result always holds three fits, in family order 0, 1, 2. Each fit uses
// a copy of the model with only distribution_type changed, and the caller's own fit is reused
// rather than maximised again.
std::vector<FamilyFit> compare_families(const exact::Model& model, const exact::Fit& own) {
    std::vector<FamilyFit> fits;
    if (!model.moi_free()) return fits;
    for (int family = 0; family <= 2; ++family) {
        exact::Model m = model;
        m.distribution_type = family;
        fits.push_back(describe(m, family == model.distribution_type ? own : exact::maximise(m)));
    }
    // front() is safe here, since the loop above always pushes three fits. The smallest AIC gets
    // delta 0, and tied families all get 0.
    double best = fits.front().aic;
    for (const FamilyFit& f : fits) best = std::min(best, f.aic);
    for (FamilyFit& f : fits) f.delta_aic = f.aic - best;
    return fits;
}

// The dispersal warning needs has_dispersal, which describe sets only for a free dispersal. A
// folded share of 0.023 prints as 2.30 percent.
void warn(Output& out, const FamilyFit& fit, int max_clones) {
    if (fit.dispersal_at_bound)
        out.screen(
            "WARNING dispersal at its lower bound %g (%s fit): the interval of the mean number of clones is "
            "then an artefact of that bound\n",
            exact::kDispLow, family_label(fit.family));
    if (fit.folded_share > 0.01)
        out.screen(
            "WARNING more than 1 percent of infected people folded into max_clones (%s fit: %.2f percent "
            "would carry more than %d clones): consider a larger max_clones\n",
            family_label(fit.family), 100.0 * fit.folded_share, max_clones);
}

// The loop compares with a strict <, so on tied AICs the earlier family in the vector is named.
void print_comparison(Output& out, const std::vector<FamilyFit>& fits) {
    if (fits.empty()) {
        out.both("model choice: clonality is known, so no distribution of clones is fitted and none compared\n");
        return;
    }
    out.both("model choice among the distributions of clones per person (AIC = 2 parameters - 2 max log-likelihood)\n");
    out.both("%-20s %20s %10s %16s %12s\n", "family", "max_log_likelihood", "parameters", "AIC", "delta_AIC");
    const FamilyFit* best = &fits.front();
    for (const FamilyFit& f : fits) {
        out.both("%-20s %20.6f %10d %16.6f %12.6f\n", family_label(f.family), f.max_log_likelihood, f.parameters, f.aic,
                 f.delta_aic);
        if (f.aic < best->aic) best = &f;
    }
    out.both("smallest AIC: %s\n", family_label(best->family));
}

}  // namespace qvx::models
