#include "lsq_normal.h"

#include <cmath>
#include <cstddef>

#include "lapack.h"
#include "lsq.h"
#include "nnls.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// A design matrix has a few entries per row; below a third the row lists win.
bool few_entries(std::size_t nnz, std::size_t m, std::size_t nb) { return 3 * nnz <= m * nb; }

}  // namespace

NormalFitWork::NormalFitWork(int m, int nb)
    : m_(m),
      nb_(nb),
      row_start_(sz(m) + 1),
      gram_(sz(nb) * sz(nb)),
      chol_work_(2 * sz(nb)),
      aty_(sz(nb)),
      w_(sz(nb)),
      zz_(sz(m)),
      index_(sz(nb)) {
    SKV_ASSERT(m >= 1 && nb >= 1);
}

void NormalFitWork::load(std::span<const double> A) {
    const std::size_t um = sz(m_), unb = sz(nb_);
    A_ = A;
    Xmat_ = {};
    dense_made_ = false;
    std::size_t nnz = 0;
    for (std::size_t i = 0; i < um * unb; ++i) nnz += A[i] != 0.0 ? 1 : 0;
    sparse_ = few_entries(nnz, um, unb);
    if (!sparse_) return;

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
}

void NormalFitWork::load(std::span<const int> Xmat, std::span<const double> sd) {
    const std::size_t um = sz(m_), unb = sz(nb_);
    SKV_ASSERT(Xmat.size() >= um * unb && sd.size() >= um);
    for (std::size_t i = 0; i < um; ++i) SKV_ASSERT(sd[i] > 0.0 && std::isfinite(sd[i]));
    A_ = {};
    Xmat_ = Xmat;
    sd_ = sd;
    dense_made_ = false;
    // With sd positive and finite, entry (q, c) of the divided matrix is 0
    // exactly where Xmat is: the row lists follow from Xmat alone. Counting
    // into row q + 1 leaves the start of each row after the running sum.
    for (std::size_t i = 0; i <= um; ++i) row_start_[i] = 0;
    int* count = row_start_.data() + 1;
    for (std::size_t c = 0; c < unb; ++c) {
        const int* xc = Xmat.data() + um * c;
        for (std::size_t i = 0; i < um; ++i) count[i] += xc[i] != 0 ? 1 : 0;
    }
    for (std::size_t i = 0; i < um; ++i) row_start_[i + 1] += row_start_[i];
    const std::size_t nnz = sz(row_start_[um]);
    sparse_ = few_entries(nnz, um, unb);
    if (!sparse_) return;

    if (col_.size() < nnz) {
        col_.resize(nnz);
        val_.resize(nnz);
    }
    // The value 1 / sd[q], as the division Xmat / sd gives it.
    for (std::size_t i = 0; i < um; ++i) zz_[i] = static_cast<double>(row_start_[i]);
    for (std::size_t c = 0; c < unb; ++c) {
        const int* xc = Xmat.data() + um * c;
        for (std::size_t i = 0; i < um; ++i) {
            if (xc[i] == 0) continue;
            const auto k = static_cast<std::size_t>(zz_[i]);
            col_[k] = static_cast<int>(c);
            val_[k] = static_cast<double>(xc[i]) / sd[i];
            zz_[i] += 1.0;
        }
    }
}

void NormalFitWork::load(std::span<const utreec_join> tc, std::span<const double> sd) {
    const std::size_t um = sz(m_), unb = sz(nb_);
    const int n = (nb_ + 3) / 2;
    SKV_ASSERT(sd.size() >= um && sz(n) * sz(n - 1) / 2 == um);
    for (std::size_t i = 0; i < um; ++i) SKV_ASSERT(sd[i] > 0.0 && std::isfinite(sd[i]));
    if (!tree_rows_) tree_rows_.emplace(n);
    tree_rows_->make(tc);
    const auto starts = tree_rows_->row_start();
    const auto cols = tree_rows_->cols();
    A_ = {};
    sd_ = sd;
    dense_made_ = false;
    sparse_ = few_entries(cols.size(), um, unb);
    if (!sparse_) {
        // Small trees are fitted on the dense matrix, made as load(Xmat, sd) has it.
        tree_X_.resize(um * unb);
        create_Xmat(n, tc, tree_X_);
        Xmat_ = tree_X_;
        return;
    }
    // Only for the dense form, which a near-singular Gram matrix needs.
    Xmat_ = {};
    std::copy(starts.begin(), starts.end(), row_start_.begin());
    if (col_.size() < cols.size()) {
        col_.resize(cols.size());
        val_.resize(cols.size());
    }
    std::copy(cols.begin(), cols.end(), col_.begin());
    for (std::size_t i = 0; i < um; ++i) {
        // The value of entry 1 divided by sd[i], as the division of the matrix gives it.
        const double v = 1.0 / sd[i];
        for (auto k = sz(row_start_[i]); k < sz(row_start_[i + 1]); ++k) val_[k] = v;
    }
    tree_tc_ = tc;
}

std::span<const double> NormalFitWork::dense() {
    if (!A_.empty()) return A_;
    const std::size_t um = sz(m_), unb = sz(nb_);
    if (Xmat_.empty()) {
        // A tree's rows held as lists: its design matrix is made now.
        tree_X_.resize(um * unb);
        create_Xmat((nb_ + 3) / 2, tree_tc_, tree_X_);
        Xmat_ = tree_X_;
    }
    if (!dense_made_) {
        dense_.resize(um * unb);
        for (std::size_t c = 0; c < unb; ++c)
            for (std::size_t q = 0; q < um; ++q)
                dense_[q + um * c] = static_cast<double>(Xmat_[q + um * c]) / sd_[q];
        dense_made_ = true;
    }
    return dense_;
}

bool NormalFitWork::factor(std::span<const double> y) {
    const std::size_t um = sz(m_), unb = sz(nb_);
    if (sparse_) {
        for (std::size_t i = 0; i < unb * unb; ++i) gram_[i] = 0.0;
        for (std::size_t c = 0; c < unb; ++c) aty_[c] = 0.0;
        // Upper triangle (row <= column) of the sum of the rows' outer products.
        for (std::size_t i = 0; i < um; ++i) {
            const auto b = sz(row_start_[i]), e = sz(row_start_[i + 1]);
            for (std::size_t k = b; k < e; ++k) {
                const std::size_t ck = sz(col_[k]);
                const double vk = val_[k];
                aty_[ck] += vk * y[i];
                double* gcol = gram_.data() + ck;
                for (std::size_t l = k; l < e; ++l) gcol[unb * sz(col_[l])] += vk * val_[l];
            }
        }
    } else {
        const std::span<const double> A = dense();
        lapack::gemm(true, false, nb_, nb_, m_, 1.0, A, m_, A, m_, 0.0, gram_, nb_);
        lapack::gemv(true, m_, nb_, 1.0, A, m_, y, 0.0, aty_);
    }

    if (!normal_eq::cholesky_in_place(unb, gram_, chol_work_, &min_share_)) return false;
    normal_eq::solve_upper_transposed(unb, gram_, aty_);
    return true;
}

double NormalFitWork::rss_at(std::span<const double> y, std::span<const double> x) {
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
        lapack::gemv(false, m_, nb_, -1.0, dense(), m_, x.first(unb), 1.0, zz_);
        for (std::size_t i = 0; i < um; ++i) rss += zz_[i] * zz_[i];
    }
    return rss;
}

double NormalFitWork::nnls_loaded(std::span<const double> y, std::span<double> x, double must_beat) {
    const std::size_t um = sz(m_), unb = sz(nb_);
    double rnorm = 0.0;
    if (factor(y)) {
        if (must_beat < kSkippedFit) {
            double yy = 0.0, cc = 0.0;
            for (std::size_t i = 0; i < um; ++i) yy += y[i] * y[i];
            for (std::size_t j = 0; j < unb; ++j) cc += aty_[j] * aty_[j];
            lower_ = yy - cc;
            if (normal_eq::cannot_beat(yy, cc, min_share_, um, unb, must_beat)) return kSkippedFit;
        }
        // Lawson & Hanson (1974) NNLS on the nb x nb system R x = R^-T A^T y.
        nnls(gram_, nb_, nb_, nb_, aty_, x, rnorm, w_, zz_, index_);
        return rss_at(y, x);
    }
    // Near-singular Gram matrix: the full system, exactly as gls_eig_opt
    // fits it. Its copies are made when a run first needs them.
    const std::span<const double> A = dense();
    full_.resize(um * unb);
    yfull_.resize(um);
    for (std::size_t i = 0; i < um * unb; ++i) full_[i] = A[i];
    for (std::size_t i = 0; i < um; ++i) yfull_[i] = y[i];
    nnls(full_, m_, m_, nb_, yfull_, x, rnorm, w_, zz_, index_);
    return rnorm * rnorm;
}

double NormalFitWork::ls_loaded(std::span<const double> y, std::span<double> x) {
    const std::size_t unb = sz(nb_);
    if (!factor(y)) {
        // Near-singular Gram matrix: the thin QR of A itself (m x nb, made
        // when a run first needs it), R in the place of the Cholesky factor.
        const std::span<const double> A = dense();
        full_.resize(sz(m_) * unb);
        simp_qr_thin(m_, nb_, A, full_, gram_);
        lapack::gemv(true, m_, nb_, 1.0, full_, m_, y, 0.0, aty_);
    }
    normal_eq::solve_upper(unb, gram_, aty_, x);
    return rss_at(y, x);
}

double nnls_normal(int m, int nb, std::span<const double> y, std::span<const double> A, std::span<double> x,
                   NormalFitWork& work, double must_beat) {
    SKV_ASSERT(m == work.m_ && nb == work.nb_);
    SKV_ASSERT(y.size() >= sz(m) && A.size() >= sz(m) * sz(nb) && x.size() >= sz(nb));
    work.load(A.first(sz(m) * sz(nb)));
    return work.nnls_loaded(y, x, must_beat);
}

double ls_normal(int m, int nb, std::span<const double> y, std::span<const double> A, std::span<double> x,
                 NormalFitWork& work) {
    SKV_ASSERT(m == work.m_ && nb == work.nb_);
    SKV_ASSERT(m >= nb && y.size() >= sz(m) && A.size() >= sz(m) * sz(nb) && x.size() >= sz(nb));
    work.load(A.first(sz(m) * sz(nb)));
    return work.ls_loaded(y, x);
}

double nnls_normal_wls(int m, int nb, std::span<const double> y, std::span<const int> Xmat,
                       std::span<const double> sd, std::span<double> x, NormalFitWork& work, double must_beat) {
    SKV_ASSERT(m == work.m_ && nb == work.nb_);
    SKV_ASSERT(y.size() >= sz(m) && x.size() >= sz(nb));
    work.load(Xmat, sd);
    return work.nnls_loaded(y, x, must_beat);
}

double ls_normal_wls(int m, int nb, std::span<const double> y, std::span<const int> Xmat,
                     std::span<const double> sd, std::span<double> x, NormalFitWork& work) {
    SKV_ASSERT(m == work.m_ && nb == work.nb_);
    SKV_ASSERT(m >= nb && y.size() >= sz(m) && x.size() >= sz(nb));
    work.load(Xmat, sd);
    return work.ls_loaded(y, x);
}

double nnls_normal_tree(int n, std::span<const double> y, std::span<const utreec_join> tc,
                        std::span<const double> sd, std::span<double> x, NormalFitWork& work, double must_beat) {
    SKV_ASSERT(2 * n - 3 == work.nb_ && y.size() >= sz(work.m_) && x.size() >= sz(work.nb_));
    work.load(tc, sd);
    return work.nnls_loaded(y, x, must_beat);
}

double ls_normal_tree(int n, std::span<const double> y, std::span<const utreec_join> tc,
                      std::span<const double> sd, std::span<double> x, NormalFitWork& work) {
    SKV_ASSERT(2 * n - 3 == work.nb_ && y.size() >= sz(work.m_) && x.size() >= sz(work.nb_));
    work.load(tc, sd);
    return work.ls_loaded(y, x);
}

}  // namespace skolvar

