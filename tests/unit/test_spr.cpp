/*
 * Drives the SPR tree search through its call protocol and checks which trees it hands out, in
 * what order, and what it returns at the end. Most cases go through run_search, which plays the
 * caller: it takes a tree from the block, computes a statistic, passes it back and repeats until
 * done is set, then makes one more call to collect the best trees. The expected sequence comes
 * from plain_search_sequence, a slow search over index lists into a pool of splits. Trees are
 * compared either record by record or as sets of splits, the latter ignoring record order and
 * lengths. The later tests run spr_run, which fits candidates in blocks, and hold its results,
 * faults and printed notices against the one-at-a-time loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <set>

#include "skolvar_fn.h"
#include "split_test_util.h"
#include "thread_count.h"

using namespace skolvar;
using namespace skolvar::testutil;

namespace {

using Tree = std::vector<utreec_join>;
using StatFn = std::function<double(int, Tree&)>;

// What one complete search did. The position in handed is the evaluation index that the statistic
// functions receive, with the start tree at 0; best and best_stats run in parallel, in the order
// the search wrote them.
struct SearchRun {
    std::vector<Tree> handed;  // the tree in the block at each evaluation call
    int count = 0;
    std::vector<Tree> best;
    std::vector<double> best_stats;
};

// The caller's loop of the search programs; stat may rewrite the lengths.
SearchRun run_search(SprSearch& search, int n, const Tree& start, const StatFn& stat, int nout, int keep_bl) {
    // The first call, made with done at 0, reads the start tree from the block and returns 0
    // because nothing has been evaluated yet. The block must still hold that tree afterwards,
    // since the start is itself the first tree to evaluate.
    SearchRun run;
    Tree block = start;
    std::vector<double> stats(1, 0.0);
    int done = 0;
    EXPECT_EQ(search.spr_search(n, nout, keep_bl, block, stats, done), 0);
    EXPECT_TRUE(same_records(block, start));
    while (!done) {
        run.handed.push_back(block);
        stats[0] = stat(static_cast<int>(run.handed.size()) - 1, block);
        // Stored again because stat may have written new lengths into the block; tests that keep
        // branch lengths compare against these, not the lengths handed out.
        run.handed.back() = block;
        // One call both delivers the statistic of the tree in the block and replaces that tree by
        // the next candidate. Its return value counts the statistics delivered so far, so it must
        // equal the number of trees handed out.
        const int c = search.spr_search(n, nout, keep_bl, block, stats, done);
        EXPECT_EQ(c, static_cast<int>(run.handed.size()));
        if (run.handed.size() > 200000) ADD_FAILURE() << "search does not end";
    }
    run.count = static_cast<int>(run.handed.size());
    // A caller may ask for more trees than exist, such as 1 << 30, so the request is cut to the
    // count before the buffers are sized. The buffers keep room for one tree even when k is 0, and
    // the -1 filling makes unwritten records recognisable.
    const int k = std::min(nout, run.count);
    block.assign(std::max(k, 1) * (n - 1), utreec_join{-1, -1, -1, -1});
    stats.assign(std::max(k, 1), -1.0);
    // With done set, the same call changes role: it writes the k best trees and their statistics
    // and returns the total number of evaluations.
    EXPECT_EQ(search.spr_search(n, k, keep_bl, block, stats, done), run.count);
    for (int i = 0; i < k; ++i) {
        run.best.emplace_back(block.begin() + i * (n - 1), block.begin() + (i + 1) * (n - 1));
        run.best_stats.push_back(stats[i]);
    }
    return run;
}

// Runs on a new SprSearch, so nothing carries over between calls; the overload above takes the
// object from the caller so that one object can be used twice.
SearchRun run_search(int n, const Tree& start, const StatFn& stat, int nout = 1, int keep_bl = 0) {
    SprSearch search;
    return run_search(search, n, start, stat, nout, keep_bl);
}

// The search written out with the plain pool scans, as a reference for the
// hashed bit-set search.
std::vector<Tree> plain_search_sequence(int n, const Tree& start, const StatFn& stat) {
    // An unrooted binary tree of n taxa has n - 3 inner splits. The pool stores each split as a
    // row of n 0/1 entries, and a tree is a run of len row numbers in trees, so tree k begins at k
    // * len.
    const int len = n - 3;
    std::vector<int> pool(len * n);
    utreec2splits(n, start, pool);
    int nspl = len;
    std::vector<int> trees(len);
    std::iota(trees.begin(), trees.end(), 0);
    int ntrees = 1;
    std::vector<Tree> handed{start};
    double fopt = 0;
    for (int ctree = 0;; ++ctree) {
        const double f = stat(ctree, handed.back());
        // A finite start statistic sets the bar to infinity, so the start counts as an improvement
        // and its neighbourhood is opened. A NaN or infinite start becomes the bar itself, the
        // comparison below is then false, and the search ends after one tree.
        if (ctree == 0) fopt = std::isfinite(f) ? std::numeric_limits<double>::infinity() : f;
        if (fopt > f) {
            fopt = f;
            // An improvement discards the candidates still waiting: the list is cut back to the
            // trees already evaluated, the improving one last. That is why best can be copied from
            // ctree * len to the end, and why sprtrees still sees the evaluated trees.
            ntrees = ctree + 1;
            trees.resize(ntrees * len);
            const std::vector<int> best(trees.begin() + ctree * len, trees.end());
            sprtrees(n, best, pool, nspl, ntrees, trees);
            // Only the K trees that sprtrees appended are sorted, by RF distance from the new best
            // tree, so close neighbours are tried first. Evaluated trees keep their places.
            const int K = ntrees - ctree - 1;
            std::vector<int> dist(K), ord(K);
            for (int i = 0; i < K; ++i)
                dist[i] = rfdist(n, std::span<const int>(trees).subspan((ctree + 1 + i) * len, len), best);
            iorder(K, dist, ord);
            // The reordering reads from a copy, because moving runs within trees would overwrite
            // some before they were read.
            const std::vector<int> fresh(trees.begin() + (ctree + 1) * len, trees.begin() + ntrees * len);
            for (int i = 0; i < K; ++i)
                std::copy_n(fresh.begin() + ord[i] * len, len, trees.begin() + (ctree + 1 + i) * len);
        }
        // The search is over when the tree just evaluated was the last one listed; without an
        // improvement the list does not grow.
        if (ctree + 1 >= ntrees) return handed;
        Tree tc(n - 1);
        splits2tree_nobp(n, nspl, std::span<const int>(trees).subspan((ctree + 1) * len, len), pool, tc);
        handed.push_back(tc);
    }
}

// RF distance as the size of the symmetric difference: two trees that share all but one split each
// give 1 + 1 = 2.
int rf_sets(const std::set<std::vector<int>>& a, const std::set<std::vector<int>>& b) {
    int d = 0;
    for (const auto& s : a) d += !b.count(s);
    for (const auto& s : b) d += !a.count(s);
    return d;
}

// A statistic that depends on topology only and is 0 exactly at the target. The target's split set
// is computed once and captured by value, so the function may outlive the tree passed in.
StatFn rf_to(int n, const Tree& target) {
    auto t = split_set(n, target);
    return [n, t](int, Tree& tc) { return double(rf_sets(split_set(n, tc), t)); };
}

// Builds a tree that uses each of the n - 3 rows once, in order. For three taxa there are no rows
// and the selection is empty.
Tree tree_of_rows(int n, const std::vector<int>& rows) {
    Tree tc(n - 1);
    std::vector<int> sel(n - 3);
    std::iota(sel.begin(), sel.end(), 0);
    splits2tree_nobp(n, n - 3, sel, rows, tc);
    return tc;
}

// The tree as the construction builds it from its own splits.
Tree canonical(int n, const Tree& tc) {
    // Going through the splits and back drops the record order of the input, so the result can be
    // compared record by record with trees that the search builds.
    std::vector<int> rows((n - 3) * n);
    utreec2splits(n, tc, rows);
    return tree_of_rows(n, rows);
}

}  // namespace

// With 6 taxa a list has 3 split numbers. {0, 2, 4} and {1, 2, 3} share only 2, which leaves two
// on either side and a distance of 4; the distance must not depend on the order of the arguments.
TEST(Rf, DistancesOfSplitLists) {
    struct Case {
        std::vector<int> a, b;
        int rf;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2}, {0, 1, 3}, 2}, {{0, 1, 2}, {3, 4, 5}, 6}, {{0, 1, 2}, {0, 1, 2}, 0}, {{0, 2, 4}, {1, 2, 3}, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(rfdist(6, c.a, c.b), c.rf);
        EXPECT_EQ(rfdist(6, c.b, c.a), c.rf);
    }
    EXPECT_EQ(rfonef(6, 2, 1, std::vector<int>{0, 2, 5}), 1);
    EXPECT_EQ(rfonef(6, 3, 0, std::vector<int>{0, 2, 5}), 3);
}

TEST(Spr, SplitHelpers) {
    const std::vector<int> a{1, 1, 0, 0, 0}, d{0, 0, 0, 1, 1};
    std::vector<int> A(5), D(5);
    getAD(5, a, d, A, D);
    EXPECT_EQ(A, a);
    EXPECT_EQ(D, d);
    getAD(5, a, std::vector<int>{1, 1, 1, 0, 0}, A, D);  // nested: D is taken from the far side
    EXPECT_EQ(D, (std::vector<int>{0, 0, 0, 1, 1}));
    // The three answers of checkC: 0 when the split keeps a whole and apart from d, 1 when it is d
    // that lies whole on the marked side, and -1 when the split cuts through one of the groups,
    // here a.
    EXPECT_EQ(checkC(5, a, d, std::vector<int>{1, 1, 1, 0, 0}), 0);
    EXPECT_EQ(checkC(5, a, d, std::vector<int>{0, 0, 1, 1, 1}), 1);
    EXPECT_EQ(checkC(5, a, d, std::vector<int>{1, 0, 1, 0, 0}), -1);
    // A split is terminal when either side holds a single taxon, so four ones and one zero count
    // as much as one one and four zeros.
    EXPECT_EQ(is_termf(5, std::vector<int>{1, 1, 1, 1, 0}), 1);
    EXPECT_EQ(is_termf(5, std::vector<int>{1, 0, 0, 0, 0}), 1);
    EXPECT_EQ(is_termf(5, std::vector<int>{1, 1, 0, 0, 0}), 0);
    // The first argument limits how much of the list is searched: with 0 the 3 passes as new
    // although it is stored there, with 2 it is found.
    EXPECT_EQ(is_newsf(0, 3, std::vector<int>{3}), 1);
    EXPECT_EQ(is_newsf(2, 3, std::vector<int>{1, 3}), 0);
}

// Every distinct SPR neighbour once: 2(n-3)(2n-7) trees, by the plain scan and
// by the search (whose count includes the start tree).
TEST(Spr, NeighbourhoodSize) {
    std::mt19937 rng(3);
    for (int n : {4, 5, 6, 7, 9, 12, 30, 50}) {
        const Tree start = random_tree(n, rng);
        // For n = 5 this is 2 * 2 * 3 = 12 and for n = 50 it is 2 * 47 * 93 = 8742.
        const int expected = 2 * (n - 3) * (2 * n - 7);
        if (n <= 12) {
            const int len = n - 3;
            std::vector<int> pool(len * n);
            utreec2splits(n, start, pool);
            int nspl = len, ntrees = 1;
            std::vector<int> trees(len);
            std::iota(trees.begin(), trees.end(), 0);
            // The start tree goes in as a copy because sprtrees writes its neighbours into trees,
            // the vector that holds the start.
            sprtrees(n, std::vector<int>(trees), pool, nspl, ntrees, trees);
            EXPECT_EQ(ntrees - 1, expected) << n;
        }
        // Only the start scores 0, so no candidate improves and the search walks exactly one
        // neighbourhood.
        const SearchRun run = run_search(n, start, [](int i, Tree&) { return i == 0 ? 0.0 : 1.0; });
        EXPECT_EQ(run.count - 1, expected) << n;
    }
}

// The only split of the start groups taxa 0 and 1; the two neighbours pair taxon 0 with 2 and then
// with 3. The statistics rise as 5, 6, 7, so the start stays best.
TEST(Spr, FourTaxonSequence) {
    const Tree start = tree_of_rows(4, {1, 1, 0, 0});
    const SearchRun run = run_search(4, start, [](int i, Tree&) { return 5.0 + i; });
    ASSERT_EQ(run.count, 3);
    EXPECT_EQ(split_set(4, run.handed[1]), (std::set<std::vector<int>>{{1, 0, 1, 0}}));
    EXPECT_EQ(split_set(4, run.handed[2]), (std::set<std::vector<int>>{{1, 0, 0, 1}}));
    EXPECT_TRUE(same_records(run.best[0], start));
    EXPECT_EQ(run.best_stats[0], 5.0);
}

TEST(Spr, FiveTaxonCandidatesByRfDistance) {
    const Tree start = tree_of_rows(5, {1, 1, 1, 0, 0, 1, 1, 0, 0, 0});
    const SearchRun run = run_search(5, start, [](int i, Tree&) { return i == 0 ? 0.0 : 1.0; });
    ASSERT_EQ(run.count, 13);
    const auto s0 = split_set(5, start);
    int last = 0;
    for (int i = 1; i < run.count; ++i) {
        // A five-taxon tree has two inner splits, so a neighbour differs in one of them (distance
        // 2) or in both (distance 4), and the sequence must never step back from 4 to 2.
        const int d = rf_sets(split_set(5, run.handed[i]), s0);
        EXPECT_TRUE(d == 2 || d == 4);
        EXPECT_GE(d, last);
        last = d;
    }
}

// The hashed bit-set search hands out exactly the trees of the plain scans,
// under statistics with many ties and with improvements at any point.
TEST(Spr, SameSequenceAsPlainScans) {
    std::mt19937 rng(5);
    for (int n = 4; n <= 9; ++n)
        for (int rep = 0; rep < 3; ++rep) {
            const Tree start = random_tree(n, rng);
            const Tree target = random_tree(n, rng);
            const unsigned salt = rng();
            const std::vector<StatFn> stats = {
                rf_to(n, target),
                [salt](int i, Tree&) { return double((std::uint32_t(i) * 2654435761u ^ salt) % 7); },
                [](int i, Tree&) { return std::max(100.0 - i, 80.0); },  // the first 20 all improve
            };
            for (const auto& f : stats) {
                const auto plain = plain_search_sequence(n, start, f);
                const SearchRun fast = run_search(n, start, f);
                // The sizes must agree before the loop below indexes both lists with the same
                // position.
                ASSERT_EQ(fast.handed.size(), plain.size()) << n;
                for (std::size_t i = 0; i < plain.size(); ++i)
                    EXPECT_TRUE(same_records(fast.handed[i], plain[i])) << n << " tree " << i;
            }
        }
}

// RF distance to a hidden tree is minimised exactly by that tree.
TEST(Spr, FindsTargetFromAnyStart) {
    std::mt19937 rng(9);
    for (int n : {5, 6, 8, 10, 13})
        for (int rep = 0; rep < 4; ++rep) {
            const Tree target = random_tree(n, rng);
            const SearchRun run = run_search(n, random_tree(n, rng), rf_to(n, target));
            ASSERT_EQ(run.best.size(), 1u);
            EXPECT_EQ(run.best_stats[0], 0.0);
            EXPECT_EQ(split_set(n, run.best[0]), split_set(n, target)) << n;
        }
}

// Exactly additive distances of a known tree: the search driven by the plain
// non-negative least-squares fit, as the search programs drive it, reaches that
// tree with residual 0 and its own path lengths from random start trees.
TEST(Spr, FindsTheTreeOfAdditiveDistancesFromAnyStart) {
    // The tree is recovered only if fit and search agree on the layout: y and the rows of X must
    // use the same pair order, and Xb2utreec must put the lengths back on the branches that the
    // columns of X stand for. For n = 5 there are 10 pairs and 7 branches.
    std::mt19937 rng(21);
    for (int n : {5, 7, 9, 12})
        for (int rep = 0; rep < 3; ++rep) {
            const Tree target = random_tree(n, rng);
            const std::vector<double> D = path_lengths(n, target);
            const int P = n * (n - 1) / 2, B = 2 * n - 3;
            std::vector<double> y(P), yw(P), Xd(static_cast<std::size_t>(P) * B), bl(B);
            std::vector<int> X(static_cast<std::size_t>(P) * B);
            gety(n, D, y);
            const StatFn stat = [&](int, Tree& tc) {
                create_Xmat(n, tc, X);
                std::copy(X.begin(), X.end(), Xd.begin());
                // yw and Xd are refilled for each tree, so a fit never starts from values left by
                // the one before.
                yw = y;
                const double rss = gls_eig_opt(P, B, yw, Xd, bl);
                Xb2utreec(n, X, bl, tc);
                return rss;
            };
            // keep_bl is 1 because the path lengths are checked below; with 0 the best tree would
            // come back with the fixed length 0.1 on its branches.
            const SearchRun run = run_search(n, random_tree(n, rng), stat, 1, 1);
            ASSERT_EQ(run.best.size(), 1u);
            EXPECT_LT(run.best_stats[0], 1e-20) << n << " " << rep;
            EXPECT_EQ(split_set(n, run.best[0]), split_set(n, target)) << n << " " << rep;
            const std::vector<double> found = path_lengths(n, run.best[0]);
            for (std::size_t k = 0; k < D.size(); ++k) EXPECT_NEAR(found[k], D[k], 1e-9) << n << " " << k;
        }
}

// One object runs the same search twice and a new object runs it once; splits, hashes or
// statistics left from the first run would change the sequence of the second.
TEST(Spr, SecondSearchStartsClean) {
    std::mt19937 rng(13);
    const int n = 8;
    const Tree start = random_tree(n, rng);
    const auto f = rf_to(n, random_tree(n, rng));
    SprSearch search;
    const SearchRun first = run_search(search, n, start, f, 1, 1);
    const SearchRun reused = run_search(search, n, start, f, 1, 1);
    const SearchRun fresh = run_search(n, start, f, 1, 1);
    for (const SearchRun* r : {&reused, &fresh}) {
        ASSERT_EQ(r->handed.size(), first.handed.size());
        for (std::size_t i = 0; i < first.handed.size(); ++i) EXPECT_TRUE(same_records(r->handed[i], first.handed[i]));
        EXPECT_TRUE(same_records(r->best[0], first.best[0]));
    }
}

TEST(Spr, OutputLengths) {
    std::mt19937 rng(17);
    const int n = 7;
    const Tree start = canonical(n, random_tree(n, rng));
    // The "fit": lengths that identify the evaluation, by node id.
    const StatFn fit = [](int i, Tree& tc) {
        for (std::size_t k = 0; k < tc.size(); ++k) {
            tc[k].bl0 = i + 0.01 * node_id(tc[k].child0);
            tc[k].bl1 = k + 1 == tc.size() ? 0.0 : i + 0.01 * node_id(tc[k].child1);
        }
        // Evaluations 0, 1, 2, 3 score 0, 7, 3, 10, and the value 0 returns at 11 and 22. The
        // start is therefore never beaten, yet the three best trees are ties that lie far apart in
        // the sequence.
        return double((i * 7) % 11);
    };
    for (int keep : {0, 1})
        for (int nout : {1, 3}) {
            const SearchRun run = run_search(n, start, fit, nout, keep);
            ASSERT_EQ(static_cast<int>(run.best.size()), nout);
            for (int b = 0; b < nout; ++b) {
                const Tree& tc = run.best[b];
                // Which evaluation it was: the same topology among those handed out.
                int which = -1;
                // The split set identifies the evaluation because no topology is handed out twice.
                // Lengths could not serve here, since with keep 0 they are replaced.
                for (int i = 0; i < run.count && which < 0; ++i)
                    if (split_set(n, run.handed[i]) == split_set(n, tc)) which = i;
                ASSERT_GE(which, 0);
                EXPECT_EQ(run.best_stats[b], double((which * 7) % 11));
                for (std::size_t k = 0; k < tc.size(); ++k) {
                    const bool root = k + 1 == tc.size();
                    EXPECT_EQ(node_id(tc[k].child0), node_id(run.handed[which][k].child0));
                    // With keep 0 the fitted lengths give way to 0.1. The last record is the root,
                    // whose second length is 0 in both modes.
                    EXPECT_EQ(tc[k].bl0, keep ? run.handed[which][k].bl0 : 0.1);
                    EXPECT_EQ(tc[k].bl1, root ? 0.0 : (keep ? run.handed[which][k].bl1 : 0.1));
                }
            }
            for (int b = 1; b < nout; ++b) EXPECT_LE(run.best_stats[b - 1], run.best_stats[b]);
        }
}

TEST(Spr, TiesNaNAndHugeStatistics) {
    std::mt19937 rng(19);
    const int n = 6;
    const Tree start = canonical(n, random_tree(n, rng));
    const int hood = 2 * (n - 3) * (2 * n - 7);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Doubles near 1e17 are 16 apart, so adding a small constant to the start statistic would not
    // raise it at all, while steps of 64 are exact. A search must therefore not rely on such an
    // offset to make the start count as an improvement.
    const double huge = 1e17;  // above 2^53: huge + 1.0 == huge
    struct Case {
        const char* name;
        StatFn f;
        int count;
        double best;
    };
    const std::vector<Case> cases = {
        {"equal is no improvement", [](int, Tree&) { return 3.0; }, 1 + hood, 3.0},
        {"NaN candidates", [nan](int i, Tree&) { return i == 0 ? 5.0 : nan; }, 1 + hood, 5.0},
        {"NaN start", [nan](int, Tree&) { return nan; }, 1, nan},
        {"infinite start", [](int, Tree&) { return std::numeric_limits<double>::infinity(); }, 1,
         std::numeric_limits<double>::infinity()},
        {"huge start", [huge](int i, Tree&) { return i == 0 ? huge : huge + 64; }, 1 + hood, huge},
    };
    for (const auto& c : cases)
        for (int nout : {1, 2}) {
            const SearchRun run = run_search(n, start, c.f, std::min(nout, c.count), 0);
            EXPECT_EQ(run.count, c.count) << c.name;
            EXPECT_TRUE(same_records(run.best[0], run.handed[0])) << c.name;
            // NaN compares unequal to itself, so the NaN start needs its own check.
            if (std::isnan(c.best))
                EXPECT_TRUE(std::isnan(run.best_stats[0])) << c.name;
            else
                EXPECT_EQ(run.best_stats[0], c.best) << c.name;
        }
    // A huge start still improves on a slightly smaller candidate.
    const SearchRun down = run_search(n, start, [huge](int i, Tree&) { return i == 1 ? huge - 64 : huge; });
    // The start, tree 1 and the 29 other neighbours of tree 1 make 31 evaluations. The rest of the
    // start's neighbourhood is dropped when tree 1 improves.
    EXPECT_EQ(down.count, 2 + (hood - 1));  // then tree 1's neighbours but the start
    EXPECT_EQ(down.best_stats[0], huge - 64);
    EXPECT_TRUE(same_records(down.best[0], down.handed[1]));
}

TEST(Spr, ImprovementOnLastCandidateOpensNewNeighbourhood) {
    std::mt19937 rng(23);
    const int n = 6;
    const int last = 2 * (n - 3) * (2 * n - 7);
    const Tree start = canonical(n, random_tree(n, rng));
    // The start scores 9, the other candidates 10, and tree 30, the last of the 30 neighbours,
    // scores 1. The improvement arrives just as the list runs out, so the search must extend it
    // before deciding that it is done.
    const SearchRun run = run_search(n, start, [last](int i, Tree&) { return i == last ? 1.0 : 10.0 - (i == 0); });
    // The last tree of the first neighbourhood improves; its neighbours not yet
    // evaluated follow, none improving.
    EXPECT_GT(run.count, last + 1);
    EXPECT_EQ(run.best_stats[0], 1.0);
    EXPECT_TRUE(same_records(run.best[0], run.handed[last]));
    std::set<std::set<std::vector<int>>> seen;
    for (const auto& t : run.handed) EXPECT_TRUE(seen.insert(split_set(n, t)).second);  // none evaluated twice
}

TEST(Spr, ThreeTaxaAndOutputCounts) {
    const Tree three = tree_of_rows(3, {});
    const SearchRun run3 = run_search(3, three, [](int, Tree&) { return 2.0; });
    EXPECT_EQ(run3.count, 1);

    const int n = 5;
    const Tree start = tree_of_rows(n, {1, 1, 1, 0, 0, 1, 1, 0, 0, 0});
    SprSearch search;
    Tree block = start;
    std::vector<double> stats(1);
    int done = 0;
    // This loop is written out because run_search cuts the request to the number of evaluated
    // trees, which would hide the case tested here.
    search.spr_search(n, 0, 0, block, stats, done);
    int count = 0;
    while (!done) {
        stats[0] = 1.0;
        count = search.spr_search(n, 0, 0, block, stats, done);
    }
    // More trees asked for than evaluated: only the evaluated ones are written.
    block.assign((count + 2) * (n - 1), utreec_join{-1, -1, -1, -1});
    stats.assign(count + 2, -1.0);
    EXPECT_EQ(search.spr_search(n, count + 2, 0, block, stats, done), count);
    // With count = 13, entries 0 to 12 are written; statistic 13 and the record at 13 * 4 = 52
    // must still hold the -1 filling.
    EXPECT_EQ(stats[count - 1], 1.0);
    EXPECT_EQ(stats[count], -1.0);
    EXPECT_EQ(block[count * (n - 1)].child0, -1.0);

    // nout 0 writes nothing and still ends the search.
    Tree b2 = start;
    done = 0;
    search.spr_search(n, 0, 0, b2, stats, done);
    while (!done) {
        stats[0] = 1.0;
        search.spr_search(n, 0, 0, b2, stats, done);
    }
    const Tree before = b2;
    stats.assign(1, -7.0);
    search.spr_search(n, 0, 0, b2, stats, done);
    EXPECT_TRUE(same_records(b2, before));
    EXPECT_EQ(stats[0], -7.0);
    done = 0;
    // The closing call ended the previous search, so with done back at 0 this call takes b2 as a
    // new start tree and returns 0 evaluations.
    EXPECT_EQ(search.spr_search(n, 1, 0, b2, stats, done), 0);  // a fresh first call
}

// ---- spr_run: candidates fitted in blocks on several threads.

namespace {

// A statistic of the topology alone (fits may run in any order), with many
// ties: RF distance to a target plus a small hash of the split set.
StatFn topology_stat(int n, const Tree& target, unsigned salt) {
    // Both parts depend only on the splits: rf ignores its index, hence the 0, and the set is
    // walked in sorted order, so the hash does not depend on the order of the records. RF
    // distances between these trees are even, so the value has a half exactly when h % 3 is 1.
    const auto rf = rf_to(n, target);
    return [n, rf, salt](int, Tree& tc) {
        std::uint32_t h = salt;
        for (const auto& s : split_set(n, tc))
            for (int v : s) h = h * 31u + static_cast<std::uint32_t>(v);
        return rf(0, tc) + double(h % 3) * 0.5;
    };
}

// The lengths a "fit" writes: a function of the node ids and the statistic.
void stamp_lengths(Tree& tc, double stat) {
    // Makes the lengths traceable to the fit that wrote them, so lengths attached to the wrong
    // tree or statistic show up as unequal records. The root's second length stays 0, as in the
    // search's own output.
    for (std::size_t k = 0; k < tc.size(); ++k) {
        tc[k].bl0 = stat + 0.01 * node_id(tc[k].child0);
        tc[k].bl1 = k + 1 == tc.size() ? 0.0 : stat + 0.01 * node_id(tc[k].child1);
    }
}


}  // namespace

// Blocks of any size hand the search the statistics of exactly the trees the
// one-at-a-time loop evaluates, in its order: every evaluated tree comes back
// (nout -1) with the statistic and lengths of its own fit.
TEST(SprRun, BlocksEvaluateTheTreesOfTheSerialLoop) {
    ThreadCount four(4);
    std::mt19937 rng(31);
    for (int n : {4, 6, 8, 11})
        for (int rep = 0; rep < 3; ++rep) {
            const Tree start = random_tree(n, rng);
            const StatFn stat = topology_stat(n, random_tree(n, rng), rng());
            const StatFn fit = [&stat](int i, Tree& tc) {
                const double v = stat(i, tc);
                stamp_lengths(tc, v);
                return v;
            };
            // The oversized request returns each evaluated tree, and keep_bl 1 returns it with its
            // stamped lengths. Both are needed to compare with spr_run at -1.
            const SearchRun serial = run_search(n, start, fit, 1 << 30, 1);
            for (int nslots : {1, 3, 8}) {
                std::vector<utreec_join> block = start;
                std::vector<double> stats;
                // The fit ignores its slot number and the statistic to beat: it keeps no workspace
                // and never skips. It works on a copy and then writes the lengths back into the
                // span, which is where spr_run reads them.
                const int count = spr_run(n, -1, block, stats, nslots, [&fit](std::span<utreec_join> tc, int, double) {
                    Tree t(tc.begin(), tc.end());
                    const double v = fit(0, t);
                    std::copy(t.begin(), t.end(), tc.begin());
                    return v;
                });
                ASSERT_EQ(count, serial.count) << n << " " << nslots;
                for (int i = 0; i < count; ++i) {
                    EXPECT_EQ(stats[i], serial.best_stats[i]);
                    EXPECT_TRUE(same_records(Tree(block.begin() + i * (n - 1), block.begin() + (i + 1) * (n - 1)),
                                             serial.best[i]))
                        << n << " " << nslots << " tree " << i;
                }
            }
        }
}

// A fault of a candidate that the one-at-a-time loop would never fit (the
// rest of a block after an improvement) is dropped with it; a fault of one
// that it fits is reported, the first in search order.
TEST(SprRun, FaultsOnlyOfTreesTheSearchEvaluates) {
    ThreadCount four(4);
    std::mt19937 rng(37);
    const int n = 9;
    const Tree start = random_tree(n, rng);
    const StatFn stat = topology_stat(n, random_tree(n, rng), 7);
    const SearchRun serial = run_search(n, start, stat, 1 << 30, 0);
    // seen answers whether the serial loop evaluated a topology; order keeps the same topologies
    // in sequence, so a position in it is the evaluation index.
    std::set<std::set<std::vector<int>>> seen;
    std::vector<std::set<std::vector<int>>> order;
    for (const Tree& t : serial.handed) {
        seen.insert(split_set(n, t));
        order.push_back(split_set(n, t));
    }
    // Atomic because fits in different slots may raise it at the same time.
    std::atomic<int> dropped{0};
    auto run = [&](const std::function<bool(const std::set<std::vector<int>>&)>& fails) {
        std::vector<utreec_join> block = start;
        std::vector<double> stats;
        return spr_run(n, 1, block, stats, 8, [&](std::span<utreec_join> tc, int, double) {
            Tree t(tc.begin(), tc.end());
            const auto s = split_set(n, t);
            if (fails(s)) {
                if (!seen.count(s)) ++dropped;
                // The message carries the tree's evaluation index, which lets the test tell which
                // of several faults was reported.
                throw InputError(std::to_string(std::find(order.begin(), order.end(), s) - order.begin()));
            }
            return stat(0, t);
        });
    };
    // Only trees unknown to the serial loop fail here, so the search must finish normally and
    // return its one tree.
    EXPECT_EQ(run([&](const auto& s) { return !seen.count(s); }), 1);
    EXPECT_GT(dropped.load(), 0) << "no block ran past an improvement: the case shows nothing";
    for (std::size_t k : {std::size_t{3}, order.size() / 2, order.size() - 1}) {
        try {
            run([&](const auto& s) {
                const auto at = std::find(order.begin(), order.end(), s) - order.begin();
                // Each evaluated tree from k on fails, so several faults can occur in one block
                // and a later one may be thrown first in time; the report must still name k. The
                // upper limit leaves out trees that the serial loop never reached.
                return at >= static_cast<long>(k) && at < static_cast<long>(order.size());
            });
            ADD_FAILURE() << "no fault reported";
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()), std::to_string(k));
        }
    }
}

// The NNLS notices of fits that the search drops (the rest of a block) are
// never printed: blocks print exactly the notices of the one-at-a-time loop.
TEST(SprRun, NoticesOnlyOfTheTreesTheSearchEvaluates) {
    ThreadCount four(4);
    std::mt19937 rng(41);
    const int n = 9;
    const Tree start = random_tree(n, rng);
    const StatFn stat = topology_stat(n, random_tree(n, rng), 11);
    // A fit that gives up on every tree whose statistic has a half.
    auto noisy = [&stat](Tree& t) {
        const double v = stat(0, t);
        // Statistics are multiples of 0.5, which are exact in binary, so the remainder is either 0
        // or 0.5 and needs no tolerance.
        if (std::fmod(v, 1.0) != 0.0) nnls_notice();
        return v;
    };
    testing::internal::CaptureStdout();
    // The serial run sets the expected text. Its capture is closed before the second one opens, so
    // the two outputs cannot mix.
    const SearchRun serial = run_search(n, start, [&](int, Tree& t) { return noisy(t); }, 1, 0);
    const std::string serial_out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(serial_out.empty()) << "no notice at all: the case shows nothing";
    std::vector<utreec_join> block = start;
    std::vector<double> stats;
    testing::internal::CaptureStdout();
    spr_run(n, 1, block, stats, 8, [&](std::span<utreec_join> tc, int, double) {
        Tree t(tc.begin(), tc.end());
        return noisy(t);
    });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), serial_out);
}
