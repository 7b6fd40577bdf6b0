// The one-tree covariance (dnacov_prtree) and the least-squares triplet and
// quartet covariance (dnacov_pr) on the benchmark alignments: HKY85, four
// discrete gamma classes, at the path lengths of the neighbour-joining tree
// fitted to the ML distances (what covmldistf does without a covtree).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "covariance.h"
#include "lsq.h"
#include "mldist.h"
#include "nj.h"

using namespace skolvar;

namespace {

// Inputs shared by the benchmarks of one size. pairs keeps the ML distances and their blocks for
// the least-squares route, tree_dmat the n x n path lengths for the one-tree route.
struct CovData {
    int n = 0, L = 0;
    SubstModel model;
    std::vector<TaxonName> names;
    std::vector<int> codes;
    PairData pairs;
    std::vector<double> tree_dmat;
};

std::string data_dir() {
    if (const char* d = std::getenv("SKOLVAR_BENCH_DATA")) return d;
    return (std::filesystem::path(__FILE__).parent_path() / "data").string();
}

// Read once per size: the distances take longer than the benchmark itself.
const CovData& cov_data(int taxa) {
    static std::map<int, std::unique_ptr<CovData>> cache;
    // A missing key gives a null pointer, so the first call for a size fills it and later calls
    // return early. Map nodes do not move, so returned references stay valid as sizes are added.
    auto& slot = cache[taxa];
    if (slot) return *slot;
    slot = std::make_unique<CovData>();
    CovData& d = *slot;
    const std::string path = data_dir() + "/dna_" + std::to_string(taxa) + ".phy";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
    // A failed open leaves f null, and the test stops there before fscanf touches it. Reading the
    // two sizes leaves the stream where mladistf_getdp goes on.
    if (!f || std::fscanf(f.get(), "%d %d", &d.n, &d.L) != 2) {
        std::fprintf(stderr, "cannot read %s (run tools/make_bench_data.sh)\n", path.c_str());
        std::exit(1);
    }
    DistSettings ds;
    ds.model = 4;
    ds.nchar = 4;
    ds.ncatG = 4;
    ds.nrate = 4;
    ds.kappa = 4.0;
    ds.alpha = 0.5;
    mladistf_getdp(f.get(), nullptr, nullptr, ds, d.n, d.L, d.model, d.names, d.codes);
    mladistf(d.model, d.L, d.n, d.codes, 1, d.pairs);
    // nju overwrites part of the matrix it is given, and tree2dmat below still needs the fitted
    // distances, so the joining works on a copy.
    std::vector<double> dm = d.pairs.dmat;
    std::vector<utreec_join> tc(d.n - 1);
    nju(d.n, dm, tc);
    d.tree_dmat.resize(static_cast<std::size_t>(d.n) * d.n);
    tree2dmat(d.n, d.pairs.dmat, tc, d.tree_dmat, 1e-12);
    return d;
}

// The fast and reference functions take the same arguments, so either can be Fn. Fetching the data
// and allocating dcov stay outside the timed loop.
template <auto Fn>
void prtree(benchmark::State& state) {
    const CovData& d = cov_data(static_cast<int>(state.range(0)));
    const std::size_t np = static_cast<std::size_t>(d.n) * (d.n - 1) / 2;
    std::vector<double> dcov(np * np);
    for (auto _ : state) {
        Fn(4, d.L, d.n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model, d.tree_dmat, dcov, d.names);
        benchmark::DoNotOptimize(dcov.data());
    }
}

template <auto Fn>
void pr(benchmark::State& state) {
    const CovData& d = cov_data(static_cast<int>(state.range(0)));
    const std::size_t np = static_cast<std::size_t>(d.n) * (d.n - 1) / 2;
    std::vector<double> dcov(np * np);
    for (auto _ : state) {
        // Unlike prtree, this passes the ML distances with the pair blocks already made at them,
        // so only small-tree blocks are computed inside the timing.
        Fn(4, d.L, d.n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model, d.pairs.dmat, d.pairs.pair_pmat,
           d.pairs.pair_dpmat, dcov, d.names);
        benchmark::DoNotOptimize(dcov.data());
    }
}

void dnacov_prtree_fast(benchmark::State& s) { prtree<dnacov_prtree>(s); }
void dnacov_prtree_ref(benchmark::State& s) { prtree<reference::dnacov_prtree>(s); }
void dnacov_pr_fast(benchmark::State& s) { pr<dnacov_pr>(s); }
void dnacov_pr_ref(benchmark::State& s) { pr<reference::dnacov_pr>(s); }

}  // namespace

// The work grows with the four-taxon sets: 4845 at 20 taxa, 230300 at 50.
BENCHMARK(dnacov_prtree_fast)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(dnacov_prtree_ref)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(dnacov_pr_fast)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(dnacov_pr_ref)->Arg(20)->Unit(benchmark::kMillisecond);
