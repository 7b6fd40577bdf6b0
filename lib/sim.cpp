/*
 * Draws correlated normal vectors and estimates the share of them whose residual sum of squares
 * exceeds a threshold t. A draw is a row of npairs values, made from standard normals by a matrix
 * root S and a division by standard deviations; getyb_root stores the draws, while wlssimp_drawn
 * makes and tests them block by block. The sum comes either from projections on the residual
 * columns Qres or, from the thin factor Q, as total length less fitted length. Threaded paths
 * share a SimWork, in which a slot has its own scratch and a block its own result entry. wlssim
 * stands apart and turns simulated distances into variances.
 */
#include "sim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "covariance.h"
#include "lapack.h"
#include "threads.h"
#include "whiten.h"

namespace skolvar {

namespace {

// Draws per product block: large enough that the product runs at the BLAS's
// speed, small enough that the block of projections stays in cache.
constexpr int kSimBlock = 1024;

// The positive nsim matters to the callers that divide a count by it; npairs >= nbranch keeps the
// number of residual columns from going negative.
void check_draws(int nsim, int npairs, int nbranch, std::span<const double> ysim) {
    SKV_ASSERT(nsim > 0 && nbranch >= 0 && npairs >= nbranch);
    SKV_ASSERT(ysim.size() >= static_cast<std::size_t>(nsim) * static_cast<std::size_t>(npairs));
}

void check_args(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres) {
    check_draws(nsim, npairs, nbranch, ysim);
    // Qres holds npairs - nbranch columns of npairs entries, column c starting at c * npairs.
    SKV_ASSERT(Qres.size() >= static_cast<std::size_t>(npairs - nbranch) * static_cast<std::size_t>(npairs));
}

// Calls visit(i, rss_i) for every draw in order. The projections of a block
// of draws on all residual columns are one product: row-major ysim read
// column-major is Y^T, so Qres^T Y^T gives, column by column, the ncol
// projections of each draw contiguously.
template <class Visit>
void for_each_rss(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
                  Visit visit) {
    const int ncol = npairs - nbranch;
    // Without residual columns there is nothing to project on, but visit must still run for each
    // draw because sim_rss fills its output through it.
    if (ncol == 0) {
        for (int i = 0; i < nsim; ++i) visit(i, 0.0);
        return;
    }
    const std::size_t nc = static_cast<std::size_t>(ncol);
    // Sized for the largest block that will occur; a shorter last block uses the front. With nsim
    // 2500 the blocks hold 1024, 1024 and 452 draws.
    std::vector<double> proj(nc * static_cast<std::size_t>(std::min(kSimBlock, nsim)));
    for (int first = 0; first < nsim; first += kSimBlock) {
        const int b = std::min(kSimBlock, nsim - first);
        const std::size_t np = static_cast<std::size_t>(npairs);
        // The factor 0.0 makes the product replace what the previous block left in proj.
        lapack::gemm(true, false, ncol, b, npairs, 1.0, Qres, npairs,
                     ysim.subspan(static_cast<std::size_t>(first) * np, static_cast<std::size_t>(b) * np), npairs, 0.0,
                     proj, ncol);
        for (int j = 0; j < b; ++j) {
            const double* p = proj.data() + static_cast<std::size_t>(j) * nc;
            double rss = 0;
            // The sum of squared projections is the squared residual length provided that the
            // columns of Qres are orthonormal.
            for (std::size_t c = 0; c < nc; ++c) rss += p[c] * p[c];
            visit(first + j, rss);
        }
    }
}

// Residual sums of squares of the b draws of one block (rows of npairs at
// y, row-major) from the thin factor Q (npairs x nbranch): |y|^2 - |Q^T y|^2.
// proj holds nbranch x b doubles of scratch.
void block_rss_thin(int npairs, int nbranch, int b, const double* y, std::span<const double> Q, std::span<double> proj,
                    double* rss) {
    const std::size_t np = static_cast<std::size_t>(npairs);
    const std::size_t nb = static_cast<std::size_t>(nbranch);
    if (npairs == nbranch) {
        // No residual space: every sum is exactly 0, not a rounding residue.
        for (int j = 0; j < b; ++j) rss[j] = 0.0;
        return;
    }
    const std::span<const double> block(y, static_cast<std::size_t>(b) * np);
    // With no branches the product is skipped and the fitted loop below does not run, so old
    // scratch contents are not read and the sum is the plain squared length.
    if (nbranch > 0) lapack::gemm(true, false, nbranch, b, npairs, 1.0, Q, npairs, block, npairs, 0.0, proj, nbranch);
    for (int j = 0; j < b; ++j) {
        const double* yj = y + static_cast<std::size_t>(j) * np;
        double total = 0;
        for (std::size_t r = 0; r < np; ++r) total += yj[r] * yj[r];
        const double* p = proj.data() + static_cast<std::size_t>(j) * nb;
        double fitted = 0;
        for (std::size_t c = 0; c < nb; ++c) fitted += p[c] * p[c];
        // Holds for orthonormal columns of Q. With npairs 2, Q = (1, 0) and y = (3, 4), the total
        // is 25, the fitted part 9 and the residual 16.
        double v = total - fitted;
        if (!std::isfinite(total)) {
            // A component that is not finite leaves the sum undefined; finite
            // ones that overflow the total get the length of the residual
            // vector y - Q Q^T y itself.
            v = 0;
            // The NaN test ends the loop early once an overflowed projection has made the sum
            // undefined, since further terms cannot change it.
            for (std::size_t r = 0; r < np && !std::isnan(v); ++r) {
                if (!std::isfinite(yj[r])) {
                    // NaN rather than infinity, because count_above would count an infinite sum as
                    // lying above a finite t.
                    v = std::numeric_limits<double>::quiet_NaN();
                    break;
                }
                double e = yj[r];
                // Q is stored by columns, so r + np * c is row r of column c; the loop leaves
                // component r of the residual vector in e.
                for (std::size_t c = 0; c < nb; ++c) e -= Q[r + np * c] * p[c];
                v += e * e;
            }
        } else if (v < 0) {
            v = 0;  // rounding, for a draw in the column space
        }
        rss[j] = v;
    }
}

// As for_each_rss, through the column space, in blocks of kDrawBlock draws
// on up to work.slots() threads: visit(k, first, b, rss) gets block k, draws
// [first, first + b), with their sums in rss; blocks come in any order.
template <class Visit>
void for_each_rss_block(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Q,
                        SimWork& work, Visit visit) {
    const std::size_t np = static_cast<std::size_t>(npairs);
    // Rounds up, so a remainder gets a block of its own, which the min below cuts to the draws
    // that are left.
    const int nblocks = (nsim + kDrawBlock - 1) / kDrawBlock;
    threads::parallel_for_slots(nblocks, work.slots(), [&](std::ptrdiff_t k, int slot) {
        const int first = static_cast<int>(k) * kDrawBlock;
        const int b = std::min(kDrawBlock, nsim - first);
        // Local to the call, so blocks running at the same time do not share it; the pointer given
        // to visit is valid during that visit alone.
        std::array<double, kDrawBlock> rss;
        block_rss_thin(npairs, nbranch, b, ysim.data() + static_cast<std::size_t>(first) * np, Q,
                       work.proj[static_cast<std::size_t>(slot)], rss.data());
        visit(static_cast<int>(k), first, b, rss.data());
    });
}

// Draws of one block above t; a sum that is not a number compares false.
int count_above(int b, const double* rss, double t) {
    // The comparison is strict: a sum equal to t is not counted.
    int c = 0;
    for (int j = 0; j < b; ++j) c += rss[j] > t;
    return c;
}

// The sum of the per-block counts, in block order.
double share_of(std::span<const int> counts, int nblocks, int nsim) {
    // Adding integers makes the share independent of which thread finished first.
    long total = 0;
    for (int k = 0; k < nblocks; ++k) total += counts[static_cast<std::size_t>(k)];
    return static_cast<double>(total) / nsim;
}

// Gets the sums with plain loops, one draw and one column at a time, without gemm, blocks or
// threads. They agree with for_each_rss up to rounding. With no residual columns the column loop
// does not run and the sum is 0.
template <class Visit>
void for_each_rss_ref(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
                      Visit visit) {
    const std::size_t m = static_cast<std::size_t>(npairs);
    const std::size_t nc = static_cast<std::size_t>(npairs - nbranch);
    for (std::size_t i = 0; i < static_cast<std::size_t>(nsim); ++i) {
        const double* y = ysim.data() + i * m;
        double rss = 0;
        for (std::size_t c = 0; c < nc; ++c) {
            const double* q = Qres.data() + c * m;
            double s = 0;
            // The projection of draw i on residual column c.
            for (std::size_t r = 0; r < m; ++r) s += q[r] * y[r];
            rss += s * s;
        }
        visit(static_cast<int>(i), rss);
    }
}

}  // namespace

// Gives each slot buffers for kDrawBlock draws, so blocks running at once write to separate
// memory. A later call must not use more slots, pairs or branches than given here, or the buffers
// are too small.
SimWork::SimWork(int npairs, int nbranch, int nslots) : draws(npairs, nslots) {
    SKV_ASSERT(npairs >= nbranch && nbranch >= 0);
    y.resize(static_cast<std::size_t>(nslots));
    proj.resize(static_cast<std::size_t>(nslots));
    for (auto& v : y) v.resize(static_cast<std::size_t>(npairs) * kDrawBlock);
    // At least one row per draw, so the scratch is not empty when nbranch is 0, as in getyb.
    for (auto& v : proj) v.resize(static_cast<std::size_t>(std::max(nbranch, 1)) * kDrawBlock);
}

namespace {

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Eight significant digits in the stream's default format; std::to_string prints six decimals and
// would show a tiny eigenvalue such as -1e-9 as -0.000000.
std::string number_text(double v) {
    std::ostringstream os;
    os << std::setprecision(8) << v;
    return os.str();
}

[[noreturn]] void nonfinite_draws(const std::string& source) {
    throw InputError(source +
                     " gives simulated draws that are not finite numbers: its entries are too large to draw from\n");
}

// Block of b draws from the normals z: y = (S z) / sd, component by component.
void scaled_block(int npairs, int b, std::span<const double> S, std::span<const double> sd, std::span<const double> z,
                  std::span<double> y) {
    const std::size_t np = static_cast<std::size_t>(npairs), len = np * static_cast<std::size_t>(b);
    // Mean 0, as rmvnorm adds it.
    std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(len), 0.0);
    // The last factor, 1.0, adds the product to what y holds, so the zero fill above is required:
    // y may be a reused buffer with an earlier block in it. Component p of a draw is the dot
    // product of the npairs entries of S from p * npairs on with that draw's normals.
    lapack::gemm(true, false, npairs, b, npairs, 1.0, S, npairs, z, npairs, 1.0, y.first(len), npairs);
    // Divides by position within the draw, so sd follows the same pair order as S. A zero sd gives
    // an infinity or a NaN, which the checks for finite draws report.
    for (std::size_t i = 0; i < static_cast<std::size_t>(b); ++i)
        for (std::size_t p = 0; p < np; ++p) y[i * np + p] /= sd[p];
}

}  // namespace

void getyb_root(RandomStream& rs, int npairs, int nsim, std::span<const double> sd, std::span<const double> S,
                std::span<double> ysim, SimWork& work) {
    // Returns before anything is taken from rs, so an empty request leaves the random stream where
    // it was.
    if (npairs <= 0 || nsim <= 0) return;
    const std::size_t m = static_cast<std::size_t>(npairs);
    SKV_ASSERT(sd.size() >= m && S.size() >= m * m && ysim.size() >= static_cast<std::size_t>(nsim) * m);
    // Each block writes its own rows of ysim, starting at first * npairs, so the slots need no
    // locking and draws land in order whatever block finishes first.
    draw_normal_blocks(rs, nsim, npairs, work.draws, [&](int first, int b, int slot) {
        scaled_block(npairs, b, S, sd, work.draws.z(slot),
                     ysim.subspan(static_cast<std::size_t>(first) * m, static_cast<std::size_t>(b) * m));
    });
}

void getyb(RandomStream& rs, int npairs, int nsim, std::span<const double> dvar, std::span<const double> dcov,
           std::span<double> ysim) {
    if (npairs <= 0 || nsim <= 0) return;
    const std::size_t m = static_cast<std::size_t>(npairs);
    SKV_ASSERT(dvar.size() >= m && dcov.size() >= m * m && ysim.size() >= static_cast<std::size_t>(nsim) * m);
    std::vector<double> S(m * m), sd(m);
    sqrtmat(npairs, dcov, S);
    // dvar holds variances, while scaled_block divides by standard deviations: a variance of 4
    // halves the component.
    for (std::size_t p = 0; p < m; ++p) sd[p] = std::sqrt(dvar[p]);
    // nbranch is 0 because this path draws without projecting anything.
    SimWork work(npairs, 0, threads::slots_for(0));
    getyb_root(rs, npairs, nsim, sd, S, ysim, work);
}

// Reads the flags that wlssimp_drawn sets, so ask after that call. With no flags yet the answer is
// true, and wlssimp_full does not update them.
bool SimWork::draws_finite() const {
    return std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; });
}

// Tolerates slightly negative eigenvalues, which rounding produces for a singular covariance. By
// the limit in the message, 100 pairs and a largest eigenvalue of 1 allow down to about -2.2e-14:
// -1e-15 passes and -1e-10 throws. An empty spectrum passes.
void require_drawable_covariance(std::span<const double> eigval, const std::string& source) {
    if (eigval.empty()) return;
    const auto [lo, hi] = std::minmax_element(eigval.begin(), eigval.end());
    const int npairs = static_cast<int>(eigval.size());
    if (!(*lo < -numerically_zero_share(npairs) * *hi)) return;
    throw InputError(source + " is not positive semi-definite: its smallest eigenvalue is " + number_text(*lo) +
                     ", below -" + std::to_string(npairs) + " x 2.2e-16 x its largest (" + number_text(*hi) +
                     "), and no normal draws have such a covariance\n");
}

// For stored draws: scans the whole span, so ysim should cover filled rows and nothing else.
void require_finite_draws(std::span<const double> ysim, const std::string& source) {
    if (!all_finite(ysim)) nonfinite_draws(source);
}

// For draws that wlssimp_drawn made and did not keep: the values are gone, so the answer comes
// from the per-block flags.
void require_finite_draws(const SimWork& work, const std::string& source) {
    if (!work.draws_finite()) nonfinite_draws(source);
}

// Joins getyb_root and wlssimp_full without storing nsim x npairs values: a block is drawn into
// its slot's buffer, checked, reduced to one count and then overwritten by the slot's next block.
double wlssimp_drawn(RandomStream& rs, int nsim, int npairs, int nbranch, double t, std::span<const double> sd,
                     std::span<const double> S, std::span<const double> Q, SimWork& work) {
    SKV_ASSERT(nsim > 0 && nbranch >= 0 && npairs >= nbranch);
    const std::size_t m = static_cast<std::size_t>(npairs);
    SKV_ASSERT(sd.size() >= m && S.size() >= m * m && Q.size() >= m * static_cast<std::size_t>(nbranch));
    const int nblocks = (nsim + kDrawBlock - 1) / kDrawBlock;
    // Sized before the threads start, since resizing during the run would move entries that others
    // write.
    work.counts.assign(static_cast<std::size_t>(nblocks), 0);
    work.finite.assign(static_cast<std::size_t>(nblocks), 1);
    draw_normal_blocks(rs, nsim, npairs, work.draws, [&](int first, int b, int slot) {
        const std::span<double> y = work.y[static_cast<std::size_t>(slot)];
        scaled_block(npairs, b, S, sd, work.draws.z(slot), y);
        // Relies on blocks starting at multiples of kDrawBlock, so that first = 3 * kDrawBlock
        // gives k = 3 and no two blocks share an entry.
        const std::size_t k = static_cast<std::size_t>(first / kDrawBlock);
        // Limited to the b draws of this block, because beyond them the buffer may hold an
        // earlier, longer block. The flag is needed as draws with a NaN sum drop out of the count
        // silently and would lower the share.
        work.finite[k] = all_finite(y.first(m * static_cast<std::size_t>(b)));
        std::array<double, kDrawBlock> rss;
        block_rss_thin(npairs, nbranch, b, y.data(), Q, work.proj[static_cast<std::size_t>(slot)], rss.data());
        work.counts[k] = count_above(b, rss.data(), t);
    });
    return share_of(work.counts, nblocks, nsim);
}

double wlssimp(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
               std::span<const double> Qres) {
    check_args(nsim, npairs, nbranch, ysim, Qres);
    int count = 0;
    // A NaN sum compares false, so it is never counted.
    for_each_rss(nsim, npairs, nbranch, ysim, Qres, [&count, t](int, double rss) { count += rss > t; });
    // The cast keeps the division from being an integer one: 3 of 8 draws give 0.375, not 0.
    return static_cast<double>(count) / nsim;
}

// Tests stored draws through the thin factor Q, which has nbranch columns where Qres has npairs -
// nbranch. work must have been built for at least these npairs and nbranch.
double wlssimp_full(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                    std::span<const double> Q, SimWork& work) {
    check_draws(nsim, npairs, nbranch, ysim);
    SKV_ASSERT(Q.size() >= static_cast<std::size_t>(npairs) * static_cast<std::size_t>(nbranch));
    const int nblocks = (nsim + kDrawBlock - 1) / kDrawBlock;
    work.counts.assign(static_cast<std::size_t>(nblocks), 0);
    for_each_rss_block(nsim, npairs, nbranch, ysim, Q, work, [&](int k, int, int b, const double* rss) {
        work.counts[static_cast<std::size_t>(k)] = count_above(b, rss, t);
    });
    return share_of(work.counts, nblocks, nsim);
}

double wlssimp_full(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                    std::span<const double> Q) {
    // Checked here as well because the SimWork below is sized from these numbers before the other
    // overload runs its own checks.
    SKV_ASSERT(npairs >= nbranch && nbranch >= 0);
    SimWork work(npairs, nbranch, threads::slots_for(0));
    return wlssimp_full(nsim, npairs, nbranch, t, ysim, Q, work);
}

// Same estimate as wlssimp by the plain loops; the two can differ where a sum lies within rounding
// of t.
double wlssimp_ref(int nsim, int npairs, int nbranch, double t, std::span<const double> ysim,
                   std::span<const double> Qres) {
    check_args(nsim, npairs, nbranch, ysim, Qres);
    int count = 0;
    for_each_rss_ref(nsim, npairs, nbranch, ysim, Qres, [&count, t](int, double rss) { count += rss > t; });
    return static_cast<double>(count) / nsim;
}

void wlssim(int n, const SubstModel& model, std::span<const int> pair_counts, std::span<const int> pair_sites,
            int simwt, int nsim, std::span<const double> dsim, std::span<double> vsim,
            std::span<const TaxonName> taxon_names) {
    if (simwt != 6 && simwt != 7)
        throw InputError("simwt " + std::to_string(simwt) +
                         ": the variances of simulated distances take 6 (observed) or 7 (model) weights\n");
    SKV_ASSERT(n >= 2 && nsim >= 0);
    // Unordered pairs of taxa: n = 4 gives 6.
    const std::size_t npairs = static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2;
    const std::size_t nn = static_cast<std::size_t>(model.nchar) * static_cast<std::size_t>(model.nchar);
    // One nchar x nchar matrix per rate category: 4 states and 4 rates make 64 entries for a pair.
    const std::size_t blk = nn * model.rates.size();
    SKV_ASSERT(dsim.size() >= static_cast<std::size_t>(nsim) * npairs);
    SKV_ASSERT(vsim.size() >= static_cast<std::size_t>(nsim) * npairs);
    // Allocated once and overwritten for each simulated row, so nothing carries over from one i to
    // the next.
    std::vector<double> P(npairs * blk), dP(npairs * blk);
    // Gives transm_rate a one-entry span for its last argument; the value is not read afterwards.
    double unused = 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(nsim); ++i) {
        // p follows the column order of dsim, and varmldistf receives P, dP and the pair counts
        // together, so these must agree on the order of the pairs.
        for (std::size_t p = 0; p < npairs; ++p) {
            // The one edge of a two-taxon tree is the edge above taxon 0.
            const std::array<utreec_join, 1> tc = {utreec_join{0, 1, dsim[i * npairs + p], 0}};
            transm_rate(model, 2, tc, 1, std::span<double>(P).subspan(p * blk, blk),
                        std::span<double>(dP).subspan(p * blk, blk), std::span<double>(&unused, 1));
        }
        // simwt - 6 turns 6 into 0 and 7 into 1, which is why other values are refused at the top.
        // The variances go to row i of vsim, beside the distances in row i of dsim.
        varmldistf(model.nchar, n, pair_counts, pair_sites, model.rate_probs, model.freq, P, dP, simwt - 6,
                   vsim.subspan(i * npairs, npairs), taxon_names);
    }
}

namespace detail {

// Hands out the sums themselves where wlssimp reduces them to a share, through the same loop.
void sim_rss(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
             std::span<double> rss) {
    check_args(nsim, npairs, nbranch, ysim, Qres);
    SKV_ASSERT(rss.size() >= static_cast<std::size_t>(nsim));
    for_each_rss(nsim, npairs, nbranch, ysim, Qres, [rss](int i, double v) { rss[i] = v; });
}

void sim_rss_full(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Q,
                  std::span<double> rss) {
    check_draws(nsim, npairs, nbranch, ysim);
    SKV_ASSERT(Q.size() >= static_cast<std::size_t>(npairs) * static_cast<std::size_t>(nbranch));
    SKV_ASSERT(rss.size() >= static_cast<std::size_t>(nsim));
    SimWork work(npairs, nbranch, threads::slots_for(0));
    for_each_rss_block(nsim, npairs, nbranch, ysim, Q, work, [rss](int, int first, int b, const double* v) {
        // Blocks may finish in any order; copying to position first puts the sums back in draw
        // order.
        std::copy(v, v + b, rss.begin() + first);
    });
}

// The sums of the plain loops, in the same layout as sim_rss, so the two outputs can be compared
// draw by draw.
void sim_rss_ref(int nsim, int npairs, int nbranch, std::span<const double> ysim, std::span<const double> Qres,
                 std::span<double> rss) {
    check_args(nsim, npairs, nbranch, ysim, Qres);
    SKV_ASSERT(rss.size() >= static_cast<std::size_t>(nsim));
    for_each_rss_ref(nsim, npairs, nbranch, ysim, Qres, [rss](int i, double v) { rss[i] = v; });
}

}  // namespace detail

}  // namespace skolvar
