// Fuzz target: the exact engine on fuzzed settings and a small fuzzed table
// of blood genotypes.
//   byte 0: data type 1 + b % 4          byte 3: lose minority clones (b & 1)
//   byte 1: clonality known (b & 1)      byte 4: detection limit (b % 50) / 100
//   byte 2: MOI family b % 3             byte 5: max_clones 1 + b % 6
//   byte 6: the haplotype whose profile interval is solved
//   then pairs (genotype b % 27, clones 1 + b % max_clones), at most 40 people.
// A data set no frequency can produce is refused, as the run refuses it.
// Otherwise: a finite log-likelihood at most 0, frequencies in [0, 1]
// summing to 1 (the haplotypes the data type leaves out at 0), profile
// limits bracketing the estimate, and the classic likelihood at the same
// point equal to 1e-12.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "exact/exact.h"
#include "fuzz_common.h"
#include "likelihood/likelihood.h"
#include "state/limits.h"
#include "state/log_factorials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    auto st = std::make_unique<qvx::State>();
    std::string screen, file;
    st->out.capture(&screen, &file);
    st->out.open_results("QVXoutput.txt");
    const int data_type = 1 + data[0] % 4;
    st->setup().data_type = data_type;
    st->setup().clonality_known = (data[1] & 1) != 0 ? 'y' : 'n';
    st->setup().distribution_type = data[2] % 3;
    st->setup().lose_minority_clones = (data[3] & 1) != 0 ? 'y' : 'n';
    st->setup().detection_limit = (data[4] % 50) / 100.0;
    const int max_clones = 1 + data[5] % 6;
    st->setup().max_clones = max_clones;
    fill_ln_factorial(st->Ln_factorial);
    for (int h = 0; h < 8; ++h)
        qvx::at(st->model.haplotype_included, qvx::Haplotype(h)) = qvx::kHaplotypeTakesPart[data_type][h] ? 'y' : 'n';
    int people = 0;
    for (std::size_t b = 7; b + 1 < size && people < 40; b += 2, ++people) {
        const int g = data[b] % 27;
        const int n = st->params.clonality_known == 'y' ? 1 + data[b + 1] % max_clones : 1;
        ++st->obs.observed[g / 9][(g / 3) % 3][g % 3][n];
    }
    if (people == 0) return 0;
    st->obs.n_records = people;

    const qvx::exact::Model model = qvx::exact::Model::from_context(st->fit_context());
    const qvx::exact::Fit fit = qvx::exact::maximise(model);
    fuzz::require(!std::isnan(fit.LL) && fit.LL != INFINITY);
    if (fit.LL == -INFINITY) return 0;
    fuzz::require(fit.LL <= 1e-9);
    double total = 0.0;
    for (int h = 0; h < 8; ++h) {
        fuzz::require(fit.x.f[h] >= 0.0 && fit.x.f[h] <= 1.0);
        if (!qvx::kHaplotypeTakesPart[data_type][h]) fuzz::require(fit.x.f[h] == 0.0);
        total += fit.x.f[h];
    }
    fuzz::require(std::fabs(total - 1.0) <= 1e-9);

    // The classic likelihood at the maximum.
    for (int h = 0; h < 8; ++h) qvx::at(st->model.freq, qvx::Haplotype(h)) = fit.x.f[h];
    st->model.NB_mean = fit.x.mean;
    st->model.NB_disp = fit.x.disp;
    try {
        const double classic = qvx::calc_LnL(st->fit_context());
        std::vector<double> moi(st->model.MOI_freq, st->model.MOI_freq + max_clones + 1);
        qvx::exact::PatternChances chances(model);
        const double exact =
            qvx::exact::log_likelihood(model, chances, fit.x, nullptr, model.moi_free() ? &moi : nullptr);
        if (std::isfinite(classic))
            fuzz::require(std::fabs(exact - classic) <= 1e-12 * std::fmax(1.0, std::fabs(classic)));
    } catch (const qvx::FatalStop&) {
        // The classic checks refuse some points the exact engine takes
        // (a distribution spoilt by rounding); nothing to compare.
    }

    // The profile interval of one included haplotype brackets its estimate.
    const int h = model.haplotypes[data[6] % model.haplotypes.size()];
    const qvx::exact::Interval in = qvx::exact::profile_interval(model, fit, qvx::exact::Quantity::frequency, h);
    fuzz::require(in.lower.value >= 0.0 && in.upper.value <= 1.0);
    fuzz::require(in.lower.value <= fit.x.f[h] + 1e-6 && fit.x.f[h] <= in.upper.value + 1e-6);
    if (model.moi_free()) {
        const qvx::exact::Interval mean = qvx::exact::profile_interval(model, fit, qvx::exact::Quantity::mean, 0);
        fuzz::require(mean.lower.value <= fit.x.mean * (1 + 1e-6) && fit.x.mean <= mean.upper.value * (1 + 1e-6));
    }
    return 0;
}
