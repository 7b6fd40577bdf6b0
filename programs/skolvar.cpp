// skolvar: tests the trees of a tree file by generalized least squares and
// prints them ranked by their statistic, with chi-square p-values.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "covariance.h"
#include "lsq_normal.h"
#include "run_fit.h"
#include "run_progress.h"
#include "run_start.h"
#include "threads.h"

namespace skolvar {
namespace {

// Checks the settings, reads the data, then fits the trees one by one: the distances are scaled by
// the kept eigen-components of their covariance, the tree's path matrix is scaled the same way,
// and least squares gives lengths and a statistic. One covariance serves all trees unless probwt
// is 2, when each tree gets its own. Results stay in file order, and the ranking goes through an
// index array.
std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Settings that no later step could use, reported before the data are read.
void check_settings(const RunStart& rs) {
    const CtlParams& p = rs.ctl;
    if (p.probwt < 0 || p.probwt > 5)
        throw InputError("probwt (" + std::to_string(p.probwt) + ") must be one of 0 to 5\n");
    // Mirrors the early returns in run: a run that stops before the fits must not be refused for
    // its neig. Keep the two in step.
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
    const PairData& pd = d.pairs;

    if (p.nneg == 2) return 0;
    // The diagnostic dump of method 4 is not kept: the run ends here.
    if (probwt == 4) return 0;

    // One covariance serves every tree unless each tree makes its own.
    const bool per_tree = probwt == 2;
    std::vector<double> dcov;
    if (!per_tree) {
        progress.stage("covariance of the distances");
        dcov.resize(sz(P) * sz(P));
        single_covariance(rs, d, dcov);
    }
    if (p.nneg == 3) return 0;
    const std::string saturated = saturated_text(n, d);
    std::optional<GlsWeights> weights;
    std::vector<double> ys_shared;
    if (!per_tree) {
        require_finite_covariance(n, dcov, d.taxon_names, single_covariance_source(rs, probwt));
        weights.emplace(n, neig);
        weights->make(dcov);
        if (!weights->factored())
            check_kept_eigenvalues(weights->eigval(), neig, "covariance of the distances", saturated);
        std::vector<double> yvec(sz(P));
        ys_shared.resize(sz(neig));
        weights->weigh_y(pd.dmat, yvec, ys_shared);
    }

    // What one tree's fit works in, one for each thread that fits trees.
    const bool unconstrained = p.nneg != 1;
    struct Slot {
        Slot(int n_, int P_, int B_, int neig_, bool own_cov, bool unconstrained_)
            : dcov(own_cov ? sz(P_) * sz(P_) : 0), tree_dmat(sz(n_) * sz(n_)), yvec(sz(P_)), ys(sz(neig_)),
              ywork(sz(neig_)), Xs(sz(neig_) * sz(B_)), node_bl(sz(B_)), Xmat(sz(P_) * sz(B_)),
              member(sz(B_) * sz(n_)), tc(sz(n_ - 1)), xb_work(n_) {
            if (own_cov) weights.emplace(n_, neig_);
            if (unconstrained_) fit_work.emplace(neig_, B_);
        }
        std::vector<double> dcov, tree_dmat, yvec, ys, ywork, Xs, node_bl;
        std::vector<int> Xmat, member;
        std::vector<utreec_join> tc;
        XbWork xb_work;
        std::optional<GlsWeights> weights;
        std::optional<NormalFitWork> fit_work;
    };
    // A tree's own covariance is the largest piece, and its decomposition
    // needs twice as much again; threads beyond what memory holds wait.
    const std::size_t PP = sz(P) * sz(P) * sizeof(double), PB = sz(P) * sz(B);
    std::size_t slot_bytes = PB * (sizeof(double) + sizeof(int)) + (unconstrained ? 3 * PB * sizeof(double) : 0);
    if (per_tree) slot_bytes += neig == P ? PP : 3 * PP;
    // What the slots share: the one covariance, and the eigen workspace of its
    // decomposition where the factor was rejected.
    const std::size_t shared = per_tree ? 0 : PP + (weights->factored() ? 0 : 2 * PP);
    const int nslots = std::max(1, std::min(ntrees, threads::slots_for_memory(slot_bytes, 0, shared)));
    std::vector<Slot> slots;
    slots.reserve(sz(nslots));
    for (int k = 0; k < nslots && ntrees > 0; ++k) slots.emplace_back(n, P, B, neig, per_tree, unconstrained);

    std::vector<utreec_join> fitted_trees(sz(ntrees) * sz(n - 1));
    std::vector<double> fitvals(sz(ntrees));
    std::vector<int> tree_order(sz(ntrees));
    // Each tree is fitted on one thread into its own entries, as the serial
    // loop would fit it; a fault is reported for the first tree that has one.
    threads::parallel_for_slots(ntrees, nslots, [&](std::ptrdiff_t ti, int slot) {
        const int i = static_cast<int>(ti);
        Slot& w = slots[sz(slot)];
        const std::string_view text = d.tree_text(i);
        progress.stage("tree " + std::to_string(i + 1) + " of " + std::to_string(ntrees));
        const GlsWeights* gw = per_tree ? &*w.weights : &*weights;
        std::span<const double> ys = ys_shared;
        if (per_tree) {
            treecsnl(n, text, d.taxon_names, w.tc, 1);
            tree_covariance(rs, d, w.tc, w.tree_dmat, w.dcov);
            require_finite_covariance(n, w.dcov, d.taxon_names, tree_covariance_source("tree " + std::to_string(i + 1)));
            w.weights->make(w.dcov);
            if (!w.weights->factored())
                check_kept_eigenvalues(w.weights->eigval(), neig,
                                       "covariance of the distances at tree " + std::to_string(i + 1), saturated);
            w.weights->weigh_y(pd.dmat, w.yvec, w.ys);
            ys = w.ys;
        }
        // The design matrix of the tree as read (its record order decides the
        // column order and so the fitted tree's node ids).
        treecsnl(n, text, d.taxon_names, w.tc, 1);
        create_Xmat(n, w.tc, w.Xmat, w.member);
        gw->weigh_X(w.Xmat, w.Xs);
        double stat;
        if (!unconstrained) {
            // The fit destroys its right-hand side: a fresh copy for every tree.
            std::copy(ys.begin(), ys.end(), w.ywork.begin());
            stat = gls_eig_opt(neig, B, w.ywork, w.Xs, w.node_bl);
        } else {
            stat = ls_normal(neig, B, ys, w.Xs, w.node_bl, *w.fit_work);
        }
        fitvals[sz(i)] = stat;
        const auto fitted = std::span(fitted_trees).subspan(sz(i) * sz(n - 1), sz(n - 1));
        Xb2utreec(n, w.Xmat, w.node_bl, fitted, w.xb_work);
        // Weights too extreme for the fit (a covariance of tiny variances,
        // say) overflow it: a result without a number is the fit's fault.
        if (!finite_result(stat, fitted))
            throw InputError(
                (per_tree ? tree_covariance_source("tree " + std::to_string(i + 1)) : single_covariance_source(rs, probwt)) +
                ": the GLS fit of tree " + std::to_string(i + 1) +
                " gives a statistic or a length that is not finite\n");
    });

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
