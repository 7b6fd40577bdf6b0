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

extern "C" {
// gfortran passes the length of each CHARACTER argument as a trailing hidden
// size_t; passing it keeps the calls well defined.
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work, const int* lwork,
             int* info);
// On entry a holds the reflectors dgeqrf stored below the diagonal and on exit the explicit
// columns of Q, so whatever R is needed must be copied out before this call.
void dorgqr_(const int* m, const int* n, const int* k, double* a, const int* lda, const double* tau, double* work,
             const int* lwork, int* info);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy, std::size_t trans_len);
// Two CHARACTER arguments mean two trailing lengths, in the order of the arguments they belong to.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, std::size_t uplo_len, std::size_t trans_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, std::size_t transa_len, std::size_t transb_len);
// vl, vu, il and iu are read only when range selects a part of the spectrum. The contents of a are
// destroyed even on success.
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m, double* w,
             double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork, const int* liwork,
             int* info, std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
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

// Optimal LWORK from a workspace query, at least the routine's minimum.
int lwork_from(double query, int minimum) { return std::max(minimum, static_cast<int>(query)); }

}  // namespace

// Runs dgeqrf twice, first to learn the best workspace size and then to factor a in place. The
// workspace is allocated on each call.
void geqrf(int m, int n, std::span<double> a, int lda, std::span<double> tau) {
    // LAPACK wants a leading dimension of at least 1 even for a matrix without rows, hence the
    // max.
    SKV_ASSERT(m >= 0 && n >= 0 && lda >= std::max(1, m));
    SKV_ASSERT(fits(a.size(), m, n, lda) && tau.size() >= static_cast<std::size_t>(std::min(m, n)));
    if (m == 0 || n == 0) return;
    int info = 0;
    // An lwork of -1 turns the next call into a query: the size comes back in query as a double,
    // and a is not factored yet.
    int lwork = -1;
    double query = 0.0;
    dgeqrf_(&m, &n, a.data(), &lda, tau.data(), &query, &lwork, &info);
    check_info("dgeqrf workspace query", info);
    lwork = lwork_from(query, std::max(1, n));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgeqrf_(&m, &n, a.data(), &lda, tau.data(), work.data(), &lwork, &info);
    check_info("dgeqrf", info);
}

// Uses the same query-then-run pattern as geqrf. The order k <= n <= m is required because
// m-dimensional space has no more than m orthonormal columns, and each reflector used must have
// its column in a.
void orgqr(int m, int n, int k, std::span<double> a, int lda, std::span<const double> tau) {
    SKV_ASSERT(m >= 0 && n >= 0 && n <= m && k >= 0 && k <= n && lda >= std::max(1, m));
    SKV_ASSERT(fits(a.size(), m, n, lda) && tau.size() >= static_cast<std::size_t>(k));
    // The assertion n <= m makes n zero whenever m is, so this one test covers both empty cases.
    if (n == 0) return;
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

// m and n describe A as stored, so transposing swaps the vector lengths: for a 2 x 5 matrix x has
// 5 entries and y 2, and with transpose x has 2 and y 5.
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
    dgemv_(&t, &m, &n, &alpha, a.data(), &lda, x.data(), &one, &beta, y.data(), &one, 1);
}

// m, n and k describe the product after op is applied, not the stored shapes of a and b.
void gemm(bool transpose_a, bool transpose_b, int m, int n, int k, double alpha, std::span<const double> a, int lda,
          std::span<const double> b, int ldb, double beta, std::span<double> c, int ldc) {
    SKV_ASSERT(m >= 0 && n >= 0 && k >= 0);
    // Recovers the stored shape, which is what lda and the size check refer to: with m 2, k 5 and
    // transpose_a, a is stored as 5 x 2 and lda must be at least 5.
    const int a_rows = transpose_a ? k : m, a_cols = transpose_a ? m : k;
    const int b_rows = transpose_b ? n : k, b_cols = transpose_b ? k : n;
    SKV_ASSERT(lda >= std::max(1, a_rows) && fits(a.size(), a_rows, a_cols, lda));
    SKV_ASSERT(ldb >= std::max(1, b_rows) && fits(b.size(), b_rows, b_cols, ldb));
    SKV_ASSERT(ldc >= std::max(1, m) && fits(c.size(), m, n, ldc));
    // A zero k is passed on, since the product is then a zero matrix and dgemm still has to scale
    // c by beta.
    if (m == 0 || n == 0) return;
    const char ta = transpose_a ? 'T' : 'N';
    const char tb = transpose_b ? 'T' : 'N';
    dgemm_(&ta, &tb, &m, &n, &k, &alpha, a.data(), &lda, b.data(), &ldb, &beta, c.data(), &ldc, 1, 1);
}

// With transpose the result is A^T A for a k x n matrix, the form of a Gram matrix of columns;
// without it, A A^T for an n x k one.
void syrk_upper(bool transpose, int n, int k, double alpha, std::span<const double> a, int lda, double beta,
                std::span<double> c, int ldc) {
    SKV_ASSERT(n >= 0 && k >= 0);
    const int a_rows = transpose ? k : n, a_cols = transpose ? n : k;
    SKV_ASSERT(lda >= std::max(1, a_rows) && fits(a.size(), a_rows, a_cols, lda));
    SKV_ASSERT(ldc >= std::max(1, n) && fits(c.size(), n, n, ldc));
    if (n == 0) return;
    const char uplo = 'U';
    const char tr = transpose ? 'T' : 'N';
    dsyrk_(&uplo, &tr, &n, &k, &alpha, a.data(), &lda, &beta, c.data(), &ldc, 1, 1);
}

namespace {

// One call of dsyevr for every eigenpair; lwork = liwork = -1 makes it a query.
int call_syevr(int n, double* a, double* w, double* z, int* isuppz, double* work, int lwork, int* iwork, int liwork) {
    // Range 'A' asks for the whole spectrum, so the bounds vl, vu, il and iu below are
    // placeholders that dsyevr does not read.
    const char jobz = 'V', range = 'A', uplo = 'U';
    const double vl = 0.0, vu = 0.0;
    const int il = 0, iu = 0;
    // The safe minimum asks for eigenvalues to full relative accuracy.
    const double abstol = std::numeric_limits<double>::min();
    // Serves as leading dimension of both a and z, so both must be packed n x n without padding.
    const int lda = std::max(1, n);
    int m = 0;
    int info = 0;
    dsyevr_(&jobz, &range, &uplo, &n, a, &lda, &vl, &vu, &il, &iu, &abstol, &m, w, z, &lda, isuppz, work, &lwork,
            iwork, &liwork, &info, 1, 1, 1);
    // The status is returned rather than checked here, so that the caller's message can name the
    // query or the decomposition.
    return info;
}

}  // namespace

// Makes the size query once for order n. An order of zero leaves the buffers empty, which syevr
// accepts because it returns before using them.
SyevrWork::SyevrWork(int n) : n_(n) {
    SKV_ASSERT(n >= 0);
    if (n == 0) return;
    double wquery = 0.0;
    int iquery = 0;
    // The query does not touch the matrix or the eigenvectors, so one element stands for each of
    // them.
    std::vector<double> a(1), w(static_cast<std::size_t>(n)), z(1);
    std::vector<int> isuppz(2 * static_cast<std::size_t>(n));
    check_info("dsyevr workspace query",
               call_syevr(n, a.data(), w.data(), z.data(), isuppz.data(), &wquery, -1, &iquery, -1));
    // 26 n doubles and 10 n integers are the documented minimum for dsyevr, here a floor under the
    // query's answer: for n = 100 at least 2600 and 1000.
    work_.resize(static_cast<std::size_t>(lwork_from(wquery, 26 * n)));
    iwork_.resize(static_cast<std::size_t>(std::max(iquery, 10 * n)));
    isuppz_.resize(2 * static_cast<std::size_t>(n));
}

// The order must equal that of the workspace, as its buffers are sized for exactly that n. Each
// call overwrites them, so calls running at the same time need separate workspaces.
void syevr(std::span<double> a, int n, std::span<double> w, std::span<double> z, SyevrWork& ws) {
    SKV_ASSERT(n == ws.n_);
    const auto nn = static_cast<std::size_t>(n);
    SKV_ASSERT(a.size() >= nn * nn && w.size() >= nn && z.size() >= nn * nn);
    if (n == 0) return;
    check_info("dsyevr", call_syevr(n, a.data(), w.data(), z.data(), ws.isuppz_.data(), ws.work_.data(),
                                    static_cast<int>(ws.work_.size()), ws.iwork_.data(),
                                    static_cast<int>(ws.iwork_.size())));
}

}  // namespace skolvar::lapack

namespace skolvar {

// lapack_work is declared first and so built first; its check for a negative n runs before n is
// cast to a size for z and w.
SymEigWork::SymEigWork(int n)
    : lapack_work(n), z(static_cast<std::size_t>(n) * static_cast<std::size_t>(n)), w(static_cast<std::size_t>(n)) {}

// A serves as input and output: syevr destroys it while writing to ws.z and ws.w, and the loop
// then refills it from there. If the decomposition throws, A no longer holds the matrix.
void eigen_sym_lapack(std::span<double> A, int n, std::span<double> d, SymEigWork& ws) {
    const auto nn = static_cast<std::size_t>(n);
    SKV_ASSERT(n == ws.lapack_work.order() && A.size() >= nn * nn && d.size() >= nn);
    // A row-major lower triangle is the column-major upper one.
    lapack::syevr(A, n, ws.w, ws.z, ws.lapack_work);
    // LAPACK ascends; the callers want the largest first, eigenvectors as
    // the columns of a row-major matrix.
    for (std::size_t k = 0; k < nn; ++k) {
        // Reverses the order: for n = 3, k = 0, 1, 2 reads LAPACK's eigenpairs 2, 1, 0. The value
        // and its vector use the same src, which keeps them paired.
        const std::size_t src = nn - 1 - k;
        d[k] = ws.w[src];
        // Component i of a vector lies at i + nn * src in the column-major z and goes to row i,
        // column k of the row-major A.
        for (std::size_t i = 0; i < nn; ++i) A[i * nn + k] = ws.z[i + nn * src];
    }
}

// Builds a workspace, and so repeats the size query, on each call; a loop over matrices of one
// order is better served by the overload above.
void eigen_sym_lapack(std::span<double> A, int n, std::span<double> d) {
    SymEigWork ws(n);
    eigen_sym_lapack(A, n, d, ws);
}

void eigen_sym_fast(std::span<double> A, int n, std::span<double> d) {
    // The switch is inclusive: order 63 goes to eigenRealSym, order 64 to LAPACK.
    if (n >= kLapackEigenOrder) {
        eigen_sym_lapack(A, n, d);
        return;
    }
    std::vector<double> work(static_cast<std::size_t>(std::max(n, 1)));
    eigenRealSym(A, n, d, work);  // its status is not looked at
}

}  // namespace skolvar
