// The ML distances of every pair (mladistf) on the benchmark alignments:
// DNA under HKY85 and protein under WAG, each with four discrete gamma classes
// of shape 0.5. The thread count is OpenMP's (OMP_NUM_THREADS).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mldist.h"

using namespace skolvar;

namespace {

struct Alignment {
    int n = 0, L = 0;
    SubstModel model;
    std::vector<TaxonName> names;
    std::vector<int> codes;
};

std::string data_dir() {
    if (const char* d = std::getenv("SKOLVAR_BENCH_DATA")) return d;
    return (std::filesystem::path(__FILE__).parent_path() / "data").string();
}

// file: "dna_50" or "protein_50"; read once.
const Alignment& alignment(const std::string& file) {
    static std::map<std::string, std::unique_ptr<Alignment>> cache;
    auto& slot = cache[file];
    if (slot) return *slot;
    slot = std::make_unique<Alignment>();
    Alignment& a = *slot;
    const std::string path = data_dir() + "/" + file + ".phy";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
    if (!f || std::fscanf(f.get(), "%d %d", &a.n, &a.L) != 2) {
        std::fprintf(stderr, "cannot read %s (run tools/make_bench_data.sh)\n", path.c_str());
        std::exit(1);
    }
    DistSettings ds;
    if (file.rfind("protein", 0) == 0) {
        ds.nchar = 20;
        ds.model = 3;
        ds.aaRatefile = "wag.dat";
    } else {
        ds.nchar = 4;
        ds.model = 4;  // HKY85
        ds.kappa = 4.0;
    }
    ds.alpha = 0.5;
    ds.ncatG = 4;
    ds.nrate = 4;
    mladistf_getdp(f.get(), nullptr, nullptr, ds, a.n, a.L, a.model, a.names, a.codes);
    return a;
}

void run(benchmark::State& state, const std::string& file) {
    const Alignment& a = alignment(file);
    SubstModel model = a.model;
    PairData out;
    for (auto _ : state) {
        mladistf(model, a.L, a.n, a.codes, 1, out);
        benchmark::DoNotOptimize(out.dmat.data());
    }
}

void mladistf_dna(benchmark::State& s) { run(s, "dna_" + std::to_string(s.range(0))); }
void mladistf_protein(benchmark::State& s) { run(s, "protein_" + std::to_string(s.range(0))); }

}  // namespace

BENCHMARK(mladistf_dna)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mladistf_protein)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
