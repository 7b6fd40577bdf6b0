#include <cmath>
#include <vector>

#include "mldist.h"
#include "threads.h"

namespace skolvar {

std::vector<int> saturated_pairs(const SubstModel& model, int n, const PairData& pd) {
    const std::size_t nn = static_cast<std::size_t>(model.nchar) * static_cast<std::size_t>(model.nchar);
    const std::size_t blk = nn * static_cast<std::size_t>(model.nrate());
    const int npairs = n * (n - 1) / 2;
    SKV_ASSERT(pd.pair_pmat.size() >= blk * static_cast<std::size_t>(npairs));
    const std::vector<double> zeros(blk, 0.0);
    std::vector<char> saturated(static_cast<std::size_t>(npairs), 0);
    const int nslots = threads::slots_for(0);
    std::vector<std::vector<double>> scratch(static_cast<std::size_t>(nslots), std::vector<double>(blk));
    // The value of the log-likelihood at the blocks P; its derivatives (from
    // zero blocks) and the step taken are of no interest here.
    auto loglik = [&](int p, std::span<const double> P) {
        double lo = 0.0, hi = 0.0, x = 0.0;
        LogLik lik;
        NewtonCounter counter;
        mldist(lo, hi, x, model.freq, P, zeros, zeros, model.nchar,
               std::span<const int>(pd.pair_counts).subspan(nn * static_cast<std::size_t>(p), nn), model.nrate(),
               model.rate_probs, lik, counter);
        return lik.value;
    };
    threads::parallel_for_slots(npairs, nslots, [&](std::ptrdiff_t q, int slot) {
        const int p = static_cast<int>(q);
        // No comparable site: no counts, so every distance fits them alike;
        // such a pair has no distance at all, which the run reports itself.
        if (pd.pair_sites[static_cast<std::size_t>(p)] <= 0) return;
        const double at_estimate =
            loglik(p, std::span<const double>(pd.pair_pmat).subspan(blk * static_cast<std::size_t>(p), blk));
        if (!std::isfinite(at_estimate)) return;
        std::vector<double>& P = scratch[static_cast<std::size_t>(slot)];
        const utreec_join pair_tree{0.0, 1.0, kDistanceUpperBound, 0.0};
        double dummy = 0.0;
        transm_rate(model, 2, std::span<const utreec_join>(&pair_tree, 1), 0, P, std::span<double>(&dummy, 1),
                    std::span<double>(&dummy, 1));
        if (loglik(p, P) >= at_estimate) saturated[static_cast<std::size_t>(p)] = 1;
    });
    std::vector<int> out;
    for (int p = 0; p < npairs; ++p)
        if (saturated[static_cast<std::size_t>(p)]) out.push_back(p);
    return out;
}

}  // namespace skolvar
