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

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// nneg above 1 names no fit: reported before the distances are estimated.
void check_settings(const CtlParams& p) {
    if (p.nneg > 1)
        throw InputError("nneg (" + std::to_string(p.nneg) + ") must be 1 (non-negative), or 0 or below (unconstrained)\n");
}

int run(int argc, char** argv) {
    RunStart rs = start_run(argc, argv, Program::brantockfit);
    check_settings(rs.ctl);
    RunData d = read_run_data(rs, Program::brantockfit);
    const CtlParams& p = rs.ctl;
    const int n = rs.n, P = rs.npairs, B = rs.nbranch, neig = rs.neig;
    const int probwt = p.probwt;
    SubstModel& model = d.model;
    PairData& pd = d.pairs;

    std::vector<double> dvar(sz(P), 1.0), yvec(sz(P)), Xscal(sz(P) * sz(B)), node_bl(sz(B));
    std::vector<double> tree_dmat(sz(n) * sz(n)), sd(sz(P));
    std::vector<int> Xmat(sz(P) * sz(B));
    std::vector<int> member(sz(B) * sz(n));
    XbWork xb_work(n);
    // Both fits run on the normal equations through one work space, so a
    // candidate's fit allocates nothing and costs little beyond nbranch^2.
    NormalFitWork fit_work(P, B);

    // Below 0: every variance stays 1, the plain unweighted fit.
    if (probwt >= 0 && probwt != 2)
        varmldistf(model.nchar, n, pd.pair_counts, pd.pair_sites, model.rate_probs, model.freq, pd.pair_pmat,
                   pd.pair_dpmat, probwt, dvar, d.taxon_names);

    std::vector<utreec_join> trees(sz(n - 1));
    std::vector<double> stats;
    search_start_tree(d, n, trees);

    standard_deviations(dvar, sd);
    weighted_distances(n, pd.dmat, sd, yvec);

    const auto fit = [&](std::span<utreec_join> tc) {
        if (probwt == 2) {
            // This candidate's own variances, at its least-squares path lengths.
            tree_path_lengths(n, pd.dmat, tc, tree_dmat);
            varmldistf_tree(model.nchar, n, pd.pair_counts, pd.pair_sites, model, tree_dmat, dvar, d.taxon_names);
            standard_deviations(dvar, sd);
            weighted_distances(n, pd.dmat, sd, yvec);
        }
        create_Xmat(n, tc, Xmat, member);
        weighted_design(B, Xmat, sd, Xscal);
        const double stat = p.nneg == 1 ? nnls_normal(P, B, yvec, Xscal, node_bl, fit_work)
                                        : ls_normal(P, B, yvec, Xscal, node_bl, fit_work);
        Xb2utreec(n, Xmat, node_bl, tc, xb_work);
        return stat;
    };
    const int count = run_search(n, p.ntrees, trees, stats, fit);
    print_search_results(n, count, neig - B, trees, stats, d.taxon_names);
    return 0;
}

}  // namespace
}  // namespace skolvar

int main(int argc, char** argv) {
    return skolvar::run_guarded([&]() -> int { return skolvar::run(argc, argv); });
}
