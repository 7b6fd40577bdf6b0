// The covariance methods that read the alignment site by site: observed
// patterns (dnacov_fr) and per-site scores (dnacov), on the DNA benchmark
// alignments under HKY85 with four discrete gamma classes, at the ML blocks.
// The thread count is OpenMP's (OMP_NUM_THREADS).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "covariance.h"
#include "mldist.h"
#include "sitecov.h"

using namespace skolvar;

namespace {

struct SiteData {
    int n = 0, L = 0;
    SubstModel model;
    std::vector<TaxonName> names;
    std::vector<int> codes;
    PairData pairs;
};

std::string data_dir() {
    if (const char* d = std::getenv("SKOLVAR_BENCH_DATA")) return d;
    return (std::filesystem::path(__FILE__).parent_path() / "data").string();
}

const SiteData& site_data(int taxa) {
    static std::map<int, std::unique_ptr<SiteData>> cache;
    auto& slot = cache[taxa];
    if (slot) return *slot;
    slot = std::make_unique<SiteData>();
    SiteData& d = *slot;
    const std::string path = data_dir() + "/dna_" + std::to_string(taxa) + ".phy";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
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
    return d;
}

void observed(benchmark::State& state) {
    const SiteData& d = site_data(static_cast<int>(state.range(0)));
    const std::size_t np = static_cast<std::size_t>(d.n) * (d.n - 1) / 2;
    std::vector<double> dcov(np * np);
    for (auto _ : state) {
        dnacov_fr(4, d.L, d.n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model.rate_probs, d.model.freq,
                  d.pairs.pair_pmat, d.pairs.pair_dpmat, dcov, d.names);
        benchmark::DoNotOptimize(dcov.data());
    }
}

void site_scores(benchmark::State& state) {
    const SiteData& d = site_data(static_cast<int>(state.range(0)));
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
