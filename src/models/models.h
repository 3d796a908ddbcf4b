// Checks of the exact engine's model: which family of clone-number
// distributions the data favour (AIC), and how well the fitted model
// reproduces the observed blood genotypes (G statistic with a parametric
// bootstrap).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exact/exact.h"
#include "state/fit_checks.h"
#include "state/output.h"

namespace qvx::models {

// "negative binomial", "Poisson", "conditional Poisson" for the screen;
// "negative_binomial", "poisson", "conditional_poisson" for the tables.
const char* family_label(int family);
const char* family_code(int family);

// Share of infected people that the distribution puts beyond max_clones,
// all of whom it folds into the last class.
double folded_share(const exact::Moi& moi, int family);

// The fit of the model's own family, described: log-likelihood, parameters,
// AIC, the MOI parameters and where they sit (delta_aic left at 0).
FamilyFit describe(const exact::Model& model, const exact::Fit& fit);

// Every family the data allow (with unknown clonality: negative binomial,
// Poisson, conditional Poisson), each maximised; `own` is the fit already
// made for the model's own family, which is used for it. Empty with known
// clonality, where no family is fitted.
std::vector<FamilyFit> compare_families(const exact::Model& model, const exact::Fit& own);

// Warnings about one fit: a negative binomial dispersal at its lower bound,
// more than 1 percent of infected people folded into max_clones.
void warn(Output& out, const FamilyFit& fit, int max_clones);

// The comparison as a table on both streams, the family of smallest AIC named.
void print_comparison(Output& out, const std::vector<FamilyFit>& fits);

// Observed and expected numbers of people per blood genotype (and clone
// count, with known clonality) at the point x, with the G statistic.
GoodnessOfFit goodness_of_fit(const exact::Model& model, const exact::Point& x);

// The model's counts replaced by a data set of the same size drawn from the
// fitted model at x (with known clonality, the same number of people with
// each number of clones), from the generator `gen`.
exact::Model simulate_counts(const exact::Model& model, const exact::Point& x, std::uint64_t& gen);

// Parametric bootstrap of G: `sets` data sets drawn from the fit at x, each
// refitted from x; gof.bootstrap and gof.exceeding are filled. `step` hears
// each data set done. The generator is seeded from `seed` alone, so the
// program's random source is left alone.
void bootstrap(const exact::Model& model, const exact::Point& x, int sets, std::uint64_t seed, GoodnessOfFit& gof,
               const std::function<void(int done)>& step = {});

// The table on both streams, with G and its p-value when bootstrapped.
void print_gof(Output& out, const GoodnessOfFit& gof);

// A blood genotype as three digits, codons 1 to 3: "012".
std::string pattern_code(int pattern);

}  // namespace qvx::models
