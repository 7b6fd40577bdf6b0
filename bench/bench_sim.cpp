// The simulated p-value of one tree at 50 taxa: 10000 draws of 1225 scaled
// distances (rmvnorm) and their projections on the 1128 residual columns
// (wlssimp, blocked and element loop; wlssimp_full through the column space),
// and the square root of the covariance.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "rng.h"
#include "sim.h"
#include "threads.h"

using namespace skolvar;

namespace {

constexpr int kTaxa = 50;
constexpr int kPairs = kTaxa * (kTaxa - 1) / 2;
constexpr int kBranches = 2 * kTaxa - 3;
constexpr int kSim = 10000;

std::vector<double> uniform(RandomStream& rs, std::size_t size) {
    std::vector<double> v(size);
    for (double& x : v) x = urand(rs) - 0.5;
    return v;
}

// A positive definite covariance of the shape of correlated distances:
// rho^|i-j| scaled by a variance per pair.
std::vector<double> covariance(int d) {
    std::vector<double> S(static_cast<std::size_t>(d) * d);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) S[static_cast<std::size_t>(i) * d + j] = 0.01 * std::pow(0.6, std::abs(i - j));
    return S;
}

template <auto Fn>
void BM_wlssimp(benchmark::State& state) {
    RandomStream rs;
    // Timing needs no orthogonality: any residual block of the right shape.
    const std::vector<double> Qres = uniform(rs, static_cast<std::size_t>(kPairs - kBranches) * kPairs);
    const std::vector<double> ysim = uniform(rs, static_cast<std::size_t>(kSim) * kPairs);
    for (auto _ : state) benchmark::DoNotOptimize(Fn(kSim, kPairs, kBranches, 10.0, ysim, Qres));
    state.SetItemsProcessed(state.iterations() * kSim);
}
BENCHMARK(BM_wlssimp<wlssimp>)->Name("wlssimp/n50")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wlssimp<wlssimp_ref>)->Name("wlssimp_ref/n50")->Unit(benchmark::kMillisecond)->Iterations(1);

// The count the driver runs: from the full factor, through the nbranch
// columns of the column space.
void BM_wlssimp_full(benchmark::State& state) {
    RandomStream rs;
    const std::vector<double> Q = uniform(rs, static_cast<std::size_t>(kPairs) * kPairs);
    const std::vector<double> ysim = uniform(rs, static_cast<std::size_t>(kSim) * kPairs);
    for (auto _ : state) benchmark::DoNotOptimize(wlssimp_full(kSim, kPairs, kBranches, 10.0, ysim, Q));
    state.SetItemsProcessed(state.iterations() * kSim);
}
BENCHMARK(BM_wlssimp_full)->Name("wlssimp_full/n50")->Unit(benchmark::kMillisecond);

void BM_rmvnorm(benchmark::State& state) {
    const std::vector<double> Sigma = covariance(kPairs);
    const std::vector<double> mean(kPairs, 0.0);
    std::vector<double> out(static_cast<std::size_t>(kSim) * kPairs);
    RandomStream rs;
    for (auto _ : state) {
        rmvnorm(rs, kSim, kPairs, mean, Sigma, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSim);
}
BENCHMARK(BM_rmvnorm)->Name("rmvnorm/n50")->Unit(benchmark::kMillisecond)->Iterations(1);

// One tree's simulated p-value as brantock makes it with a covariance of its
// own: the draws counted block by block as they are made, not kept.
void BM_wlssimp_drawn(benchmark::State& state) {
    const std::vector<double> Sigma = covariance(kPairs);
    std::vector<double> S(Sigma.size()), sd(kPairs, 0.1);
    sqrtmat(kPairs, Sigma, S);
    RandomStream rs;
    const std::vector<double> Q = uniform(rs, static_cast<std::size_t>(kPairs) * kBranches);
    SimWork work(kPairs, kBranches, threads::slots_for(0));
    for (auto _ : state) benchmark::DoNotOptimize(wlssimp_drawn(rs, kSim, kPairs, kBranches, 10.0, sd, S, Q, work));
    state.SetItemsProcessed(state.iterations() * kSim);
}
BENCHMARK(BM_wlssimp_drawn)->Name("wlssimp_drawn/n50")->Unit(benchmark::kMillisecond)->Iterations(3);

// The square root alone: the part of rmvnorm that is paid once per covariance.
void BM_sqrtmat(benchmark::State& state) {
    const std::vector<double> Sigma = covariance(kPairs);
    std::vector<double> S(Sigma.size());
    for (auto _ : state) benchmark::DoNotOptimize(sqrtmat(kPairs, Sigma, S));
}
BENCHMARK(BM_sqrtmat)->Name("sqrtmat/n50")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
