// What the exact engine finds when it checks its model: the fit of every
// family of clone-number distributions the data allow (model choice by AIC)
// and the observed against the expected numbers of people for each blood
// genotype (goodness of fit). Plain results, handed to the watchers.
#pragma once

#include <vector>

namespace qvx {

// One family of clone-number distributions fitted to the data.
struct FamilyFit {
    int family = 0;  // 0 negative binomial, 1 Poisson, 2 conditional Poisson
    double max_log_likelihood = 0.0;
    int parameters = 0;  // free frequencies and MOI parameters
    double aic = 0.0;
    double delta_aic = 0.0;  // AIC minus the smallest AIC of the comparison
    double mean = 0.0;
    bool has_dispersal = false;  // negative binomial only
    double dispersal = 0.0;
    double mean_clones = 0.0;         // per infected person
    double folded_share = 0.0;        // share of infected people beyond max_clones, folded into it
    bool dispersal_at_bound = false;  // negative binomial dispersal at its lower bound
};

// One cell of the goodness-of-fit table: people showing a blood genotype
// (with known clonality: and carrying a number of clones).
struct GofCell {
    int clones = 0;   // 0 with unknown clonality
    int pattern = 0;  // codes (a, b, c), each 0 wildtype, 1 mixed, 2 mutant: a * 9 + b * 3 + c
    int observed = 0;
    double expected = 0.0;
};

struct GoodnessOfFit {
    std::vector<GofCell> cells;  // every cell observed or possible under the fit
    int people = 0;
    double G = 0.0;     // 2 sum observed ln(observed / expected)
    int bootstrap = 0;  // data sets simulated from the fit and refitted
    int exceeding = 0;  // of them, those whose G reached the observed one
    // Parametric-bootstrap p-value (1 + exceeding) / (1 + bootstrap); only
    // meaningful when bootstrap > 0.
    double p_value() const { return (1.0 + exceeding) / (1.0 + bootstrap); }
};

}  // namespace qvx
