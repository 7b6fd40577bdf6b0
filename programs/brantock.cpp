// brantock: tests the trees of a tree file by weighted least squares (each
// squared residual divided by the variance of its distance) and prints them
// ranked by their statistic, optionally with a p-value simulated under the
// covariance of the distances.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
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
#include "threads.h"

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

// What one tree's fit and p-value work in. The covariance, its root and the
// draws are held only by the path that uses them.
struct TreeWork {
    TreeWork(int n, int P, int B, bool per_tree, bool qr, bool draws, int draw_slots)
        : Xscal(sz(P) * sz(B)),
          node_bl(sz(B)),
          Q(qr ? sz(P) * sz(B) : 0),
          R(qr ? sz(B) * sz(B) : 0),
          Xmat(sz(P) * sz(B)),
          utreec(sz(n - 1)),
          tree_dmat(per_tree ? sz(n) * sz(n) : 0),
          dcov(per_tree ? sz(P) * sz(P) : 0),
          root(per_tree ? sz(P) * sz(P) : 0),
          eigval(per_tree ? sz(P) : 0),
          eig(per_tree ? P : 0),
          fit(P, B) {
        if (draws) sim.emplace(P, B, draw_slots);
    }
    std::vector<double> Xscal, node_bl, Q, R;
    std::vector<int> Xmat;
    std::vector<utreec_join> utreec;
    std::vector<double> tree_dmat, dcov, root, eigval;
    SymEigWork eig;
    std::optional<SimWork> sim;  // only with simulated p-values
    NormalFitWork fit;
};

// Bytes of one TreeWork beyond the shared arrays, for the choice of how
// many trees run at once.
std::size_t tree_work_bytes(int n, int P, int B, bool per_tree) {
    const std::size_t pb = sz(P) * sz(B), pp = sz(P) * sz(P);
    std::size_t doubles = 5 * pb + sz(P) * sz(kDrawBlock) * 2 + sz(B) * sz(kDrawBlock);
    // The covariance, its root, the eigensolver's work (2 npairs^2) and the
    // root's scratch.
    if (per_tree) doubles += 5 * pp + sz(n) * sz(n) + 30 * sz(P);
    return 8 * doubles + 2 * 4 * pb;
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
    // With simwt 2 each tree has its own covariance and draws; otherwise one
    // covariance serves every tree and its draws are kept.
    const bool per_tree = p.simwt == 2 && pvalue;
    const bool qr = pvalue || p.nneg == 0;

    std::vector<double> dvar(sz(P)), sd(sz(P)), yvec(sz(P));
    std::vector<double> dcov(p.simwt != 2 ? sz(P) * sz(P) : 0);
    std::vector<utreec_join> fitted_trees(sz(ntrees) * sz(n - 1));
    std::vector<double> fitvals(sz(ntrees)), sim_pvals(sz(ntrees));
    std::vector<int> tree_order(sz(ntrees));
    std::vector<double> ysim(pvalue && !per_tree ? sz(kNsim) * sz(P) : 0);
    // The one stream of the run: a later tree's draws continue where the
    // earlier tree's stopped.
    RandomStream stream;
    CovfileOutput cov_out;

    varmldistf(model.nchar, n, pd.pair_counts, pd.pair_sites, model.rate_probs, model.freq, pd.pair_pmat,
               pd.pair_dpmat, p.probwt, dvar, d.taxon_names);

    if (p.simwt != 2) {
        progress.stage("covariance of the distances");
        if (p.covfile) {
            read_covfile(p.covfile.get(), p.covfile_path, P, dcov);
        } else {
            // Methods 6 and 7 make no eigen decomposition: no eigen arrays are
            // passed. Method 7 reads the tree of covtree.
            naming_text_inputs(rs, [&] {
                covmldistf(model.nchar, rs.L, n, d.seq_codes, pd.pair_counts, pd.pair_sites, model, pd.pair_pmat,
                           pd.pair_dpmat, pd.pair_d2pmat, pd.dmat, p.simwt, p.covtree.get(), d.taxon_names, dcov, {},
                           {});
            });
        }
        require_finite_covariance(n, dcov, d.taxon_names, single_covariance_source(rs, p.simwt));
        // Put in place once the run has succeeded.
        if (p.ocovfile) cov_out.write(p.ocovfile_path, dcov);
    }

    standard_deviations(dvar, sd);
    weighted_distances(n, pd.dmat, sd, yvec);

    // Trees run side by side, each on one thread, when each has its own
    // covariance and draws and memory holds a few of them at once: the
    // eigensolver of the root runs on one thread in any case, so a tree alone
    // cannot keep every core busy. Otherwise they run one after the other
    // with every thread inside each.
    constexpr int kSideBySide = 4;
    int tree_slots = per_tree ? std::min(ntrees, threads::slots_for_memory(tree_work_bytes(n, P, B, true))) : 1;
    if (tree_slots < kSideBySide) tree_slots = 1;
    // One tree at a time draws on every thread, each with its own block of
    // draws, beside the tree's work (one block included), the covariance, the
    // draws kept and the root made from it.
    const std::size_t pp = sz(P) * sz(P) * sizeof(double);
    const std::size_t draw_bytes = sizeof(double) * sz(kDrawBlock) * (2 * sz(P) + sz(std::max(B, 1)));
    const std::size_t shared_bytes = tree_work_bytes(n, P, B, per_tree) + dcov.size() * sizeof(double) +
                                     ysim.size() * sizeof(double) + (p.simwt != 2 && pvalue ? 3 * pp : 0);
    const int inner_slots = tree_slots > 1 ? 1 : threads::slots_for_memory(draw_bytes, 0, shared_bytes);
    std::vector<TreeWork> work;
    work.reserve(sz(tree_slots));
    for (int k = 0; k < tree_slots; ++k) work.emplace_back(n, P, B, per_tree, qr, pvalue, inner_slots);

    if (p.simwt != 2 && pvalue) {
        progress.stage("simulated draws");
        // dcov is not needed after its root (it was written out before).
        std::vector<double> root(sz(P) * sz(P)), eigval(sz(P));
        const std::string source = single_covariance_source(rs, p.simwt);
        {
            SymEigWork eig(P);
            sqrtmat_inplace(P, dcov, root, eig, eigval);
        }
        require_drawable_covariance(eigval, source);
        getyb_root(stream, P, kNsim, sd, root, ysim, *work[0].sim);
        require_finite_draws(ysim, source);
    }

    // Where the draws of each tree start in the stream: the trees in file
    // order, each taking the integers its draws need.
    std::vector<std::uint64_t> tree_start(per_tree ? sz(ntrees) : 0);
    std::uint64_t at = 0;
    for (std::uint64_t& start : tree_start) {
        start = at;
        at += rnorm_offsets(stream.ahead(at), kNsim, P);
    }

    threads::parallel_for_slots(ntrees, tree_slots, [&](std::ptrdiff_t ti, int slot) {
        const int i = static_cast<int>(ti);
        TreeWork& w = work[sz(slot)];
        const std::string_view text = d.tree_text(i);
        progress.stage("tree " + std::to_string(i + 1) + " of " + std::to_string(ntrees));
        const std::string source = per_tree ? tree_covariance_source("tree " + std::to_string(i + 1)) : "";
        if (per_tree) {
            treecsnl(n, text, d.taxon_names, w.utreec, 1);
            tree_covariance(rs, d, w.utreec, w.tree_dmat, w.dcov);
            require_finite_covariance(n, w.dcov, d.taxon_names, source);
            sqrtmat_inplace(P, w.dcov, w.root, w.eig, w.eigval);
            require_drawable_covariance(w.eigval, source);
        }
        getXmat(text, n, d.taxon_names, w.Xmat);
        weighted_design(B, w.Xmat, sd, w.Xscal);
        if (qr) simp_qr_thin(P, B, w.Xscal, w.Q, w.R);
        if (p.nneg == 1) {
            fitvals[sz(i)] = nnls_normal(P, B, yvec, w.Xscal, w.node_bl, w.fit);
        } else {
            fitvals[sz(i)] = lsqr_thin(P, B, print_trees, w.Q, w.R, yvec, w.node_bl);
        }
        const auto fitted = std::span(fitted_trees).subspan(sz(i) * sz(n - 1), print_trees == 1 ? sz(n - 1) : 0);
        if (print_trees == 1) Xb2utreec(n, w.Xmat, w.node_bl, fitted);
        if (!finite_result(fitvals[sz(i)], fitted))
            throw InputError("tree " + std::to_string(i + 1) +
                             ": the weighted least-squares fit gives a statistic or a length that is not finite\n");
        if (per_tree) {
            RandomStream tree_stream = stream.ahead(tree_start[sz(i)]);
            sim_pvals[sz(i)] = wlssimp_drawn(tree_stream, kNsim, P, B, fitvals[sz(i)], sd, w.root, w.Q, *w.sim);
            require_finite_draws(*w.sim, source);
        } else if (pvalue) {
            sim_pvals[sz(i)] = wlssimp_full(kNsim, P, B, fitvals[sz(i)], ysim, w.Q, *w.sim);
        }
    });

    progress.clear();
    cov_out.commit();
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
