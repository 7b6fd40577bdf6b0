// Non-negative least squares: Lawson & Hanson (1974), Solving Least Squares
// Problems, ch. 23, the active-set algorithm NNLS.
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// Minimises ||A x - b|| subject to x >= 0. A: m x n column-major with leading
// dimension mda (mda >= m), b: m; both are overwritten by their orthogonal
// transforms. x: n (out), rnorm: the residual norm at x (out); w: n, zz: m
// and index: n are work space. Returns 1 on success, 2 for bad dimensions (nothing is written),
// 3 when the cap of 3n iterations was reached: a notice is printed and the
// current solution returned.
int nnls(std::span<double> A, int mda, int m, int n, std::span<double> b, std::span<double> x, double& rnorm,
         std::span<double> w, std::span<double> zz, std::span<int> index);

// Prints the notice of a run that reached the cap: an empty line, then
// " NNLS quitting on iteration count." — or, while a NoticeHold lives on the
// calling thread, counts it there instead.
void nnls_notice();

// Holds back the notices of the NNLS runs of the calling thread while it
// lives, for work whose result may be thrown away (a candidate of a search
// fitted ahead of its turn): its owner prints count() notices with
// nnls_notice() if, and when, the result is kept. At most one per thread.
class NnlsNoticeHold {
public:
    NnlsNoticeHold();
    ~NnlsNoticeHold();
    NnlsNoticeHold(const NnlsNoticeHold&) = delete;
    NnlsNoticeHold& operator=(const NnlsNoticeHold&) = delete;
    int count() const { return count_; }

private:
    friend void nnls_notice();
    int count_ = 0;
};

namespace detail {
// nnls with its iteration cap given, so the capped path can be exercised.
int nnls_capped(std::span<double> A, int mda, int m, int n, std::span<double> b, std::span<double> x, double& rnorm,
                std::span<double> w, std::span<double> zz, std::span<int> index, int max_iter);
}  // namespace detail

}  // namespace skolvar
