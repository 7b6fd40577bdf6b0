/*
 * Translates joins into node-numbered records and moves edge lengths between records and a flat
 * vector. Leaves are nodes 0..n-1 and record i creates node n+i, so children come before their
 * parents and the last record is the root. The length and path routines all rely on that order. An
 * unrooted tree has one edge fewer than the rooted records show, so the two root lengths count as
 * a single edge.
 */
#include "treecode.h"

#include <utility>
#include <vector>

namespace skolvar {

void ou2nu(int n, std::span<const utreec_join> nj_list, std::span<utreec_join> tc) {
    SKV_ASSERT(n >= 2 && nj_list.size() >= static_cast<std::size_t>(n - 1) &&
               tc.size() >= static_cast<std::size_t>(n - 1));
    // ids[p]: the node now standing at cluster position p.
    std::vector<int> ids(static_cast<std::size_t>(n));
    for (int p = 0; p < n; ++p) ids[static_cast<std::size_t>(p)] = p;
    int m = n;
    for (int i = 0; i < n - 1; ++i) {
        const utreec_join& j = nj_list[static_cast<std::size_t>(i)];
        const int a = node_id(j.child0);
        const int b = node_id(j.child1);
        // With a < b, erasing position b leaves position a where it is.
        SKV_ASSERT(0 <= a && a < b && b < m);
        utreec_join& r = tc[static_cast<std::size_t>(i)];
        r = {static_cast<double>(ids[static_cast<std::size_t>(a)]),
             static_cast<double>(ids[static_cast<std::size_t>(b)]), j.bl0, j.bl1};
        // The new node takes the lower position and the upper one closes up. For n = 4, joining
        // positions 0 and 1 turns 0,1,2,3 into 4,2,3.
        ids[static_cast<std::size_t>(a)] = n + i;
        ids.erase(ids.begin() + b);
        --m;
        // Positions ascend but ids need not: joining 4 and 2 from the list 4,2,3 is stored as 2,4,
        // with the lengths following their children.
        if (r.child0 > r.child1) {
            std::swap(r.child0, r.child1);
            std::swap(r.bl0, r.bl1);
        }
    }
}

void utreec2bl(int n, std::span<const utreec_join> tc, std::span<double> node_bl) {
    SKV_ASSERT(n >= 2 && tc.size() >= static_cast<std::size_t>(n - 1) &&
               node_bl.size() >= static_cast<std::size_t>(2 * n - 3));
    for (int k = 0; k < n - 2; ++k) {
        const utreec_join& r = tc[static_cast<std::size_t>(k)];
        node_bl[static_cast<std::size_t>(node_id(r.child0))] = r.bl0;
        node_bl[static_cast<std::size_t>(node_id(r.child1))] = r.bl1;
    }
    const utreec_join& root = tc[static_cast<std::size_t>(n - 2)];
    // Needs child0 < child1 at the root, as ou2nu leaves it: child1 is then node 2n-3, which has
    // no entry in node_bl.
    node_bl[static_cast<std::size_t>(node_id(root.child0))] = root.bl0 + root.bl1;
}

void bl2utreec(int n, std::span<const double> node_bl, std::span<utreec_join> tc) {
    SKV_ASSERT(n >= 2 && tc.size() >= static_cast<std::size_t>(n - 1) &&
               node_bl.size() >= static_cast<std::size_t>(2 * n - 3));
    for (int k = 0; k < n - 2; ++k) {
        utreec_join& r = tc[static_cast<std::size_t>(k)];
        r.bl0 = node_bl[static_cast<std::size_t>(node_id(r.child0))];
        r.bl1 = node_bl[static_cast<std::size_t>(node_id(r.child1))];
    }
    utreec_join& root = tc[static_cast<std::size_t>(n - 2)];
    root.bl0 = node_bl[static_cast<std::size_t>(node_id(root.child0))];
    // The whole root edge now lies on child0's side. Path lengths between leaves stay the same,
    // but an earlier division of that edge is not restored.
    root.bl1 = 0.0;
}

double utreecdpair(int a, int b, int n, std::span<const utreec_join> tc) {
    if (a == b) return 0.0;
    // Records are bottom-up, so one pass carries both walkers up to their
    // meeting node; a path through the root collects both root lengths.
    double sum = 0.0;
    // When both walkers are children of one record, both lengths are added before the test. If one
    // node is an ancestor of the other, the lower walker climbs until it reaches that id.
    for (int r = 0; r < n - 1; ++r) {
        const utreec_join& j = tc[static_cast<std::size_t>(r)];
        const int c0 = node_id(j.child0);
        const int c1 = node_id(j.child1);
        if (c0 == a) { sum += j.bl0; a = n + r; }
        if (c0 == b) { sum += j.bl0; b = n + r; }
        if (c1 == a) { sum += j.bl1; a = n + r; }
        if (c1 == b) { sum += j.bl1; b = n + r; }
        if (a == b) return sum;
    }
    return sum;
}

// Every pair scans the records afresh, so the cost grows with the cube of n.
void utreec2dmat(int n, std::span<const utreec_join> tc, std::span<double> tree_dmat) {
    SKV_ASSERT(n >= 2 && tree_dmat.size() >= static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
    const auto un = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < un * un; ++i) tree_dmat[i] = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const double d = utreecdpair(i, j, n, tc);
            tree_dmat[static_cast<std::size_t>(i) * un + static_cast<std::size_t>(j)] = d;
            tree_dmat[static_cast<std::size_t>(j) * un + static_cast<std::size_t>(i)] = d;
        }
}

}  // namespace skolvar
