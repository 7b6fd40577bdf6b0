// brantock: tests the trees of a tree file by weighted least squares (each
// squared residual divided by the variance of its distance) and prints them
// ranked by their statistic, optionally with a p-value simulated under the
// covariance of the distances.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "covariance.h"
#include "covfile.h"
#include "lsq_normal.h"
#include "rng.h"
#include "run_fit.h"
#include "run_progress.h"
#include "run_start.h"
#include "sim.h"

namespace skolvar {
namespace {

constexpr int kNsim = 10000;

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Settings that would leave the statistic or the covariance unset, reported
// before the distances are estimated. simwt 0 and 1 arrive as 6 and 7.
void check_settings(const CtlParams& p) {
    if (p.nneg > 1)
        throw InputError("nneg (" + std::to_string(p.nneg) +
                         ") must be 1 (non-negative), 0 (unconstrained) or below 0 (unconstrained, trees not printed)\n");
    if (p.simwt != 2 && p.simwt != 6 && p.simwt != 7)
        throw InputError("simwt (" + std::to_string(p.simwt) + ") must be 0, 1, 2, 6 or 7\n");
}

int run(int argc, char** argv) {
    Progress progress("brantock");
    RunStart rs = start_run(argc, argv, Program::brantock);
    check_settings(rs.ctl);
    progress.stage("distances");
    RunData d = read_run_data(rs, Program::brantock);
    const CtlParams& p = rs.ctl;
    const int n = rs.n, P = rs.npairs, B = rs.nbranch, ntrees = p.ntrees;
    const bool pvalue = p.pvalue != 0;
    const int print_trees = rs.print_trees;
    SubstModel& model = d.model;
    PairData& pd = d.pairs;

    std::vector<double> dvar(sz(P)), sd(sz(P)), dcov(sz(P) * sz(P)), yvec(sz(P));
    std::vector<double> Xscal(sz(P) * sz(B)), node_bl(sz(B));
    std::vector<double> Qmat(sz(P) * sz(P)), Rmat(sz(B) * sz(B)), tree_dmat(sz(n) * sz(n));
    std::vector<int> Xmat(sz(P) * sz(B));
    std::vector<utreec_join> utreec(sz(n - 1)), fitted_trees(sz(ntrees) * sz(n - 1));
    std::vector<double> fitvals(sz(ntrees)), sim_pvals(sz(ntrees));
    std::vector<int> tree_order(sz(ntrees));
    std::vector<double> ysim(pvalue ? sz(kNsim) * sz(P) : 0);
    NormalFitWork fit_work(P, B);
    // The one stream of the run: a later tree's draws continue where the
    // earlier tree's stopped.
    RandomStream stream;

    varmldistf(model.nchar, n, pd.pair_counts, pd.pair_sites, model.rate_probs, model.freq, pd.pair_pmat,
               pd.pair_dpmat, p.probwt, dvar, d.taxon_names);

    if (p.simwt != 2) {
        progress.stage("covariance of the distances");
        if (p.covfile) {
            read_covfile(p.covfile.get(), p.covfile_path, P, dcov);
        } else {
            // Methods 6 and 7 make no eigen decomposition: no eigen arrays are passed.
            covmldistf(model.nchar, rs.L, n, d.seq_codes, pd.pair_counts, pd.pair_sites, model, pd.pair_pmat,
                       pd.pair_dpmat, pd.pair_d2pmat, pd.dmat, p.simwt, p.covtree.get(), d.taxon_names, dcov, {}, {});
        }
        if (p.ocovfile) write_covfile(p.ocovfile_path, dcov);
    }

    standard_deviations(dvar, sd);
    weighted_distances(n, pd.dmat, sd, yvec);

    if (p.simwt != 2 && pvalue) progress.stage("simulated draws");
    if (p.simwt != 2 && pvalue) getyb(stream, P, kNsim, dvar, dcov, ysim);

    for (int i = 0; i < ntrees; ++i) {
        const std::string_view text = d.tree_text(i);
        progress.stage("tree " + std::to_string(i + 1) + " of " + std::to_string(ntrees));
        if (p.simwt == 2 && pvalue) {
            treecsnl(n, text, d.taxon_names, utreec, 1);
            tree_covariance(rs, d, utreec, tree_dmat, dcov);
            getyb(stream, P, kNsim, dvar, dcov, ysim);
        }
        getXmat(text, n, d.taxon_names, Xmat);
        weighted_design(B, Xmat, sd, Xscal);
        if (pvalue || p.nneg == 0) simp_qr(P, B, Xscal, Qmat, Rmat);
        if (p.nneg == 1) {
            fitvals[sz(i)] = nnls_normal(P, B, yvec, Xscal, node_bl, fit_work);
        } else {
            fitvals[sz(i)] = lsqr(P, B, print_trees, Qmat, Rmat, yvec, node_bl);
        }
        if (print_trees == 1)
            Xb2utreec(n, Xmat, node_bl, std::span(fitted_trees).subspan(sz(i) * sz(n - 1), sz(n - 1)));
        if (pvalue)
            sim_pvals[sz(i)] =
                wlssimp_full(kNsim, P, B, fitvals[sz(i)], ysim, Qmat);
    }

    progress.clear();
    if (ntrees > 0) dorder(ntrees, fitvals, tree_order);
    std::string tree_buf;
    for (int k = 0; k < ntrees; ++k) {
        const int t = tree_order[sz(k)];
        std::printf("%f ", fitvals[sz(t)]);
        if (pvalue) std::printf("%f ", sim_pvals[sz(t)]);
        if (print_trees == 1) {
            ut2n(n, std::span(fitted_trees).subspan(sz(t) * sz(n - 1), sz(n - 1)), d.taxon_names, tree_buf);
            std::printf("%s %i\n", tree_buf.c_str(), t);
        } else {
            std::printf("(0:0.0,1:0.0,2:0.0); %i\n", t);
        }
    }
    return 0;
}

}  // namespace
}  // namespace skolvar

int main(int argc, char** argv) {
    return skolvar::run_guarded([&]() -> int { return skolvar::run(argc, argv); });
}
