// Cost of one log-likelihood evaluation, by the plain enumeration and by the
// fast evaluation, and of a whole hill-climb, on one fixed data set of 200
// people; and, on request, of a whole run in a folder.
//
// Evaluations: max_clones, then clonality (0 known, 1 unknown).
// Climbs (BM_hillclimb): max_clones, then reuse of earlier tables and
// distributions (0 off, 1 on). Unknown clonality, negative binomial, three
// precision cycles from even frequencies, mean 2.5 and dispersal 3.2, kept
// results cleared before each climb.
// Whole run (BM_run): set QVX_BENCH_RUN_DIR to a folder holding the input
// files of a run; it is run once, output captured, and the counters give the
// hit rates of the table and distribution caches. QVX_BENCH_CAPACITY, when
// set, is the number of tables and of distributions kept (for sizing them).
//
// The data set is the one of bench_data.h, every clone seen. The fast evaluation's
// per-run tables are built by one call before timing starts, as they are by
// the first evaluation of a run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_data.h"
#include "estimate/estimate.h"
#include "likelihood/calc_lnl_internal.h"
#include "likelihood/likelihood.h"
#include "run/run.h"
#include "run/state.h"

namespace {

using qvx::bench::Bench;

template <double (*Evaluate)(const qvx::FitContext&)>
void run(benchmark::State& state) {
    Bench bench(static_cast<int>(state.range(0)), state.range(1) != 0);
    // The same frequencies every time: with reuse only the first would fill.
    bench.st->caches.reuse.enabled = false;
    double LL = Evaluate(bench.st->fit_context());  // builds the per-run tables
    for (auto _ : state) {
        LL = Evaluate(bench.st->fit_context());
        benchmark::DoNotOptimize(LL);
    }
    if (!bench.screen.empty() || !bench.file.empty()) state.SkipWithError("the evaluation printed a message");
    state.counters["LL"] = LL;
}

void BM_calc_LnL_plain(benchmark::State& state) { run<qvx::calc_LnL_plain>(state); }
void BM_calc_LnL_fast(benchmark::State& state) { run<qvx::calc_LnL>(state); }

void report_reuse(benchmark::State& state, const qvx::LikelihoodReuse& reuse) {
    auto rate = [](const qvx::CacheCounts& c) {
        const long all = c.hits + c.misses;
        return all > 0 ? static_cast<double>(c.hits) / static_cast<double>(all) : 0.0;
    };
    state.counters["table_hits"] = static_cast<double>(reuse.tables.hits);
    state.counters["table_misses"] = static_cast<double>(reuse.tables.misses);
    state.counters["table_rate"] = rate(reuse.tables);
    state.counters["moi_hits"] = static_cast<double>(reuse.moi.hits);
    state.counters["moi_misses"] = static_cast<double>(reuse.moi.misses);
    state.counters["moi_rate"] = rate(reuse.moi);
}

void BM_hillclimb(benchmark::State& state) {
    Bench bench(static_cast<int>(state.range(0)), true);
    qvx::State& s = *bench.st;
    s.caches.reuse.enabled = state.range(1) != 0;
    s.setup().data_type = 3;
    s.model.precision = 3;
    double LL = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        qvx::for_each_haplotype([&](qvx::Haplotype h) { qvx::at(s.model.freq, h) = 0.125; });
        s.model.NB_mean = 2.5;
        s.model.NB_disp = 3.2;
        s.caches.split.filled.clear();
        s.caches.reuse.moi_cache.entries.clear();
        s.caches.reuse.tables = {};
        s.caches.reuse.moi = {};
        state.ResumeTiming();
        try {
            LL = qvx::hillclimb(s.fit_context(), qvx::Movable::everything(), 0.0);
        } catch (const qvx::FatalStop&) {
            state.SkipWithError(bench.screen.c_str());
            return;
        }
        benchmark::DoNotOptimize(LL);
    }
    state.counters["LL"] = LL;
    report_reuse(state, s.caches.reuse);
}

void BM_run(benchmark::State& state, std::filesystem::path folder) {
    qvx::LikelihoodReuse reuse;
    int status = 0;
    for (auto _ : state) {
        auto st = std::make_unique<qvx::State>();
        qvx::bench::use_folder(st->setup().options, folder);
        if (const char* capacity = std::getenv("QVX_BENCH_CAPACITY"))
            st->caches.reuse.table_capacity = st->caches.reuse.moi_capacity = std::strtoul(capacity, nullptr, 10);
        std::string screen, file;
        st->out.capture(&screen, &file);
        status = qvx::run_program(*st);
        reuse = st->caches.reuse;
    }
    if (status != 0) state.SkipWithError("the run stopped");
    report_reuse(state, reuse);
}

}  // namespace

BENCHMARK(BM_hillclimb)
    ->ArgNames({"max_clones", "reuse"})
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_calc_LnL_plain)
    ->ArgNames({"max_clones", "unknown"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_calc_LnL_fast)
    ->ArgNames({"max_clones", "unknown"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (const char* folder = std::getenv("QVX_BENCH_RUN_DIR"))
        benchmark::RegisterBenchmark("BM_run", BM_run, std::filesystem::path(folder))
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
