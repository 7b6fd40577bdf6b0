// Lawson & Hanson (1974) NNLS. The columns of the passive set P (coefficients
// free to move) are kept triangularised in place: the first |P| rows of the
// transformed A hold R, the transformed b holds Q^T b, so each least-squares
// solve on P is one back substitution. A column enters by one Householder
// reflection and leaves by Givens rotations that restore the triangle.
#include "nnls.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace skolvar {

namespace {
thread_local NnlsNoticeHold* held_notices = nullptr;
}  // namespace

NnlsNoticeHold::NnlsNoticeHold() {
    SKV_ASSERT(held_notices == nullptr);
    held_notices = this;
}

NnlsNoticeHold::~NnlsNoticeHold() { held_notices = nullptr; }

void nnls_notice() {
    if (held_notices) {
        ++held_notices->count_;
        return;
    }
    std::printf("\n NNLS quitting on iteration count.\n");
}

namespace {

class ActiveSet {
public:
    ActiveSet(std::span<double> A, int mda, int m, int n, std::span<double> b, std::span<int> index)
        : A_(A), mda_(static_cast<std::size_t>(mda)), m_(m), n_(n), b_(b), index_(index) {}

    double& a(int i, int j) { return A_[static_cast<std::size_t>(i) + mda_ * static_cast<std::size_t>(j)]; }

    // Householder reflection of column j over rows p..m-1, applied to b and to
    // every column still outside P. Returns false (nothing changed) when the
    // column is numerically dependent on P or its coefficient would not be
    // positive: taking it in would not make progress.
    bool try_enter(int p, int j) {
        double above = 0.0;
        for (int i = 0; i < p; ++i) above += a(i, j) * a(i, j);
        above = std::sqrt(above);
        double sigma = 0.0;
        for (int i = p; i < m_; ++i) sigma += a(i, j) * a(i, j);
        sigma = std::sqrt(sigma);
        if (sigma == 0.0) return false;
        const double vp = a(p, j);
        const double diag = vp > 0.0 ? -sigma : sigma;
        // The new diagonal must still register at 1% against the part of the
        // column already spanned by P.
        if (!(above + 0.01 * std::fabs(diag) > above)) return false;
        const double up = vp - diag;
        const double scale = 1.0 / (diag * up);  // -2 / (u^T u)
        double utb = up * b_[static_cast<std::size_t>(p)];
        for (int i = p + 1; i < m_; ++i) utb += a(i, j) * b_[static_cast<std::size_t>(i)];
        const double bp = b_[static_cast<std::size_t>(p)] + scale * utb * up;
        if (!(bp / diag > 0.0)) return false;

        for (int i = p; i < m_; ++i) b_[static_cast<std::size_t>(i)] += scale * utb * (i == p ? up : a(i, j));
        for (int pos = p; pos < n_; ++pos) {
            const int l = index_[static_cast<std::size_t>(pos)];
            if (l == j) continue;
            double uta = up * a(p, l);
            for (int i = p + 1; i < m_; ++i) uta += a(i, j) * a(i, l);
            if (uta == 0.0) continue;
            const double s = scale * uta;
            a(p, l) += s * up;
            for (int i = p + 1; i < m_; ++i) a(i, l) += s * a(i, j);
        }
        a(p, j) = diag;
        for (int i = p + 1; i < m_; ++i) a(i, j) = 0.0;
        return true;
    }

    // Removes the column at passive position k (of np); the later passive
    // columns move up one place and Givens rotations restore the triangle.
    // The removed column becomes the first one outside P.
    void leave(int k, int np) {
        const int removed = index_[static_cast<std::size_t>(k)];
        for (int i = k + 1; i < np; ++i) {
            const int col = index_[static_cast<std::size_t>(i)];
            const double r = std::hypot(a(i - 1, col), a(i, col));
            const double c = a(i - 1, col) / r;
            const double s = a(i, col) / r;
            for (int l = 0; l < n_; ++l) rotate(c, s, a(i - 1, l), a(i, l));
            rotate(c, s, b_[static_cast<std::size_t>(i - 1)], b_[static_cast<std::size_t>(i)]);
            a(i - 1, col) = r;
            a(i, col) = 0.0;
            index_[static_cast<std::size_t>(i - 1)] = col;
        }
        index_[static_cast<std::size_t>(np - 1)] = removed;
    }

    // Least-squares coefficients of the np passive columns into z (by position).
    void solve(int np, std::span<double> z) {
        for (int k = np - 1; k >= 0; --k) {
            double s = b_[static_cast<std::size_t>(k)];
            for (int l = k + 1; l < np; ++l) s -= a(k, index_[static_cast<std::size_t>(l)]) * z[static_cast<std::size_t>(l)];
            z[static_cast<std::size_t>(k)] = s / a(k, index_[static_cast<std::size_t>(k)]);
        }
    }

    // ||b - A x|| over all rows: transforms are orthogonal, so this is the
    // residual of the original problem at x.
    double residual_at(std::span<const double> x) {
        double ss = 0.0;
        for (int i = 0; i < m_; ++i) {
            double r = b_[static_cast<std::size_t>(i)];
            for (int j = 0; j < n_; ++j) r -= a(i, j) * x[static_cast<std::size_t>(j)];
            ss += r * r;
        }
        return std::sqrt(ss);
    }

    // Residual of the least-squares fit on the np passive columns.
    double residual_tail(int np) {
        double ss = 0.0;
        for (int i = np; i < m_; ++i) ss += b_[static_cast<std::size_t>(i)] * b_[static_cast<std::size_t>(i)];
        return std::sqrt(ss);
    }

private:
    static void rotate(double c, double s, double& u, double& v) {
        const double t = c * u + s * v;
        v = -s * u + c * v;
        u = t;
    }

    std::span<double> A_;
    std::size_t mda_;
    int m_, n_;
    std::span<double> b_;
    std::span<int> index_;
};

}  // namespace

namespace detail {

int nnls_capped(std::span<double> A, int mda, int m, int n, std::span<double> b, std::span<double> x, double& rnorm,
                std::span<double> w, std::span<double> zz, std::span<int> index, int max_iter) {
    if (m <= 0 || n <= 0 || mda < m) return 2;
    const auto un = static_cast<std::size_t>(n);
    SKV_ASSERT(A.size() >= static_cast<std::size_t>(mda) * (un - 1) + static_cast<std::size_t>(m));
    SKV_ASSERT(b.size() >= static_cast<std::size_t>(m) && zz.size() >= static_cast<std::size_t>(m));
    SKV_ASSERT(x.size() >= un && w.size() >= un && index.size() >= un);

    ActiveSet as(A, mda, m, n, b, index);
    for (int j = 0; j < n; ++j) {
        x[static_cast<std::size_t>(j)] = 0.0;
        index[static_cast<std::size_t>(j)] = j;
    }
    // index[0..np) is the passive set P, index[np..n) the columns held at 0.
    int np = 0;
    int iter = 0;
    bool capped = false;

    while (np < n && np < m && !capped) {
        // Dual vector w = A^T (b - A x) on the columns at 0; x is the exact
        // fit on P here, so the residual is the tail of the transformed b.
        for (int pos = np; pos < n; ++pos) {
            const int j = index[static_cast<std::size_t>(pos)];
            double s = 0.0;
            for (int i = np; i < m; ++i) s += as.a(i, j) * b[static_cast<std::size_t>(i)];
            w[static_cast<std::size_t>(j)] = s;
        }
        bool entered = false;
        for (;;) {
            int best = -1;
            double wmax = 0.0;
            for (int pos = np; pos < n; ++pos) {
                const double wj = w[static_cast<std::size_t>(index[static_cast<std::size_t>(pos)])];
                if (wj > wmax) {
                    wmax = wj;
                    best = pos;
                }
            }
            if (best < 0) break;  // Kuhn-Tucker conditions hold
            const int j = index[static_cast<std::size_t>(best)];
            if (as.try_enter(np, j)) {
                std::swap(index[static_cast<std::size_t>(best)], index[static_cast<std::size_t>(np)]);
                ++np;
                entered = true;
                break;
            }
            w[static_cast<std::size_t>(j)] = 0.0;
        }
        if (!entered) break;

        for (;;) {
            if (++iter > max_iter) {
                capped = true;
                break;
            }
            as.solve(np, zz);
            // Step from x toward z as far as feasibility allows.
            double alpha = 2.0;
            int blocking = -1;
            for (int k = 0; k < np; ++k) {
                const double z = zz[static_cast<std::size_t>(k)];
                if (z > 0.0) continue;
                const double xj = x[static_cast<std::size_t>(index[static_cast<std::size_t>(k)])];
                const double t = xj - z > 0.0 ? xj / (xj - z) : 0.0;
                if (t < alpha) {
                    alpha = t;
                    blocking = k;
                }
            }
            if (blocking < 0) {
                for (int k = 0; k < np; ++k)
                    x[static_cast<std::size_t>(index[static_cast<std::size_t>(k)])] = zz[static_cast<std::size_t>(k)];
                break;
            }
            for (int k = 0; k < np; ++k) {
                double& xj = x[static_cast<std::size_t>(index[static_cast<std::size_t>(k)])];
                xj += alpha * (zz[static_cast<std::size_t>(k)] - xj);
            }
            x[static_cast<std::size_t>(index[static_cast<std::size_t>(blocking)])] = 0.0;
            // Every passive coefficient that has reached 0 goes back to the bound.
            for (int k = np - 1; k >= 0; --k) {
                double& xj = x[static_cast<std::size_t>(index[static_cast<std::size_t>(k)])];
                if (xj <= 0.0) {
                    xj = 0.0;
                    as.leave(k, np);
                    --np;
                }
            }
        }
    }

    if (capped) {
        nnls_notice();
        // x is the last feasible iterate, not the fit on P; report its own residual.
        rnorm = as.residual_at(x);
        return 3;
    }
    rnorm = as.residual_tail(np);
    return 1;
}

}  // namespace detail

int nnls(std::span<double> A, int mda, int m, int n, std::span<double> b, std::span<double> x, double& rnorm,
         std::span<double> w, std::span<double> zz, std::span<int> index) {
    return detail::nnls_capped(A, mda, m, n, b, x, rnorm, w, zz, index, 3 * n);
}

}  // namespace skolvar
