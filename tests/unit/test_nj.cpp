#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "nj.h"
#include "treecode.h"

using namespace skolvar;

namespace {

// Full symmetric matrix from the pairs in pair order; the upper triangle and
// the diagonal hold NaN, which nj must neither read nor write.
std::vector<double> lower_dmat(int n, const std::vector<double>& pairs) {
    std::vector<double> d(n * n, std::numeric_limits<double>::quiet_NaN());
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) d[j * n + i] = pairs[pair_index(i, j, n)];
    return d;
}

struct Rec { double c0, c1, b0, b1; };

void expect_records(const std::vector<utreec_join>& got, const std::vector<Rec>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(got[k].child0, want[k].c0) << "record " << k;
        EXPECT_EQ(got[k].child1, want[k].c1) << "record " << k;
        EXPECT_NEAR(got[k].bl0, want[k].b0, 1e-12) << "record " << k;
        EXPECT_NEAR(got[k].bl1, want[k].b1, 1e-12) << "record " << k;
    }
}

void expect_upper_untouched(int n, const std::vector<double>& d) {
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) EXPECT_TRUE(std::isnan(d[i * n + j])) << i << "," << j;
}

}  // namespace

TEST(NeighbourJoining, FiveTaxonAdditiveTree) {
    const int n = 5;
    const std::vector<double> pairs{3, 4.5, 4.5, 4.5, 5.5, 5.5, 5.5, 6, 6, 2};
    auto d = lower_dmat(n, pairs);
    std::vector<utreec_join> joins(n - 1);
    nj(n, d, joins);
    expect_records(joins, {{3, 4, 1, 1}, {0, 1, 1, 2}, {0, 1, 0.5, 3}, {0, 1, 2, 0}});
    expect_upper_untouched(n, d);

    d = lower_dmat(n, pairs);
    std::vector<utreec_join> tc(n - 1);
    nju(n, d, tc);
    expect_records(tc, {{3, 4, 1, 1}, {0, 1, 1, 2}, {2, 6, 3, 0.5}, {5, 7, 2, 0}});
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            EXPECT_NEAR(utreecdpair(i, j, n, tc), pairs[pair_index(i, j, n)], 1e-12) << i << "-" << j;
}

TEST(NeighbourJoining, TiesJoinTheFirstPair) {
    // A-B 2, C-D 2, the rest 4: ties at both joins go to positions 0 and 1.
    const int n = 4;
    auto d = lower_dmat(n, {2, 4, 4, 4, 4, 2});
    std::vector<utreec_join> tc(n - 1);
    nju(n, d, tc);
    expect_records(tc, {{0, 1, 1, 1}, {2, 4, 1, 2}, {3, 5, 1, 0}});
}

TEST(NeighbourJoining, LengthRulesOnThreeTaxa) {
    // With three taxa the pair (0,1) is joined; va = (x+y-z)/2 and
    // vb = (x+z-y)/2 for x = D(A,B), y = D(A,C), z = D(B,C). Whole numbers
    // keep the three equal Q values exactly equal.
    struct Case { double x, y, z; Rec join; };
    for (const Case& c : {
             Case{10, 6, 8, {0, 1, 4, 6}},    // both positive
             Case{-2, 5, 1, {0, 1, -2, 0}},   // va 1, vb -3
             Case{2, 1, 7, {0, 1, 0, 2}},     // va -2, vb 4
             Case{2, 1, 3, {0, 1, 0, 2}},     // va 0, vb 2
             Case{-2, 5, 3, {0, 1, -2, 0}},   // va 0, vb -2
             Case{-4, 3, 3, {0, 1, 0, 0}},    // both negative
         }) {
        auto d = lower_dmat(3, {c.x, c.y, c.z});
        std::vector<utreec_join> joins(2);
        nj(3, d, joins);
        expect_records(joins, {c.join, {0, 1, (c.y + c.z - c.x) / 2, 0}});
        expect_upper_untouched(3, d);
    }
}

TEST(NeighbourJoining, TwoTaxa) {
    auto d = lower_dmat(2, {0.7});
    std::vector<utreec_join> joins(1);
    nj(2, d, joins);
    expect_records(joins, {{0, 1, 0.7, 0}});
    nju(2, d, joins);
    expect_records(joins, {{0, 1, 0.7, 0}});
}

TEST(NeighbourJoining, RecoversRandomAdditiveTrees) {
    std::mt19937 gen(12345);
    for (int n : {4, 6, 9, 15, 30}) {
        for (int rep = 0; rep < 5; ++rep) {
            // A random tree from random joins with positive lengths.
            std::vector<utreec_join> joins(n - 1), tree(n - 1);
            std::uniform_real_distribution<double> len(0.05, 1.0);
            for (int i = 0; i < n - 2; ++i) {
                const int m = n - i;
                int a = std::uniform_int_distribution<int>(0, m - 1)(gen);
                int b = std::uniform_int_distribution<int>(0, m - 2)(gen);
                if (b >= a) ++b;
                if (a > b) std::swap(a, b);
                joins[i] = {double(a), double(b), len(gen), len(gen)};
            }
            joins[n - 2] = {0, 1, len(gen), 0};
            ou2nu(n, joins, tree);
            std::vector<double> truth(n * n);
            utreec2dmat(n, tree, truth);

            std::vector<double> d = truth;
            std::vector<utreec_join> tc(n - 1);
            nju(n, d, tc);
            EXPECT_EQ(tc.back().bl1, 0.0);
            EXPECT_EQ(node_id(tc.back().child1), 2 * n - 3);
            std::vector<double> got(n * n);
            utreec2dmat(n, tc, got);
            for (int i = 0; i < n * n; ++i) ASSERT_NEAR(got[i], truth[i], 1e-9) << "n " << n << " entry " << i;
        }
    }
}
