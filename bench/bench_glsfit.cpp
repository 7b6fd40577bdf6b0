// The GLS fit of one search candidate at 50 taxa (1225 x 97 scaled system):
// the transform of the whole design matrix and the m-row solvers (ref), and
// the fit from cached split columns on the normal equations, both on
// unrelated random trees (every internal column new) and on neighbours of
// one tree (two taxa swapped), as a search meets them; the cached fits by the
// eigen system and by the Cholesky factor. Also the weights themselves: the
// decomposition of the 1225 x 1225 covariance against its factor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <random>
#include <vector>

#include "glsfit.h"
#include "lapack.h"
#include "lsq.h"
#include "whiten.h"

using namespace skolvar;

namespace {

// 50 taxa give 50 * 49 / 2 = 1225 pairs (rows) and 2 * 50 - 3 = 97 branches (columns).
constexpr int kTaxa = 50;
constexpr int kPairs = kTaxa * (kTaxa - 1) / 2;
constexpr int kBranches = 2 * kTaxa - 3;
constexpr int kTrees = 64;

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Joins two random open nodes at a time. Join k makes node n + k, which goes back on the list, so
// after k joins n - k nodes are open and n - 1 joins leave one.
std::vector<utreec_join> random_tree(int n, std::mt19937& gen) {
    std::vector<int> open(sz(n));
    std::iota(open.begin(), open.end(), 0);
    std::vector<utreec_join> tc;
    for (int k = 0; k < n - 1; ++k) {
        int a = 0, b = 1;
        // At the last join just two nodes are open, so the preset positions 0 and 1 are the whole
        // choice.
        if (k < n - 2) {
            a = std::uniform_int_distribution<int>(0, static_cast<int>(open.size()) - 1)(gen);
            do b = std::uniform_int_distribution<int>(0, static_cast<int>(open.size()) - 1)(gen);
            while (b == a);
        }
        tc.push_back({double(std::min(open[sz(a)], open[sz(b)])), double(std::max(open[sz(a)], open[sz(b)])), 0.1,
                      0.1});
        // The higher position goes first: erasing position 1 before position 4 would shift the
        // second target to 3.
        open.erase(open.begin() + std::max(a, b));
        open.erase(open.begin() + std::min(a, b));
        open.push_back(n + k);
    }
    return tc;
}

// The same tree with taxa a and b exchanged: the splits on their path change.
std::vector<utreec_join> swap_taxa(std::vector<utreec_join> tc, int a, int b) {
    for (auto& r : tc) {
        for (double* c : {&r.child0, &r.child1}) {
            // The else matters: an id just changed from a to b would otherwise be changed back.
            // Internal ids start at n, so they do not match a taxon.
            if (node_id(*c) == a)
                *c = b;
            else if (node_id(*c) == b)
                *c = a;
        }
        // An exchange can break the child0 < child1 order of a join. Both lengths are 0.1, so
        // swapping the ids alone is enough.
        if (r.child0 > r.child1) std::swap(r.child0, r.child1);
    }
    return tc;
}

struct Setup {
    std::vector<double> cov, eigval, eigvec, yscal, factor, ywhite;
    std::vector<std::vector<int>> random_X, neighbour_X;

    Setup() : eigval(sz(kPairs)), eigvec(sz(kPairs) * sz(kPairs)), yscal(sz(kPairs)) {
        // rho^|i-j| correlations with a variance per pair.
        std::mt19937 gen(1);
        std::uniform_real_distribution<double> var(0.005, 0.02);
        std::vector<double> sd(sz(kPairs));
        for (double& s : sd) s = std::sqrt(var(gen));
        for (int i = 0; i < kPairs; ++i)
            for (int j = 0; j < kPairs; ++j)
                eigvec[sz(i) * sz(kPairs) + sz(j)] = sd[sz(i)] * sd[sz(j)] * std::pow(0.6, std::abs(i - j));
        cov = eigvec;
        factor = cov;
        CholWork cw(kPairs);
        chol_cov(factor, kPairs, cw);
        eigen_sym_lapack(eigvec, kPairs, eigval);
        std::vector<double> y(sz(kPairs));
        std::uniform_real_distribution<double> d(0.2, 1.5);
        for (double& e : y) e = d(gen);
        ywhite.resize(sz(kPairs));
        whiten_y(kPairs, factor, y, ywhite);
        invert_factor(kPairs, factor);
        scaly_eig(kPairs, kPairs, eigval, eigvec, y, yscal);

        const auto base = random_tree(kTaxa, gen);
        std::uniform_int_distribution<int> taxon(0, kTaxa - 1);
        for (int t = 0; t < kTrees; ++t) {
            std::vector<int> X(sz(kPairs) * sz(kBranches));
            create_Xmat(kTaxa, random_tree(kTaxa, gen), X);
            random_X.push_back(X);
            const int a = taxon(gen);
            int b = taxon(gen);
            while (b == a) b = taxon(gen);
            create_Xmat(kTaxa, swap_taxa(base, a, b), X);
            neighbour_X.push_back(X);
        }
    }
};

// Built on the first call and shared read-only afterwards; callers fetch it before their timed
// loop.
const Setup& setup() {
    static const Setup s;
    return s;
}

void BM_gls_fit_ref(benchmark::State& state) {
    const Setup& s = setup();
    const int nneg = static_cast<int>(state.range(0));
    std::vector<double> Xs(sz(kPairs) * sz(kBranches)), y(sz(kPairs)), x(sz(kBranches));
    std::vector<double> Q(sz(kPairs) * sz(kPairs)), R(sz(kBranches) * sz(kBranches));
    std::size_t t = 0;
    for (auto _ : state) {
        const auto& X = s.random_X[t++ % s.random_X.size()];
        scalX_eig(kPairs, kPairs, kBranches, X, s.eigval, s.eigvec, Xs);
        double rss;
        if (nneg == 1) {
            // s is shared and const, so the solver works on a fresh copy of yscal in each pass.
            std::copy(s.yscal.begin(), s.yscal.end(), y.begin());
            rss = gls_eig_opt(kPairs, kBranches, y, Xs, x);
        } else {
            simp_qr(kPairs, kBranches, Xs, Q, R);
            rss = lsqr(kPairs, kBranches, 1, Q, R, s.yscal, x);
        }
        benchmark::DoNotOptimize(rss);
    }
}
BENCHMARK(BM_gls_fit_ref)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

template <bool Neighbours, bool Cholesky>
void BM_gls_fit_cached(benchmark::State& state) {
    const Setup& s = setup();
    const int nneg = static_cast<int>(state.range(0));
    const auto& trees = Neighbours ? s.neighbour_X : s.random_X;
    const auto make = [&] {
        return Cholesky ? GlsFit::cholesky(kTaxa, s.factor, s.ywhite) : GlsFit(kTaxa, kPairs, s.eigval, s.eigvec, s.yscal);
    };
    GlsFit gls = make();
    std::vector<double> x(sz(kBranches));
    std::size_t t = 0;
    for (auto _ : state) {
        // Unrelated trees stay unrelated: a fresh cache once every tree is in it.
        if (!Neighbours && t > 0 && t % trees.size() == 0) {
            state.PauseTiming();
            gls = make();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(gls.fit(trees[t++ % trees.size()], nneg, x));
    }
}
BENCHMARK(BM_gls_fit_cached<false, false>)->Name("BM_gls_fit_random")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gls_fit_cached<true, false>)->Name("BM_gls_fit_neighbours")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gls_fit_cached<false, true>)->Name("BM_gls_fit_random_chol")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gls_fit_cached<true, true>)
    ->Name("BM_gls_fit_neighbours_chol")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// The weights of one covariance: eigen decomposition or Cholesky factor.
void BM_gls_weights(benchmark::State& state) {
    const Setup& s = setup();
    const bool chol = state.range(0) != 0;
    std::vector<double> A(s.cov.size()), d(sz(kPairs));
    SymEigWork ew(kPairs);
    CholWork cw(kPairs);
    for (auto _ : state) {
        std::copy(s.cov.begin(), s.cov.end(), A.begin());
        if (chol)
            benchmark::DoNotOptimize(chol_cov(A, kPairs, cw));
        else
            eigen_sym_fast(A, kPairs, d, ew);
        benchmark::DoNotOptimize(A.data());
    }
}
BENCHMARK(BM_gls_weights)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
