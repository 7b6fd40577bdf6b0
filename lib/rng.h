// Pseudo-random numbers for the simulated p-values: a portable uniform stream
// that every run starts from the same state, standard normal draws, the
// symmetric square root of a covariance matrix and multivariate normal draws.
//
// The draws may be made on several threads, but every number is the one the
// serial loop makes: a block of samples starts at exactly the stream position
// that the serial loop reaches there (found by a scan of the stream, since a
// pair of uniforms is redrawn when its first one is 0), and each block is
// made by the same calls whatever the number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common.h"
#include "lapack.h"
#include "threads.h"

namespace skolvar {

// Integers uniform on 0..32767 from the linear congruential generator that
// the C standard gives as its example rand(), started at state 1. One object
// owns the stream of a run; it is not copied, so no draw is repeated.
class RandomStream {
public:
    RandomStream() = default;
    RandomStream(const RandomStream&) = delete;
    RandomStream& operator=(const RandomStream&) = delete;

    int next() {
        state_ = state_ * kMult + kInc;
        return static_cast<int>(static_cast<unsigned>(state_ / 65536) % 32768);
    }

    // Skips the next k integers in O(log k) steps: an LCG stepped k times is
    // again an LCG, whose constants compose by repeated squaring (Brown 1994).
    void discard(std::uint64_t k) { state_ = jump(state_, k); }

    // A new stream k integers ahead of this one's position, for a block of
    // draws made away from the serial loop; the caller keeps the streams from
    // covering the same draws.
    RandomStream ahead(std::uint64_t k) const { return RandomStream(jump(state_, k)); }

private:
    static constexpr unsigned long kMult = 1103515245UL, kInc = 12345UL;
    explicit RandomStream(unsigned long state) : state_(state) {}
    // The state k steps after state.
    static unsigned long jump(unsigned long state, std::uint64_t k);
    // Only the low 31 bits reach a result, so the width of unsigned long does
    // not change the stream.
    unsigned long state_ = 1;
};

// A uniform number in [0, 1): the next integer of the stream / 32768.
double urand(RandomStream& rs);

// n standard normal draws into z by Box-Muller, a pair of uniforms per pair of
// draws; an odd n spends a whole pair on its last draw.
void rnorm(RandomStream& rs, int n, std::span<double> z);

// The integers that nsamp successive rnorm(rs, d, .) calls take from the
// stream at its present position, found without drawing (rs is not moved).
// With starts given (nsamp + 1 entries): starts[i] = the integers taken
// before call i, starts[nsamp] = the total.
std::uint64_t rnorm_offsets(const RandomStream& rs, int nsamp, int d, std::span<std::uint64_t> starts = {});

// Symmetric square root S (n x n) of the symmetric A (n x n, not changed),
// through its eigen decomposition. Returns 1 when some negative eigenvalue was
// set to 0, else 0.
int sqrtmat(int n, std::span<const double> A, std::span<double> S);
// As sqrtmat, decomposing matrices of order lapack_order and above with the
// LAPACK eigensolver (the same eigen system, far faster for the covariance of
// many distances) and smaller ones with eigenRealSym.
int sqrtmat_order(int n, std::span<const double> A, std::span<double> S, int lapack_order);
// sqrtmat on the caller's scratch: A (n x n) is destroyed, ws is sized for n.
// The same root as sqrtmat, bit for bit, without a copy of A. eigval, when
// given (n doubles), receives the eigenvalues of A, largest first, as the
// decomposition found them (before any is set to 0).
int sqrtmat_inplace(int n, std::span<double> A, std::span<double> S, SymEigWork& ws,
                    std::span<double> eigval = {});

// nsamp draws from the d-variate normal with the given mean and covariance
// Sigma (d x d) into out, sample-major (component j of sample i at i*d + j).
void rmvnorm(RandomStream& rs, int nsamp, int d, std::span<const double> mean, std::span<const double> Sigma,
             std::span<double> out);

// Samples go in blocks of this many: block k holds samples k*kDrawBlock
// onwards whatever the number of threads.
inline constexpr int kDrawBlock = 256;

// Scratch of the blocked draws of samples of d components: a block of
// standard normals for each of nslots threads and the start of every sample.
// Made once per run and reused by every call.
class DrawWork {
public:
    DrawWork(int d, int nslots);
    int dim() const { return d_; }
    int slots() const { return static_cast<int>(z_.size()); }
    // Slot s's block: d x kDrawBlock doubles, sample after sample.
    std::span<double> z(int s) { return z_[static_cast<std::size_t>(s)]; }
    // starts[i]: stream integers before sample i of the present call.
    std::vector<std::uint64_t>& starts() { return starts_; }

private:
    int d_;
    std::vector<std::vector<double>> z_;
    std::vector<std::uint64_t> starts_;
};

// The standard normal vectors of nsamp successive rnorm(rs, d, .) calls, block
// by block: for the block of samples [first, first + b) they are drawn into
// work.z(slot) (sample i of the block at i*d), then visit(first, b, slot) is
// called. Blocks run on up to work.slots() threads (serially inside a
// parallel region); rs ends past every draw, where the serial loop leaves it.
template <class Visit>
void draw_normal_blocks(RandomStream& rs, int nsamp, int d, DrawWork& work, Visit&& visit) {
    if (nsamp <= 0 || d <= 0) return;
    SKV_ASSERT(d == work.dim() && work.slots() >= 1);
    std::vector<std::uint64_t>& starts = work.starts();
    starts.resize(static_cast<std::size_t>(nsamp) + 1);
    const std::uint64_t total = rnorm_offsets(rs, nsamp, d, starts);
    const std::size_t nd = static_cast<std::size_t>(d);
    const int nblocks = (nsamp + kDrawBlock - 1) / kDrawBlock;
    threads::parallel_for_slots(nblocks, work.slots(), [&](std::ptrdiff_t k, int slot) {
        // A block is the same calls on one thread whatever the number of
        // threads (the BLAS runs on its caller's thread alone).
        const int first = static_cast<int>(k) * kDrawBlock;
        const int b = std::min(kDrawBlock, nsamp - first);
        RandomStream block = rs.ahead(starts[static_cast<std::size_t>(first)]);
        const std::span<double> z = work.z(slot);
        for (int i = 0; i < b; ++i) rnorm(block, d, z.subspan(static_cast<std::size_t>(i) * nd, nd));
        visit(first, b, slot);
    });
    rs.discard(total);
}

// rmvnorm from the root S (d x d) of the covariance in place of the
// covariance itself; the draws of rmvnorm bit for bit.
void rmvnorm_root(RandomStream& rs, int nsamp, int d, std::span<const double> mean, std::span<const double> S,
                  std::span<double> out, DrawWork& work);

}  // namespace skolvar
