#include "sitecov.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "lapack.h"
#include "threads.h"

namespace skolvar {

void dpair(int nchar, int L, std::span<const int> codes_i, std::span<const int> codes_j, int nrate,
           std::span<const double> rate_probs, std::span<const double> P, std::span<const double> dP,
           std::span<const double> d2P, std::span<int> valid, std::span<double> scores, std::span<double> d2) {
    const std::size_t nL = static_cast<std::size_t>(L);
    const std::size_t block = static_cast<std::size_t>(nchar) * static_cast<std::size_t>(nchar);
    SKV_ASSERT(codes_i.size() >= nL && codes_j.size() >= nL && valid.size() >= nL && scores.size() >= nL &&
               d2.size() >= nL);
    SKV_ASSERT(rate_probs.size() >= static_cast<std::size_t>(nrate) && P.size() >= block * nrate &&
               dP.size() >= block * nrate && d2P.size() >= block * nrate);
    for (std::size_t s = 0; s < nL; ++s) {
        const int x = codes_i[s], y = codes_j[s];
        if (x < nchar && y < nchar) {
            // The frequency of x is a common factor of m, l and h and cancels.
            const std::size_t cell = static_cast<std::size_t>(x) + static_cast<std::size_t>(nchar) * y;
            double m = 0, l = 0, h = 0;
            for (int k = 0; k < nrate; ++k) {
                const std::size_t at = block * k + cell;
                m += rate_probs[k] * P[at];
                l += rate_probs[k] * dP[at];
                h += rate_probs[k] * d2P[at];
            }
            const double score = l / m;
            scores[s] = score;
            d2[s] = h / m - score * score;
            valid[s] = 1;
        } else {
            scores[s] = 0;
            d2[s] = 0;
            valid[s] = 0;
        }
    }
}

void sigma_calc(int L, std::span<const int> site_valid, int npairs, std::span<double> dcov,
                std::span<const double> site_scores, std::span<const double> site_d2, int flag) {
    if (npairs <= 0) return;
    const std::size_t np = static_cast<std::size_t>(npairs);
    const std::size_t nL = static_cast<std::size_t>(L);
    SKV_ASSERT(site_valid.size() >= np * nL && site_scores.size() >= np * nL && site_d2.size() >= np * nL &&
               dcov.size() >= np * np);

    // A = S S^T over the pair-major score matrix S. Scores are 0 where a site is
    // not valid for a pair, so each entry is the sum over the sites valid for
    // both pairs. The row-major S is the column-major L x npairs matrix S^T;
    // dsyrk fills the column-major upper triangle, the row-major lower one.
    // OpenBLAS divides the product among its threads by blocks of the result,
    // so each entry is summed over the sites by one thread in a fixed order
    // and does not depend on the number of threads (a unit test holds it to that).
    lapack::syrk_upper(true, npairs, L, 1.0, site_scores, std::max(1, L), 0.0, dcov, npairs);

    // V_p = 1 / h_p, the inverse observed information, formed through the mean
    // per valid site; a pair without a valid site gets NaN, left unreported.
    std::vector<double> V(np);
    threads::parallel_for(npairs, [&](std::ptrdiff_t pp) {
        const std::size_t p = static_cast<std::size_t>(pp);
        int c = 0;
        double h = 0;
        for (std::size_t s = 0; s < nL; ++s) {
            if (site_valid[p * nL + s]) {
                ++c;
                h -= site_d2[p * nL + s];
            }
        }
        V[p] = 1 / (h / c) / c;
    });

    // Row p reads its own product entries left of the diagonal and writes
    // their mirror images right of it, which no other row reads.
    threads::parallel_for(npairs, [&](std::ptrdiff_t pp) {
        const std::size_t p = static_cast<std::size_t>(pp);
        for (std::size_t q = 0; q < p; ++q) {
            const double v = V[p] * V[q] * dcov[p * np + q];
            dcov[p * np + q] = v;
            dcov[q * np + p] = v;
        }
        dcov[p * np + p] = flag == 0 ? V[p] : V[p] * V[p] * dcov[p * np + p];
    });
}

void dnacov(int nchar, int L, int n, std::span<const int> seq_codes, int nrate, std::span<const double> rate_probs,
            std::span<const double> pair_pmat, std::span<const double> pair_dpmat,
            std::span<const double> pair_d2pmat, std::span<double> dcov, int flag) {
    if (n < 2) return;
    const int npairs = n * (n - 1) / 2;
    const std::size_t np = static_cast<std::size_t>(npairs);
    const std::size_t nL = static_cast<std::size_t>(L);
    const std::size_t blocks = static_cast<std::size_t>(nchar) * static_cast<std::size_t>(nchar) * nrate;
    SKV_ASSERT(seq_codes.size() >= static_cast<std::size_t>(n) * nL && pair_pmat.size() >= np * blocks &&
               pair_dpmat.size() >= np * blocks && pair_d2pmat.size() >= np * blocks);

    // dpair writes every entry, so the rows are left unset until their own
    // thread fills them (and first touches their pages).
    const std::size_t cells = np * nL;
    const auto valid_rows = std::make_unique_for_overwrite<int[]>(cells);
    const auto score_rows = std::make_unique_for_overwrite<double[]>(cells);
    const auto d2_rows = std::make_unique_for_overwrite<double[]>(cells);
    const std::span<int> site_valid(valid_rows.get(), cells);
    const std::span<double> site_scores(score_rows.get(), cells), site_d2(d2_rows.get(), cells);
    threads::parallel_for(npairs, [&](std::ptrdiff_t pp) {
        const auto [i, j] = pair_taxa(static_cast<int>(pp), n);
        const std::size_t p = static_cast<std::size_t>(pp);
        dpair(nchar, L, seq_codes.subspan(i * nL, nL), seq_codes.subspan(j * nL, nL), nrate, rate_probs,
              pair_pmat.subspan(p * blocks, blocks), pair_dpmat.subspan(p * blocks, blocks),
              pair_d2pmat.subspan(p * blocks, blocks), site_valid.subspan(p * nL, nL),
              site_scores.subspan(p * nL, nL), site_d2.subspan(p * nL, nL));
    });
    sigma_calc(L, site_valid, npairs, dcov, site_scores, site_d2, flag);
}

}  // namespace skolvar
