/*
 * Checks tree-code conversions and distances on small unrooted trees with hand-computed lengths.
 * Record k joins two existing nodes into node n + k, so later records can refer to earlier ones.
 * The same five-taxon tree feeds the distance, edge-vector and join-list tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "treecode.h"

using namespace skolvar;

namespace {

// Taxa A..E: ((A:1,B:2):0.5,C:3) joined to (D:1,E:1) by a root edge of 2.
std::vector<utreec_join> five_taxon_tree(double root_bl0, double root_bl1) {
    // With n = 5, D and E form node 5, A and B node 6, C and node 6 node 7; the last record holds
    // the root edge between 5 and 7.
    return {{3, 4, 1, 1}, {0, 1, 1, 2}, {2, 6, 3, 0.5}, {5, 7, root_bl0, root_bl1}};
}

void expect_same_joins(const std::vector<utreec_join>& got, const std::vector<utreec_join>& want) {
    // A size mismatch leaves this helper before the loop could index past the shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].child0, want[k].child0) << "record " << k;
        EXPECT_EQ(got[k].child1, want[k].child1) << "record " << k;
        EXPECT_DOUBLE_EQ(got[k].bl0, want[k].bl0) << "record " << k;
        EXPECT_DOUBLE_EQ(got[k].bl1, want[k].bl1) << "record " << k;
    }
}

}  // namespace

TEST(TreeCode, PathLengthsOfFiveTaxonTree) {
    const int n = 5;
    // The split of the root edge between bl0 and bl1 must not matter.
    for (auto [r0, r1] : {std::pair{2.0, 0.0}, std::pair{1.5, 0.5}}) {
        const auto tc = five_taxon_tree(r0, r1);
        struct Case { int a, b; double d; };
        // B to E is 2 + 0.5 + 2 + 1 = 5.5; the pair 5, 7 covers internal nodes.
        for (const Case& c : {Case{0, 1, 3}, Case{0, 2, 4.5}, Case{0, 3, 4.5}, Case{1, 4, 5.5},
                              Case{2, 3, 6}, Case{3, 4, 2}, Case{2, 2, 0}, Case{5, 7, 2}}) {
            EXPECT_DOUBLE_EQ(utreecdpair(c.a, c.b, n, tc), c.d) << c.a << "-" << c.b;
            EXPECT_DOUBLE_EQ(utreecdpair(c.b, c.a, n, tc), c.d) << c.b << "-" << c.a;
        }
        // No distance is negative, so an entry left unwritten shows up as -1.
        std::vector<double> dm(n * n, -1.0);
        utreec2dmat(n, tc, dm);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(dm[i * n + i], 0.0);
            for (int j = 0; j < n; ++j) {
                EXPECT_EQ(dm[i * n + j], dm[j * n + i]);
                if (i != j) {
                    EXPECT_DOUBLE_EQ(dm[i * n + j], utreecdpair(i, j, n, tc));
                }
            }
        }
    }
}

TEST(TreeCode, SelfDistanceIgnoresRecords) {
    // An empty span: the walk must not look at any record.
    EXPECT_EQ(utreecdpair(3, 3, 5, std::span<const utreec_join>{}), 0.0);
}

TEST(TreeCode, EdgeVectorRoundTrip) {
    const int n = 5;
    // Indexed by child node; slot 5 holds the whole root edge, and node 7 has no slot.
    const std::vector<double> want_bl{1, 2, 3, 1, 1, 2, 0.5};
    for (auto [r0, r1] : {std::pair{2.0, 0.0}, std::pair{1.5, 0.5}}) {
        auto tc = five_taxon_tree(r0, r1);
        std::vector<double> bl(2 * n - 3, -1.0);
        utreec2bl(n, tc, bl);
        for (std::size_t v = 0; v < bl.size(); ++v) EXPECT_DOUBLE_EQ(bl[v], want_bl[v]) << "node " << v;
        for (auto& r : tc) r.bl0 = r.bl1 = -9.0;
        bl2utreec(n, bl, tc);
        // The split is not kept in bl: the full 2 returns on bl0, even from 1.5 + 0.5.
        expect_same_joins(tc, five_taxon_tree(2.0, 0.0));
    }
}

TEST(TreeCode, EdgeVectorOfThreeTaxa) {
    const int n = 3;
    std::vector<utreec_join> tc{{0, 1, 0.1, 0.2}, {2, 3, 0.25, 0.05}};
    std::vector<double> bl(3);
    utreec2bl(n, tc, bl);
    EXPECT_DOUBLE_EQ(bl[0], 0.1);
    EXPECT_DOUBLE_EQ(bl[1], 0.2);
    EXPECT_DOUBLE_EQ(bl[2], 0.3);
}

TEST(TreeCode, JoinListToTreeCode) {
    const int n = 5;
    // Children here are positions in the shrinking list of clusters: the merged one takes the
    // first position and later ones shift down. The third join thus pairs node 6 with C, stored as
    // 2, 6 with the lengths swapped to match.
    const std::vector<utreec_join> joins{{3, 4, 1, 1}, {0, 1, 1, 2}, {0, 1, 0.5, 3}, {0, 1, 2, 0}};
    std::vector<utreec_join> tc(n - 1);
    ou2nu(n, joins, tc);
    expect_same_joins(tc, {{3, 4, 1, 1}, {0, 1, 1, 2}, {2, 6, 3, 0.5}, {5, 7, 0, 2}});
}
