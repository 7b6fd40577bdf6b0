// The only place that declares Fortran LAPACK and BLAS symbols. Arguments are
// checked here before the call, so the Fortran error handler (which would end
// the process) is never reached; a non-zero INFO becomes a NumericalError.
#include "lapack.h"

#include "eigen.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "threads.h"

extern "C" {
// gfortran passes the length of each CHARACTER argument as a trailing hidden
// size_t; passing it keeps the calls well defined.
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork,
             int* info);
void dorgqr_(const int* m, const int* n, const int* k, double* a, const int* lda, const double* tau, double* work,
             const int* lwork, int* info);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy, std::size_t trans_len);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, std::size_t uplo_len, std::size_t trans_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t transa_len, std::size_t transb_len);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b, const int* ldb, std::size_t side_len,
            std::size_t uplo_len, std::size_t transa_len, std::size_t diag_len);
void dpocon_(const char* uplo, const int* n, const double* a, const int* lda, const double* anorm, double* rcond,
             double* work, int* iwork, int* info, std::size_t uplo_len);
}

namespace skolvar::lapack {
namespace {

// LAPACK reports an illegal argument as a negative info and a numerical failure as a positive one.
// Both end in the same exception, and the number in its text tells them apart.
void check_info(const char* routine, int info) {
    if (info != 0)
        throw NumericalError(std::string(routine) + " failed with info " + std::to_string(info));
}

// Room for a column-major rows x cols matrix with leading dimension ld.
bool fits(std::size_t size, int rows, int cols, int ld) {
    // An empty matrix needs no storage. Leaving here also keeps cols - 1 from going negative and
    // wrapping to a huge size in the cast below.
    if (rows == 0 || cols == 0) return true;
    // The last column needs only its own rows, not a full stride: rows 3, cols 2, ld 5 needs 5 * 1
    // + 3 = 8 elements, not 10. The casts come before the product so that it cannot overflow int.
    return static_cast<std::size_t>(ld) * static_cast<std::size_t>(cols - 1) + static_cast<std::size_t>(rows) <= size;
}

// Square tiles of the tiled routines: large enough for the BLAS to run at
// speed on one thread, small enough that a large matrix has tiles for every
// thread. The tiling, not the number of threads, fixes every call.
constexpr int kTile = 256;

// Tile t spans rows (and columns) t*kTile .. of an order-n matrix.
int tile_len(int n, int t) { return std::min(kTile, n - t * kTile); }

// The upper tile (ti, tj), ti <= tj, of the q-th in the order (0,0), (0,1) ...
// (0,T-1), (1,1) ... of T x T tiles.
void upper_tile(std::ptrdiff_t q, int T, int& ti, int& tj) {
    ti = 0;
    while (q >= T - ti) {
        q -= T - ti;
        ++ti;
    }
    tj = ti + static_cast<int>(q);
}

// Optimal LWORK from a workspace query, at least the routine's minimum.
int lwork_from(double query, int minimum) { return std::max(minimum, static_cast<int>(query)); }

}  // namespace

void geqrf(int m, int n, std::span<double> a, int lda, std::span<double> tau) {
    SKV_ASSERT(m >= 0 && n >= 0 && lda >= std::max(1, m));
    SKV_ASSERT(fits(a.size(), m, n, lda) && tau.size() >= static_cast<std::size_t>(std::min(m, n)));
    if (m == 0 || n == 0) return;
    const threads::OneThread serial;
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    dgeqrf_(&m, &n, a.data(), &lda, tau.data(), &query, &lwork, &info);
    check_info("dgeqrf workspace query", info);
    lwork = lwork_from(query, std::max(1, n));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgeqrf_(&m, &n, a.data(), &lda, tau.data(), work.data(), &lwork, &info);
    check_info("dgeqrf", info);
}

void orgqr(int m, int n, int k, std::span<double> a, int lda, std::span<const double> tau) {
    SKV_ASSERT(m >= 0 && n >= 0 && n <= m && k >= 0 && k <= n && lda >= std::max(1, m));
    SKV_ASSERT(fits(a.size(), m, n, lda) && tau.size() >= static_cast<std::size_t>(k));
    if (n == 0) return;
    const threads::OneThread serial;
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    dorgqr_(&m, &n, &k, a.data(), &lda, tau.data(), &query, &lwork, &info);
    check_info("dorgqr workspace query", info);
    lwork = lwork_from(query, std::max(1, n));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dorgqr_(&m, &n, &k, a.data(), &lda, tau.data(), work.data(), &lwork, &info);
    check_info("dorgqr", info);
}

void gemv(bool transpose, int m, int n, double alpha, std::span<const double> a, int lda, std::span<const double> x,
          double beta, std::span<double> y) {
    SKV_ASSERT(m >= 0 && n >= 0 && lda >= std::max(1, m) && fits(a.size(), m, n, lda));
    SKV_ASSERT(x.size() >= static_cast<std::size_t>(transpose ? m : n));
    SKV_ASSERT(y.size() >= static_cast<std::size_t>(transpose ? n : m));
    if (m == 0 || n == 0) {
        // BLAS returns at once here; give y = beta * y (beta 0: y need not be set) all the same.
        for (std::size_t i = 0, len = static_cast<std::size_t>(transpose ? n : m); i < len; ++i)
            y[i] = beta == 0.0 ? 0.0 : beta * y[i];
        return;
    }
    const char t = transpose ? 'T' : 'N';
    const int one = 1;
    const threads::OneThread serial;
    dgemv_(&t, &m, &n, &alpha, a.data(), &lda, x.data(), &one, &beta, y.data(), &one, 1);
}

void gemm(bool transpose_a, bool transpose_b, int m, int n, int k, double alpha, std::span<const double> a, int lda,
          std::span<const double> b, int ldb, double beta, std::span<double> c, int ldc) {
    SKV_ASSERT(m >= 0 && n >= 0 && k >= 0);
    const int a_rows = transpose_a ? k : m, a_cols = transpose_a ? m : k;
    const int b_rows = transpose_b ? n : k, b_cols = transpose_b ? k : n;
    SKV_ASSERT(lda >= std::max(1, a_rows) && fits(a.size(), a_rows, a_cols, lda));
    SKV_ASSERT(ldb >= std::max(1, b_rows) && fits(b.size(), b_rows, b_cols, ldb));
    SKV_ASSERT(ldc >= std::max(1, m) && fits(c.size(), m, n, ldc));
    if (m == 0 || n == 0) return;
    const char ta = transpose_a ? 'T' : 'N';
    const char tb = transpose_b ? 'T' : 'N';
    const threads::OneThread serial;
    dgemm_(&ta, &tb, &m, &n, &k, &alpha, a.data(), &lda, b.data(), &ldb, &beta, c.data(), &ldc, 1, 1);
}

void syrk_upper(bool transpose, int n, int k, double alpha, std::span<const double> a, int lda, double beta,
                std::span<double> c, int ldc) {
    SKV_ASSERT(n >= 0 && k >= 0);
    const int a_rows = transpose ? k : n, a_cols = transpose ? n : k;
    SKV_ASSERT(lda >= std::max(1, a_rows) && fits(a.size(), a_rows, a_cols, lda));
    SKV_ASSERT(ldc >= std::max(1, n) && fits(c.size(), n, n, ldc));
    if (n == 0) return;
    // By tiles of C, each on one thread with the same calls whatever the
    // number of threads, so the product is the same bit for bit.
    const char uplo = 'U';
    const char tr = transpose ? 'T' : 'N', ntr = transpose ? 'N' : 'T';
    const int T = (n + kTile - 1) / kTile;
    // Row block t of op(A): its rows (columns of A when transposed).
    auto block = [&](int t) {
        const std::size_t off = static_cast<std::size_t>(t) * kTile;
        return a.data() + (transpose ? off * lda : off);
    };
    threads::parallel_for(static_cast<std::ptrdiff_t>(T) * (T + 1) / 2, [&](std::ptrdiff_t q) {
        int ti = 0, tj = 0;
        upper_tile(q, T, ti, tj);
        const int ni = tile_len(n, ti), nj = tile_len(n, tj);
        double* cij = c.data() + static_cast<std::size_t>(tj) * kTile * ldc + static_cast<std::size_t>(ti) * kTile;
        const threads::OneThread serial;
        if (ti == tj)
            dsyrk_(&uplo, &tr, &ni, &k, &alpha, block(ti), &lda, &beta, cij, &ldc, 1, 1);
        else
            dgemm_(&tr, &ntr, &ni, &nj, &k, &alpha, block(ti), &lda, block(tj), &lda, &beta, cij, &ldc, 1, 1);
    });
}

namespace {

// One call of dsyevd for every eigenpair; lwork = liwork = -1 makes it a query.
int call_syevd(int n, double* a, double* w, double* work, int lwork, int* iwork, int liwork) {
    const char jobz = 'V', uplo = 'U';
    const int lda = std::max(1, n);
    int info = 0;
    dsyevd_(&jobz, &uplo, &n, a, &lda, w, work, &lwork, iwork, &liwork, &info, 1, 1);
    return info;
}

}  // namespace

SyevdWork::SyevdWork(int n) : n_(n) {
    SKV_ASSERT(n >= 0);
    if (n == 0) return;
    double wquery = 0.0;
    int iquery = 0;
    std::vector<double> a(1), w(static_cast<std::size_t>(n));
    check_info("dsyevd workspace query", call_syevd(n, a.data(), w.data(), &wquery, -1, &iquery, -1));
    // The documented minimum for eigenvectors: 1 + 6n + 2n^2 and 3 + 5n.
    const auto nn = static_cast<std::size_t>(n);
    work_.resize(std::max(static_cast<std::size_t>(wquery), 1 + 6 * nn + 2 * nn * nn));
    iwork_.resize(std::max(static_cast<std::size_t>(iquery), 3 + 5 * nn));
}

void syevd(std::span<double> a, int n, std::span<double> w, SyevdWork& ws) {
    SKV_ASSERT(n == ws.n_);
    const auto nn = static_cast<std::size_t>(n);
    SKV_ASSERT(a.size() >= nn * nn && w.size() >= nn);
    if (n == 0) return;
    SKV_ASSERT(ws.work_.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
    check_info("dsyevd", call_syevd(n, a.data(), w.data(), ws.work_.data(), static_cast<int>(ws.work_.size()),
                                    ws.iwork_.data(), static_cast<int>(ws.iwork_.size())));
}

int potrf_upper(int n, std::span<double> a, int lda) {
    SKV_ASSERT(n >= 0 && lda >= std::max(1, n) && fits(a.size(), n, n, lda));
    if (n == 0) return 0;
    // Right-looking Cholesky by tiles (A = U^T U, upper tiles U_kj): factor
    // the diagonal tile, solve its row of tiles, update the trailing tiles.
    // Each tile goes through the same calls in the same order whatever the
    // number of threads, each call on one thread, so U is the same bit for
    // bit (dpotrf's own threads change its last bits with their number).
    const int T = (n + kTile - 1) / kTile;
    const char up = 'U', tr = 'T', nt = 'N', left = 'L', nonunit = 'N';
    const double one = 1.0, minus_one = -1.0;
    auto tile = [&](int i, int j) { return a.data() + static_cast<std::size_t>(j) * kTile * lda + static_cast<std::size_t>(i) * kTile; };
    for (int k = 0; k < T; ++k) {
        const int nk = tile_len(n, k);
        int info = 0;
        {
            const threads::OneThread serial;
            dpotrf_(&up, &nk, tile(k, k), &lda, &info, 1);
        }
        // A negative INFO is an argument fault, ours; a positive one the answer.
        SKV_ASSERT(info >= 0);
        if (info > 0) return k * kTile + info;
        const int rest = T - k - 1;
        // U_kj = U_kk^-T A_kj.
        threads::parallel_for(rest, [&](std::ptrdiff_t r) {
            const int j = k + 1 + static_cast<int>(r), nj = tile_len(n, j);
            const threads::OneThread serial;
            dtrsm_(&left, &up, &tr, &nonunit, &nk, &nj, &one, tile(k, k), &lda, tile(k, j), &lda, 1, 1, 1, 1);
        });
        // A_ij -= U_ki^T U_kj for the trailing upper tiles i <= j.
        threads::parallel_for(static_cast<std::ptrdiff_t>(rest) * (rest + 1) / 2, [&](std::ptrdiff_t q) {
            int ti = 0, tj = 0;
            upper_tile(q, rest, ti, tj);
            ti += k + 1;
            tj += k + 1;
            const int ni = tile_len(n, ti), nj = tile_len(n, tj);
            const threads::OneThread serial;
            if (ti == tj)
                dsyrk_(&up, &tr, &ni, &nk, &minus_one, tile(k, ti), &lda, &one, tile(ti, ti), &lda, 1, 1);
            else
                dgemm_(&tr, &nt, &ni, &nj, &nk, &minus_one, tile(k, ti), &lda, tile(k, tj), &lda, &one, tile(ti, tj),
                       &lda, 1, 1);
        });
    }
    return 0;
}

double pocon_upper(int n, std::span<const double> a, int lda, double anorm, std::span<double> work,
                   std::span<int> iwork) {
    SKV_ASSERT(n >= 0 && lda >= std::max(1, n) && fits(a.size(), n, n, lda));
    SKV_ASSERT(work.size() >= 3 * static_cast<std::size_t>(n) && iwork.size() >= static_cast<std::size_t>(n));
    if (n == 0) return 1.0;
    const char uplo = 'U';
    double rcond = 0.0;
    int info = 0;
    const threads::OneThread serial;
    dpocon_(&uplo, &n, a.data(), &lda, &anorm, &rcond, work.data(), iwork.data(), &info, 1);
    check_info("dpocon", info);
    return rcond;
}

}  // namespace skolvar::lapack

namespace skolvar {

SymEigWork::SymEigWork(int n) : lapack_work(n >= kLapackEigenOrder ? n : 0), w(static_cast<std::size_t>(n)), n_(n) {}

void eigen_sym_lapack(std::span<double> A, int n, std::span<double> d, SymEigWork& ws) {
    const auto nn = static_cast<std::size_t>(n);
    SKV_ASSERT(n == ws.order() && A.size() >= nn * nn && d.size() >= nn);
    if (ws.lapack_work.order() != n) ws.lapack_work = lapack::SyevdWork(n);
    // A row-major lower triangle is the column-major upper one.
    {
        const threads::OneThread serial;
        lapack::syevd(A, n, ws.w, ws.lapack_work);
    }
    // LAPACK ascends and leaves eigenvector j as column j in column-major
    // terms, that is as row j of the row-major A. The callers want the
    // largest first, as the columns of a row-major matrix: reverse the order
    // of the rows, then transpose, both in place.
    for (std::size_t j = 0; j < nn / 2; ++j)
        std::swap_ranges(A.begin() + static_cast<std::ptrdiff_t>(j * nn),
                         A.begin() + static_cast<std::ptrdiff_t>((j + 1) * nn),
                         A.begin() + static_cast<std::ptrdiff_t>((nn - 1 - j) * nn));
    for (std::size_t i = 0; i < nn; ++i)
        for (std::size_t k = i + 1; k < nn; ++k) std::swap(A[i * nn + k], A[k * nn + i]);
    for (std::size_t k = 0; k < nn; ++k) d[k] = ws.w[nn - 1 - k];
}

// Builds a workspace, and so repeats the size query, on each call; a loop over matrices of one
// order is better served by the overload above.
void eigen_sym_lapack(std::span<double> A, int n, std::span<double> d) {
    SymEigWork ws(n);
    eigen_sym_lapack(A, n, d, ws);
}

void eigen_sym_fast(std::span<double> A, int n, std::span<double> d, SymEigWork& ws) {
    if (n >= kLapackEigenOrder) {
        eigen_sym_lapack(A, n, d, ws);
        return;
    }
    SKV_ASSERT(n == ws.order());
    eigenRealSym(A, n, d, ws.w);  // its status is not looked at
}

void eigen_sym_fast(std::span<double> A, int n, std::span<double> d) {
    SymEigWork ws(n);
    eigen_sym_fast(A, n, d, ws);
}

}  // namespace skolvar
