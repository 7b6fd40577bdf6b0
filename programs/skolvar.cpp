// skolvar: tests the trees of a tree file by generalized least squares and
// prints them ranked by their statistic, with chi-square p-values.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "covariance.h"
#include "lapack.h"
#include "run_fit.h"
#include "run_progress.h"
#include "run_start.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Settings that no later step could use, reported before the data are read.
void check_settings(const RunStart& rs) {
    const CtlParams& p = rs.ctl;
    if (p.probwt < 0 || p.probwt > 5)
        throw InputError("probwt (" + std::to_string(p.probwt) + ") must be one of 0 to 5\n");
    const bool fits_run = p.nneg != 2 && p.nneg != 3 && p.probwt != 4;
    if (fits_run) check_neig(rs.neig, rs.npairs, rs.nbranch, p.nneg != 1);
}

int run(int argc, char** argv) {
    Progress progress("skolvar");
    RunStart rs = start_run(argc, argv, Program::skolvar);
    check_settings(rs);
    progress.stage("distances");
    RunData d = read_run_data(rs, Program::skolvar);
    const CtlParams& p = rs.ctl;
    const int n = rs.n, P = rs.npairs, B = rs.nbranch, neig = rs.neig, ntrees = p.ntrees;
    const int probwt = p.probwt;
    SubstModel& model = d.model;
    PairData& pd = d.pairs;

    if (p.nneg == 2) return 0;
    // The diagnostic dump of method 4 is not kept: the run ends here.
    if (probwt == 4) return 0;

    std::vector<double> dcov(sz(P) * sz(P)), dcov_eigvec(sz(P) * sz(P)), dcov_eigval(sz(P));
    std::vector<double> yvec(sz(P)), yscal(sz(P)), Xscal(sz(P) * sz(B)), node_bl(sz(B));
    std::vector<double> Qmat(sz(P) * sz(P)), Rmat(sz(B) * sz(B)), tree_dmat(sz(n) * sz(n));
    std::vector<int> Xmat(sz(P) * sz(B));
    std::vector<utreec_join> utreec(sz(n - 1)), fitted_trees(sz(ntrees) * sz(n - 1));
    std::vector<double> fitvals(sz(ntrees));
    std::vector<int> tree_order(sz(ntrees));

    if (probwt != 2) {
        progress.stage("covariance of the distances");
        covmldistf(model.nchar, rs.L, n, d.seq_codes, pd.pair_counts, pd.pair_sites, model, pd.pair_pmat,
                   pd.pair_dpmat, pd.pair_d2pmat, pd.dmat, probwt, p.covtree.get(), d.taxon_names, dcov, dcov_eigvec,
                   dcov_eigval);
    }
    if (p.nneg == 3) return 0;
    if (probwt != 2) {
        check_kept_eigenvalues(dcov_eigval, neig, "covariance of the distances");
        gety(n, pd.dmat, yvec);
        scaly_eig(neig, P, dcov_eigval, dcov_eigvec, yvec, yscal);
    }

    // Only method 2 decomposes per tree; its workspace is made once.
    std::vector<SymEigWork> eig_work;
    if (probwt == 2 && ntrees > 0) eig_work.emplace_back(P);

    for (int i = 0; i < ntrees; ++i) {
        const std::string_view text = d.tree_text(i);
        progress.stage("tree " + std::to_string(i + 1) + " of " + std::to_string(ntrees));
        if (probwt == 2) {
            treecsnl(n, text, d.taxon_names, utreec, 1);
            tree_covariance(rs, d, utreec, tree_dmat, dcov);
            std::copy(dcov.begin(), dcov.end(), dcov_eigvec.begin());
            eigen_sym_lapack(dcov_eigvec, P, dcov_eigval, eig_work.front());
            check_kept_eigenvalues(dcov_eigval, neig, "covariance of the distances at tree " + std::to_string(i + 1));
            gety(n, pd.dmat, yvec);
            scaly_eig(neig, P, dcov_eigval, dcov_eigvec, yvec, yscal);
        }
        // The fit destroys its right-hand side: a fresh copy for every tree.
        std::copy_n(yvec.begin(), neig, yscal.begin());
        getXmat(text, n, d.taxon_names, Xmat);
        scalX_eig(P, neig, B, Xmat, dcov_eigval, dcov_eigvec, Xscal);
        if (p.nneg == 1) {
            fitvals[sz(i)] = gls_eig_opt(neig, B, yscal, Xscal, node_bl);
        } else {
            simp_qr(neig, B, Xscal, Qmat, Rmat);
            fitvals[sz(i)] = lsqr(neig, B, 1, Qmat, Rmat, yscal, node_bl);
        }
        Xb2utreec(n, Xmat, node_bl, std::span(fitted_trees).subspan(sz(i) * sz(n - 1), sz(n - 1)));
    }

    progress.clear();
    if (ntrees > 0) dorder(ntrees, fitvals, tree_order);
    const int df = neig - B;
    std::string tree_buf;
    for (int k = 0; k < ntrees; ++k) {
        const int t = tree_order[sz(k)];
        ut2n(n, std::span(fitted_trees).subspan(sz(t) * sz(n - 1), sz(n - 1)), d.taxon_names, tree_buf);
        const double stat = fitvals[sz(t)];
        std::printf("%f %f %s %i\n", stat, 1 - pchisq(stat, df), tree_buf.c_str(), t);
    }
    return 0;
}

}  // namespace
}  // namespace skolvar

int main(int argc, char** argv) {
    return skolvar::run_guarded([&]() -> int { return skolvar::run(argc, argv); });
}
