// skolvarfit: searches for the best tree under the generalized least-squares
// statistic by SPR rearrangements and prints the best trees with chi-square
// p-values.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "covariance.h"
#include "covfile.h"
#include "glsfit.h"
#include "lsq_normal.h"
#include "run_fit.h"
#include "run_search.h"
#include "run_start.h"
#include "threads.h"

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
    const PairData& pd = d.pairs;

    // One covariance, unless each candidate makes its own: its weights and
    // the weighted distances serve every fit.
    const bool per_candidate = probwt == 2;
    std::vector<double> dcov, ys_shared;
    std::optional<GlsWeights> weights;
    CovfileOutput cov_out;
    if (!per_candidate) {
        progress.stage("covariance of the distances");
        dcov.resize(sz(P) * sz(P));
        if (p.covfile)
            read_covfile(p.covfile.get(), p.covfile_path, P, dcov);
        else
            single_covariance(rs, d, dcov);
        require_finite_covariance(n, dcov, d.taxon_names, single_covariance_source(rs, probwt));
        // Written before the weights consume it, put in place once the run
        // has succeeded.
        if (p.ocovfile) cov_out.write(p.ocovfile_path, dcov);
        // A matrix read is weighted like one computed, so both give the same lines.
        weights.emplace(n, neig);
        weights->make(dcov);
        // One covariance serves every candidate: a bad one would make them all NaN.
        if (!weights->factored())
            check_kept_eigenvalues(weights->eigval(), neig, "covariance of the distances", saturated_text(n, d));
        std::vector<double> yvec(sz(P));
        ys_shared.resize(sz(neig));
        weights->weigh_y(pd.dmat, yvec, ys_shared);
        // The search's cached columns L^-1 x come cheapest from L^-1 itself.
        if (weights->factored()) weights->invert_factor();
    }

    // What one candidate's fit works in, one for each thread that fits
    // candidates (made once per run). With one covariance that is a GlsFit,
    // all of them sharing one cache of scaled columns; with a covariance per
    // candidate, that covariance and its weights.
    struct Slot {
        Slot(int n_, int P_, int B_, int neig_, const GlsWeights* shared, std::span<const double> ys_shared_,
             const Slot* first, int workers)
            : node_bl(sz(B_)), Xmat(sz(P_) * sz(B_)), member(sz(B_) * sz(n_)), xb_work(n_) {
            if (shared) {
                if (first)
                    gls.emplace(first->gls->share());
                else if (shared->factored())
                    gls.emplace(GlsFit::cholesky(n_, shared->matrix(), ys_shared_, 0, workers));
                else
                    gls.emplace(n_, neig_, shared->eigval(), shared->matrix(), ys_shared_, 0, workers);
                return;
            }
            dcov.resize(sz(P_) * sz(P_));
            tree_dmat.resize(sz(n_) * sz(n_));
            yvec.resize(sz(P_));
            ys.resize(sz(neig_));
            Xs.resize(sz(neig_) * sz(B_));
            weights.emplace(n_, neig_);
            fit_work.emplace(neig_, B_);
        }
        std::vector<double> node_bl, dcov, tree_dmat, yvec, ys, Xs;
        std::vector<int> Xmat, member;
        XbWork xb_work;
        std::optional<GlsFit> gls;
        std::optional<GlsWeights> weights;
        std::optional<NormalFitWork> fit_work;
    };
    const std::size_t PP = sz(P) * sz(P) * sizeof(double), PB = sz(P) * sz(B);
    std::size_t slot_bytes = PB * sizeof(int);
    if (per_candidate)
        slot_bytes += (neig == P ? PP : 3 * PP) + PB * (sizeof(double) + 3 * sizeof(double) + sizeof(int));
    else  // a worker's share of the caches, and its scratch
        slot_bytes += GlsFit::bytes(n, neig) + GlsFit::workspace_bytes(n, neig);
    // What the slots share: the one covariance, and the eigen workspace of its
    // decomposition where the factor was rejected.
    const std::size_t shared = per_candidate ? 0 : PP + (weights->factored() ? 0 : 2 * PP);
    const int nslots = threads::slots_for_memory(slot_bytes, 0, shared);
    std::vector<Slot> slots;
    slots.reserve(sz(nslots));
    for (int k = 0; k < nslots; ++k)
        slots.emplace_back(n, P, B, neig, weights ? &*weights : nullptr, ys_shared, k == 0 ? nullptr : &slots[0],
                           nslots);

    std::vector<utreec_join> trees(sz(n - 1));
    std::vector<double> stats;
    search_start_tree(d, n, trees);
    // The start tree is fitted first and alone.
    std::atomic<bool> start_fit{true};
    const auto fit = [&](std::span<utreec_join> tc, int slot, double must_beat) {
        Slot& w = slots[sz(slot)];
        const bool is_start = start_fit.exchange(false);
        if (per_candidate) {
            // This candidate's own covariance, at its least-squares path lengths.
            tree_covariance(rs, d, tc, w.tree_dmat, w.dcov);
            // A start tree without usable weights leaves nothing to search
            // from; a later candidate without them gets an undefined statistic
            // and can never become the best.
            if (is_start) require_finite_covariance(n, w.dcov, d.taxon_names, tree_covariance_source("the start tree"));
            w.weights->make(w.dcov);
            if (!w.weights->factored()) {
                if (is_start)
                    check_kept_eigenvalues(w.weights->eigval(), neig, "covariance of the distances at the start tree",
                                           saturated_text(n, d));
                else if (first_unusable_eigenvalue(w.weights->eigval(), neig) >= 0)
                    return std::numeric_limits<double>::quiet_NaN();
            }
            w.weights->weigh_y(pd.dmat, w.yvec, w.ys);
        }
        create_Xmat(n, tc, w.Xmat, w.member);
        double stat;
        if (w.gls) {
            stat = w.gls->fit(w.Xmat, p.nneg, w.node_bl, must_beat);
        } else {
            w.weights->weigh_X(w.Xmat, w.Xs);
            stat = p.nneg == 1 ? nnls_normal(neig, B, w.ys, w.Xs, w.node_bl, *w.fit_work, must_beat)
                               : ls_normal(neig, B, w.ys, w.Xs, w.node_bl, *w.fit_work);
        }
        if (stat == kSkippedFit) return stat;
        Xb2utreec(n, w.Xmat, w.node_bl, tc, w.xb_work);
        return stat;
    };
    const int found = run_search(n, p.ntrees, trees, stats, nslots, fit, progress);
    progress.clear();
    const int count = keep_finite_results(
        n, found, trees, stats,
        per_candidate ? std::string("GLS fits with the covariance of each tree") : single_covariance_source(rs, probwt));
    cov_out.commit();
    print_search_results(n, count, neig - B, trees, stats, d.taxon_names);
    return 0;
}

}  // namespace
}  // namespace skolvar

int main(int argc, char** argv) {
    return skolvar::run_guarded([&]() -> int { return skolvar::run(argc, argv); });
}
