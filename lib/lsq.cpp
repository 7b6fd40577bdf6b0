/*
 * Turns a tree code into a linear model of pairwise distances and fits branch lengths to it. Joins
 * become 0/1 design columns, either as a whole matrix or as row lists; distances and columns can
 * then be projected on leading eigenvectors and scaled. The fit is either non-negative, through
 * nnls, or unconstrained, through a QR factorization followed by a projection and back
 * substitution. Fitted lengths return to a tree code by way of the splits read from the design
 * matrix. All steps rely on one pair order, (0,1), (0,2), ..., (1,2), ..., and on column c meaning
 * the edge above node c.
 */
#include "lsq.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "lapack.h"
#include "newick.h"
#include "nnls.h"
#include "splits.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }
// The product is formed in std::size_t, so it cannot overflow int for large n; 5 taxa give 5 * 4 /
// 2 = 10 pairs.
std::size_t npairs_of(int n) { return sz(n) * sz(n - 1) / 2; }
// An unrooted binary tree of n taxa has 2n-3 edges, 7 for n = 5. A smaller n than 2 would turn
// negative and wrap to a huge size.
std::size_t nbranch_of(int n) { return sz(2 * n - 3); }

// col[p] = 1 when exactly one taxon of pair p is in the set v.
void v_trans(int n, std::span<const int> v, std::span<int> col) {
    // p advances in the pair order that gety uses, which keeps rows of X aligned with entries of
    // y. With n = 4 and v = {1,1,0,0} the column is 0,1,1,1,1,0: only (0,1) and (2,3) stay on one
    // side.
    std::size_t p = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) col[p++] = v[sz(i)] != v[sz(j)] ? 1 : 0;
}

// Row r of the membership table = union of the rows of the join's children.
void update_v(int n, int r, std::span<int> member, const utreec_join& join) {
    const int c0 = node_id(join.child0);
    const int c1 = node_id(join.child1);
    // Both children must have smaller numbers than r, because their rows have to be complete
    // before they are merged.
    SKV_ASSERT(c0 >= 0 && c0 < r && c1 >= 0 && c1 < r);
    auto row = member.subspan(sz(r) * sz(n), sz(n));
    auto row0 = member.subspan(sz(c0) * sz(n), sz(n));
    auto row1 = member.subspan(sz(c1) * sz(n), sz(n));
    for (std::size_t t = 0; t < sz(n); ++t) row[t] = (row0[t] | row1[t]);
}

void check_eig_sizes(int neig, int P, std::span<const double> eigval, std::span<const double> eigvec) {
    SKV_ASSERT(neig >= 0 && neig <= P);
    SKV_ASSERT(eigval.size() >= sz(neig) && eigvec.size() >= sz(P) * sz(P));
}

}  // namespace

// Only entries below the diagonal are read, so D need not be symmetric. For n = 3, y receives
// D[3], D[6] and D[7], the pairs (0,1), (0,2) and (1,2).
void gety(int n, std::span<const double> D, std::span<double> y) {
    SKV_ASSERT(n >= 2 && D.size() >= sz(n) * sz(n) && y.size() >= npairs_of(n));
    std::size_t p = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) y[p++] = D[sz(j) * sz(n) + sz(i)];
}

void create_Xmat(int n, std::span<const utreec_join> tc, std::span<int> X) {
    SKV_ASSERT(n >= 3);
    std::vector<int> member(nbranch_of(n) * sz(n));
    create_Xmat(n, tc, X, member);
}

// Builds taxon sets bottom up: a leaf row holds its own taxon, a join row is the union of two
// earlier rows, and v_trans turns each row into a column of X. The records of tc must therefore
// list children before parents.
void create_Xmat(int n, std::span<const utreec_join> tc, std::span<int> X, std::span<int> member) {
    SKV_ASSERT(n >= 3 && tc.size() >= sz(n - 1));
    const std::size_t P = npairs_of(n);
    const std::size_t B = nbranch_of(n);
    SKV_ASSERT(X.size() >= P * B && member.size() >= B * sz(n));
    // The caller's table may still hold another tree. Leaf rows get just one entry written below,
    // so they must start at zero.
    std::fill(member.begin(), member.begin() + static_cast<std::ptrdiff_t>(B * sz(n)), 0);
    for (int t = 0; t < n; ++t) {
        member[sz(t) * sz(n) + sz(t)] = 1;
        v_trans(n, std::span<const int>(member).subspan(sz(t) * sz(n), sz(n)), X.subspan(sz(t) * P, P));
    }
    // The last two records (the root's second child and the root) give no
    // column: the root's first child stands for the whole root edge.
    for (int i = 0; i + 3 < n; ++i) {
        const int r = n + i;
        update_v(n, r, member, tc[sz(i)]);
        v_trans(n, std::span<const int>(member).subspan(sz(r) * sz(n), sz(n)), X.subspan(sz(r) * P, P));
    }
}

DesignRows::DesignRows(int n)
    : n_(n), row_start_(npairs_of(n) + 1), order_(sz(n)), lo_(sz(2 * n - 1)), hi_(sz(2 * n - 1)) {
    SKV_ASSERT(n >= 3);
    stack_.reserve(sz(2 * n - 1));
}

// Works in two stages: a walk from the root numbers the leaves and gives each node its range, then
// two identical passes over the entries first count the rows and then fill them. The vectors are
// reused, so a new call invalidates the contents of spans obtained earlier.
void DesignRows::make(std::span<const utreec_join> tc) {
    const int n = n_;
    SKV_ASSERT(tc.size() >= sz(n - 1));
    // The leaves in depth-first order, so that those below any node are a
    // range of them: [lo_, hi_) of the node.
    int next_leaf = 0;
    stack_.clear();
    // Node 2n-2 is the root, the last record of tc.
    stack_.push_back(2 * n - 2);
    while (!stack_.empty()) {
        const int v = stack_.back();
        if (v < n) {
            stack_.pop_back();
            lo_[sz(v)] = next_leaf;
            order_[sz(next_leaf++)] = v;
            hi_[sz(v)] = next_leaf;
            continue;
        }
        const utreec_join& r = tc[sz(v - n)];
        const int c0 = node_id(r.child0), c1 = node_id(r.child1);
        // The marker -1 - v is negative, while a finished range starts at 0 or more, so the two
        // cannot be confused. An internal node stays on the stack under its children and is met a
        // second time once both ranges are known.
        if (lo_[sz(v)] != -1 - v) {  // first visit: the children go first
            lo_[sz(v)] = -1 - v;
            // Pushing c1 first leaves c0 on top, so the leaves of c0 take the lower positions.
            stack_.push_back(c1);
            stack_.push_back(c0);
            continue;
        }
        stack_.pop_back();
        // The children's ranges are adjacent, so the minimum and maximum give exactly their union:
        // [0,2) and [2,3) become [0,3).
        lo_[sz(v)] = std::min(lo_[sz(c0)], lo_[sz(c1)]);
        hi_[sz(v)] = std::max(hi_[sz(c0)], hi_[sz(c1)]);
    }
    SKV_ASSERT(next_leaf == n);

    // Row p gets column c where exactly one taxon of the pair lies below
    // node c; the columns are visited in ascending order, so each row comes
    // out sorted. Node 2n-3, the root's second child, has no column.
    const std::size_t P = npairs_of(n);
    // Taxon i runs over the leaves below c and j over those outside, so each separated pair is
    // visited once per column. The work follows the number of entries, not P times the number of
    // columns.
    auto for_each_entry = [&](auto&& visit) {
        for (int c = 0; c <= 2 * n - 4; ++c) {
            const int lo = lo_[sz(c)], hi = hi_[sz(c)];
            for (int a = lo; a < hi; ++a) {
                const int i = order_[sz(a)];
                for (int b = 0; b < n; ++b) {
                    // Jumps over the leaves below c. With n = 5 and range [1,3), b takes 0, 3 and
                    // 4; the next line ends the loop when the range reaches the last leaf.
                    if (b == lo) b = hi;
                    if (b >= n) break;
                    const int j = order_[sz(b)];
                    visit(sz(i < j ? pair_index(i, j, n) : pair_index(j, i, n)), c);
                }
            }
        }
    };
    std::fill(row_start_.begin(), row_start_.end(), 0);
    // Counts go one place to the right, so the running sum below leaves the start of row p in
    // row_start_[p] and the total in the last place. Rows of 2, 2 and 2 entries give 0, 2, 4, 6.
    for_each_entry([&](std::size_t p, int) { ++row_start_[p + 1]; });
    for (std::size_t p = 0; p < P; ++p) row_start_[p + 1] += row_start_[p];
    const std::size_t nnz = sz(row_start_[P]);
    // cols_ only grows and may keep old entries at its end; cols() cuts it to the current total.
    if (cols_.size() < nnz) cols_.resize(nnz);
    // stack_ holds each row's next free place while the rows are filled.
    stack_.assign(row_start_.begin(), row_start_.end() - 1);
    for_each_entry([&](std::size_t p, int c) { cols_[sz(stack_[p]++)] = c; });
    for (int v = n; v < 2 * n - 1; ++v) lo_[sz(v)] = 0;
}

// The tree code parsed from the text is temporary; only its design matrix is kept in X.
void getXmat(std::string_view text, int n, std::span<TaxonName> taxon_names, std::span<int> X) {
    SKV_ASSERT(n >= 3);
    std::vector<utreec_join> tc(sz(n - 1));
    treecsnl(n, text, taxon_names, tc, 1);
    create_Xmat(n, tc, X);
}

void scaly_eig_ref(int neig, int P, std::span<const double> eigval, std::span<const double> eigvec,
                   std::span<double> y, std::span<double> ys) {
    check_eig_sizes(neig, P, eigval, eigvec);
    SKV_ASSERT(y.size() >= sz(P) && ys.size() >= sz(neig));
    for (int k = 0; k < neig; ++k) {
        double s = 0.0;
        for (int p = 0; p < P; ++p) s += eigvec[sz(p) * sz(P) + sz(k)] * y[sz(p)];
        ys[sz(k)] = s / std::sqrt(eigval[sz(k)]);
    }
    // Copied back only after all sums are done, since each of them reads the whole of y. Entries
    // of y from neig on keep their old values.
    for (int k = 0; k < neig; ++k) y[sz(k)] = ys[sz(k)];
}

void scaly_eig(int neig, int P, std::span<const double> eigval, std::span<const double> eigvec, std::span<double> y,
               std::span<double> ys) {
    check_eig_sizes(neig, P, eigval, eigvec);
    SKV_ASSERT(y.size() >= sz(P) && ys.size() >= sz(neig));
    // With no components there is nothing to project, and both y and ys stay untouched.
    if (neig == 0) return;
    // Read column-major, the row-major eigvec is its transpose: the first neig
    // rows of that view project onto the leading eigenvectors.
    lapack::gemv(false, neig, P, 1.0, eigvec, P, y.first(sz(P)), 0.0, ys);
    // The product is already complete in ys, so y can be overwritten in the same loop that scales.
    // The first neig eigenvalues must be positive for the division by the square root.
    for (int k = 0; k < neig; ++k) {
        ys[sz(k)] /= std::sqrt(eigval[sz(k)]);
        y[sz(k)] = ys[sz(k)];
    }
}

void scalX_eig_ref(int P, int neig, int B, std::span<const int> X, std::span<const double> eigval,
                   std::span<const double> eigvec, std::span<double> Xs) {
    check_eig_sizes(neig, P, eigval, eigvec);
    SKV_ASSERT(B >= 0 && X.size() >= sz(P) * sz(B) && Xs.size() >= sz(neig) * sz(B));
    for (int c = 0; c < B; ++c)
        for (int k = 0; k < neig; ++k) {
            double s = 0.0;
            for (int p = 0; p < P; ++p)
                s += eigvec[sz(p) * sz(P) + sz(k)] * static_cast<double>(X[sz(p) + sz(P) * sz(c)]);
            Xs[sz(k) + sz(neig) * sz(c)] = s / std::sqrt(eigval[sz(k)]);
        }
}

void scalX_eig(int P, int neig, int B, std::span<const int> X, std::span<const double> eigval,
               std::span<const double> eigvec, std::span<double> Xs) {
    check_eig_sizes(neig, P, eigval, eigvec);
    SKV_ASSERT(B >= 0 && X.size() >= sz(P) * sz(B) && Xs.size() >= sz(neig) * sz(B));
    if (neig == 0 || B == 0) return;
    // BLAS multiplies doubles only, so the integer design matrix is copied first; X itself is
    // unchanged.
    std::vector<double> Xd(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(sz(P) * sz(B)));
    lapack::gemm(false, false, neig, B, P, 1.0, eigvec, P, Xd, P, 0.0, Xs, neig);
    // Row k of Xs is divided by the same root as ys[k] in scaly_eig, which keeps the transformed
    // equations consistent between both sides of the fit.
    for (int k = 0; k < neig; ++k) {
        const double s = std::sqrt(eigval[sz(k)]);
        for (int c = 0; c < B; ++c) Xs[sz(k) + sz(neig) * sz(c)] /= s;
    }
}

double gls_eig_opt(int m, int nb, std::span<double> y, std::span<double> A, std::span<double> x) {
    if (m < 1 || nb < 1)
        throw InputError("non-negative least-squares fit of " + std::to_string(m) + " rows and " + std::to_string(nb) +
                         " columns: both must be at least 1\n");
    SKV_ASSERT(y.size() >= sz(m) && A.size() >= sz(m) * sz(nb) && x.size() >= sz(nb));
    std::vector<double> w(sz(nb));
    std::vector<double> zz(sz(m));
    std::vector<int> index(sz(nb));
    double rnorm = 0.0;
    // Lawson & Hanson (1974) NNLS; at its iteration cap the current solution is used as it stands.
    nnls(A, m, m, nb, y, x, rnorm, w, zz, index);
    // nnls reports the length of the residual vector, so it is squared to give the sum of squares.
    return rnorm * rnorm;
}

namespace {

// QR of the m x nc matrix A: R (nc x nc) and the first qcols columns of Q
// (m x qcols, column-major).
void qr_columns(int m, int nc, std::span<const double> A, std::span<double> Q, std::span<double> R, int qcols) {
    // With fewer rows than columns the solution is not unique and R would not be a full nc x nc
    // triangle.
    if (m < nc)
        throw InputError("unconstrained fit with fewer rows (" + std::to_string(m) + ") than branches (" +
                         std::to_string(nc) + ")\n");
    SKV_ASSERT(nc >= 0 && A.size() >= sz(m) * sz(nc) && Q.size() >= sz(m) * sz(qcols) && R.size() >= sz(nc) * sz(nc));
    if (m == 0 || qcols == 0) return;
    const std::size_t um = sz(m), unc = sz(nc);
    // The factorization works in place, so A is copied into Q and stays intact. Q needs room for
    // at least nc columns, which holds for both callers, with qcols equal to m or nc.
    for (std::size_t i = 0; i < um * unc; ++i) Q[i] = A[i];
    std::vector<double> tau(unc);
    lapack::geqrf(m, nc, Q, m, tau);
    // R must be taken out now: geqrf leaves it on and above the diagonal of Q, with reflector data
    // below, and orgqr then overwrites it all with the orthonormal columns.
    for (std::size_t j = 0; j < unc; ++j)
        for (std::size_t i = 0; i < unc; ++i) R[i + unc * j] = i <= j ? Q[i + um * j] : 0.0;
    lapack::orgqr(m, qcols, nc, Q, m, tau);
}

}  // namespace

void simp_qr(int m, int nc, std::span<const double> A, std::span<double> Q, std::span<double> R) {
    // All m columns, not only nc: the trailing ones span the residual space.
    qr_columns(m, nc, A, Q, R, m);
}

double lsqr(int m, int nc, int flag, std::span<const double> Q, std::span<const double> R, std::span<const double> y,
            std::span<double> b) {
    SKV_ASSERT(nc >= 0 && m >= nc && Q.size() >= sz(m) * sz(m) && R.size() >= sz(nc) * sz(nc) && y.size() >= sz(m));
    const std::size_t um = sz(m), unc = sz(nc);
    auto project = [&](std::size_t c) {
        double s = 0.0;
        for (std::size_t r = 0; r < um; ++r) s += Q[r + um * c] * y[r];
        return s;
    };
    double rss = 0.0;
    // The trailing columns of Q are orthogonal to every column of A, so the squared projections of
    // y on them add up to the residual. With m = nc there are none and the result is 0.
    for (std::size_t c = unc; c < um; ++c) {
        const double s = project(c);
        rss += s * s;
    }
    if (flag != 0) {
        SKV_ASSERT(b.size() >= unc);
        // Back substitution from the last row up, as b[i] needs all later b[j]. With R = [2 1; 0
        // 4] and projections (5, 8), b[1] = 8 / 4 = 2 and b[0] = (5 - 2) / 2 = 1.5. The diagonal
        // of R must be non-zero, so the columns of A must be independent.
        for (std::size_t i = unc; i-- > 0;) {
            double s = project(i);
            for (std::size_t j = i + 1; j < unc; ++j) s -= R[i + unc * j] * b[j];
            b[i] = s / R[i + unc * i];
        }
    }
    return rss;
}

// For 100 taxa and all pairs, m = 4950 and nc = 197: Q takes 975150 doubles here against 24502500
// in simp_qr.
void simp_qr_thin(int m, int nc, std::span<const double> A, std::span<double> Q, std::span<double> R) {
    qr_columns(m, nc, A, Q, R, nc);
}

double lsqr_thin(int m, int nc, int flag, std::span<const double> Q, std::span<const double> R,
                 std::span<const double> y, std::span<double> b) {
    SKV_ASSERT(nc >= 0 && m >= nc && Q.size() >= sz(m) * sz(nc) && R.size() >= sz(nc) * sz(nc) && y.size() >= sz(m));
    const std::size_t um = sz(m), unc = sz(nc);
    // c = Q^T y, each projection summed in row order as lsqr sums it.
    std::vector<double> c(unc);
    for (std::size_t k = 0; k < unc; ++k) {
        double s = 0.0;
        for (std::size_t r = 0; r < um; ++r) s += Q[r + um * k] * y[r];
        c[k] = s;
    }
    double rss = 0.0;
    // With as many rows as columns the fit is exact, so the residual is left at 0 instead of
    // summing rounding errors.
    if (m > nc) {
        std::vector<double> e(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(um));
        for (std::size_t k = 0; k < unc; ++k)
            for (std::size_t r = 0; r < um; ++r) e[r] -= Q[r + um * k] * c[k];
        for (const double v : e) rss += v * v;
    }
    if (flag != 0) {
        SKV_ASSERT(b.size() >= unc);
        for (std::size_t i = unc; i-- > 0;) {
            double s = c[i];
            for (std::size_t j = i + 1; j < unc; ++j) s -= R[i + unc * j] * b[j];
            b[i] = s / R[i + unc * i];
        }
    }
    return rss;
}

void X2splits(int n, std::span<const int> X, std::span<int> S) {
    SKV_ASSERT(n >= 3);
    const std::size_t P = npairs_of(n);
    SKV_ASSERT(X.size() >= P * nbranch_of(n) && S.size() >= sz(n - 3) * sz(n));
    // Everything starts on the side of taxon 0, and only separated taxa are cleared. With n = 4,
    // if column 4 starts 0,1,1 for pairs (0,1), (0,2), (0,3), the split is 1,1,0,0, whichever side
    // the node itself was on.
    for (std::size_t i = 0; i < sz(n - 3) * sz(n); ++i) S[i] = 1;
    // Pair (0, t) is row t-1: the taxa that column separates from taxon 0.
    for (int i = 0; i + 3 < n; ++i)
        for (int t = 1; t < n; ++t)
            if (X[sz(t - 1) + P * sz(n + i)] == 1) S[sz(i) * sz(n) + sz(t)] = 0;
}

void Xb2utreec(int n, std::span<const int> X, std::span<const double> x, std::span<utreec_join> tc) {
    SKV_ASSERT(n >= 3 && x.size() >= nbranch_of(n) && tc.size() >= sz(n - 1));
    std::vector<int> S(sz(n - 3) * sz(n));
    X2splits(n, X, S);
    std::vector<int> order(sz(n - 3));
    // Split rows are handed over in column order, so row i goes with length x[n+i].
    for (int i = 0; i + 3 < n; ++i) order[sz(i)] = i;
    splits2tree_bl(n, n - 3, order, S, x, tc);
}

XbWork::XbWork(int n)
    : n_(n),
      words_(split_words(n)),
      S_(sz(std::max(n - 3, 0)) * sz(n)),
      order_(sz(std::max(n - 3, 0))),
      bits_(sz(std::max(n - 3, 0)) * split_words(n)),
      step_row_(sz(std::max(n - 3, 0))),
      builder_(n) {
    SKV_ASSERT(n >= 3);
    for (int i = 0; i + 3 < n; ++i) order_[sz(i)] = i;
}

// Overwrites the scratch on each call: split rows, then their bit sets, then the topology, then
// the lengths. One XbWork serves many trees of the same n in turn, but not two calls at the same
// time.
void Xb2utreec(int n, std::span<const int> X, std::span<const double> x, std::span<utreec_join> tc, XbWork& work) {
    SKV_ASSERT(n == work.n_ && x.size() >= nbranch_of(n) && tc.size() >= sz(n - 1));
    const std::size_t w = work.words_;
    X2splits(n, X, work.S_);
    for (int i = 0; i + 3 < n; ++i)
        split2bits(n, std::span<const int>(work.S_).subspan(sz(i) * sz(n), sz(n)), std::span(work.bits_).subspan(sz(i) * w, w));
    // The topology that splits2tree_bl builds from the rows in their order,
    // with the row that made each node.
    work.builder_.build(work.order_, work.bits_, tc, work.step_row_);
    lengths_from_rows(n, work.step_row_, x, tc);
}

// Here tc is both input and output: its topology defines the design matrix, and it is then rebuilt
// with the fitted lengths. T receives the path lengths of that fitted tree.
void tree2dmat(int n, std::span<const double> D, std::span<utreec_join> tc, std::span<double> T, double minbl) {
    SKV_ASSERT(n >= 3 && D.size() >= sz(n) * sz(n) && T.size() >= sz(n) * sz(n));
    const int P = n * (n - 1) / 2;
    const int B = 2 * n - 3;
    std::vector<int> X(sz(P) * sz(B));
    create_Xmat(n, tc, X);
    // nnls destroys its matrix, so it gets a copy; X is needed again for the tree code and for T.
    std::vector<double> A(X.begin(), X.end());
    std::vector<double> y(sz(P));
    gety(n, D, y);
    std::vector<double> x(sz(B));
    gls_eig_opt(P, B, y, A, x);
    // Raised before both uses of x, so the lengths in tc and the distances in T agree. The fit
    // gives no negative lengths, so a minbl of 0 changes nothing.
    for (double& e : x)
        if (e < minbl) e = minbl;
    Xb2utreec(n, X, x, tc);
    for (std::size_t i = 0; i < sz(n) * sz(n); ++i) T[i] = 0.0;
    std::size_t p = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j, ++p) {
            double d = 0.0;
            // The distance of a pair is the sum of the edges that separate it; the diagonal stays
            // 0 and both triangles are filled.
            for (std::size_t c = 0; c < sz(B); ++c) d += static_cast<double>(X[p + sz(P) * c]) * x[c];
            T[sz(j) * sz(n) + sz(i)] = d;
            T[sz(i) * sz(n) + sz(j)] = d;
        }
}

void check_neig(int neig, int npairs, int nbranch, bool unconstrained) {
    if (neig < 1) throw InputError("neig (" + std::to_string(neig) + ") must be at least 1\n");
    if (neig > npairs)
        throw InputError("neig (" + std::to_string(neig) + ") exceeds the number of taxon pairs (" +
                         std::to_string(npairs) + ")\n");
    // The QR fit needs at least as many rows as columns. For 5 taxa, with 10 pairs and 7 branches,
    // the unconstrained fit accepts 7 to 10 components and the non-negative one 1 to 10.
    if (unconstrained && neig < nbranch)
        throw InputError("neig (" + std::to_string(neig) + ") is below the number of branches (" +
                         std::to_string(nbranch) +
                         "): the unconstrained fit needs at least as many components as branches\n");
}

}  // namespace skolvar
