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
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_data.h"
#include "exact/exact.h"
#include "likelihood/likelihood.h"
#include "run/run.h"

#ifndef QVX_SOURCE_DIR
#define QVX_SOURCE_DIR "."
#endif

namespace {

using qvx::bench::Bench;

void BM_calc_LnL_exact(benchmark::State& state) {
    Bench bench(static_cast<int>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    qvx::State& s = *bench.st;
    const qvx::exact::Model model = qvx::exact::Model::from_context(s.fit_context());
    qvx::exact::PatternChances chances(model);
    qvx::exact::Point x;
    qvx::for_each_haplotype([&](qvx::Haplotype h) { x.f[h.index()] = qvx::at(s.model.freq, h); });
    x.mean = s.model.NB_mean;
    x.disp = s.model.NB_disp;
    double LL = 0.0;
    for (auto _ : state) {
        LL = qvx::exact::log_likelihood(model, chances, x);
        benchmark::DoNotOptimize(LL);
    }
    state.counters["LL"] = LL;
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
        status = qvx::run_program(*st);
    }
    if (status != 0) state.SkipWithError("the analysis stopped");
}

}  // namespace

BENCHMARK(BM_calc_LnL_exact)
    ->ArgNames({"max_clones", "unknown", "lost"})
    ->ArgsProduct({{8, 20}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_calc_LnL_fast_lost)
    ->ArgNames({"max_clones", "unknown"})
    ->ArgsProduct({{8, 20}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_analysis_example)->ArgName("exact")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
