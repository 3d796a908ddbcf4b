// The exact engine against the classic: one log-likelihood evaluation on the
// data set of bench_data.h, and one whole analysis of examples/analysis with
// its intervals.
//
// Likelihood arguments: max_clones, clonality (0 known, 1 unknown), lost
// clones (0 every clone seen, 1 clones under 20 percent unseen).
// BM_calc_LnL_fast_lost is the classic fast evaluation on the same data sets
// with lost clones, for the comparison at 20 clones the plain one cannot
// give in reasonable time.
//
// BM_analysis_example runs the program on a copy of examples/analysis once
// (argument 0 classic, 1 exact): the classic run takes seconds.
//
// BM_exact_analysis runs one whole exact analysis with its intervals on a
// fixed simulated data set of 150 people (bench_data.h: 1 to 8 clones, a
// clone under 20 percent unseen, negative binomial fit): arguments
// max_clones and clonality (0 known, 1 unknown). At 40 clones with unknown
// clonality it takes several seconds. Both count the exact engine's
// evaluations of the log-likelihood (counter `evaluations`; none for the
// classic engine). BM_gradient_exact times one evaluation
// with its gradient on the likelihood benchmarks' data set (unknown
// clonality, lost clones).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "bench_data.h"
#include "exact/exact.h"
#include "likelihood/likelihood.h"
#include "run/run.h"

#ifndef QVX_SOURCE_DIR
#define QVX_SOURCE_DIR "."
#endif

namespace {

using qvx::bench::Bench;

// The exact engine's model of a likelihood benchmark's data set, at the
// frequencies and MOI parameters that drew it.
struct ExactEval {
    Bench bench;
    qvx::exact::Model model;
    qvx::exact::PatternChances chances;
    qvx::exact::Point x;
    ExactEval(int max_clones, bool unknown, bool lost)
        : bench(max_clones, unknown, lost),
          model(qvx::exact::Model::from_context(bench.st->fit_context())),
          chances(model) {
        const qvx::State& s = *bench.st;
        qvx::for_each_haplotype([&](qvx::Haplotype h) { x.f[h.index()] = qvx::at(s.model.freq, h); });
        x.mean = s.model.NB_mean;
        x.disp = s.model.NB_disp;
    }
};

void BM_calc_LnL_exact(benchmark::State& state) {
    ExactEval e(static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    double LL = 0.0;
    for (auto _ : state) {
        LL = qvx::exact::log_likelihood(e.model, e.chances, e.x);
        benchmark::DoNotOptimize(LL);
    }
    state.counters["LL"] = LL;
    state.counters["layers"] = e.chances.layers();
}

void BM_calc_LnL_fast_lost(benchmark::State& state) {
    Bench bench(static_cast<int>(state.range(0)), state.range(1) != 0, true);
    // The same frequencies every time: with reuse only the first would fill.
    bench.st->caches.reuse.enabled = false;
    double LL = qvx::calc_LnL(bench.st->fit_context());  // builds the per-run tables
    for (auto _ : state) {
        LL = qvx::calc_LnL(bench.st->fit_context());
        benchmark::DoNotOptimize(LL);
    }
    state.counters["LL"] = LL;
}

void BM_analysis_example(benchmark::State& state) {
    namespace fs = std::filesystem;
    // The results go to the captured stream, so the example folder is only read.
    const fs::path example = fs::path(QVX_SOURCE_DIR) / "examples" / "analysis";
    int status = 0;
    for (auto _ : state) {
        auto st = std::make_unique<qvx::State>();
        std::string screen, file;
        st->out.capture(&screen, &file);
        qvx::bench::use_folder(st->setup().options, example);
        st->setup().options.engine = state.range(0) ? qvx::Engine::exact : qvx::Engine::classic;
        const long long before = qvx::exact::likelihood_evaluations();
        status = qvx::run_program(*st);
        state.counters["evaluations"] = static_cast<double>(qvx::exact::likelihood_evaluations() - before);
    }
    if (status != 0) state.SkipWithError("the analysis stopped");
}

void BM_gradient_exact(benchmark::State& state) {
    ExactEval e(static_cast<int>(state.range(0)), true, true);
    qvx::exact::Gradient g;
    double LL = 0.0;
    for (auto _ : state) {
        LL = qvx::exact::log_likelihood(e.model, e.chances, e.x, &g);
        benchmark::DoNotOptimize(g);
    }
    state.counters["LL"] = LL;
    state.counters["layers"] = e.chances.layers();
}

void BM_exact_analysis(benchmark::State& state) {
    namespace fs = std::filesystem;
    const int max_clones = static_cast<int>(state.range(0));
    const bool unknown = state.range(1) != 0;
    const fs::path folder = fs::temp_directory_path() / ("qvx_bench_analysis_" + std::to_string(getpid()) + "_" +
                                                         std::to_string(max_clones) + (unknown ? "n" : "y"));
    fs::create_directories(folder);
    qvx::bench::write_analysis(folder, max_clones, !unknown);
    int status = 0;
    for (auto _ : state) {
        auto st = std::make_unique<qvx::State>();
        std::string screen, file;
        st->out.capture(&screen, &file);
        qvx::bench::use_folder(st->setup().options, folder);
        st->setup().options.engine = qvx::Engine::exact;
        const long long before = qvx::exact::likelihood_evaluations();
        status = qvx::run_program(*st);
        state.counters["evaluations"] = static_cast<double>(qvx::exact::likelihood_evaluations() - before);
    }
    fs::remove_all(folder);
    if (status != 0) state.SkipWithError("the analysis stopped");
}

}  // namespace

BENCHMARK(BM_calc_LnL_exact)
    ->ArgNames({"max_clones", "unknown", "lost"})
    ->ArgsProduct({{8, 20}, {0, 1}, {0, 1}})
    ->Args({60, 1, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gradient_exact)->ArgName("max_clones")->Arg(20)->Arg(40)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_calc_LnL_fast_lost)
    ->ArgNames({"max_clones", "unknown"})
    ->ArgsProduct({{8, 20}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_analysis_example)->ArgName("exact")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_exact_analysis)
    ->ArgNames({"max_clones", "unknown"})
    ->ArgsProduct({{20, 40}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
