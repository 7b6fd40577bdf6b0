/*
 * Runs the tree search from start tree to printed result. The search object proposes trees and the
 * caller's fit scores them, both passing data through tree_block and stats. Once no candidate is
 * left, the same two vectors are enlarged to receive the ranked trees.
 */
#include "run_search.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace skolvar {

namespace {
std::size_t sz(int v) { return static_cast<std::size_t>(v); }
}  // namespace

void search_start_tree(RunData& d, int n, std::span<utreec_join> tc) {
    if (d.ntree_texts() > 0) {
        treecsnl(n, d.tree_text(0), d.taxon_names, tc, 1);
        return;
    }
    // nju is handed a copy, so the distances in d stay as they are for the later fits.
    std::vector<double> copy(d.pairs.dmat);
    nju(n, copy, tc);
}

int run_search(int n, int ntrees, std::vector<utreec_join>& tree_block, std::vector<double>& stats,
               const std::function<double(std::span<utreec_join>)>& fit) {
    SprSearch search;
    const int keep_bl = 1;
    int done = 0;
    // -1 while the search runs, 0 once it is used up (the next call is the
    // output call), 1 after the output call.
    int phase = -1;
    // One slot is enough while searching: it carries the latest statistic back to the search.
    stats.assign(1, 0.0);
    while (phase <= 0) {
        const int count = search.spr_search(n, ntrees, keep_bl, tree_block, stats, done);
        if (done == 0) {
            // The first call returns the start tree itself, so that is scored first. The fit may
            // rewrite the lengths in place, and the next call reads them with the statistic.
            stats[0] = fit(std::span(tree_block).first(sz(n - 1)));
            continue;
        }
        if (phase < 0) {
            // -1 asks for every evaluated tree, and larger requests are cut to that number. The
            // vectors must grow before the output call, which gets them as spans and cannot
            // enlarge them.
            if (ntrees == -1 || ntrees > count) ntrees = count;
            if (ntrees > 0) {
                tree_block.resize(sz(ntrees) * sz(n - 1));
                stats.resize(sz(ntrees));
            }
        }
        ++phase;
    }
    // Requests of 0 or below -1 skip the resizing and report no trees.
    return std::max(ntrees, 0);
}

void print_search_results(int n, int count, int df, std::span<const utreec_join> trees,
                          std::span<const double> stats, std::span<const TaxonName> taxon_names) {
    std::string tree_buf;
    for (int i = 0; i < count; ++i) {
        const double stat = stats[sz(i)];
        // The second number is the upper tail, the chance of a statistic larger than this one with
        // df degrees of freedom.
        std::printf("%f %f ", stat, 1 - pchisq(stat, df));
        ut2n(n, trees.subspan(sz(i) * sz(n - 1), sz(n - 1)), taxon_names, tree_buf);
        std::printf("%s ", tree_buf.c_str());
        std::printf("\n");
    }
}

}  // namespace skolvar
