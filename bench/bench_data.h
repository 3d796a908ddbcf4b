// The data set of the likelihood benchmarks, drawn once with the program's
// own random source from a fixed seed: 200 people, each carrying 1 to 8
// clones (so the same records serve max_clones 8 and 20), each clone one of
// all eight haplotypes drawn from fixed frequencies, the blood genotype coded
// with the detection rule. The likelihood is evaluated at those frequencies.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "likelihood/calc_lnl_internal.h"
#include "run/state.h"

namespace qvx::bench {

constexpr double kHaplotypeFreq[8] = {0.30, 0.05, 0.10, 0.05, 0.20, 0.05, 0.10, 0.15};
// Share of people carrying 1, 2, ..., 8 clones.
constexpr double kCloneShare[8] = {0.30, 0.25, 0.18, 0.12, 0.07, 0.04, 0.025, 0.015};
constexpr int kPeople = 200;

// Points a run's options at the files in `folder`, as `quorvex FOLDER` does.
inline void use_folder(qvx::RunOptions& o, const std::filesystem::path& folder) {
    o.folder = folder.string() + "/";
    o.params_file = o.folder + "QVXparameters.txt";
    o.data_file = o.folder + "QVXdatafile.txt";
    o.results_file = o.folder + "QVXoutput.txt";
}

inline int draw_index(qvx::Rng& rng, const double (&share)[8]) {
    const double u = rng.uniform();
    double cumulative = 0.0;
    for (int i = 0; i < 7; ++i) {
        cumulative += share[i];
        if (u < cumulative) return i;
    }
    return 7;
}

// One person of the data set: the number of clones, and how many of them
// are mutant at each codon.
struct Person {
    int n = 0;
    int m[3] = {0, 0, 0};
};
inline Person draw_person(qvx::Rng& rng) {
    Person p;
    p.n = 1 + draw_index(rng, kCloneShare);
    for (int clone = 0; clone < p.n; ++clone) {
        const int h = draw_index(rng, kHaplotypeFreq);
        p.m[0] += (h >> 2) & 1;
        p.m[1] += (h >> 1) & 1;
        p.m[2] += h & 1;
    }
    return p;
}

// The input files of a whole analysis in `folder`: `people` drawn as for the
// likelihood benchmarks (1 to 8 clones each, all eight haplotypes), a clone
// under 20 percent of a person's unseen, the number of clones written when
// `known` and 99 otherwise; a negative binomial fit with at most
// `max_clones` clones.
inline void write_analysis(const std::filesystem::path& folder, int max_clones, bool known, int people = 150) {
    std::ofstream params(folder / "QVXparameters.txt");
    params << "3\n4\n2\n" << max_clones << "\ny\n0.2\n" << (known ? 'y' : 'n') << "\n0\nn\nn\nL\n150\n1\n";
    std::ofstream data(folder / "QVXdatafile.txt");
    qvx::Rng rng;
    rng.seed(20240517);
    auto code = [](int m, int n) {
        if (m == 0) return 0;
        if (m == n) return 2;
        const double share = static_cast<double>(m) / n;
        return share < 0.2 ? 0 : share > 0.8 ? 2 : 1;
    };
    for (int person = 0; person < people; ++person) {
        const Person p = draw_person(rng);
        data << code(p.m[0], p.n) << ' ' << code(p.m[1], p.n) << ' ' << code(p.m[2], p.n) << ' ' << (known ? p.n : 99)
             << '\n';
    }
}

struct Bench {
    std::unique_ptr<qvx::State> st = std::make_unique<qvx::State>();
    std::string screen, file;

    Bench(int max_clones, bool unknown_clonality, bool lose_clones = false) {
        qvx::State& s = *st;
        s.out.capture(&screen, &file);
        s.out.open_results("QVXoutput.txt");
        s.setup().max_clones = max_clones;
        // With lost clones, a clone under 20 percent of a person's goes unseen.
        s.setup().lose_minority_clones = lose_clones ? 'y' : 'n';
        s.setup().detection_limit = lose_clones ? 0.2 : 0.1;
        s.setup().clonality_known = unknown_clonality ? 'n' : 'y';
        s.setup().distribution_type = 0;
        // Mean 2.5 and dispersal 3.2: a distribution about as wide as the
        // data's, with a tail beyond 20 clones (3.6e-6) that is folded.
        s.model.NB_mean = 2.5;
        s.model.NB_disp = 3.2;
        fill_ln_factorial(s.Ln_factorial);
        qvx::for_each_haplotype([&](qvx::Haplotype h) {
            qvx::at(s.model.freq, h) = kHaplotypeFreq[h.index()];
            qvx::at(s.model.haplotype_included, h) = 'y';
        });

        qvx::Rng rng;
        rng.seed(20240517);
        for (int person = 0; person < kPeople; ++person) {
            const Person p = draw_person(rng);
            const int a = qvx::codon_code(s.fit_context(), p.m[0], p.n);
            const int b = qvx::codon_code(s.fit_context(), p.m[1], p.n);
            const int c = qvx::codon_code(s.fit_context(), p.m[2], p.n);
            ++s.obs.observed[a][b][c][unknown_clonality ? 1 : p.n];
        }
    }
};

}  // namespace qvx::bench
