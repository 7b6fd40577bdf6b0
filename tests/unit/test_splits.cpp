/*
 * Tests the conversion between an unrooted tree, held as n-1 join records, and its n-3 inner
 * splits, held as 0/1 rows over n taxa. The usual path takes a random tree, extracts its rows into
 * a flat pool where row r starts at r * n, rebuilds a tree from selected row indices, and compares
 * records, split sets or path lengths. Leaves keep their taxon numbers as node ids and record k
 * makes node n + k. Random cases use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "skolvar_fn.h"
#include "split_test_util.h"

using namespace skolvar;
using namespace skolvar::testutil;

namespace {

struct Join {
    int c0, c1;
};

std::vector<Join> joins_of(const std::vector<utreec_join>& tc) {
    std::vector<Join> j;
    for (const auto& r : tc) j.push_back({node_id(r.child0), node_id(r.child1)});
    return j;
}

// Pool rows 0..m-1, every row selected unless a selection is given.
std::vector<utreec_join> build_nobp(int n, const std::vector<std::vector<int>>& rows, std::vector<int> sel = {}) {
    std::vector<int> pool;
    for (const auto& r : rows) pool.insert(pool.end(), r.begin(), r.end());
    // An empty selection means every row, so this helper cannot be asked for no rows out of a
    // non-empty pool.
    if (sel.empty()) {
        sel.resize(rows.size());
        std::iota(sel.begin(), sel.end(), 0);
    }
    std::vector<utreec_join> tc(n - 1, utreec_join{-1, -1, -1, -1});
    splits2tree_nobp(n, static_cast<int>(rows.size()), sel, pool, tc);
    return tc;
}

}  // namespace

// Swapping the two sides of a split changes nothing, so one form is fixed: taxon 0 is on the
// 1-side. Row (0,1,1,0) is flipped, while (1,0,1,0) already has that form and stays.
TEST(Splits, Leading1Form) {
    std::vector<int> a{0, 1, 1, 0};
    split_leading1(4, a);
    EXPECT_EQ(a, (std::vector<int>{1, 0, 0, 1}));
    std::vector<int> b{1, 0, 1, 0};
    split_leading1(4, b);
    EXPECT_EQ(b, (std::vector<int>{1, 0, 1, 0}));
}

// The worked constructions: child ids of every record, root last.
TEST(Splits, WorkedConstructions) {
    struct Case {
        int n;
        std::vector<std::vector<int>> rows;
        std::vector<std::pair<int, int>> joins;
    };
    // In the five-taxon case row 0 separates {3,4}, so record 0 joins them as node 5. Row 1 gives
    // {0,1} as node 6, record 2 joins 2 and 6 as node 7, and the root joins 5 and 7. Three taxa
    // have no rows but still need two records.
    const std::vector<Case> cases = {
        {4, {{1, 1, 0, 0}}, {{0, 1}, {2, 4}, {3, 5}}},
        {4, {{1, 0, 1, 0}}, {{0, 2}, {1, 4}, {3, 5}}},
        {5, {{1, 1, 1, 0, 0}, {1, 1, 0, 0, 0}}, {{3, 4}, {0, 1}, {2, 6}, {5, 7}}},
        {6, {{1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, {1, 1, 1, 1, 0, 0}}, {{0, 1}, {2, 6}, {3, 7}, {4, 8}, {5, 9}}},
        {3, {}, {{0, 1}, {2, 3}}},
    };
    for (const auto& c : cases) {
        const auto tc = build_nobp(c.n, c.rows);
        ASSERT_EQ(tc.size(), c.joins.size());
        for (std::size_t k = 0; k < tc.size(); ++k) {
            EXPECT_EQ(node_id(tc[k].child0), c.joins[k].first) << "n=" << c.n << " record " << k;
            EXPECT_EQ(node_id(tc[k].child1), c.joins[k].second) << "n=" << c.n << " record " << k;
            EXPECT_EQ(tc[k].bl0, 0.1);
            // The records have room for 2(n-1) lengths, but an unrooted tree has only 2n-3 edges.
            // The root record therefore puts its whole edge in bl0; another 0.1 in bl1 would
            // lengthen every path across the root.
            EXPECT_EQ(tc[k].bl1, k + 1 == tc.size() ? 0.0 : 0.1);
        }
    }
}

TEST(Splits, FiveTaxonTreeGivesBackItsRows) {
    const std::vector<std::vector<int>> rows = {{1, 1, 1, 0, 0}, {1, 1, 0, 0, 0}};
    const auto tc = build_nobp(5, rows);
    std::vector<int> out(2 * 5);
    utreec2splits(5, tc, out);
    EXPECT_EQ(out, (std::vector<int>{1, 1, 1, 0, 0, 1, 1, 0, 0, 0}));
}

TEST(Splits, PoolInsertionGrowsWithoutCapacity) {
    const int n = 12;
    std::vector<int> pool;  // no room reserved
    int count = 0;
    std::vector<std::vector<int>> inserted;
    for (int code = 0; code < 2048; code += 3) {  // taxon 0 always on the 1-side
        std::vector<int> v(n, 0);
        v[0] = 1;
        for (int t = 1; t < n; ++t) v[t] = (code >> (t - 1)) & 1;
        EXPECT_EQ(up_usplitr(n, count, v, pool), static_cast<int>(inserted.size()));
        inserted.push_back(v);
    }
    EXPECT_EQ(count, static_cast<int>(inserted.size()));
    EXPECT_EQ(pool.size(), inserted.size() * n);
    for (std::size_t r = 0; r < inserted.size(); r += 37) {
        // Inserting a known row must return its first index and leave count alone. Trees are
        // compared by split index, so a duplicate row would make equal trees look different.
        EXPECT_EQ(up_usplitr(n, count, inserted[r], pool), static_cast<int>(r));
        EXPECT_EQ(ivsame(n, std::span<const int>(pool).subspan(r * n, n), inserted[r]), 1);
    }
    EXPECT_EQ(count, static_cast<int>(inserted.size()));
}

TEST(Splits, IvsameComparesEveryEntry) {
    const std::vector<int> a{1, 0, 1, 1}, b{1, 0, 1, 0};
    EXPECT_EQ(ivsame(4, a, a), 1);
    EXPECT_EQ(ivsame(4, a, b), 0);
    EXPECT_EQ(ivsame(3, a, b), 1);
}

// A tree rebuilt from its own splits keeps its splits and path lengths; a tree
// made by the construction is reproduced exactly, node ids included.
TEST(Splits, RebuildFromOwnSplits) {
    std::mt19937 rng(7);
    for (int n = 3; n <= 14; ++n)
        for (int rep = 0; rep < 20; ++rep) {
            const auto tc = random_tree(n, rng);
            std::vector<int> pool((n - 3) * n);
            utreec2splits(n, tc, pool);
            std::vector<int> sel(n - 3);
            std::iota(sel.begin(), sel.end(), 0);
            const auto bl = edge_lengths(n, tc);
            std::vector<utreec_join> re(n - 1, utreec_join{0, 0, -5, -5});
            splits2tree_bl(n, n - 3, sel, pool, bl, re);
            EXPECT_EQ(split_set(n, re), split_set(n, tc)) << n;
            // The rebuilt tree may add the same edge lengths in another order, so the path lengths
            // are compared with a tolerance.
            const auto d0 = path_lengths(n, tc), d1 = path_lengths(n, re);
            for (std::size_t k = 0; k < d0.size(); ++k) EXPECT_NEAR(d0[k], d1[k], 1e-12);
            EXPECT_EQ(re[n - 2].bl1, 0.0);

            std::vector<int> pool2((n - 3) * n);
            utreec2splits(n, re, pool2);
            std::vector<utreec_join> again(n - 1);
            splits2tree_bl(n, n - 3, sel, pool2, edge_lengths(n, re), again);
            // The first rebuild may number its nodes differently from the random tree, so only
            // splits and paths were compared. This one starts from the construction's own output
            // and must match record for record.
            EXPECT_TRUE(same_records(re, again)) << n;
        }
}

// Only the selected rows and their pool order matter: the selection's order,
// rows around them, and the bit-set builder on the selection alone agree.
TEST(Splits, ConstructionDependsOnlyOnSelectedRowsInPoolOrder) {
    std::mt19937 rng(11);
    // 63, 64 and 65 lie around the 64-bit word boundary and 130 taxa do not fit in two words, so
    // packing errors in the bit-set builder would show here.
    for (int n : {4, 5, 7, 10, 20, 63, 64, 65, 130})
        for (int rep = 0; rep < 8; ++rep) {
            const auto tc = random_tree(n, rng);
            std::vector<int> own((n - 3) * n);
            utreec2splits(n, tc, own);
            // Pool: the tree's rows shuffled among the splits of two other trees.
            std::vector<std::pair<std::vector<int>, bool>> items;
            for (int i = 0; i < n - 3; ++i) items.push_back({{own.begin() + i * n, own.begin() + (i + 1) * n}, true});
            for (int extra = 0; extra < 2; ++extra)
                for (const auto& v : split_set(n, random_tree(n, rng))) items.push_back({v, false});
            std::shuffle(items.begin(), items.end(), rng);
            std::vector<int> pool;
            int count = 0;
            std::vector<int> sel;
            for (const auto& [v, mine] : items) {
                // The other trees can share splits with this one. A repeated row returns the index
                // of the copy already in the pool, so sel is right whichever copy the shuffle put
                // first.
                const int idx = up_usplitr(n, count, v, pool);
                if (mine) sel.push_back(idx);
            }
            ASSERT_EQ(sel.size(), static_cast<std::size_t>(n - 3));

            std::vector<utreec_join> plain(n - 1), shuffled(n - 1), grown(n - 1), fast(n - 1);
            splits2tree_nobp(n, count, sel, pool, plain);
            EXPECT_EQ(split_set(n, plain), split_set(n, tc));
            auto sel2 = sel;
            std::shuffle(sel2.begin(), sel2.end(), rng);
            splits2tree_nobp(n, count, sel2, pool, shuffled);
            EXPECT_TRUE(same_records(plain, shuffled));
            std::vector<int> more((n - 3) * n);
            utreec2splits(n, random_tree(n, rng), more);
            for (int i = 0; i < n - 3; ++i) up_usplitr(n, count, std::span<const int>(more).subspan(i * n, n), pool);
            splits2tree_nobp(n, count, sel, pool, grown);
            EXPECT_TRUE(same_records(plain, grown));

            const std::size_t w = split_words(n);
            std::vector<std::uint64_t> bits(count * w);
            for (int r = 0; r < count; ++r)
                split2bits(n, std::span<const int>(pool).subspan(r * n, n), std::span(bits).subspan(r * w, w));
            std::sort(sel.begin(), sel.end());
            SplitTreeBuilder builder(n);
            builder.build(sel, bits, fast);
            EXPECT_TRUE(same_records(plain, fast)) << n;
        }
}

TEST(Splits, LengthsGoToTheirEdges) {
    // Pool rows (1,1,1,0,0) and (1,1,0,0,0): nodes 5 = {3,4} (row 0), 6 = {0,1} (row 1).
    const std::vector<int> pool{1, 1, 1, 0, 0, 1, 1, 0, 0, 0};
    // The selection is reversed because lengths belong to pool rows, not to places in the
    // selection. bl holds the five leaf edges, then row 0 with 60 and row 1 with 70. Node 6 comes
    // from row 1 and must get 70 in record 2.
    const std::vector<int> sel{1, 0};
    const std::vector<double> bl{1, 2, 3, 4, 5, 60, 70};
    std::vector<utreec_join> tc(4, utreec_join{0, 0, 9, 9});
    splits2tree_bl(5, 2, sel, pool, bl, tc);
    EXPECT_EQ(joins_of(tc)[0].c0, 3);
    const double want[4][2] = {{4, 5}, {1, 2}, {3, 70}, {60, 0}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(tc[k].bl0, want[k][0]) << k;
        EXPECT_EQ(tc[k].bl1, want[k][1]) << k;
    }
}
