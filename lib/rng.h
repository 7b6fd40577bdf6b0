// Pseudo-random numbers for the simulated p-values: a portable uniform stream
// that every run starts from the same state, standard normal draws, the
// symmetric square root of a covariance matrix and multivariate normal draws.
#pragma once

#include <span>

#include "common.h"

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
        state_ = state_ * 1103515245UL + 12345UL;
        return static_cast<int>(static_cast<unsigned>(state_ / 65536) % 32768);
    }

private:
    // Only the low 31 bits reach a result, so the width of unsigned long does
    // not change the stream.
    unsigned long state_ = 1;
};

// A uniform number in [0, 1): the next integer of the stream / 32768.
double urand(RandomStream& rs);

// n standard normal draws into z by Box-Muller, a pair of uniforms per pair of
// draws; an odd n spends a whole pair on its last draw.
void rnorm(RandomStream& rs, int n, std::span<double> z);

// Symmetric square root S (n x n) of the symmetric A (n x n, not changed),
// through its eigen decomposition. Returns 1 when some negative eigenvalue was
// set to 0, else 0.
int sqrtmat(int n, std::span<const double> A, std::span<double> S);
// As sqrtmat, decomposing matrices of order lapack_order and above with the
// LAPACK eigensolver (the same eigen system, far faster for the covariance of
// many distances) and smaller ones with eigenRealSym.
int sqrtmat_order(int n, std::span<const double> A, std::span<double> S, int lapack_order);

// nsamp draws from the d-variate normal with the given mean and covariance
// Sigma (d x d) into out, sample-major (component j of sample i at i*d + j).
void rmvnorm(RandomStream& rs, int nsamp, int d, std::span<const double> mean, std::span<const double> Sigma,
             std::span<double> out);

}  // namespace skolvar
