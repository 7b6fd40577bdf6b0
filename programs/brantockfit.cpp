// brantockfit: searches for the best tree under the weighted least-squares
// statistic (each squared residual divided by the variance of its distance)
// by SPR rearrangements and prints the best trees with chi-square p-values.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "covariance.h"
#include "lsq_normal.h"
#include "run_fit.h"
#include "run_search.h"
#include "run_start.h"
#include "threads.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// nneg above 1 names no fit: reported before the distances are estimated.
void check_settings(const CtlParams& p) {
    if (p.nneg > 1)
        throw InputError("nneg (" + std::to_string(p.nneg) + ") must be 1 (non-negative), or 0 or below (unconstrained)\n");
}

int run(int argc, char** argv) {
    Progress progress("brantockfit");
    RunStart rs = start_run(argc, argv, Program::brantockfit);
    check_settings(rs.ctl);
    progress.stage("distances");
    RunData d = read_run_data(rs, Program::brantockfit);
    const CtlParams& p = rs.ctl;
    const int n = rs.n, P = rs.npairs, B = rs.nbranch, neig = rs.neig;
    const int probwt = p.probwt;
    SubstModel& model = d.model;
    PairData& pd = d.pairs;

    std::vector<double> dvar(sz(P), 1.0), yvec(sz(P)), sd(sz(P));

    // Below 0: every variance stays 1, the plain unweighted fit.
    if (probwt >= 0 && probwt != 2)
        varmldistf(model.nchar, n, pd.pair_counts, pd.pair_sites, model.rate_probs, model.freq, pd.pair_pmat,
                   pd.pair_dpmat, probwt, dvar, d.taxon_names);

    std::vector<utreec_join> trees(sz(n - 1));
    std::vector<double> stats;
    search_start_tree(d, n, trees);

    standard_deviations(dvar, sd);
    weighted_distances(n, pd.dmat, sd, yvec);

    // What one candidate's fit works in, one for each thread that fits
    // candidates. Both fits run on the normal equations, so a fit allocates
    // nothing and costs little beyond nbranch^2.
    struct Slot {
        // The variances, scaled distances and path lengths of its own only
        // when each candidate is weighted by its own variances.
        Slot(int n_, int P_, int B_, bool own)
            : dvar(own ? sz(P_) : 0), sd(own ? sz(P_) : 0), yvec(own ? sz(P_) : 0),
              node_bl(sz(B_)), tree_dmat(own ? sz(n_) * sz(n_) : 0), Xmat(sz(P_) * sz(B_)), member(sz(B_) * sz(n_)),
              xb_work(n_), fit_work(P_, B_) {}
        std::vector<double> dvar, sd, yvec, node_bl, tree_dmat;
        std::vector<int> Xmat, member;
        XbWork xb_work;
        NormalFitWork fit_work;
    };
    std::vector<Slot> slots;
    // As many slots as threads, while a quarter of the memory holds them
    // (the design matrices of a few hundred taxa take hundreds of MB each).
    const std::size_t slot_bytes = sz(P) * sz(B) * (2 * sizeof(double) + sizeof(int) + sizeof(int)) +
                                   sz(n) * sz(n) * sizeof(double) + 8 * sz(P) * sizeof(double);
    const int nslots = threads::slots_for_memory(slot_bytes);
    slots.reserve(sz(nslots));
    for (int k = 0; k < nslots; ++k) slots.emplace_back(n, P, B, probwt == 2);

    const auto fit = [&](std::span<utreec_join> tc, int slot, double must_beat) {
        Slot& w = slots[sz(slot)];
        std::span<const double> sdv = sd, y = yvec;
        if (probwt == 2) {
            // This candidate's own variances, at its least-squares path lengths.
            tree_path_lengths(n, pd.dmat, tc, w.tree_dmat);
            varmldistf_tree(model.nchar, n, pd.pair_counts, pd.pair_sites, model, w.tree_dmat, w.dvar, d.taxon_names);
            standard_deviations(w.dvar, w.sd);
            weighted_distances(n, pd.dmat, w.sd, w.yvec);
            sdv = w.sd;
            y = w.yvec;
        }
        const double stat = p.nneg == 1 ? nnls_normal_tree(n, y, tc, sdv, w.node_bl, w.fit_work, must_beat)
                                        : ls_normal_tree(n, y, tc, sdv, w.node_bl, w.fit_work);
        if (stat == kSkippedFit) return stat;
        create_Xmat(n, tc, w.Xmat, w.member);
        Xb2utreec(n, w.Xmat, w.node_bl, tc, w.xb_work);
        return stat;
    };
    const int found = run_search(n, p.ntrees, trees, stats, nslots, fit, progress);
    progress.clear();
    const int count = keep_finite_results(n, found, trees, stats, "weighted least-squares fits");
    print_search_results(n, count, neig - B, trees, stats, d.taxon_names);
    return 0;
}

}  // namespace
}  // namespace skolvar

int main(int argc, char** argv) {
    return skolvar::run_guarded([&]() -> int { return skolvar::run(argc, argv); });
}
