#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "skolvar_fn.h"

using namespace skolvar;

namespace {

// Jukes-Cantor with one rate class.
SubstModel jc_model() {
    SubstModel jc;
    jc.smodel = 0;
    jc.nchar = 4;
    jc.freq.assign(4, 0.25);
    jc.rates = {1.0};
    jc.rate_probs = {1.0};
    return jc;
}

}  // namespace

// Under Jukes-Cantor a pair differing at a share p of its sites has the ML
// distance -3/4 ln(1 - 4p/3), which is finite exactly when p < 3/4: the
// pairs at 3/4 and beyond are the saturated ones, wherever the search stopped.
TEST(SaturatedPairs, JukesCantorPairsFromThreeQuartersOfDifferences) {
    const int L = 20, n = 5;
    const std::vector<int> differing = {2, 14, 15, 18};  // of taxon k+1 from taxon 0
    std::vector<int> codes(static_cast<std::size_t>(n) * L);
    for (int s = 0; s < L; ++s) codes[s] = s % 4;
    for (int k = 0; k < n - 1; ++k)
        for (int s = 0; s < L; ++s) {
            const int t = k + 1;
            // Each taxon shifts its differing sites by its own amount, so the
            // other pairs differ too but stay below saturation or not as they fall.
            codes[static_cast<std::size_t>(t) * L + s] = s < differing[k] ? (s % 4 + 1 + k % 3) % 4 : s % 4;
        }
    SubstModel jc = jc_model();
    PairData pd;
    mladistf(jc, L, n, codes, 1, pd);
    const std::vector<int> sat = saturated_pairs(jc, n, pd);
    for (int k = 0; k < n - 1; ++k) {
        const bool expected = differing[k] * 4 >= 3 * L;
        const bool found = std::count(sat.begin(), sat.end(), pair_index(0, k + 1, n)) == 1;
        EXPECT_EQ(found, expected) << "taxon " << k + 1 << " differs at " << differing[k] << " of " << L
                                   << " sites; distance " << pd.dmat[static_cast<std::size_t>(k + 1) * n];
    }
    // The other pairs follow the same rule, read off their own counts.
    for (int i = 1; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            int diff = 0;
            for (int s = 0; s < L; ++s) diff += codes[static_cast<std::size_t>(i) * L + s] != codes[static_cast<std::size_t>(j) * L + s];
            const bool found = std::count(sat.begin(), sat.end(), pair_index(i, j, n)) == 1;
            EXPECT_EQ(found, diff * 4 >= 3 * L) << i << " " << j << " differ at " << diff;
        }
}

// A pair without a comparable site has no counts, so its likelihood is the
// same at every distance; it is not saturated (it has no distance at all),
// while a saturated pair beside it still is.
TEST(SaturatedPairs, PairsWithoutAComparableSiteAreNotSaturated) {
    const int L = 8, n = 3;
    // Taxon 1 is all gaps where taxon 2 has states and the other way round;
    // taxon 2 differs from taxon 0 at every site it has.
    std::vector<int> codes(static_cast<std::size_t>(n) * L, 4);
    for (int s = 0; s < L; ++s) codes[static_cast<std::size_t>(s)] = s % 4;
    for (int s = 0; s < L / 2; ++s) codes[static_cast<std::size_t>(L + s)] = s % 4;
    for (int s = L / 2; s < L; ++s) codes[static_cast<std::size_t>(2 * L + s)] = (s + 1) % 4;
    SubstModel jc = jc_model();
    PairData pd;
    mladistf(jc, L, n, codes, 1, pd);
    ASSERT_EQ(pd.pair_sites[static_cast<std::size_t>(pair_index(1, 2, n))], 0);
    EXPECT_EQ(saturated_pairs(jc, n, pd), std::vector<int>{pair_index(0, 2, n)});
}
