#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <numbers>
#include <vector>

#include "rng.h"
#include "thread_count.h"

using namespace skolvar;

namespace {

// Checks S against the expected matrix entry by entry.
void expect_matrix_near(const std::vector<double>& S, const std::vector<double>& expected, double tol) {
    ASSERT_EQ(S.size(), expected.size());
    for (std::size_t k = 0; k < S.size(); ++k) EXPECT_NEAR(S[k], expected[k], tol) << k;
}

// Whether rnorm(n) leaves the stream exactly `used` integers on.
bool rnorm_uses(int n, int used) {
    RandomStream rs, probe;
    std::vector<double> z(n);
    rnorm(rs, n, z);
    for (int k = 0; k < used; ++k) probe.next();
    for (int k = 0; k < 4; ++k)
        if (rs.next() != probe.next()) return false;
    return true;
}

}  // namespace

TEST(RandomStream, FollowsTheCStandardExample) {
    // next = next * 1103515245 + 12345 from 1, result (next / 65536) % 32768,
    // in 32-bit unsigned arithmetic.
    RandomStream rs;
    std::uint32_t next = 1;
    for (int k = 0; k < 1000; ++k) {
        next = next * 1103515245u + 12345u;
        ASSERT_EQ(rs.next(), static_cast<int>((next / 65536) % 32768)) << k;
    }
    RandomStream fresh;
    for (int expected : {16838, 5758, 10113, 17515, 31051}) EXPECT_EQ(fresh.next(), expected);
}

TEST(RandomStream, EveryStreamStartsAlike) {
    RandomStream a, b;
    for (int k = 0; k < 200; ++k) ASSERT_EQ(urand(a), urand(b));
}

TEST(Urand, MultiplesOf2To15BelowOne) {
    RandomStream rs;
    for (int k = 0; k < 70000; ++k) {  // beyond one period of the 15-bit output
        const double u = urand(rs);
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        ASSERT_EQ(u * 32768, std::floor(u * 32768));
    }
}

TEST(Rnorm, DrawCountsAndPairUse) {
    EXPECT_TRUE(rnorm_uses(1, 2));
    EXPECT_TRUE(rnorm_uses(3, 4));
    EXPECT_TRUE(rnorm_uses(4, 4));

    // Both sines and cosines by hand from the uniforms.
    RandomStream u;
    std::vector<double> v(4);
    for (double& x : v) x = urand(u);
    const double r1 = std::sqrt(-2 * std::log(v[0])), r2 = std::sqrt(-2 * std::log(v[2]));
    const double a1 = 6.283185307179586 * v[1], a2 = 6.283185307179586 * v[3];
    for (int n : {1, 3, 4}) {
        RandomStream rs;
        std::vector<double> z(n);
        rnorm(rs, n, z);
        EXPECT_DOUBLE_EQ(z[0], r1 * std::sin(a1)) << n;
        if (n >= 3) {
            EXPECT_DOUBLE_EQ(z[1], r1 * std::cos(a1));
            EXPECT_DOUBLE_EQ(z[2], r2 * std::sin(a2));  // n = 3 drops the cosine
        }
        if (n == 4) {
            EXPECT_DOUBLE_EQ(z[3], r2 * std::cos(a2));
        }
    }
}

// The first integer 0 of the stream in a u1 position is number 124070 (from
// 0); its pair is drawn again from the next two uniforms, so no draw is infinite.
TEST(Rnorm, ZeroFirstUniformRedrawsThePair) {
    constexpr int zero_at = 124070;
    RandomStream probe;
    std::vector<double> u(zero_at + 4);
    for (double& x : u) x = urand(probe);
    ASSERT_EQ(u[zero_at], 0.0);
    int earlier_u1_zeros = 0;
    for (int k = 0; k < zero_at; k += 2) earlier_u1_zeros += u[k] == 0;
    ASSERT_EQ(earlier_u1_zeros, 0);

    RandomStream rs;
    std::vector<double> z(zero_at + 2);
    rnorm(rs, static_cast<int>(z.size()), z);
    for (double x : z) ASSERT_TRUE(std::isfinite(x));
    const double r = std::sqrt(-2 * std::log(u[zero_at + 2])), a = 6.283185307179586 * u[zero_at + 3];
    EXPECT_DOUBLE_EQ(z[zero_at], r * std::sin(a));
    EXPECT_DOUBLE_EQ(z[zero_at + 1], r * std::cos(a));
}

TEST(Sqrtmat, KnownRoots) {
    struct Case {
        std::vector<double> A, S;
        int flag;
    };
    // Rotation by 30 degrees of diag(9, 1), and its root of diag(3, 1).
    const double c = std::cos(std::numbers::pi / 6), s = std::sin(std::numbers::pi / 6);
    const std::vector<double> rotA = {9 * c * c + s * s, 8 * c * s, 8 * c * s, 9 * s * s + c * c};
    const std::vector<double> rotS = {3 * c * c + s * s, 2 * c * s, 2 * c * s, 3 * s * s + c * c};
    const std::vector<Case> cases = {
        {{4, 0, 0, 9}, {2, 0, 0, 3}, 0},
        {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
        {rotA, rotS, 0},
        {{4, 0, 0, -0.005}, {2, 0, 0, 0}, 1},
        {{4, 0, 0, -0.5}, {2, 0, 0, 0}, 1},  // far below rounding, still clamped
    };
    for (const auto& k : cases) {
        const int n = k.A.size() == 4 ? 2 : 3;
        const std::vector<double> A = k.A;
        std::vector<double> S(k.A.size(), -1.0);
        EXPECT_EQ(sqrtmat(n, A, S), k.flag);
        expect_matrix_near(S, k.S, 1e-12);
        EXPECT_EQ(A, k.A);
    }
}

// The LAPACK and the Householder/QL decompositions must give the same root of
// a covariance-like matrix (random, positive definite), and S x S = A.
TEST(Sqrtmat, BothEigenSolversGiveTheSameRoot) {
    const int n = 70;
    RandomStream rs;
    std::vector<double> B(n * n), A(n * n, 0.0);
    for (double& b : B) b = urand(rs) - 0.5;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) A[i * n + j] += B[i * n + k] * B[j * n + k];
            if (i == j) A[i * n + j] += 0.1;
        }
    std::vector<double> S_lapack(n * n), S_ql(n * n), SS(n * n, 0.0);
    EXPECT_EQ(sqrtmat_order(n, A, S_lapack, 1), 0);
    EXPECT_EQ(sqrtmat_order(n, A, S_ql, n + 1), 0);
    expect_matrix_near(S_lapack, S_ql, 1e-10);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) SS[i * n + j] += S_lapack[i * n + k] * S_lapack[k * n + j];
    expect_matrix_near(SS, A, 1e-9);
}

TEST(Rmvnorm, IdentityCovarianceGivesTheRawDraws) {
    // d odd, so each sample spends one uniform pair on its last component,
    // and more samples than one block.
    const int nsamp = 300, d = 3;
    std::vector<double> Sigma = {1, 0, 0, 0, 1, 0, 0, 0, 1}, mean = {0, 0, 0};
    std::vector<double> out(nsamp * d);
    RandomStream rs, ref;
    rmvnorm(rs, nsamp, d, mean, Sigma, out);
    std::vector<double> z(d);
    for (int i = 0; i < nsamp; ++i) {
        rnorm(ref, d, z);
        for (int j = 0; j < d; ++j) ASSERT_NEAR(out[i * d + j], z[j], 1e-12) << i << " " << j;
    }
    EXPECT_EQ(rs.next(), ref.next());  // the stream continues where it should
}

TEST(Rmvnorm, MomentsMatchMeanAndCovariance) {
    const int nsamp = 20000, d = 2;
    const std::vector<double> Sigma = {4, 1.2, 1.2, 1}, mean = {1.5, -2};
    std::vector<double> out(nsamp * d);
    RandomStream rs;
    rmvnorm(rs, nsamp, d, mean, Sigma, out);
    double m[2] = {0, 0}, c[4] = {0, 0, 0, 0};
    for (int i = 0; i < nsamp; ++i)
        for (int j = 0; j < d; ++j) m[j] += out[i * d + j] / nsamp;
    for (int i = 0; i < nsamp; ++i)
        for (int j = 0; j < d; ++j)
            for (int k = 0; k < d; ++k) c[j * d + k] += (out[i * d + j] - m[j]) * (out[i * d + k] - m[k]) / nsamp;
    EXPECT_NEAR(m[0], 1.5, 0.05);
    EXPECT_NEAR(m[1], -2.0, 0.03);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(c[k], Sigma[k], 0.1) << k;
}

TEST(RandomStream, DiscardAndAheadMatchStepping) {
    for (std::uint64_t k : {0ull, 1ull, 2ull, 3ull, 64ull, 1000ull, 65537ull, 1234567ull}) {
        RandomStream stepped, skipped;
        for (std::uint64_t s = 0; s < k; ++s) stepped.next();
        const RandomStream ahead = skipped.ahead(k);
        skipped.discard(k);
        RandomStream copy = ahead.ahead(0);
        for (int s = 0; s < 5; ++s) {
            const int want = stepped.next();
            ASSERT_EQ(skipped.next(), want) << k;
            ASSERT_EQ(copy.next(), want) << k;
        }
    }
    // The 31 low bits of the state run through all 2^31 values, so the
    // stream repeats after 2^31 integers and not after 2^30.
    RandomStream start;
    RandomStream period = start.ahead(std::uint64_t{1} << 31), half = start.ahead(std::uint64_t{1} << 30);
    bool half_differs = false;
    for (int s = 0; s < 20; ++s) {
        const int v = start.next();
        ASSERT_EQ(period.next(), v);
        half_differs |= half.next() != v;
    }
    EXPECT_TRUE(half_differs);
}

namespace {

// The integers that each of nsamp rnorm(d) calls takes, by drawing: call i
// starts where call i-1 left the stream, which the values of the next draw
// identify (starts are checked by drawing from there and comparing).
void expect_offsets_of_the_serial_loop(std::uint64_t from, int nsamp, int d) {
    const RandomStream origin;
    std::vector<std::uint64_t> starts(nsamp + 1);
    const std::uint64_t total = rnorm_offsets(origin.ahead(from), nsamp, d, starts);
    EXPECT_EQ(total, starts[nsamp]);
    RandomStream serial = origin.ahead(from);
    std::vector<double> z(d), again(d);
    for (int i = 0; i < nsamp; ++i) {
        RandomStream at = origin.ahead(from + starts[i]);
        rnorm(serial, d, z);
        rnorm(at, d, again);
        ASSERT_EQ(z, again) << "from " << from << " d " << d << " call " << i;
    }
    RandomStream end = origin.ahead(from + total);
    for (int s = 0; s < 4; ++s) ASSERT_EQ(serial.next(), end.next()) << "from " << from << " d " << d;
}

}  // namespace

// Across the first u1 of 0 (integer 124070, see above), whose pair is drawn
// again, and from odd and even stream positions, with one, two and an odd
// number of components per call.
TEST(RnormOffsets, AreWhereTheSerialLoopStartsEachCall) {
    struct Case {
        std::uint64_t from;
        int nsamp, d;
    };
    for (const Case& c : {Case{0, 40000, 3}, Case{124000, 100, 1}, Case{124001, 100, 2}, Case{124060, 7, 11},
                          Case{5, 0, 4}, Case{0, 3, 0}}) {
        SCOPED_TRACE(c.from);
        expect_offsets_of_the_serial_loop(c.from, c.nsamp, c.d);
    }
    // Calls of one pair each meet every zero of the first uniform: the total
    // exceeds the 2 * nsamp of a stream without redraws by 2 per zero.
    const RandomStream origin;
    RandomStream probe = origin.ahead(0);
    const int nsamp = 300000;
    int zeros = 0, kept = 0;
    while (kept < nsamp) {
        const int u1 = probe.next();
        probe.next();
        if (u1 == 0) ++zeros;
        else ++kept;
    }
    EXPECT_GT(zeros, 3);
    EXPECT_EQ(rnorm_offsets(origin, nsamp, 2), 2u * (nsamp + zeros));
}

TEST(DrawNormalBlocks, GiveTheSerialDrawsWithAnyNumberOfThreads) {
    // Blocks that end inside one another's last sample, across a redraw.
    const int d = 5, nsamp = 3 * kDrawBlock + 17;
    for (int nthreads : {1, 4}) {
        ThreadCount threads(nthreads);
        const RandomStream origin;
        RandomStream rs = origin.ahead(124000), serial = origin.ahead(124000);
        DrawWork work(d, 3);
        std::vector<double> got(nsamp * d);
        draw_normal_blocks(rs, nsamp, d, work, [&](int first, int b, int slot) {
            const auto z = work.z(slot);
            std::copy(z.begin(), z.begin() + b * d, got.begin() + first * d);
        });
        std::vector<double> z(d);
        for (int i = 0; i < nsamp; ++i) {
            rnorm(serial, d, z);
            for (int j = 0; j < d; ++j) ASSERT_EQ(got[i * d + j], z[j]) << nthreads << " " << i;
        }
        for (int s = 0; s < 4; ++s) EXPECT_EQ(rs.next(), serial.next());
    }
}

// The products of the draws run per block on one thread: one, two and four
// threads give the same numbers bit for bit, and sqrtmat_inplace the root of
// sqrtmat, for both eigen solvers.
TEST(Rmvnorm, SameDrawsAndRootWithAnyNumberOfThreads) {
    for (int d : {7, 70}) {
        RandomStream gen;
        std::vector<double> B(d * d), Sigma(d * d, 0.0);
        for (double& b : B) b = urand(gen) - 0.5;
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j)
                for (int k = 0; k < d; ++k) Sigma[i * d + j] += B[i * d + k] * B[j * d + k];
        std::vector<double> mean(d);
        for (double& m : mean) m = urand(gen);
        const int nsamp = 2 * kDrawBlock + 3;
        std::vector<double> first, root_first;
        for (int nthreads : {1, 2, 4}) {
            ThreadCount threads(nthreads);
            RandomStream rs;
            std::vector<double> out(nsamp * d), root(d * d), root2(d * d);
            rmvnorm(rs, nsamp, d, mean, Sigma, out);
            sqrtmat(d, Sigma, root);
            std::vector<double> A = Sigma;
            SymEigWork ws(d);
            sqrtmat_inplace(d, A, root2, ws);
            EXPECT_EQ(root2, root) << d << " " << nthreads;
            if (first.empty()) {
                first = out;
                root_first = root;
            } else {
                EXPECT_EQ(out, first) << d << " " << nthreads;
                EXPECT_EQ(root, root_first) << d << " " << nthreads;
            }
        }
    }
}
