// The ML distances of every pair (mladistf) on the benchmark alignments:
// DNA under HKY85 and protein under WAG, each with four discrete gamma classes
// of shape 0.5. The thread count is OpenMP's (OMP_NUM_THREADS).
#include <benchmark/benchmark.h>

#include "bench_data.h"

using namespace skolvar;

namespace {

void run(benchmark::State& state, bench::Kind kind) {
    const bench::BenchData& a = bench::bench_data(kind, static_cast<int>(state.range(0)));
    SubstModel model = a.model;
    PairData out;
    for (auto _ : state) {
        mladistf(model, a.L, a.n, a.codes, 1, out);
        benchmark::DoNotOptimize(out.dmat.data());
    }
}

void mladistf_dna(benchmark::State& s) { run(s, bench::Kind::dna); }
void mladistf_protein(benchmark::State& s) { run(s, bench::Kind::protein); }

}  // namespace

BENCHMARK(mladistf_dna)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mladistf_protein)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
