// An alignment as the distance step leaves it for the covariance and fitting
// code: codes, model, and (once estimated) the per-pair tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "lsq.h"
#include "mldist.h"
#include "nj.h"

namespace skolvar::testing {

struct AlignedData {
    int n = 0, L = 0;
    SubstModel model;
    std::vector<TaxonName> names;
    std::vector<int> codes;
    PairData pairs;
    std::vector<double> tree_dmat;  // path lengths of the neighbour-joining tree, once add_nj_tree ran
    int npairs() const { return n * (n - 1) / 2; }
};

// Header and sequences only; the distances are left to the caller.
inline AlignedData read_alignment(std::FILE* f, const DistSettings& ds) {
    AlignedData d;
    EXPECT_EQ(std::fscanf(f, "%d %d", &d.n, &d.L), 2);
    mladistf_getdp(f, nullptr, nullptr, ds, d.n, d.L, d.model, d.names, d.codes);
    return d;
}

inline void add_nj_tree(AlignedData& d) {
    std::vector<double> dm = d.pairs.dmat;
    std::vector<utreec_join> tc(d.n - 1);
    nju(d.n, dm, tc);
    d.tree_dmat.resize(static_cast<std::size_t>(d.n) * d.n);
    tree2dmat(d.n, d.pairs.dmat, tc, d.tree_dmat, 1e-12);
}

}  // namespace skolvar::testing
