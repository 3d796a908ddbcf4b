// Data sets for the exact engine's tests: people drawn with their clones
// from known frequencies and coded with the detection rule.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>

#include "exact/exact.h"
#include "likelihood/calc_lnl_internal.h"
#include "run/state.h"

namespace qvx::test {

struct Case {
    int data_type;
    char known;
    int family;
    char lose;
    double limit;
    int max_clones;
};

// A state holding a data set of `people` drawn with their clones from
// frequencies chosen at random among the included haplotypes (one of them
// set to exactly 0 when `zero` is given), coded with the detection rule.
inline void make_data(State& st, const Case& c, unsigned seed, int people, int zero = -1) {
    st.setup().data_type = c.data_type;
    st.setup().max_clones = c.max_clones;
    st.setup().clonality_known = c.known;
    st.setup().distribution_type = c.family;
    st.setup().lose_minority_clones = c.lose;
    st.setup().detection_limit = c.limit;
    st.model.NB_mean = 2.3;
    st.model.NB_disp = 1.7;
    fill_ln_factorial(st.Ln_factorial);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.05, 1.0);
    double f[8];
    char inc[8];
    double total = 0.0;
    for (int h = 0; h < 8; ++h) {
        inc[h] = kHaplotypeTakesPart[c.data_type][h] ? 'y' : 'n';
        f[h] = inc[h] == 'y' && h != zero ? u(gen) : 0.0;
        total += f[h];
    }
    for (int h = 0; h < 8; ++h) f[h] /= total;
    for_each_haplotype([&](Haplotype h) {
        at(st.model.freq, h) = f[h.index()];
        at(st.model.haplotype_included, h) = inc[h.index()];
    });
    std::uniform_int_distribution<int> clones(1, std::min(c.max_clones, 7));
    for (int p = 0; p < people; ++p) {
        const int n = clones(gen);
        int m[3] = {0, 0, 0};
        for (int k = 0; k < n; ++k) {
            double x = std::uniform_real_distribution<double>(0.0, 1.0)(gen), run = 0.0;
            int h = 7;
            for (int j = 0; j < 8; ++j) {
                run += f[j];
                if (x < run) {
                    h = j;
                    break;
                }
            }
            while (inc[h] != 'y' || f[h] == 0.0) h = (h + 1) % 8;
            m[0] += (h >> 2) & 1;
            m[1] += (h >> 1) & 1;
            m[2] += h & 1;
        }
        ++st.obs.observed[codon_code(st.fit_context(), m[0], n)][codon_code(st.fit_context(), m[1], n)]
                         [codon_code(st.fit_context(), m[2], n)][c.known == 'y' ? n : 1];
    }
}

inline exact::Point point_of(const State& st) {
    exact::Point x;
    for (int h = 0; h < 8; ++h) x.f[h] = qvx::at(st.model.freq, qvx::Haplotype(h));
    x.mean = st.model.NB_mean;
    x.disp = st.model.NB_disp;
    return x;
}

}  // namespace qvx::test
