#include "lsq_normal.h"

#include <cmath>
#include <cstddef>

#include "lapack.h"
#include "lsq.h"
#include "nnls.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

}  // namespace

NormalFitWork::NormalFitWork(int m, int nb)
    : m_(m),
      nb_(nb),
      row_start_(sz(m) + 1),
      gram_(sz(nb) * sz(nb)),
      aty_(sz(nb)),
      w_(sz(nb)),
      zz_(sz(m)),
      index_(sz(nb)) {
    SKV_ASSERT(m >= 1 && nb >= 1);
}

bool NormalFitWork::factor(std::span<const double> y, std::span<const double> A) {
    const std::size_t um = sz(m_), unb = sz(nb_);
    std::size_t nnz = 0;
    for (std::size_t i = 0; i < um * unb; ++i) nnz += A[i] != 0.0 ? 1 : 0;
    // A design matrix has a few entries per row; below a third the row lists win.
    sparse_ = 3 * nnz <= um * unb;

    if (sparse_) {
        // The lists grow to the largest count of entries met, once or a few
        // times in a run, and never to the whole m x nb.
        if (col_.size() < nnz) {
            col_.resize(nnz);
            val_.resize(nnz);
        }
        // Row lists: walking the columns in order keeps each row's columns ascending.
        for (std::size_t i = 0; i <= um; ++i) row_start_[i] = 0;
        for (std::size_t c = 0; c < unb; ++c)
            for (std::size_t i = 0; i < um; ++i)
                if (A[i + um * c] != 0.0) ++row_start_[i + 1];
        for (std::size_t i = 0; i < um; ++i) row_start_[i + 1] += row_start_[i];
        // zz_ holds each row's next free slot (small whole numbers, exact as doubles).
        for (std::size_t i = 0; i < um; ++i) zz_[i] = static_cast<double>(row_start_[i]);
        for (std::size_t c = 0; c < unb; ++c)
            for (std::size_t i = 0; i < um; ++i) {
                const double a = A[i + um * c];
                if (a == 0.0) continue;
                const auto k = static_cast<std::size_t>(zz_[i]);
                col_[k] = static_cast<int>(c);
                val_[k] = a;
                zz_[i] += 1.0;
            }
        for (std::size_t i = 0; i < unb * unb; ++i) gram_[i] = 0.0;
        for (std::size_t c = 0; c < unb; ++c) aty_[c] = 0.0;
        // Upper triangle (row <= column) of the sum of the rows' outer products.
        for (std::size_t i = 0; i < um; ++i) {
            const auto b = sz(row_start_[i]), e = sz(row_start_[i + 1]);
            for (std::size_t k = b; k < e; ++k) {
                const std::size_t ck = sz(col_[k]);
                const double vk = val_[k];
                aty_[ck] += vk * y[i];
                for (std::size_t l = k; l < e; ++l) gram_[ck + unb * sz(col_[l])] += vk * val_[l];
            }
        }
    } else {
        lapack::gemm(true, false, nb_, nb_, m_, 1.0, A, m_, A, m_, 0.0, gram_, nb_);
        lapack::gemv(true, m_, nb_, 1.0, A, m_, y, 0.0, aty_);
    }

    // In place: entry (i, j) of G is read just before R takes its place.
    if (!normal_eq::cholesky_upper(unb, [&](std::size_t i, std::size_t j) { return gram_[i + unb * j]; }, gram_))
        return false;
    normal_eq::solve_upper_transposed(unb, gram_, aty_);
    return true;
}

double NormalFitWork::rss_at(std::span<const double> y, std::span<const double> A, std::span<const double> x) {
    const std::size_t um = sz(m_), unb = sz(nb_);
    double rss = 0.0;
    if (sparse_) {
        for (std::size_t i = 0; i < um; ++i) {
            double r = y[i];
            for (auto k = sz(row_start_[i]); k < sz(row_start_[i + 1]); ++k) r -= val_[k] * x[sz(col_[k])];
            rss += r * r;
        }
    } else {
        for (std::size_t i = 0; i < um; ++i) zz_[i] = y[i];
        lapack::gemv(false, m_, nb_, -1.0, A, m_, x.first(unb), 1.0, zz_);
        for (std::size_t i = 0; i < um; ++i) rss += zz_[i] * zz_[i];
    }
    return rss;
}

double nnls_normal(int m, int nb, std::span<const double> y, std::span<const double> A, std::span<double> x,
                   NormalFitWork& work) {
    SKV_ASSERT(m == work.m_ && nb == work.nb_);
    SKV_ASSERT(y.size() >= sz(m) && A.size() >= sz(m) * sz(nb) && x.size() >= sz(nb));
    double rnorm = 0.0;
    if (work.factor(y, A)) {
        // Lawson & Hanson (1974) NNLS on the nb x nb system R x = R^-T A^T y.
        nnls(work.gram_, nb, nb, nb, work.aty_, x, rnorm, work.w_, work.zz_, work.index_);
        return work.rss_at(y, A, x);
    }
    // Near-singular Gram matrix: the full system, exactly as gls_eig_opt
    // fits it. Its copies are made when a run first needs them.
    const std::size_t len = sz(m) * sz(nb);
    work.full_.resize(len);
    work.yfull_.resize(sz(m));
    for (std::size_t i = 0; i < len; ++i) work.full_[i] = A[i];
    for (std::size_t i = 0; i < sz(m); ++i) work.yfull_[i] = y[i];
    nnls(work.full_, m, m, nb, work.yfull_, x, rnorm, work.w_, work.zz_, work.index_);
    return rnorm * rnorm;
}

double ls_normal(int m, int nb, std::span<const double> y, std::span<const double> A, std::span<double> x,
                 NormalFitWork& work) {
    SKV_ASSERT(m == work.m_ && nb == work.nb_);
    SKV_ASSERT(m >= nb && y.size() >= sz(m) && A.size() >= sz(m) * sz(nb) && x.size() >= sz(nb));
    const std::size_t unb = sz(nb);
    if (!work.factor(y, A)) {
        // Near-singular Gram matrix: the thin QR of A itself (m x nb, made
        // when a run first needs it), R in the place of the Cholesky factor.
        work.full_.resize(sz(m) * unb);
        simp_qr_thin(m, nb, A, work.full_, work.gram_);
        lapack::gemv(true, m, nb, 1.0, work.full_, m, y, 0.0, work.aty_);
    }
    normal_eq::solve_upper(unb, work.gram_, work.aty_, x);
    return work.rss_at(y, A, x);
}

}  // namespace skolvar
