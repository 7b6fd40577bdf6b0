// The benchmark alignments, read once each: DNA under HKY85 (kappa 4) or
// proteins under WAG with the observed frequencies, both with four discrete
// gamma classes of shape 0.5, with their ML distances and the path lengths of
// the neighbour-joining tree fitted to them (what covmldistf uses without a
// covtree). Files: bench/data/dna_N.phy, protein_N.phy
// (tools/make_bench_data.sh), or the folder SKOLVAR_BENCH_DATA names.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsq.h"
#include "mldist.h"
#include "nj.h"

namespace skolvar::bench {

enum class Kind { dna, protein };

struct BenchData {
    int n = 0, L = 0;
    SubstModel model;
    std::vector<TaxonName> names;
    std::vector<int> codes;
    PairData pairs;
    std::vector<double> tree_dmat;
    std::size_t npairs() const { return static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2; }
};

inline DistSettings bench_settings(Kind kind) {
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

inline const BenchData& bench_data(Kind kind, int taxa) {
    static std::map<std::pair<Kind, int>, std::unique_ptr<BenchData>> cache;
    auto& slot = cache[{kind, taxa}];
    if (slot) return *slot;
    slot = std::make_unique<BenchData>();
    BenchData& d = *slot;
    const char* dir = std::getenv("SKOLVAR_BENCH_DATA");
    const std::string path = (dir ? std::filesystem::path(dir) : std::filesystem::path(__FILE__).parent_path() / "data") /
                             ((kind == Kind::dna ? "dna_" : "protein_") + std::to_string(taxa) + ".phy");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r"), std::fclose);
    if (!f || std::fscanf(f.get(), "%d %d", &d.n, &d.L) != 2) {
        std::fprintf(stderr, "cannot read %s (run tools/make_bench_data.sh)\n", path.c_str());
        std::exit(1);
    }
    mladistf_getdp(f.get(), nullptr, nullptr, bench_settings(kind), d.n, d.L, d.model, d.names, d.codes);
    mladistf(d.model, d.L, d.n, d.codes, 1, d.pairs);
    std::vector<double> dm = d.pairs.dmat;
    std::vector<utreec_join> tc(static_cast<std::size_t>(d.n - 1));
    nju(d.n, dm, tc);
    d.tree_dmat.resize(static_cast<std::size_t>(d.n) * static_cast<std::size_t>(d.n));
    tree2dmat(d.n, d.pairs.dmat, tc, d.tree_dmat, 1e-12);
    return d;
}

}  // namespace skolvar::bench
