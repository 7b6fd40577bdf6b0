#include "nj.h"

#include <vector>

#include "treecode.h"

namespace skolvar {

void nj(int n, std::span<double> dmat, std::span<utreec_join> joins) {
    SKV_ASSERT(n >= 2 && dmat.size() >= static_cast<std::size_t>(n) * static_cast<std::size_t>(n) &&
               joins.size() >= static_cast<std::size_t>(n - 1));
    const auto un = static_cast<std::size_t>(n);
    // Lower triangle only: the distance of positions p > q is at row p, column q.
    auto D = [&](int p, int q) -> double& {
        return p > q ? dmat[static_cast<std::size_t>(p) * un + static_cast<std::size_t>(q)]
                     : dmat[static_cast<std::size_t>(q) * un + static_cast<std::size_t>(p)];
    };
    std::vector<double> S(un);
    for (int i = 0; i < n - 2; ++i) {
        const int m = n - i;
        for (int p = 0; p < m; ++p) {
            double s = 0.0;
            for (int q = 0; q < m; ++q)
                if (q != p) s += D(p, q);
            S[static_cast<std::size_t>(p)] = s;
        }
        const double div = m - 2;
        // Strictly smaller only: among equal values the first pair wins.
        int a = 0, b = 1;
        double best = D(1, 0) - (S[0] + S[1]) / div;
        for (int k = 0; k < m; ++k)
            for (int l = k + 1; l < m; ++l) {
                const double q = D(l, k) - (S[static_cast<std::size_t>(k)] + S[static_cast<std::size_t>(l)]) / div;
                if (q < best) {
                    best = q;
                    a = k;
                    b = l;
                }
            }
        const double dab = D(b, a);
        const double sa = S[static_cast<std::size_t>(a)], sb = S[static_cast<std::size_t>(b)];
        const double va = (dab + (sa - sb) / div) * 0.5;
        const double vb = (dab + (sb - sa) / div) * 0.5;
        // A negative length goes to the other cluster's edge; 0 counts as a
        // length like any positive one, and two negatives both become 0.
        utreec_join& j = joins[static_cast<std::size_t>(i)];
        j.child0 = a;
        j.child1 = b;
        if (va >= 0 && vb >= 0) {
            j.bl0 = va;
            j.bl1 = vb;
        } else if (va >= 0) {
            j.bl0 = va + vb;
            j.bl1 = 0.0;
        } else if (vb >= 0) {
            j.bl0 = 0.0;
            j.bl1 = va + vb;
        } else {
            j.bl0 = 0.0;
            j.bl1 = 0.0;
        }

        for (int k = 0; k < m; ++k)
            if (k != a && k != b) D(a, k) = (D(a, k) + D(b, k) - dab) / 2;
        // Drop position b from the lower triangle, keeping the others in order.
        for (int p = b; p < m - 1; ++p)
            for (int q = 0; q < p; ++q)
                dmat[static_cast<std::size_t>(p) * un + static_cast<std::size_t>(q)] =
                    dmat[static_cast<std::size_t>(p + 1) * un + static_cast<std::size_t>(q < b ? q : q + 1)];
    }
    joins[static_cast<std::size_t>(n - 2)] = {0.0, 1.0, D(1, 0), 0.0};
}

void nju(int n, std::span<double> dmat, std::span<utreec_join> tc) {
    SKV_ASSERT(n >= 2 && tc.size() >= static_cast<std::size_t>(n - 1));
    std::vector<utreec_join> joins(static_cast<std::size_t>(n - 1));
    nj(n, dmat, joins);
    ou2nu(n, joins, tc);
    utreec_join& root = tc[static_cast<std::size_t>(n - 2)];
    root.bl0 += root.bl1;
    root.bl1 = 0.0;
}

}  // namespace skolvar
