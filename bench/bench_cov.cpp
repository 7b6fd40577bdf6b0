// The ML distances (mladistf), the one-tree covariance (dnacov_prtree) and
// the least-squares triplet and quartet covariance (dnacov_pr) on the
// benchmark alignments: DNA under HKY85, proteins under WAG with the observed
// frequencies, both with four discrete gamma classes; the covariances at the
// path lengths of the neighbour-joining tree fitted to the ML distances (what
// covmldistf does without a covtree).
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_data.h"
#include "covariance.h"

using namespace skolvar;

namespace {

using bench::BenchData;
using bench::Kind;

template <auto Fn, Kind kind = Kind::dna>
void prtree(benchmark::State& state) {
    const BenchData& d = bench::bench_data(kind, static_cast<int>(state.range(0)));
    const std::size_t np = static_cast<std::size_t>(d.n) * (d.n - 1) / 2;
    std::vector<double> dcov(np * np);
    for (auto _ : state) {
        Fn(d.model.nchar, d.L, d.n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model, d.tree_dmat, dcov,
           d.names);
        benchmark::DoNotOptimize(dcov.data());
    }
}

template <auto Fn>
void pr(benchmark::State& state) {
    const BenchData& d = bench::bench_data(Kind::dna, static_cast<int>(state.range(0)));
    const std::size_t np = static_cast<std::size_t>(d.n) * (d.n - 1) / 2;
    std::vector<double> dcov(np * np);
    for (auto _ : state) {
        Fn(4, d.L, d.n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model, d.pairs.dmat, d.pairs.pair_pmat,
           d.pairs.pair_dpmat, dcov, d.names);
        benchmark::DoNotOptimize(dcov.data());
    }
}

void dnacov_prtree_fast(benchmark::State& s) { prtree<dnacov_prtree>(s); }
void dnacov_prtree_protein(benchmark::State& s) { prtree<dnacov_prtree, Kind::protein>(s); }
void dnacov_prtree_ref(benchmark::State& s) { prtree<reference::dnacov_prtree>(s); }
void dnacov_pr_fast(benchmark::State& s) { pr<dnacov_pr>(s); }
void dnacov_pr_ref(benchmark::State& s) { pr<reference::dnacov_pr>(s); }

}  // namespace

BENCHMARK(dnacov_prtree_protein)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(dnacov_prtree_fast)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(dnacov_prtree_ref)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(dnacov_pr_fast)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(dnacov_pr_ref)->Arg(20)->Unit(benchmark::kMillisecond);
