#include <gtest/gtest.h>

#include "skolvar_fn.h"

using namespace skolvar;

// The closed form of the pair position, and its inverse, must agree with
// counting the pairs in their listed order.
TEST(PairIndex, MatchesEnumerationOrder) {
    for (int n = 2; n <= 9; ++n) {
        int p = 0;
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) {
                EXPECT_EQ(pair_index(i, j, n), p) << n << " " << i << " " << j;
                EXPECT_EQ(pair_taxa(p, n), (std::array<int, 2>{i, j})) << n << " " << p;
                ++p;
            }
    }
}
