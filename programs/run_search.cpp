/*
 * Carries a tree search from its start tree to the printed lines. Trees lie back to back in one
 * block of join records with a parallel array of statistics, and the search fills both. The filter
 * then compacts them in place and returns a new count, which the printing step must be given
 * instead of the old one.
 */
#include "run_search.h"

#include "run_fit.h"

#include <algorithm>
#include <cstdio>
#include <string>


namespace skolvar {

namespace {
std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// With %f a value near 1e300 needs over 300 characters; snprintf cuts it to 63 and still
// terminates the string.
std::string format_stat(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}
}  // namespace

void search_start_tree(RunData& d, int n, std::span<utreec_join> tc) {
    if (d.ntree_texts() > 0) {
        // read_checked_trees has already parsed this text against the same names, so a malformed
        // start tree ends the run before this point.
        treecsnl(n, d.tree_text(0), d.taxon_names, tc, 1);
        return;
    }
    std::vector<double> copy(d.pairs.dmat);
    nju(n, copy, tc);
}

int run_search(int n, int ntrees, std::vector<utreec_join>& tree_block, std::vector<double>& stats, int nslots,
               const SprFit& fit, Progress& progress) {
    // The test builds that fit every candidate in full show that skipping
    // the losers changes no printed line.
#ifdef SKOLVAR_FIT_EVERY_CANDIDATE
    constexpr bool skip_losers = false;
#else
    constexpr bool skip_losers = true;
#endif
    // The callback holds progress by reference, so that object must outlive the search.
    return spr_run(
        n, ntrees, tree_block, stats, nslots, fit,
        [&progress](const SprSearch& search, int evaluated) {
            progress.stage("search round " + std::to_string(search.improvements()) + ", " +
                           std::to_string(evaluated) + " trees, best " + format_stat(search.best_stat()));
        },
        skip_losers);
}

int keep_finite_results(int n, int count, std::vector<utreec_join>& trees, std::vector<double>& stats,
                        const std::string& fit) {
    // A tree takes n - 1 records: with n = 5, tree 2 starts at record 8.
    const std::size_t nrec = sz(n - 1);
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        const auto tc = std::span<const utreec_join>(trees).subspan(sz(i) * nrec, nrec);
        if (!finite_result(stats[sz(i)], tc)) continue;
        // If tree 1 of 0, 1, 2 is dropped, tree 2 moves to slot 1. Since kept < i here, source and
        // target never overlap. The vectors are not shrunk, so entries past the returned count are
        // stale.
        if (kept != i) {
            std::copy(tc.begin(), tc.end(), trees.begin() + static_cast<std::ptrdiff_t>(sz(kept) * nrec));
            stats[sz(kept)] = stats[sz(i)];
        }
        ++kept;
    }
    if (count > 0 && kept == 0)
        throw InputError(fit + ": the fit of the best tree gives a statistic or a length that is not finite\n");
    if (kept < count)
        std::fprintf(stderr, "note: %d of the trees evaluated have no finite statistic and are not listed\n",
                     count - kept);
    return kept;
}

void print_search_results(int n, int count, int df, std::span<const utreec_join> trees,
                          std::span<const double> stats, std::span<const TaxonName> taxon_names) {
    std::string tree_buf;
    for (int i = 0; i < count; ++i) {
        const double stat = stats[sz(i)];
        // Six decimals are printed, so a p-value of 3e-8 appears as 0.000000.
        std::printf("%f %f ", stat, 1 - pchisq(stat, df));
        ut2n(n, trees.subspan(sz(i) * sz(n - 1), sz(n - 1)), taxon_names, tree_buf);
        std::printf("%s ", tree_buf.c_str());
        std::printf("\n");
    }
}

}  // namespace skolvar
