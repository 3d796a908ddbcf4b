// Goodness of fit of the exact engine's model: observed against expected
// numbers of people for each blood genotype, the G statistic, and its
// parametric-bootstrap p-value from data sets drawn from the fit.
#include <algorithm>
#include <array>
#include <cmath>

#include "models/models.h"

namespace qvx::models {

namespace {

// splitmix64: a small generator of its own, the same on every platform.
std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double uniform(std::uint64_t& state) { return static_cast<double>(next(state) >> 11) * 0x1.0p-53; }

// Chance of each blood genotype for a person with `n` clones (n >= 1), or,
// with n == 0, for a person whose clones follow the fitted distribution.
std::array<double, exact::kPatterns> chances_of(const exact::Model& model, const exact::PatternChances& pc,
                                                const std::vector<double>& q, int n) {
    std::array<double, exact::kPatterns> r{};
    for (int p = 0; p < exact::kPatterns; ++p) {
        if (n > 0) {
            r[p] = pc.P(n, p);
        } else {
            for (int c = 1; c <= model.max_clones; ++c) r[p] += q[c] * pc.P(c, p);
        }
    }
    return r;
}

int people_with(const exact::Model& model, int n) {
    int total = 0;
    for (int k : model.counts[n]) total += k;
    return total;
}

// The clone counts the table has rows for: 0 alone with unknown clonality.
std::vector<int> clone_rows(const exact::Model& model) {
    if (!model.clonality_known) return {0};
    std::vector<int> rows;
    for (int n = 1; n <= model.max_clones; ++n)
        if (people_with(model, n) > 0) rows.push_back(n);
    return rows;
}

std::vector<double> fitted_q(const exact::Model& model, const exact::Point& x) {
    if (model.clonality_known) return {};
    return exact::moi_distribution(model.distribution_type, model.max_clones, x.mean, x.disp, false).q;
}

}  // namespace

std::string pattern_code(int pattern) {
    return std::string{static_cast<char>('0' + pattern / 9), static_cast<char>('0' + (pattern / 3) % 3),
                       static_cast<char>('0' + pattern % 3)};
}

GoodnessOfFit goodness_of_fit(const exact::Model& model, const exact::Point& x) {
    GoodnessOfFit gof;
    exact::PatternChances pc(model);
    pc.compute(x.f);
    const std::vector<double> q = fitted_q(model, x);
    for (int n : clone_rows(model)) {
        const int row = n == 0 ? 1 : n;
        const int people = people_with(model, row);
        gof.people += people;
        const auto r = chances_of(model, pc, q, n);
        for (int p = 0; p < exact::kPatterns; ++p) {
            const int observed = model.counts[row][p];
            const double expected = people * r[p];
            if (observed == 0 && !(expected > 0.0)) continue;
            gof.cells.push_back({n, p, observed, expected});
            // A genotype observed where the fit expects none cannot occur at
            // a maximum (its likelihood would be zero); it adds nothing here
            // rather than an infinity.
            if (observed > 0 && expected > 0.0) gof.G += 2.0 * observed * std::log(observed / expected);
        }
    }
    return gof;
}

exact::Model simulate_counts(const exact::Model& model, const exact::Point& x, std::uint64_t& gen) {
    exact::Model sim = model;
    exact::PatternChances pc(model);
    pc.compute(x.f);
    const std::vector<double> q = fitted_q(model, x);
    sim.constant = 0.0;
    for (int n : clone_rows(model)) {
        const int row = n == 0 ? 1 : n;
        const int people = people_with(model, row);
        const auto r = chances_of(model, pc, q, n);
        std::array<double, exact::kPatterns> cumulative{};
        double total = 0.0;
        for (int p = 0; p < exact::kPatterns; ++p) cumulative[p] = (total += r[p]);
        auto& counts = sim.counts[row];
        counts.fill(0);
        for (int i = 0; i < people; ++i) {
            const double u = uniform(gen) * total;
            int p = 0;
            while (p < exact::kPatterns - 1 && !(u < cumulative[p])) ++p;
            while (r[p] <= 0.0) --p;  // rounding at the top end lands on the last possible genotype
            ++counts[p];
        }
        for (int k : counts) sim.constant -= std::lgamma(k + 1.0);
        if (model.clonality_known) sim.constant += std::lgamma(people + 1.0);
    }
    return sim;
}

void bootstrap(const exact::Model& model, const exact::Point& x, int sets, std::uint64_t seed, GoodnessOfFit& gof,
               const std::function<void(int done)>& step) {
    std::uint64_t gen = seed;
    gof.bootstrap = 0;
    gof.exceeding = 0;
    for (int b = 1; b <= sets; ++b) {
        const exact::Model sim = simulate_counts(model, x, gen);
        const exact::Fit fit = exact::maximise_from(sim, x);
        // The simulated data arise at x, so the refit is never impossible.
        const double G = goodness_of_fit(sim, fit.x).G;
        ++gof.bootstrap;
        // Equal statistics up to rounding count as reaching the observed one.
        if (G >= gof.G - 1e-9 * std::max(1.0, gof.G)) ++gof.exceeding;
        if (step) step(b);
    }
}

void print_gof(Output& out, const GoodnessOfFit& gof) {
    out.both("goodness of fit: observed and expected numbers of people for each blood genotype\n");
    out.both("(codons 1 2 3; 0 wildtype only, 1 mixed, 2 mutant only)\n");
    const bool known = !gof.cells.empty() && gof.cells.front().clones > 0;
    if (known)
        out.both("%6s %8s %9s %14s\n", "clones", "genotype", "observed", "expected");
    else
        out.both("%8s %9s %14s\n", "genotype", "observed", "expected");
    for (const GofCell& c : gof.cells) {
        if (known)
            out.both("%6d %8s %9d %14.6f\n", c.clones, pattern_code(c.pattern).c_str(), c.observed, c.expected);
        else
            out.both("%8s %9d %14.6f\n", pattern_code(c.pattern).c_str(), c.observed, c.expected);
    }
    if (gof.bootstrap > 0)
        out.both(
            "G statistic %f from %d people; parametric bootstrap p-value %f (%d of %d data sets simulated from "
            "the fit reached it)\n",
            gof.G, gof.people, gof.p_value(), gof.exceeding, gof.bootstrap);
    else
        out.both("G statistic %f from %d people (no bootstrap: --gof-bootstrap B gives its p-value)\n", gof.G,
                 gof.people);
}

}  // namespace qvx::models
