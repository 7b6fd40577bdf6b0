// skolvarfit: searches for the best tree under the generalized least-squares
// statistic by SPR rearrangements and prints the best trees with chi-square
// p-values.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "covariance.h"
#include "covfile.h"
#include "glsfit.h"
#include "lapack.h"
#include "run_fit.h"
#include "run_search.h"
#include "run_start.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Settings that no later step could use, reported before the data are read.
void check_settings(const RunStart& rs) {
    const CtlParams& p = rs.ctl;
    if (p.probwt < 0 || p.probwt > 5 || p.probwt == 4)
        throw InputError("probwt (" + std::to_string(p.probwt) + ") must be 0, 1, 2, 3 or 5\n");
    // nneg 1 fits non-negative lengths; every other value, unconstrained ones.
    check_neig(rs.neig, rs.npairs, rs.nbranch, p.nneg != 1);
}

int run(int argc, char** argv) {
    Progress progress("skolvarfit");
    RunStart rs = start_run(argc, argv, Program::skolvarfit);
    check_settings(rs);
    progress.stage("distances");
    RunData d = read_run_data(rs, Program::skolvarfit);
    CtlParams& p = rs.ctl;
    const int n = rs.n, P = rs.npairs, B = rs.nbranch, neig = rs.neig;
    const int probwt = p.probwt;
    SubstModel& model = d.model;
    PairData& pd = d.pairs;

    std::vector<double> dcov(sz(P) * sz(P)), dcov_eigvec(sz(P) * sz(P)), dcov_eigval(sz(P));
    std::vector<double> yvec(sz(P)), yscal(sz(P)), Xscal(sz(P) * sz(B)), node_bl(sz(B));
    std::vector<double> tree_dmat(sz(n) * sz(n));
    std::vector<int> Xmat(sz(P) * sz(B));
    // Decompositions of the covariance all have order npairs: one workspace.
    SymEigWork eig_work(P);
    std::vector<int> member(sz(B) * sz(n));
    XbWork xb_work(n);
    NormalFitWork fit_work(neig, B);
    // One covariance: fits from cached scaled columns of the splits.
    std::optional<GlsFit> gls;

    if (probwt != 2) {
        progress.stage("covariance of the distances");
        if (p.covfile) {
            read_covfile(p.covfile.get(), p.covfile_path, P, dcov);
            // Decomposed as covmldistf decomposes a computed one, so both give the same lines.
            std::copy(dcov.begin(), dcov.end(), dcov_eigvec.begin());
            eigen_sym_fast(dcov_eigvec, P, dcov_eigval);
        } else {
            covmldistf(model.nchar, rs.L, n, d.seq_codes, pd.pair_counts, pd.pair_sites, model, pd.pair_pmat,
                       pd.pair_dpmat, pd.pair_d2pmat, pd.dmat, probwt, p.covtree.get(), d.taxon_names, dcov,
                       dcov_eigvec, dcov_eigval);
        }
        // One covariance serves every candidate: a bad one would make them all NaN.
        check_kept_eigenvalues(dcov_eigval, neig, "covariance of the distances");
        // Written only once the run is sure to use it, so a run that ends
        // with an error leaves an earlier file whole.
        if (p.ocovfile) write_covfile(p.ocovfile_path, dcov);
        gety(n, pd.dmat, yvec);
        scaly_eig(neig, P, dcov_eigval, dcov_eigvec, yvec, yscal);
        gls.emplace(n, neig, dcov_eigval, dcov_eigvec, yscal);
    }

    std::vector<utreec_join> trees(sz(n - 1));
    std::vector<double> stats;
    search_start_tree(d, n, trees);
    bool first_fit = true;
    const auto fit = [&](std::span<utreec_join> tc, int) {
        if (probwt == 2) {
            // This candidate's own covariance, at its least-squares path lengths.
            tree_covariance(rs, d, tc, tree_dmat, dcov);
            std::copy(dcov.begin(), dcov.end(), dcov_eigvec.begin());
            eigen_sym_lapack(dcov_eigvec, P, dcov_eigval, eig_work);
            // A start tree without usable weights leaves nothing to search
            // from; a later candidate with them gets an undefined statistic
            // and can never become the best.
            if (first_fit)
                check_kept_eigenvalues(dcov_eigval, neig, "covariance of the distances at the start tree");
            first_fit = false;
            gety(n, pd.dmat, yvec);
            scaly_eig(neig, P, dcov_eigval, dcov_eigvec, yvec, yscal);
        }
        create_Xmat(n, tc, Xmat, member);
        double stat;
        if (gls) {
            stat = gls->fit(Xmat, p.nneg, node_bl);
        } else {
            scalX_eig(P, neig, B, Xmat, dcov_eigval, dcov_eigvec, Xscal);
            stat = p.nneg == 1 ? nnls_normal(neig, B, yvec, Xscal, node_bl, fit_work)
                               : ls_normal(neig, B, yvec, Xscal, node_bl, fit_work);
        }
        Xb2utreec(n, Xmat, node_bl, tc, xb_work);
        return stat;
    };
    // One thread fits the candidates: the workspaces above are shared.
    const int count = run_search(n, p.ntrees, trees, stats, 1, fit, progress);
    progress.clear();
    print_search_results(n, count, neig - B, trees, stats, d.taxon_names);
    return 0;
}

}  // namespace
}  // namespace skolvar

int main(int argc, char** argv) {
    return skolvar::run_guarded([&]() -> int { return skolvar::run(argc, argv); });
}
