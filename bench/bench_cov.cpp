// The ML distances (mladistf), the one-tree covariance (dnacov_prtree) and
// the least-squares triplet and quartet covariance (dnacov_pr) on the
// benchmark alignments: DNA under HKY85, proteins under WAG with the observed
// frequencies, both with four discrete gamma classes; the covariances at the
// path lengths of the neighbour-joining tree fitted to the ML distances (what
// covmldistf does without a covtree).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "covariance.h"
#include "lsq.h"
#include "mldist.h"
#include "nj.h"

using namespace skolvar;

namespace {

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

enum class Kind { dna, protein };

// The settings of the benchmark runs: HKY85 (kappa 4) or WAG with the
// observed frequencies, four discrete gamma classes of shape 0.5.
DistSettings settings(Kind kind) {
    DistSettings ds;
    ds.model = kind == Kind::dna ? 4 : 3;
    ds.nchar = kind == Kind::dna ? 4 : 20;
    if (kind == Kind::dna) ds.kappa = 4.0;
    else ds.aaRatefile = "wag.dat";
    ds.ncatG = 4;
    ds.nrate = 4;
    ds.alpha = 0.5;
    return ds;
}

std::unique_ptr<std::FILE, int (*)(std::FILE*)> open_alignment(Kind kind, int taxa, int& n, int& L) {
    const std::string path =
        data_dir() + (kind == Kind::dna ? "/dna_" : "/protein_") + std::to_string(taxa) + ".phy";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
    if (!f || std::fscanf(f.get(), "%d %d", &n, &L) != 2) {
        std::fprintf(stderr, "cannot read %s (run tools/make_bench_data.sh)\n", path.c_str());
        std::exit(1);
    }
    return f;
}

// Read once per alignment: the distances take longer than the covariance
// benchmarks themselves.
const CovData& cov_data(Kind kind, int taxa) {
    static std::map<std::pair<Kind, int>, std::unique_ptr<CovData>> cache;
    auto& slot = cache[{kind, taxa}];
    if (slot) return *slot;
    slot = std::make_unique<CovData>();
    CovData& d = *slot;
    const auto f = open_alignment(kind, taxa, d.n, d.L);
    mladistf_getdp(f.get(), nullptr, nullptr, settings(kind), d.n, d.L, d.model, d.names, d.codes);
    mladistf(d.model, d.L, d.n, d.codes, 1, d.pairs);
    std::vector<double> dm = d.pairs.dmat;
    std::vector<utreec_join> tc(d.n - 1);
    nju(d.n, dm, tc);
    d.tree_dmat.resize(static_cast<std::size_t>(d.n) * d.n);
    tree2dmat(d.n, d.pairs.dmat, tc, d.tree_dmat, 1e-12);
    return d;
}

template <auto Fn, Kind kind = Kind::dna>
void prtree(benchmark::State& state) {
    const CovData& d = cov_data(kind, static_cast<int>(state.range(0)));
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
    const CovData& d = cov_data(Kind::dna, static_cast<int>(state.range(0)));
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
