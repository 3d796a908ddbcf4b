// The markers engine on 500 simulated people with an unknown (negative
// binomial) number of clones: one log-likelihood evaluation with its
// gradient, and one whole analysis with the profile interval of every
// included haplotype and MOI parameter.
//
// Arguments: markers K, max_clones, lost clones (0 every clone seen, 1
// clones under 20 percent unseen); for BM_markers_analysis, intervals (0
// estimates only). BM_markers_analysis runs once (seconds).
#include <benchmark/benchmark.h>

#include <limits>
#include <random>

#include "markers/markers.h"

namespace {

using namespace qvx::markers;

// 500 people, clone numbers 1 + Poisson(1.2), clones drawn from six common
// haplotypes (90 percent) and every other haplotype (10 percent together).
Data simulated(int K, bool lose) {
    std::mt19937 gen(12345u);
    const int H = 1 << K;
    std::vector<double> f(static_cast<std::size_t>(H), 0.1 / H);
    const int common[6] = {0, H - 1, H / 2, H / 4 + 1, 3, H - 2};
    for (int h : common) f[static_cast<std::size_t>(h)] += 0.15;
    std::discrete_distribution<int> hap(f.begin(), f.end());
    std::poisson_distribution<int> extra(1.2);
    Data d;
    for (int k = 0; k < K; ++k) d.markers.push_back("m" + std::to_string(k + 1));
    for (int p = 0; p < 500; ++p) {
        const int n = 1 + extra(gen);
        std::vector<int> m(static_cast<std::size_t>(K), 0);
        for (int c = 0; c < n; ++c) {
            const int h = hap(gen);
            for (int k = 0; k < K; ++k) m[static_cast<std::size_t>(k)] += (h >> (K - 1 - k)) & 1;
        }
        std::vector<int> row;
        for (int mk : m) {
            const double share = static_cast<double>(mk) / n;
            int code = mk == 0 ? 0 : mk == n ? 2 : 1;
            if (lose && code == 1) code = share < 0.2 ? 0 : share > 0.8 ? 2 : 1;
            row.push_back(code);
        }
        d.codes.push_back(row);
    }
    return d;
}

Settings settings(int max_clones, bool lose, bool intervals = true) {
    Settings s;
    s.intervals = intervals;
    s.threads = 1;
    s.moi = MoiFamily::nbinom;
    s.max_clones = max_clones;
    s.lose_minority = lose;
    s.detection_limit = lose ? 0.2 : 0.0;
    s.lost_clone_cost_limit = std::numeric_limits<double>::infinity();  // timed even where analyse refuses
    return s;
}

void BM_markers_evaluation(benchmark::State& state) {
    const int K = static_cast<int>(state.range(0));
    const bool lose = state.range(2) != 0;
    const Data d = simulated(K, lose);
    const Model model = Model::build(d, settings(static_cast<int>(state.range(1)), lose));
    PatternChances chances(model);
    Point x;
    x.f.assign(static_cast<std::size_t>(model.haplotype_count()), 0.0);
    for (int h : model.haplotypes)
        x.f[static_cast<std::size_t>(h)] = 1.0 / static_cast<double>(model.haplotypes.size());
    x.mean = 1.5;
    x.disp = 2.0;
    Gradient g;
    double LL = 0.0;
    for (auto _ : state) {
        LL = log_likelihood(model, chances, x, &g);
        benchmark::DoNotOptimize(LL);
    }
    state.counters["LL"] = LL;
    state.counters["haplotypes"] = static_cast<double>(model.haplotypes.size());
    state.counters["patterns"] = static_cast<double>(chances.slots());
}

void BM_markers_analysis(benchmark::State& state) {
    const int K = static_cast<int>(state.range(0));
    const bool lose = state.range(2) != 0;
    const Data d = simulated(K, lose);
    Result r;
    for (auto _ : state) {
        r = analyse(d, settings(static_cast<int>(state.range(1)), lose, state.range(3) != 0));
        benchmark::DoNotOptimize(r);
    }
    state.counters["LL"] = r.log_likelihood;
    state.counters["kkt"] = r.kkt;
}

}  // namespace

BENCHMARK(BM_markers_evaluation)
    ->Args({5, 20, 0})
    ->Args({7, 20, 0})
    ->Args({8, 20, 0})
    ->Args({5, 10, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_markers_analysis)
    ->Args({3, 20, 0, 1})
    ->Args({4, 20, 0, 1})
    ->Args({5, 20, 0, 1})
    ->Args({6, 20, 0, 1})
    ->Args({7, 20, 0, 1})
    ->Args({8, 20, 0, 1})
    ->Args({5, 10, 1, 1})
    ->Args({5, 20, 0, 0})
    ->Args({8, 20, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
