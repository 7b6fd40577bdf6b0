#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "lsq.h"
#include "split_test_util.h"

using namespace skolvar;

namespace {

int npairs(int n) { return n * (n - 1) / 2; }
int nbranch(int n) { return 2 * n - 3; }

// A random rooted tree code on n taxa with lengths in (0.05, 1).
std::vector<utreec_join> random_tree(int n, std::mt19937& gen) {
    std::uniform_real_distribution<double> len(0.05, 1.0);
    return testutil::random_joins(n, gen, [&] { return len(gen); });
}

// Parent and length of the edge above every node (root excluded).
struct Parents {
    std::vector<int> parent;
    std::vector<double> len;
};
Parents parents(int n, const std::vector<utreec_join>& tc) {
    Parents p{std::vector<int>(2 * n - 1, -1), std::vector<double>(2 * n - 1, 0.0)};
    for (int k = 0; k < n - 1; ++k) {
        p.parent[node_id(tc[k].child0)] = n + k;
        p.parent[node_id(tc[k].child1)] = n + k;
        p.len[node_id(tc[k].child0)] = tc[k].bl0;
        p.len[node_id(tc[k].child1)] = tc[k].bl1;
    }
    return p;
}

bool below(const Parents& p, int taxon, int node) {
    for (int v = taxon; v != -1; v = p.parent[v])
        if (v == node) return true;
    return false;
}

// Path lengths by walking up to the common ancestor, row-major n x n.
std::vector<double> path_lengths(int n, const std::vector<utreec_join>& tc) {
    const Parents p = parents(n, tc);
    std::vector<double> D(n * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double d = 0;
            for (int v = i; !below(p, j, v); v = p.parent[v]) d += p.len[v];
            for (int v = j; !below(p, i, v); v = p.parent[v]) d += p.len[v];
            D[i * n + j] = d;
        }
    return D;
}

// The node_bl vector of a tree: the root's first child carries the root edge.
std::vector<double> node_bl(int n, const std::vector<utreec_join>& tc) {
    const Parents p = parents(n, tc);
    std::vector<double> bl(p.len.begin(), p.len.begin() + nbranch(n));
    bl[node_id(tc[n - 2].child0)] += tc[n - 2].bl1;
    return bl;
}

std::vector<double> as_double(const std::vector<int>& v) { return {v.begin(), v.end()}; }

std::vector<int> design(int n, const std::vector<utreec_join>& tc) {
    std::vector<int> X(npairs(n) * nbranch(n), -1);
    create_Xmat(n, tc, X);
    return X;
}

std::vector<double> lower_triangle(int n, const std::vector<double>& D) {
    std::vector<double> y(npairs(n));
    gety(n, D, y);
    return y;
}

struct Fit {
    double rss;
    std::vector<double> x;
};
Fit nnls_fit(int m, int nb, std::vector<double> y, std::vector<double> A) {
    Fit f{0, std::vector<double>(nb)};
    f.rss = gls_eig_opt(m, nb, y, A, f.x);
    return f;
}
Fit qr_fit(int m, int nb, const std::vector<double>& y, const std::vector<double>& A) {
    std::vector<double> Q(m * m), R(nb * nb);
    simp_qr(m, nb, A, Q, R);
    Fit f{0, std::vector<double>(nb)};
    f.rss = lsqr(m, nb, 1, Q, R, y, f.x);
    return f;
}

void expect_same_fit(const Fit& a, const Fit& b, double tol) {
    EXPECT_NEAR(a.rss, b.rss, tol * std::max(1.0, b.rss));
    ASSERT_EQ(a.x.size(), b.x.size());
    for (std::size_t c = 0; c < a.x.size(); ++c) EXPECT_NEAR(a.x[c], b.x[c], tol) << "element " << c;
}

}  // namespace

TEST(Gety, TakesLowerTriangleInPairOrder) {
    const std::vector<double> D = {0, 1, 2, 10, 0, 3, 20, 30, 0};  // upper and lower differ
    EXPECT_EQ(lower_triangle(3, D), (std::vector<double>{10, 20, 30}));
}

TEST(CreateXmat, ThreeAndFourTaxa) {
    const std::vector<utreec_join> t3 = {{0, 1, 0.1, 0.1}, {2, 3, 0.1, 0.1}};
    EXPECT_EQ(design(3, t3), (std::vector<int>{1, 1, 0, 1, 0, 1, 0, 1, 1}));
    // ((0,1),(2,3)): one internal column, the edge above node 4 = {0,1}.
    const std::vector<utreec_join> t4 = {{0, 1, 0.1, 0.1}, {2, 3, 0.1, 0.1}, {4, 5, 0.1, 0.1}};
    const std::vector<int> X = design(4, t4);
    EXPECT_EQ(std::vector<int>(X.begin() + 4 * 6, X.end()), (std::vector<int>{0, 1, 1, 1, 1, 0}));
}

// Against paths found by walking the tree: X times the edge lengths gives
// every path length, and a column with k taxa below holds k(n-k) ones.
TEST(CreateXmat, MatchesIndependentPathLengths) {
    std::mt19937 gen(7);
    for (int n : {3, 4, 5, 8, 13}) {
        for (int rep = 0; rep < 5; ++rep) {
            const auto tc = random_tree(n, gen);
            const std::vector<int> X = design(n, tc);
            const std::vector<double> y = lower_triangle(n, path_lengths(n, tc));
            const std::vector<double> bl = node_bl(n, tc);
            const Parents p = parents(n, tc);
            const int P = npairs(n);
            for (int r = 0; r < P; ++r) {
                double d = 0;
                for (int c = 0; c < nbranch(n); ++c) {
                    ASSERT_TRUE(X[r + P * c] == 0 || X[r + P * c] == 1);
                    d += X[r + P * c] * bl[c];
                }
                EXPECT_NEAR(d, y[r], 1e-12) << "n " << n << " pair " << r;
            }
            for (int c = 0; c < nbranch(n); ++c) {
                int k = 0;
                for (int t = 0; t < n; ++t) k += below(p, t, c);
                EXPECT_EQ(std::accumulate(X.begin() + P * c, X.begin() + P * (c + 1), 0), k * (n - k));
            }
        }
    }
}

// The row lists made from the tree hold exactly the non-zero entries of the
// design matrix, row by row in ascending columns, with one object serving
// trees of every shape in turn (a leaf as the root's first child included).
TEST(DesignRows, NonZeroEntriesOfTheDesignMatrix) {
    std::mt19937 gen(11);
    for (int n : {3, 4, 5, 8, 13, 40}) {
        DesignRows rows(n);
        for (int rep = 0; rep < 6; ++rep) {
            std::vector<utreec_join> tc = random_tree(n, gen);
            if (rep == 0) {
                // A caterpillar whose root has taxon 0 as its first child.
                tc = {{1, 2, 0.1, 0.1}};
                for (int k = 1; k <= n - 3; ++k) tc.push_back({double(k + 2), double(n + k - 1), 0.1, 0.1});
                tc.push_back({0, double(2 * n - 3), 0.1, 0.0});
            }
            const std::vector<int> X = design(n, tc);
            rows.make(tc);
            const int P = npairs(n);
            std::vector<int> want_start(1, 0), want_cols;
            for (int r = 0; r < P; ++r) {
                for (int c = 0; c < nbranch(n); ++c)
                    if (X[r + P * c]) want_cols.push_back(c);
                want_start.push_back(static_cast<int>(want_cols.size()));
            }
            EXPECT_EQ(std::vector<int>(rows.row_start().begin(), rows.row_start().end()), want_start) << n;
            EXPECT_EQ(std::vector<int>(rows.cols().begin(), rows.cols().end()), want_cols) << n;
        }
    }
}

TEST(X2splits, RowsAreSplitsOfInternalNodes) {
    std::mt19937 gen(11);
    for (int n : {4, 6, 9}) {
        const auto tc = random_tree(n, gen);
        const Parents p = parents(n, tc);
        std::vector<int> S((n - 3) * n, -1);
        X2splits(n, design(n, tc), S);
        for (int i = 0; i < n - 3; ++i)
            for (int t = 0; t < n; ++t)
                EXPECT_EQ(S[i * n + t], below(p, t, n + i) == below(p, 0, n + i) ? 1 : 0) << n << " " << i << " " << t;
    }
}

// Exact path lengths are fitted with residual 0 and give the tree's lengths
// back, by the non-negative and by the unconstrained fit.
TEST(TreeFit, ExactPathLengthsGiveLengthsBack) {
    std::mt19937 gen(3);
    for (int n : {3, 4, 6, 10}) {
        const auto tc = random_tree(n, gen);
        const std::vector<double> y = lower_triangle(n, path_lengths(n, tc));
        const std::vector<double> X = as_double(design(n, tc));
        const Fit truth{0.0, node_bl(n, tc)};
        expect_same_fit(nnls_fit(npairs(n), nbranch(n), y, X), truth, 1e-10);
        expect_same_fit(qr_fit(npairs(n), nbranch(n), y, X), truth, 1e-10);
    }
}

// The QR fit solves the normal equations A^T A b = A^T y, reports ||Ab - y||^2,
// and its Q is orthogonal with Q R = A on the first nc columns.
TEST(QrFit, MatchesNormalEquations) {
    std::mt19937 gen(5);
    std::normal_distribution<double> g;
    for (auto [m, nc] : {std::pair{1, 1}, {4, 4}, {6, 2}, {30, 9}, {50, 17}}) {
        std::vector<double> A(m * nc), y(m);
        for (double& a : A) a = g(gen);
        for (double& e : y) e = g(gen);
        std::vector<double> Q(m * m), R(nc * nc, -1.0);
        simp_qr(m, nc, A, Q, R);
        std::vector<double> b(nc, 0.0);
        const double rss = lsqr(m, nc, 1, Q, R, y, b);
        std::vector<double> r(y);
        for (int j = 0; j < nc; ++j)
            for (int i = 0; i < m; ++i) r[i] -= A[i + m * j] * b[j];
        double ss = 0;
        for (double e : r) ss += e * e;
        EXPECT_NEAR(rss, ss, 1e-10) << m << "x" << nc;
        if (m == nc) {
            EXPECT_NEAR(rss, 0.0, 1e-12);
        }
        for (int j = 0; j < nc; ++j) {
            double gj = 0;
            for (int i = 0; i < m; ++i) gj += A[i + m * j] * r[i];
            EXPECT_NEAR(gj, 0.0, 1e-10) << m << "x" << nc << " column " << j;
        }
        for (int i = 0; i < nc; ++i)
            for (int j = 0; j < i; ++j) EXPECT_EQ(R[i + nc * j], 0.0);
        for (int a = 0; a < m; ++a)
            for (int c = 0; c < m; ++c) {
                double d = 0;
                for (int i = 0; i < m; ++i) d += Q[i + m * a] * Q[i + m * c];
                EXPECT_NEAR(d, a == c ? 1.0 : 0.0, 1e-12);
            }
        for (int j = 0; j < nc; ++j)
            for (int i = 0; i < m; ++i) {
                double qr = 0;
                for (int k = 0; k <= j; ++k) qr += Q[i + m * k] * R[k + nc * j];
                EXPECT_NEAR(qr, A[i + m * j], 1e-12);
            }
        // Flag 0: the same residual, b untouched.
        std::vector<double> untouched(nc, 42.0);
        EXPECT_DOUBLE_EQ(lsqr(m, nc, 0, Q, R, y, untouched), rss);
        EXPECT_EQ(untouched, std::vector<double>(nc, 42.0));
    }
}

// The thin factor gives the fit of the full one: the same lengths and
// residual to rounding, with and without the solution, also where the
// residual is a millionth of the data (where |y|^2 - |Q^T y|^2 would keep
// few of its digits).
TEST(QrFit, ThinFactorFitsAsTheFullOne) {
    std::mt19937 gen(11);
    std::normal_distribution<double> g;
    struct Case {
        int m, nc;
        double noise;
    };
    for (const Case& c : {Case{3, 3, 1.0}, Case{6, 2, 1.0}, Case{30, 9, 1.0}, Case{105, 27, 1.0}, Case{105, 27, 1e-6},
                          Case{300, 57, 1e-7}}) {
        const int m = c.m, nc = c.nc;
        std::vector<double> A(m * nc), y(m, 0.0), x(nc);
        for (double& a : A) a = g(gen);
        for (double& v : x) v = g(gen);
        for (int j = 0; j < nc; ++j)
            for (int i = 0; i < m; ++i) y[i] += A[i + m * j] * x[j];
        for (double& e : y) e += c.noise * g(gen);
        std::vector<double> Q(m * m), R(nc * nc), Qt(m * nc), Rt(nc * nc, -1.0), b(nc), bt(nc);
        simp_qr(m, nc, A, Q, R);
        simp_qr_thin(m, nc, A, Qt, Rt);
        const double rss = lsqr(m, nc, 1, Q, R, y, b);
        const double rss_thin = lsqr_thin(m, nc, 1, Qt, Rt, y, bt);
        // The residual of the fitted lengths in long double: at the minimum
        // the rounding of b changes it only to second order.
        long double truth = 0;
        for (int i = 0; i < m; ++i) {
            long double r = y[i];
            for (int j = 0; j < nc; ++j) r -= static_cast<long double>(A[i + m * j]) * b[j];
            truth += r * r;
        }
        if (m == nc) {
            EXPECT_EQ(rss_thin, 0.0);
        } else {
            EXPECT_NEAR(rss_thin, static_cast<double>(truth), 1e-6 * static_cast<double>(truth)) << m << "x" << nc;
            EXPECT_NEAR(rss, static_cast<double>(truth), 1e-6 * static_cast<double>(truth)) << m << "x" << nc;
        }
        for (int j = 0; j < nc; ++j) EXPECT_NEAR(bt[j], b[j], 1e-10 * (1 + std::abs(b[j]))) << m << "x" << nc;
        for (int k = 0; k < nc * nc; ++k) EXPECT_NEAR(Rt[k], R[k], 1e-12 * (1 + std::abs(R[k])));
        std::vector<double> untouched(nc, 42.0);
        EXPECT_EQ(lsqr_thin(m, nc, 0, Qt, Rt, y, untouched), rss_thin);
        EXPECT_EQ(untouched, std::vector<double>(nc, 42.0));
    }
    std::vector<double> A(6), Q(6), R(9);
    EXPECT_THROW(simp_qr_thin(2, 3, A, Q, R), InputError);
}

TEST(LsqErrors, BadShapesAreInputErrors) {
    std::vector<double> A(6), Q(4), R(9), y(2), x(3);
    EXPECT_THROW(simp_qr(2, 3, A, Q, R), InputError);
    EXPECT_THROW(gls_eig_opt(0, 3, y, A, x), InputError);
    EXPECT_THROW(gls_eig_opt(2, 0, y, A, x), InputError);
}

TEST(CheckNeig, OneLineErrors) {
    struct Case {
        int neig, npairs, nbranch;
        bool unconstrained;
        const char* message;  // nullptr: accepted
    };
    const Case cases[] = {
        {10, 10, 7, false, nullptr},
        {7, 10, 7, true, nullptr},
        {5, 10, 7, false, nullptr},
        {0, 10, 7, false, "neig (0) must be at least 1\n"},
        {11, 10, 7, false, "neig (11) exceeds the number of taxon pairs (10)\n"},
        {5, 10, 7, true,
         "neig (5) is below the number of branches (7): the unconstrained fit needs at least as many components as "
         "branches\n"},
    };
    for (const Case& c : cases) {
        if (!c.message) {
            EXPECT_NO_THROW(check_neig(c.neig, c.npairs, c.nbranch, c.unconstrained));
            continue;
        }
        try {
            check_neig(c.neig, c.npairs, c.nbranch, c.unconstrained);
            ADD_FAILURE() << "no error for neig " << c.neig;
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

namespace {

// Noisy distances of a random tree, with its design matrix.
struct Data {
    int n, P, B;
    std::vector<int> X;
    std::vector<double> y;
};
Data noisy_tree_data(int n, unsigned seed) {
    std::mt19937 gen(seed);
    const auto tc = random_tree(n, gen);
    Data d{n, npairs(n), nbranch(n), design(n, tc), lower_triangle(n, path_lengths(n, tc))};
    std::normal_distribution<double> noise(0.0, 0.2);
    for (double& e : d.y) e += noise(gen);
    return d;
}

struct Transformed {
    std::vector<double> ys, Xs;
};
Transformed gls_transform(const Data& d, int neig, const std::vector<double>& eigval,
                          const std::vector<double>& eigvec) {
    Transformed t{std::vector<double>(neig), std::vector<double>(neig * d.B)};
    std::vector<double> y = d.y;
    scaly_eig(neig, d.P, eigval, eigvec, y, t.ys);
    scalX_eig(d.P, neig, d.B, d.X, eigval, eigvec, t.Xs);
    return t;
}

}  // namespace

// GLS with the identity covariance is the unweighted fit.
TEST(GlsTransform, IdentityCovarianceGivesUnweightedFit) {
    const Data d = noisy_tree_data(7, 21);
    std::vector<double> eigvec(d.P * d.P, 0.0), eigval(d.P, 1.0);
    for (int p = 0; p < d.P; ++p) eigvec[p * d.P + p] = 1.0;
    const Transformed t = gls_transform(d, d.P, eigval, eigvec);
    const std::vector<double> X = as_double(d.X);
    expect_same_fit(nnls_fit(d.P, d.B, t.ys, t.Xs), nnls_fit(d.P, d.B, d.y, X), 1e-12);
    expect_same_fit(qr_fit(d.P, d.B, t.ys, t.Xs), qr_fit(d.P, d.B, d.y, X), 1e-12);
}

// GLS with a diagonal covariance is the weighted fit: rows divided by their
// standard deviations. Its eigenvectors are unit vectors, eigenvalues sorted.
TEST(GlsTransform, DiagonalCovarianceGivesWeightedFit) {
    const Data d = noisy_tree_data(8, 22);
    std::mt19937 gen(9);
    std::uniform_real_distribution<double> var(0.01, 2.0);
    std::vector<double> v(d.P);
    for (double& e : v) e = var(gen);
    std::vector<int> order(d.P);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return v[a] > v[b]; });
    std::vector<double> eigvec(d.P * d.P, 0.0), eigval(d.P);
    for (int k = 0; k < d.P; ++k) {
        eigval[k] = v[order[k]];
        eigvec[order[k] * d.P + k] = 1.0;
    }
    const Transformed t = gls_transform(d, d.P, eigval, eigvec);
    std::vector<double> yw(d.P), Xw(d.P * d.B);
    for (int p = 0; p < d.P; ++p) {
        yw[p] = d.y[p] / std::sqrt(v[p]);
        for (int c = 0; c < d.B; ++c) Xw[p + d.P * c] = d.X[p + d.P * c] / std::sqrt(v[p]);
    }
    expect_same_fit(nnls_fit(d.P, d.B, t.ys, t.Xs), nnls_fit(d.P, d.B, yw, Xw), 1e-10);
    expect_same_fit(qr_fit(d.P, d.B, t.ys, t.Xs), qr_fit(d.P, d.B, yw, Xw), 1e-10);
}

// The BLAS products agree with the straight loops, for all and for fewer
// components; y beyond neig is left as it was.
TEST(GlsTransform, BlasAgreesWithReferenceLoops) {
    const Data d = noisy_tree_data(9, 23);
    std::mt19937 gen(4);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> ev(0.1, 3.0);
    std::vector<double> eigvec(d.P * d.P), eigval(d.P);
    for (double& e : eigvec) e = g(gen);
    for (double& e : eigval) e = ev(gen);
    for (int neig : {d.P, d.P / 2, 1}) {
        std::vector<double> y1 = d.y, y2 = d.y, ys1(neig), ys2(neig);
        scaly_eig(neig, d.P, eigval, eigvec, y1, ys1);
        scaly_eig_ref(neig, d.P, eigval, eigvec, y2, ys2);
        for (int k = 0; k < neig; ++k) {
            EXPECT_NEAR(ys1[k], ys2[k], 1e-12 * (1 + std::fabs(ys2[k])));
            EXPECT_EQ(y1[k], ys1[k]);
        }
        for (int p = neig; p < d.P; ++p) EXPECT_EQ(y1[p], d.y[p]);
        std::vector<double> X1(neig * d.B), X2(neig * d.B);
        scalX_eig(d.P, neig, d.B, d.X, eigval, eigvec, X1);
        scalX_eig_ref(d.P, neig, d.B, d.X, eigval, eigvec, X2);
        for (int i = 0; i < neig * d.B; ++i) EXPECT_NEAR(X1[i], X2[i], 1e-12 * (1 + std::fabs(X2[i])));
    }
}

namespace {

// Splits of a tree, each in taxon-0 form, as a sorted list: equal for two
// codes of the same unrooted topology whatever their node ids.
std::vector<std::vector<int>> split_set(int n, const std::vector<utreec_join>& tc) {
    const Parents p = parents(n, tc);
    std::vector<std::vector<int>> s;
    for (int node = n; node < 2 * n - 3; ++node) {
        std::vector<int> v(n);
        for (int t = 0; t < n; ++t) v[t] = below(p, t, node) == below(p, 0, node);
        if (std::accumulate(v.begin(), v.end(), 0) < n - 1) s.push_back(v);  // skip the root's other side
    }
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

}  // namespace

// The rebuilt tree keeps the topology and carries the given lengths: its own
// path lengths are X times the solution.
TEST(Xb2utreec, KeepsTopologyAndTakesLengths) {
    std::mt19937 gen(17);
    std::uniform_real_distribution<double> len(0.1, 2.0);
    for (int n : {3, 4, 5, 9, 14}) {
        const auto tc = random_tree(n, gen);
        const std::vector<int> X = design(n, tc);
        std::vector<double> x(nbranch(n));
        for (double& e : x) e = len(gen);
        std::vector<utreec_join> rebuilt(n - 1);
        Xb2utreec(n, X, x, rebuilt);
        EXPECT_EQ(split_set(n, rebuilt), split_set(n, tc)) << n;
        const std::vector<double> y = lower_triangle(n, path_lengths(n, rebuilt));
        const int P = npairs(n);
        for (int r = 0; r < P; ++r) {
            double d = 0;
            for (int c = 0; c < nbranch(n); ++c) d += X[r + P * c] * x[c];
            EXPECT_NEAR(y[r], d, 1e-12) << n << " pair " << r;
        }
    }
}

// Exact path lengths come back from the refit; lengths the non-negative fit
// puts at 0 (a zero-length edge here) are raised to minbl, in the tree and in T.
TEST(Tree2dmat, RefitsAndRaisesShortLengths) {
    std::mt19937 gen(19);
    for (int n : {3, 5, 8}) {
        auto tc = random_tree(n, gen);
        tc[0].bl0 = 0.0;  // a terminal edge of length 0
        const auto D = path_lengths(n, tc);
        const std::vector<int> X = design(n, tc);
        for (double minbl : {1e-12, 0.0}) {
            auto fitted = tc;
            std::vector<double> T(n * n, -1.0);
            tree2dmat(n, D, fitted, T, minbl);
            EXPECT_EQ(split_set(n, fitted), split_set(n, tc));
            std::vector<double> bl = node_bl(n, tc);
            for (double& e : bl) e = std::max(e, minbl);
            const std::vector<double> got = node_bl(n, fitted);
            const int P = npairs(n);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(T[i * n + i], 0.0);
                for (int j = i + 1; j < n; ++j) {
                    const int p = pair_index(i, j, n);
                    double d = 0;
                    for (int c = 0; c < nbranch(n); ++c) d += X[p + P * c] * bl[c];
                    EXPECT_NEAR(T[j * n + i], d, 1e-10);
                    EXPECT_EQ(T[i * n + j], T[j * n + i]);
                }
            }
            const double tip0 = got[node_id(tc[0].child0)];  // a taxon: record 0 joins two
            if (minbl > 0) {
                EXPECT_DOUBLE_EQ(tip0, minbl);
            } else {
                EXPECT_NEAR(tip0, 0.0, 1e-10);
            }
            for (double e : got) EXPECT_GE(e, minbl);
        }
    }
}

// The design matrix of a Newick text is that of the tree it names, with the
// labels matched against the taxon names (not their order in the text).
TEST(GetXmat, ParsesTextAgainstNames) {
    std::vector<TaxonName> names;
    for (const char* s : {"A", "B", "C", "D", "E"}) {
        TaxonName t;
        t.fill(' ');
        t[0] = s[0];
        t[kNameLen] = '\0';
        names.push_back(t);
    }
    std::vector<int> X(npairs(5) * nbranch(5), -1);
    getXmat("((D:1,B:1):1,(A:1,E:1):1,C:1);", 5, names, X);
    // Every unrooted tree on 5 taxa has two internal splits; here {B,D} and {A,E}.
    const int P = npairs(5);
    std::vector<std::vector<int>> sides;
    for (int c = 5; c < nbranch(5); ++c) {
        std::vector<int> side(5);
        for (int t = 1; t < 5; ++t) side[t] = X[(t - 1) + P * c] == 0;  // on taxon 0's side
        side[0] = 1;
        sides.push_back(side);
    }
    std::sort(sides.begin(), sides.end());
    EXPECT_EQ(sides, (std::vector<std::vector<int>>{{1, 0, 0, 0, 1}, {1, 0, 1, 0, 1}}));
    for (int t = 0; t < 5; ++t)  // terminal column t: the pairs holding taxon t
        for (int i = 0; i < 5; ++i)
            for (int j = i + 1; j < 5; ++j) EXPECT_EQ(X[pair_index(i, j, 5) + P * t], i == t || j == t) << t;
}
