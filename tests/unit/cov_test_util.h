// Shared fixture of the covariance tests: an alignment's codes and distances
// with the per-pair tables that the variance and covariance routines read.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "models.h"
#include "seqio.h"

namespace skolvar::testutil {

struct CovData {
    int n = 0, L = 0;
    SubstModel model;
    std::vector<int> codes, pair_sites, pair_counts;
    std::vector<double> dmat, pmat, dpmat, d2pmat;
    std::vector<TaxonName> names;
    int npairs() const { return n * (n - 1) / 2; }
};

// Fills the pair sites, joint counts and transition blocks (with their first
// and second derivatives) of every pair from d.codes and d.dmat.
inline void fill_pair_tables(CovData& d) {
    const int n = d.n, L = d.L, a = d.model.nchar, a2 = a * a, K = d.model.nrate();
    const int P = d.npairs();
    d.pair_sites.assign(P, 0);
    d.pair_counts.assign(static_cast<std::size_t>(a2) * P, 0);
    d.pmat.assign(static_cast<std::size_t>(a2) * K * P, 0.0);
    d.dpmat.assign(d.pmat.size(), 0.0);
    d.d2pmat.assign(d.pmat.size(), 0.0);
    const std::span<const int> codes(d.codes);
    for (int i = 0, p = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j, ++p) {
            d.pair_sites[p] = pchar_freqi(a, L, codes.subspan(i * L, L), codes.subspan(j * L, L),
                                          std::span<int>(d.pair_counts).subspan(a2 * p, a2));
            const std::array<utreec_join, 1> tc = {utreec_join{0, 1, d.dmat[i * n + j], 0}};
            const std::size_t at = static_cast<std::size_t>(a2) * K * p, len = static_cast<std::size_t>(a2) * K;
            transm_rate(d.model, 2, tc, 2, std::span<double>(d.pmat).subspan(at, len),
                        std::span<double>(d.dpmat).subspan(at, len), std::span<double>(d.d2pmat).subspan(at, len));
        }
}

}  // namespace skolvar::testutil
