// Quantities derived from the fitted parameters that surveillance reports:
// the prevalence of each haplotype among infected people, the mutant
// frequency and prevalence at each codon, linkage disequilibrium between
// codons (D, D', r^2) and the mean number of clones per infected person.
// Each is a function of a Point with its gradient, so that an interval
// search, a simulator scoring coverage or another engine can use the same
// definitions.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "exact/exact.h"

namespace qvx::exact {

struct Derived {
    std::string quantity;  // prevalence, mutant_frequency, mutant_prevalence, LD_D, LD_Dprime, LD_r2, mean_clones
    std::string item;      // haplotype code (e.g. 111), codon name (e.g. 108) or codon pair (e.g. 51-59); "all"
    double low = 0.0;      // the range the quantity can take
    double high = 1.0;
    PointFunction value;
    // Where the value has kinks (D' takes the smaller of two denominators),
    // smooth pieces whose largest (upper_pieces, wherever the value is
    // positive) or smallest (lower_pieces, wherever it is negative) is the
    // value: each limit is then the extreme of the pieces' limits.
    std::vector<PointFunction> upper_pieces, lower_pieces;
};

// Names of the three codons as reports show them.
using CodonNames = std::array<std::string, 3>;
inline const CodonNames kDefaultCodonNames = {"51", "59", "108"};

// Haplotype code of a flat index (i*4 + j*2 + k), codons in order, 1 = mutant.
std::string haplotype_label(int h);

// Share of infected people with n clones, n = 0..max_clones (entry 0 is 0):
// with known clonality the observed shares, otherwise the fitted
// distribution at x. Its gradient in the MOI parameters when asked.
Moi clone_shares(const Model& model, const Point& x, bool derivatives);

// Chance that an infected person carries at least one clone of a type of
// frequency p: sum over n of q[n] (1 - (1 - p)^n).
double prevalence_of(const Moi& q, double p, double* d_dp);

// Every derived quantity the model supports, in report order: prevalence of
// each included haplotype; mutant frequency and prevalence at each codon
// that varies; D, D' and r^2 for each pair of such codons; the mean number
// of clones per infected person when the MOI is estimated. The functions
// refer to `model`, which must outlive them.
std::vector<Derived> derived_quantities(const Model& model, const CodonNames& names = kDefaultCodonNames);

// 95 percent profile interval of a derived quantity (its pieces' limits
// where it has them). Each call has its own likelihood objects.
Limit derived_limit(const Model& model, const Fit& fit, const Derived& d, bool upper);
Interval derived_interval(const Model& model, const Fit& fit, const Derived& d);

}  // namespace qvx::exact
