// Tree search by subtree pruning and regrafting (SPR) over split lists, by
// reverse communication, and the Robinson-Foulds distance of split lists.
//
// A tree is held as its `tree_spl`: the n-3 pool indices of its internal
// splits in ascending order. Edges of a tree are numbered 0..2n-4: edge t < n
// is the terminal edge of taxon t, edge n+m the split tree_spl[m].
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common.h"

namespace skolvar {

// Split of edge e: row e of the n x n identity for e < n, else pool row tree_spl[e-n].
void getspl_spr(int n, int e, std::span<int> out, std::span<const int> tree_spl, std::span<const int> pool,
                std::span<const int> identity);
// A and D: a and d, complemented as needed until they are disjoint.
void getAD(int n, std::span<const int> a, std::span<const int> d, std::span<int> A, std::span<int> D);
// 0 when C's 1-side holds all of A and none of D, 1 for the reverse, else -1.
int checkC(int n, std::span<const int> A, std::span<const int> D, std::span<const int> C);
// out = A joined to the side b of C, in leading-1 form.
void upsplit_spr(int n, int b, std::span<const int> A, std::span<const int> C, std::span<int> out);
// 1 for the split of a terminal edge (one 0 or one 1), else 0.
int is_termf(int n, std::span<const int> v);
// 1 when value is not among the first len entries of list.
int is_newsf(int len, int value, std::span<const int> list);
// Entries of ascending s1 (n-3) missing from ascending s2.
int rfone(int n, std::span<const int> s1, std::span<const int> s2);
// Robinson-Foulds distance of two split lists, not halved (0 .. 2(n-3)).
int rfdist(int n, std::span<const int> s1, std::span<const int> s2);
// Entries of ascending list from position start on, less 1 when value is among them.
int rfonef(int n, int value, int start, std::span<const int> list);

// Appends to the tree list (ntrees rows of n-3) every SPR neighbour of
// tree_spl that it does not yet hold, putting new splits into the pool (nspl
// rows of n). Both grow as needed. Linear scans; the search uses a faster
// equivalent.
void sprtrees(int n, std::span<const int> tree_spl, std::vector<int>& pool, int& nspl, int& ntrees,
              std::vector<int>& trees);
// Appends tree_spl to the tree list unless a row equals it; returns ntrees.
int uptrees(int n, std::span<const int> tree_spl, int& ntrees, std::vector<int>& trees);

// One SPR hill climb (first improvement, candidates by ascending RF distance
// from the best tree). The caller loops:
//   first call: hands in the start tree, returns 0, block unchanged;
//   evaluation calls: hand in the statistic (stat_block[0], smaller is better)
//     and the fitted tree last handed out; get the next candidate (every
//     length 0.1) or done = 1;
//   output call (done == 1): the nout best trees (n-1 records each) and their
//     statistics in ascending order; nout <= 0 writes nothing.
// Returns the number of trees evaluated so far. After the output call the
// object is back in its initial state.
class SprSearch {
public:
    SprSearch();
    ~SprSearch();
    SprSearch(SprSearch&&) noexcept;
    SprSearch& operator=(SprSearch&&) noexcept;
    SprSearch(const SprSearch&) = delete;
    SprSearch& operator=(const SprSearch&) = delete;

    int spr_search(int n, int nout, int keep_bl, std::span<utreec_join> tree_block, std::span<double> stat_block,
                   int& done);

    // For callers that evaluate several candidates at once. While the search
    // runs: the trees that the next evaluation calls would hand out if none of
    // them improved on the best, at most `count` of them (fewer when the
    // candidates run out), built into block (n-1 records each) exactly as
    // those calls build them. Returns their number; the search is unchanged.
    int upcoming(int count, std::span<utreec_join> block) const;
    // Improvements so far: it changes exactly when an evaluation call replaces
    // the candidates still to be tried (the start tree counts as the first).
    long improvements() const;
    // The best statistic so far (meaningful after the first evaluation call).
    double best_stat() const;

private:
    struct spr_state;
    std::unique_ptr<spr_state> st_;
};

// fit(tc, slot, must_beat) fits the candidate tc, writes its fitted lengths
// back into it and returns its statistic. Calls with different slots (0 ..
// nslots-1) run at the same time on different threads; a slot names the
// caller's own workspace for one thread, never used by two calls at once. A
// candidate whose statistic is sure to exceed a finite must_beat can change
// neither the search nor its result: the fit may then skip its work and
// return +infinity (its lengths are never used). With an infinite must_beat
// every candidate is fitted in full.
using SprFit = std::function<double(std::span<utreec_join>, int, double)>;

// The caller's loop of the search, keeping fitted lengths: from the start tree
// in tree_block (n-1 records), up to nslots candidates are fitted at once, in
// blocks taken in candidate order; their statistics are handed to the search
// in that order, so it takes the same first improvement and visits exactly
// the trees of a loop that fits one candidate at a time (the rest of a block
// is dropped, a fault of its fits too). report(search, evaluated) is called
// after each block. On return tree_block and stats hold the best trees, best
// first, and the result is their number: nout of them, or every tree
// evaluated when nout is -1 or above that number, none when nout is 0 or
// below -1 (the search still runs).
//
// must_beat, with skip_losers: the statistic a candidate must not exceed to
// matter, from the trees evaluated before its block: the best so far, or,
// when nout trees are printed, the worst of the nout best so far once there
// are nout of them (until then, and when every tree is printed, infinity).
// The state before a block is never below the state at a candidate's own
// turn, so the search visits the trees, and prints the lines, it would
// without skipping. Without skip_losers it is always infinity.
int spr_run(int n, int nout, std::vector<utreec_join>& tree_block, std::vector<double>& stats, int nslots,
            const SprFit& fit, const std::function<void(const SprSearch&, int)>& report = {},
            bool skip_losers = true);

}  // namespace skolvar
