// Helpers shared by the split, search and fit tests: random tree codes and
// independent reference computations on them.
#pragma once

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "common.h"
#include "splits.h"

namespace skolvar::testutil {

// A random tree code by joining random pairs of clusters; lengths in (0.01, 1).
inline std::vector<utreec_join> random_tree(int n, std::mt19937& rng) {
    std::vector<int> clusters(n);
    for (int t = 0; t < n; ++t) clusters[t] = t;
    std::uniform_real_distribution<double> len(0.01, 1.0);
    std::vector<utreec_join> tc(n - 1);
    for (int k = 0; k < n - 1; ++k) {
        const int m = static_cast<int>(clusters.size());
        int a = std::uniform_int_distribution<int>(0, m - 1)(rng);
        int b = std::uniform_int_distribution<int>(0, m - 2)(rng);
        if (b >= a) ++b;
        const int lo = std::min(clusters[a], clusters[b]);
        const int hi = std::max(clusters[a], clusters[b]);
        tc[k] = {double(lo), double(hi), len(rng), len(rng)};
        clusters.erase(clusters.begin() + std::max(a, b));
        clusters[std::min(a, b)] = n + k;
    }
    tc[n - 2].bl1 = 0.0;
    return tc;
}

// A random tree code: n-2 joins of random clusters, then the root joins the
// last two (its child1 is then node 2n-3); each record's lengths are two
// calls of length(), drawn after its pair.
template <class Length>
std::vector<utreec_join> random_joins(int n, std::mt19937& gen, Length&& length) {
    std::vector<int> open(static_cast<std::size_t>(n));
    std::iota(open.begin(), open.end(), 0);
    std::vector<utreec_join> tc;
    for (int k = 0; k < n - 1; ++k) {
        int a = 0, b = 1;
        if (k < n - 2) {
            a = std::uniform_int_distribution<int>(0, static_cast<int>(open.size()) - 1)(gen);
            do b = std::uniform_int_distribution<int>(0, static_cast<int>(open.size()) - 1)(gen);
            while (b == a);
        }
        const int c0 = std::min(open[a], open[b]), c1 = std::max(open[a], open[b]);
        tc.push_back({double(c0), double(c1), length(), length()});
        open.erase(open.begin() + std::max(a, b));
        open.erase(open.begin() + std::min(a, b));
        open.push_back(n + k);
    }
    return tc;
}

// Leaf-to-leaf path lengths (n x n) through parent links, the root edge being
// the sum of the two root lengths.
inline std::vector<double> path_lengths(int n, const std::vector<utreec_join>& tc) {
    const int nodes = 2 * n - 1;
    std::vector<int> parent(nodes, -1);
    std::vector<double> up(nodes, 0.0);
    for (int k = 0; k < n - 1; ++k) {
        parent[node_id(tc[k].child0)] = n + k;
        up[node_id(tc[k].child0)] = tc[k].bl0;
        parent[node_id(tc[k].child1)] = n + k;
        up[node_id(tc[k].child1)] = tc[k].bl1;
    }
    std::vector<double> d(n * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            std::vector<double> dist_to(nodes, -1.0);
            double s = 0;
            for (int v = i; v >= 0; v = parent[v]) dist_to[v] = s, s += up[v];
            s = 0;
            int v = j;
            while (dist_to[v] < 0) s += up[v], v = parent[v];
            d[i * n + j] = s + dist_to[v];
        }
    return d;
}

// The internal splits of a tree as a set of 0/1 vectors (independent of node ids).
inline std::set<std::vector<int>> split_set(int n, const std::vector<utreec_join>& tc) {
    std::vector<int> rows(std::max(n - 3, 0) * n);
    utreec2splits(n, tc, rows);
    std::set<std::vector<int>> s;
    for (int i = 0; i < n - 3; ++i) s.insert(std::vector<int>(rows.begin() + i * n, rows.begin() + (i + 1) * n));
    return s;
}

inline std::vector<double> edge_lengths(int n, const std::vector<utreec_join>& tc) {
    std::vector<double> bl(2 * n - 3, 0.0);
    for (int k = 0; k < n - 2; ++k) {
        bl[node_id(tc[k].child0)] = tc[k].bl0;
        bl[node_id(tc[k].child1)] = tc[k].bl1;
    }
    bl[node_id(tc[n - 2].child0)] = tc[n - 2].bl0 + tc[n - 2].bl1;
    return bl;
}

inline bool same_records(const std::vector<utreec_join>& a, const std::vector<utreec_join>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].child0 != b[k].child0 || a[k].child1 != b[k].child1 || a[k].bl0 != b[k].bl0 || a[k].bl1 != b[k].bl1)
            return false;
    return true;
}

}  // namespace skolvar::testutil
