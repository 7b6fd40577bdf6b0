// The covariance methods that read the alignment site by site: observed
// patterns (dnacov_fr) and per-site scores (dnacov), on the DNA benchmark
// alignments under HKY85 with four discrete gamma classes, at the ML blocks.
// The thread count is OpenMP's (OMP_NUM_THREADS).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_data.h"
#include "covariance.h"
#include "sitecov.h"

using namespace skolvar;

namespace {

void observed(benchmark::State& state) {
    const bench::BenchData& d = bench::bench_data(bench::Kind::dna, static_cast<int>(state.range(0)));
    const std::size_t np = static_cast<std::size_t>(d.n) * (d.n - 1) / 2;
    std::vector<double> dcov(np * np);
    for (auto _ : state) {
        dnacov_fr(4, d.L, d.n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model.rate_probs, d.model.freq,
                  d.pairs.pair_pmat, d.pairs.pair_dpmat, dcov, d.names);
        benchmark::DoNotOptimize(dcov.data());
    }
}

void site_scores(benchmark::State& state) {
    const bench::BenchData& d = bench::bench_data(bench::Kind::dna, static_cast<int>(state.range(0)));
    const std::size_t np = static_cast<std::size_t>(d.n) * (d.n - 1) / 2;
    std::vector<double> dcov(np * np);
    for (auto _ : state) {
        dnacov(4, d.L, d.n, d.codes, d.model.nrate(), d.model.rate_probs, d.pairs.pair_pmat, d.pairs.pair_dpmat,
               d.pairs.pair_d2pmat, dcov, 0);
        benchmark::DoNotOptimize(dcov.data());
    }
}

}  // namespace

BENCHMARK(observed)->Name("dnacov_fr")->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(site_scores)->Name("dnacov_sites")->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
