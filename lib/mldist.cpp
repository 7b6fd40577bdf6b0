#include "mldist.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "seqio.h"
#include "settings.h"
#include "stats.h"
#include "threads.h"

namespace skolvar {

namespace {

constexpr double kBracketLo = 1e-6;
constexpr double kBracketHi = 100.0;
constexpr double kStartDist = 0.1;
constexpr int kMaxSteps = 100;
constexpr int kMaxCycles = 100;
// |row sum| of a rate matrix, relative to the row's off-diagonal rates.
constexpr double kRowSumTolerance = 1e-3;
// |pi_i Q(i -> j) - pi_j Q(j -> i)|, relative to the larger of the two: as
// loose as the row sums, so that rates written with a few digits, as users'
// files hold them, still pass (at 1e-6 most files of 6 significant digits
// would not), while rates that are not reversible miss by far more.
constexpr double kReversibleTolerance = 1e-3;
// How far the class probabilities and the mean rate may stray from 1; the
// slack beyond 1e-6 absorbs the rounding of decimals read (three classes of
// 0.333333 sum to 0.999999).
constexpr double kClassSumTolerance = 1e-6 * (1 + 1e-9);
// More rate classes than any analysis uses: the set-up and every per-pair
// block grow with the count, so a mistyped one is refused before anything is
// sized by it.
constexpr int kMaxRateClasses = 10000;

[[noreturn]] void input_error(const std::string& line) { throw InputError(line + "\n"); }

// The three steps that build the rate classes must leave them set; reject
// the combinations that would not, before any sequence is read.
void check_rate_settings(const DistSettings& s, bool have_ratefile) {
    // NaN fails every comparison below and infinity no rate class can hold.
    if (!std::isfinite(s.alpha)) input_error("alpha must be a finite number");
    if (s.alpha == 0.0)
        input_error("alpha 0 is not a gamma shape: give a positive shape, or a negative value for no gamma");
    if (s.alpha > 0 && s.ncatG < 0) input_error("ncatG " + std::to_string(s.ncatG) + " is not a number of rate classes");
    if (s.alpha > 0 && s.ncatG == 0 && have_ratefile)
        input_error("ratefile cannot be used with a continuous gamma (alpha > 0 and ncatG 0)");
    if (s.alpha < 0 && s.ncatG != 0 && !have_ratefile)
        input_error("ncatG " + std::to_string(s.ncatG) + " needs a positive alpha (the gamma shape) or a ratefile");
    const bool discrete_gamma = s.alpha > 0 && s.ncatG > 0;
    const bool sized_by_nrate = have_ratefile || discrete_gamma;
    if (sized_by_nrate && s.nrate < 1) input_error("nrate " + std::to_string(s.nrate) + " is not a number of rate classes");
    if (sized_by_nrate && s.nrate > kMaxRateClasses)
        input_error(std::string(discrete_gamma ? "ncatG" : "nrate") + " " + std::to_string(s.nrate) +
                    " exceeds the " + std::to_string(kMaxRateClasses) + " rate classes allowed");
}

// Eight significant digits: enough to show a sum that misses 1 by 1e-6.
std::string number_text(double v) {
    std::ostringstream os;
    os << std::setprecision(8) << v;
    return os.str();
}

// Reads the nchar x nchar rates, rows of the file being the from-states, and
// stores them from-state fastest. What the model needs of them is checked
// here, since the set-up uses the numbers as they stand: a zero diagonal
// (exchangeabilities written without it) makes the mean rate 0, a negative
// or zero rate makes the detailed-balance frequencies meaningless.
std::vector<double> read_rate_matrix(std::FILE* Qfile, int nchar) {
    const std::size_t nc = static_cast<std::size_t>(nchar);
    const std::string must = ": a rate matrix file holds " + std::to_string(nc) + " rows of " + std::to_string(nc) +
                             " finite rates (row i from state i), positive off the diagonal, with each diagonal "
                             "entry minus the sum of the rest of its row";
    std::vector<double> Q(nc * nc);
    for (std::size_t i = 0; i < nc; ++i)
        for (std::size_t j = 0; j < nc; ++j)
            if (std::fscanf(Qfile, "%lf", &Q[i + nc * j]) != 1) {
                check_scan_stop(Qfile);
                input_error("Qfile: expected " + std::to_string(nc * nc) + " numbers");
            }
    const auto at = [&](std::size_t i, std::size_t j) {
        return "row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1);
    };
    for (std::size_t i = 0; i < nc; ++i) {
        double sum = 0.0, off = 0.0;
        for (std::size_t j = 0; j < nc; ++j) {
            const double q = Q[i + nc * j];
            if (!std::isfinite(q)) input_error("Qfile: the number at " + at(i, j) + " is not finite" + must);
            if (j != i && !(q > 0))
                input_error("Qfile: the rate at " + at(i, j) + " is " + number_text(q) + ", not positive" + must);
            sum += q;
            if (j != i) off += q;
        }
        // Relative to the rates leaving the state, so that files written to
        // a few significant digits pass and a missing diagonal does not.
        if (!(std::fabs(sum) <= kRowSumTolerance * off))
            input_error("Qfile: row " + std::to_string(i + 1) + " sums to " + number_text(sum) + ", not 0" + must);
    }
    // The model is the reversible one with the detailed-balance frequencies;
    // for rates that are not reversible those frequencies are no
    // distribution and the symmetrised matrix is not symmetric, so the run
    // would fit some other model.
    std::vector<double> pi(nc);
    detailed_balance_freqs(nchar, Q, pi);
    for (std::size_t i = 0; i < nc; ++i)
        for (std::size_t j = i + 1; j < nc; ++j) {
            const double a = pi[i] * Q[i + nc * j], b = pi[j] * Q[j + nc * i];
            if (!(std::fabs(a - b) <= kReversibleTolerance * std::max(a, b))) {
                const std::string si = std::to_string(i + 1), sj = std::to_string(j + 1);
                input_error("Qfile: the rates between states " + si + " and " + sj + " are not reversible: pi(" + si +
                            ") x q(" + si + "," + sj + ") is " + number_text(a) + " but pi(" + sj + ") x q(" + sj + "," +
                            si + ") is " + number_text(b) +
                            "; the general reversible model needs pi(i) x q(i,j) = pi(j) x q(j,i) (within 0.1%) for "
                            "every pair of states, q(i,j) being the rate at row i, column j and pi the frequencies of "
                            "detailed balance");
            }
        }
    return Q;
}

// Reads the classes as the file holds them, so that the count asked for
// reserves nothing ahead of the numbers. Every model is scaled to a mean
// rate of 1 (lengths in substitutions per site); the classes must keep that
// scale, and be a distribution.
void read_rate_classes(std::FILE* ratefile, int nrate, std::vector<double>& rates, std::vector<double>& rate_probs) {
    rates.clear();
    rate_probs.clear();
    double psum = 0.0, mean = 0.0;
    for (int i = 0; i < nrate; ++i) {
        double r = 0.0, p = 0.0;
        if (std::fscanf(ratefile, "%lf %lf", &r, &p) != 2) {
            check_scan_stop(ratefile);
            input_error("ratefile: expected " + std::to_string(nrate) + " rate and probability pairs");
        }
        if (!(r >= 0 && p >= 0 && std::isfinite(r) && std::isfinite(p)))
            input_error("ratefile: rate class " + std::to_string(i + 1) +
                        " needs a finite rate and probability, neither negative");
        rates.push_back(r);
        rate_probs.push_back(p);
        psum += p;
        mean += p * r;
    }
    if (!(std::fabs(psum - 1.0) <= kClassSumTolerance))
        input_error("ratefile: the probabilities sum to " + number_text(psum) + ", not 1");
    if (!(std::fabs(mean - 1.0) <= kClassSumTolerance))
        input_error("ratefile: the mean rate (the sum of probability x rate) is " + number_text(mean) +
                    ", not 1: every model keeps a mean rate of 1, so that lengths are substitutions per site");
}

}  // namespace

// The order matters: settings are checked first, the sequences are coded before frequencies are
// counted from them, and the frequencies must stand before the substitution parameters are
// derived.
void mladistf_getdp(std::FILE* seqfile, std::FILE* Qfile, std::FILE* ratefile, const DistSettings& settings, int n,
                    int L, SubstModel& model_out, std::vector<TaxonName>& taxon_names, std::vector<int>& seq_codes) {
    const int nchar = settings.nchar;
    const int smodel = pmodel2smodel(settings.model, settings.aaRatefile, nchar);

    // Settings that no later step could use: report them before the alignment is read.
    if (nchar != 4 && nchar != 20)
        input_error("nchar " + std::to_string(nchar) + " is not supported: use 4 (nucleotides) or 20 (amino acids)");
    if (smodel == 3 && !Qfile) input_error("Qfile is needed by model " + std::to_string(settings.model));
    // kappa is optional, so its presence has to be established before the next check and the later
    // set-up dereference it.
    if ((smodel == 2 || smodel == 8) && !settings.kappa)
        input_error("kappa (or ttratio) is needed by model " + std::to_string(settings.model));
    if ((smodel == 2 || smodel == 8) && !std::isfinite(*settings.kappa))
        input_error("kappa (or ttratio) must be a finite number");
    check_rate_settings(settings, ratefile != nullptr);
    // mladistf_getdp sizes the discrete gamma by nrate, not ncatG, so the caller must already have
    // made the two equal.
    SKV_ASSERT(!(settings.alpha > 0 && settings.ncatG > 0) || settings.nrate == settings.ncatG);

    // The product is formed in size_t because n * L could overflow an int on a large alignment.
    const std::size_t ntext = static_cast<std::size_t>(n) * static_cast<std::size_t>(L);
    std::vector<char> seq_text(ntext);
    taxon_names.assign(static_cast<std::size_t>(n), TaxonName{});
    rinterleavef_nolim(seqfile, n, L, taxon_names, seq_text);
    letter(n, L, seq_text);

    seq_codes.assign(ntext, 0);
    for (std::size_t i = 0; i < ntext; ++i) {
        // Plain char may be signed; going through unsigned char keeps a byte above 127 from
        // turning into a negative code.
        const int c = static_cast<unsigned char>(seq_text[i]);
        seq_codes[i] = nchar == 4 ? l2i(c) : l2ip(c);
    }

    // Frequencies have three sources: a built-in amino-acid table, the data themselves, or, for
    // smodel 0, equal shares such as 0.25 for 4 states.
    std::vector<double>& freq = model_out.freq;
    freq.assign(static_cast<std::size_t>(nchar), 0.0);
    if (settings.model == 2 && is_builtin_aa_table(smodel))
        freq[0] = -1.0;  // asks the set-up for the table's own frequencies
    else if (smodel != 0)
        char_freq(nchar, L, n, seq_codes, freq);
    else
        freq.assign(freq.size(), 1.0 / nchar);

    // What the set-up needs beyond the frequencies: one kappa, a full nchar x nchar matrix, or
    // nothing, in which case the vector stays empty.
    std::vector<double> source;
    if (smodel == 2 || smodel == 8) source.assign(1, *settings.kappa);
    if (smodel == 3) source = read_rate_matrix(Qfile, nchar);
    // The caller may pass a record that was used before, so old parameters are dropped first.
    model_out.mpar1.clear();
    model_out.mpar2.clear();
    subst_model_setparam(nchar, smodel, freq, source, model_out.mpar1, model_out.mpar2);

    model_out.smodel = smodel;
    model_out.nchar = nchar;
    double alpha = settings.alpha;
    // Once the gamma has been cut into classes, alpha is set to -1 so that the model does not also
    // carry a continuous gamma. That same -1 lets the ratefile branch below run when both were
    // given, so these blocks cannot be swapped.
    if (alpha > 0 && settings.ncatG > 0) {
        const int nrate = settings.nrate;
        model_out.rates.assign(static_cast<std::size_t>(nrate), 1.0);
        model_out.rate_probs.assign(static_cast<std::size_t>(nrate), 1.0);
        // A single class holds the whole distribution: rate 1 (its mean), probability 1.
        if (nrate > 1) DiscreteGamma(model_out.rate_probs, model_out.rates, alpha, alpha, nrate, 0);
        alpha = -1.0;
    }
    if (alpha < 0 && ratefile) {
        // Replaces discrete gamma classes made just above.
        read_rate_classes(ratefile, settings.nrate, model_out.rates, model_out.rate_probs);
        alpha = -1.0;
    }
    // Reached with no gamma (alpha < 0) and with a continuous one (alpha > 0). Both need one class
    // of rate 1; in the second case alpha is kept and passed on in the model.
    if (!ratefile && settings.ncatG == 0) {
        model_out.rates.assign(1, 1.0);
        model_out.rate_probs.assign(1, 1.0);
    }
    model_out.alpha = alpha;
}

// Makes one safeguarded Newton step uphill on the log-likelihood whose derivatives at x are in
// lik. Returns 1 when x has moved and the caller must evaluate again, 0 when the search is over.
// Every exit with 0 sets the step count back to 1, so one counter can serve many searches in a
// row.
int bnewtr(double& lo, double& hi, double& x, const LogLik& lik, NewtonCounter& counter) {
    // This also ends searches whose optimum lies at an end of the bracket, where the slope never
    // vanishes. If each step from 0.1 overshoots 100, the gap of 99.9 halves each time and is
    // below 1e-6 after 27 halvings.
    if (hi - lo < 1e-6) {
        counter.iter = 1;
        return 0;
    }
    double s = lik.first;
    if (std::fabs(s) < 1e-6) {
        counter.iter = 1;
        return 0;
    }
    // The Newton step leads to a maximum only where the curve bends down. Elsewhere s keeps the
    // slope itself, which still points uphill.
    if (lik.second < 0) s = -lik.first / lik.second;
    // The end behind x moves up to x, so the bracket only shrinks; a step
    // that would leave it goes half-way to the end instead.
    if (s > 0) {
        // With x = 0.1, hi = 100 and s = 200 the step is cut to 49.95 and x becomes 50.05; with s
        // = 0.5 it is taken whole and x becomes 0.6. In both cases lo is now 0.1.
        lo = x;
        if (x + s > hi) s = (hi - x) / 2;
    } else {
        hi = x;
        if (x + s < lo) s = (lo - x) / 2;
    }
    x += s;
    if (counter.iter >= kMaxSteps) {
        counter.iter = 1;
        return 0;
    }
    ++counter.iter;
    return 1;
}

namespace {

// The three sums of mldist over the cells with a count.
LogLik pair_loglik(std::span<const double> freq, std::span<const double> P, std::span<const double> dP,
                   std::span<const double> d2P, int nchar, std::span<const int> counts, int nrate,
                   std::span<const double> rate_probs) {
    const std::size_t nc = static_cast<std::size_t>(nchar);
    const std::size_t nn = nc * nc;
    const std::size_t nr = static_cast<std::size_t>(nrate);
    SKV_ASSERT(counts.size() >= nn && rate_probs.size() >= nr && P.size() >= nr * nn && dP.size() >= nr * nn &&
               d2P.size() >= nr * nn && freq.size() >= nc);
    LogLik lik;
    for (std::size_t f = 0; f < nc; ++f) {
        for (std::size_t g = 0; g < nc; ++g) {
            const std::size_t cell = f + nc * g;
            const int count = counts[cell];
            if (count == 0) continue;  // adds nothing, and keeps the sums defined where L_fg is 0
            double Lfg = 0, L1 = 0, L2 = 0;
            for (std::size_t k = 0; k < nr; ++k) {
                const double w = rate_probs[k] * freq[f];
                Lfg += w * P[k * nn + cell];
                L1 += w * dP[k * nn + cell];
                L2 += w * d2P[k * nn + cell];
            }
            if (!(Lfg > 0)) {
                // Observed but impossible under the model: the likelihood is 0
                // at this point; the cell says nothing about the slope.
                lik.value = -std::numeric_limits<double>::infinity();
                continue;
            }
            const double r1 = L1 / Lfg;
            lik.value += count * std::log(Lfg);
            lik.first += count * r1;
            lik.second += count * (L2 / Lfg - r1 * r1);
        }
    }
    return lik;
}

}  // namespace

int mldist(double& lo, double& hi, double& x, std::span<const double> freq, std::span<const double> P,
           std::span<const double> dP, std::span<const double> d2P, int nchar, std::span<const int> counts, int nrate,
           std::span<const double> rate_probs, LogLik& lik, NewtonCounter& counter) {
    lik = pair_loglik(freq, P, dP, d2P, nchar, counts, nrate, rate_probs);
    return bnewtr(lo, hi, x, lik, counter);
}

namespace {

// Two-taxon tree code: transm_rate reads only child0 and bl0.
void pair_blocks_at(const SubstModel& model, double x, std::span<double> P, std::span<double> dP,
                    std::span<double> d2P) {
    const utreec_join pair_tree{0.0, 1.0, x, 0.0};
    transm_rate(model, 2, std::span<const utreec_join>(&pair_tree, 1), 2, P, dP, d2P);
}

// The mixture route of the distance search for the spectral models. With
// the eigen system fixed, the rate classes only change each eigenvalue's
// factor, so the mixture of one cell is
//   L_fg = sum_m W[m,f] W[m,g] E_m,   E_m = sum_k w_k exp(lambda_m r_k x),
// and its derivatives in x the same sums over E'_m and E''_m: per Newton
// step nchar mixture factors and three short dot products per cell with a
// count, instead of nrate full blocks with their derivatives.
//
// The class blocks differ from these sums only by rounding as long as the
// eigen system is that of a proper rate matrix (a block then holds a
// negative entry, which the block route mends, only at rounding level). An
// evaluation in which a counted cell's probability comes out of sums that
// cancel too far to match the block route to about 1e-12 is left to the
// block route.
constexpr std::size_t kMaxStates = 20;

// A spectral model whose mixture sums may stand for the class blocks:
// frequencies that are positive, or 0 for states that never occur (whose
// entries of W are all 0, as the +F form leaves them); an eigen system
// orthonormal in the pi metric over the occurring states, one eigenvalue row
// for each of them (the absent states' rows are 0), whose stationary row is
// proportional to pi and whose other eigenvalues are negative; and no
// negative rate between two states that occur.
bool proper_rate_matrix(std::size_t N, const double* W, const double* eig, const double* pi) {
    std::vector<std::size_t> occ, rows;
    for (std::size_t i = 0; i < N; ++i) {
        if (!(pi[i] >= 0 && std::isfinite(pi[i]))) return false;
        if (pi[i] > 0) {
            occ.push_back(i);
            continue;
        }
        for (std::size_t k = 0; k < N; ++k)
            if (W[k * N + i] != 0.0) return false;
    }
    for (std::size_t k = 0; k < N * N; ++k)
        if (!std::isfinite(W[k])) return false;
    for (std::size_t k = 0; k < N; ++k) {
        if (!std::isfinite(eig[k])) return false;
        bool zero_row = true;
        for (std::size_t i : occ) zero_row = zero_row && W[k * N + i] == 0.0;
        if (!zero_row) rows.push_back(k);
    }
    if (occ.empty() || rows.size() != occ.size()) return false;
    std::size_t m0 = rows[0];
    for (std::size_t k : rows)
        if (std::fabs(eig[k]) < std::fabs(eig[m0])) m0 = k;
    if (!(std::fabs(eig[m0]) <= 1e-12)) return false;
    for (std::size_t k : rows)
        if (k != m0 && !(eig[k] < 0)) return false;
    constexpr double tol = 1e-12;
    for (std::size_t a = 0; a < rows.size(); ++a)
        for (std::size_t b = a; b < rows.size(); ++b) {
            double s = 0.0;
            for (std::size_t i : occ) s += W[rows[a] * N + i] * W[rows[b] * N + i] / pi[i];
            if (!(std::fabs(s - (a == b ? 1.0 : 0.0)) <= tol)) return false;
        }
    const double c = W[m0 * N + occ[0]] / pi[occ[0]];
    for (std::size_t i : occ)
        if (!(std::fabs(W[m0 * N + i] / pi[i] - c) <= tol * std::fabs(c))) return false;
    for (std::size_t f : occ)
        for (std::size_t g : occ) {
            if (f == g) continue;
            double q = 0.0;
            for (std::size_t k : rows) q += W[k * N + f] * W[k * N + g] * eig[k];
            if (!(q / pi[f] >= -tol)) return false;
        }
    return true;
}

}  // namespace

// The check costs nchar^3, so a loop over many pairs makes it once.
bool mixture_route_applies(const SubstModel& model) {
    const int s = model.smodel;
    if (!((s >= 3 && s <= 7) || s == 9)) return false;
    const std::size_t N = static_cast<std::size_t>(model.nchar);
    if (N < 2 || N > kMaxStates || model.freq.size() != N || model.mpar1.size() != N * N || model.mpar2.size() != N ||
        model.rate_probs.size() != model.rates.size())
        return false;
    for (std::size_t k = 0; k < model.rates.size(); ++k)
        if (!(model.rates[k] >= 0 && std::isfinite(model.rates[k]) && model.rate_probs[k] >= 0 &&
              std::isfinite(model.rate_probs[k])))
            return false;
    return proper_rate_matrix(N, model.mpar1.data(), model.mpar2.data(), model.freq.data());
}

namespace {

// Per counted cell c, the four sums over the eigenvalues m of the
// coefficients (m-major, ncells apart) with the mixture factors; the cells
// run in the inner loop, where the vector units take several at a time.
[[gnu::target_clones("avx2", "default")]] void mixture_cells(std::size_t ncells, std::size_t N,
                                                             const double* __restrict coef,
                                                             const double* __restrict abscoef, const double* E,
                                                             const double* E1, const double* E2,
                                                             double* __restrict L, double* __restrict L1,
                                                             double* __restrict L2, double* __restrict T) {
    for (std::size_t c = 0; c < ncells; ++c) L[c] = L1[c] = L2[c] = T[c] = 0.0;
    for (std::size_t m = 0; m < N; ++m) {
        const double* a = coef + m * ncells;
        const double* b = abscoef + m * ncells;
        const double e = E[m], e1 = E1[m], e2 = E2[m];
        for (std::size_t c = 0; c < ncells; ++c) {
            L[c] += a[c] * e;
            L1[c] += a[c] * e1;
            L2[c] += a[c] * e2;
            T[c] += b[c] * e;
        }
    }
}

class MixtureSearch {
public:
    // A cell whose terms add up to more than this many times its
    // probability may not match the block route to 1e-12: on the protein
    // and Dayhoff test data the two differ by at most 9e-16 of the terms'
    // sum (each of the nchar terms carries a rounding of about 1e-16 of its
    // own size).
    static constexpr double kMaxCancellation = 1000.0;

    MixtureSearch(const SubstModel& model, std::span<const int> counts)
        : model_(model), N_(static_cast<std::size_t>(model.nchar)) {
        const double* W = model.mpar1.data();
        // The cells in the order of mldist (f outer, g inner).
        for (std::size_t f = 0; f < N_; ++f)
            for (std::size_t g = 0; g < N_; ++g)
                if (counts[f + N_ * g] != 0) {
                    counts_.push_back(counts[f + N_ * g]);
                    cells_.push_back({f, g});
                }
        const std::size_t nc = counts_.size();
        coef_.resize(N_ * nc);
        abscoef_.resize(N_ * nc);
        for (std::size_t m = 0; m < N_; ++m)
            for (std::size_t c = 0; c < nc; ++c) {
                const double v = W[m * N_ + cells_[c].first] * W[m * N_ + cells_[c].second];
                coef_[m * nc + c] = v;
                abscoef_[m * nc + c] = std::fabs(v);
            }
        sums_.resize(4 * nc);
    }

    // The two derivatives at x, all that a Newton step reads (the value is
    // made from the final blocks); false when the block route must make them.
    bool evaluate(double x, LogLik& lik) {
        std::array<double, kMaxStates> E{}, E1{}, E2{};
        const double* eig = model_.mpar2.data();
        const bool gamma = model_.alpha > 0.0;
        for (std::size_t k = 0; k < model_.rates.size(); ++k) {
            const double r = model_.rates[k], w = model_.rate_probs[k];
            const double t = x * r;
            for (std::size_t m = 0; m < N_; ++m) {
                if (gamma) {
                    double d[2] = {0.0, 0.0};
                    const double e = int_elamrt(t, eig[m], model_.alpha, 2, d);
                    E[m] += w * e;
                    E1[m] += w * r * d[0];
                    E2[m] += w * r * r * d[1];
                } else {
                    const double e = std::exp(eig[m] * t);
                    E[m] += w * e;
                    E1[m] += w * r * eig[m] * e;
                    E2[m] += w * r * r * eig[m] * eig[m] * e;
                }
            }
        }
        const std::size_t nc = counts_.size();
        double* L = sums_.data();
        double* L1 = L + nc;
        double* L2 = L1 + nc;
        double* T = L2 + nc;
        mixture_cells(nc, N_, coef_.data(), abscoef_.data(), E.data(), E1.data(), E2.data(), L, L1, L2, T);
        lik = LogLik{};
        for (std::size_t c = 0; c < nc; ++c) {
            if (!(L[c] > 0 && T[c] <= kMaxCancellation * L[c])) return false;
            const double r1 = L1[c] / L[c];
            lik.first += counts_[c] * r1;
            lik.second += counts_[c] * (L2[c] / L[c] - r1 * r1);
        }
        return std::isfinite(lik.first) && std::isfinite(lik.second);
    }

private:
    const SubstModel& model_;
    std::size_t N_;
    std::vector<int> counts_;
    std::vector<std::pair<std::size_t, std::size_t>> cells_;  // (f, g)
    std::vector<double> coef_, abscoef_;  // W[m,f] W[m,g] and its size, m-major
    std::vector<double> sums_;            // L, L', L'' and the terms' sum per cell
};

// The search of one pair, by the mixture route when mixture_route says that
// it applies to the model.
double search_pair(const SubstModel& model, std::span<const int> counts, std::span<double> P, std::span<double> dP,
                   std::span<double> d2P, double& dist, NewtonCounter& counter, bool mixture_route) {
    if (!mixture_route) return reference::mladistf_pair(model, counts, P, dP, d2P, dist, counter);
    MixtureSearch mixture(model, counts);
    double lo = kBracketLo, hi = kBracketHi, x = dist;
    double evaluated = x;
    bool have_blocks = false;  // P, dP, d2P hold the blocks at `evaluated`
    LogLik lik;
    int more = 1;
    while (more) {
        evaluated = x;
        have_blocks = !mixture.evaluate(x, lik);
        if (have_blocks) {
            pair_blocks_at(model, x, P, dP, d2P);
            lik = pair_loglik(model.freq, P, dP, d2P, model.nchar, counts, model.nrate(), model.rate_probs);
        }
        more = bnewtr(lo, hi, x, lik, counter);
    }
    // The class blocks of the last evaluation, which the covariance code reads.
    if (!have_blocks) pair_blocks_at(model, evaluated, P, dP, d2P);
    dist = x;
    return pair_loglik(model.freq, P, dP, d2P, model.nchar, counts, model.nrate(), model.rate_probs).value;
}

}  // namespace

double mladistf_pair(const SubstModel& model, std::span<const int> counts, std::span<double> P, std::span<double> dP,
                     std::span<double> d2P, double& dist, NewtonCounter& counter) {
    return search_pair(model, counts, P, dP, d2P, dist, counter, mixture_route_applies(model));
}

namespace reference {

double mladistf_pair(const SubstModel& model, std::span<const int> counts, std::span<double> P, std::span<double> dP,
                     std::span<double> d2P, double& dist, NewtonCounter& counter) {
    double lo = kBracketLo, hi = kBracketHi, x = dist;
    LogLik lik;
    int more = 1;
    while (more) {
        pair_blocks_at(model, x, P, dP, d2P);
        more = mldist(lo, hi, x, model.freq, P, dP, d2P, model.nchar, counts, model.nrate(), model.rate_probs, lik,
                      counter);
    }
    dist = x;
    return lik.value;
}

}  // namespace reference

// Single-class counterpart of the sums in mldist, without a step. deriv 3 adds the first
// derivative, 4 both, and other values leave them at zero. The frequency appears only in the
// value, because it cancels in dP / P.
LogLik complf_pair(std::span<const double> freq, std::span<const double> P, std::span<const double> dP,
                   std::span<const double> d2P, int nchar, std::span<const int> counts, int deriv) {
    const std::size_t nc = static_cast<std::size_t>(nchar);
    LogLik lik;
    for (std::size_t f = 0; f < nc; ++f) {
        for (std::size_t g = 0; g < nc; ++g) {
            const std::size_t cell = f + nc * g;
            const int count = counts[cell];
            if (count == 0) continue;
            const double p = P[cell];
            if (!(freq[f] * p > 0)) {
                lik.value = -std::numeric_limits<double>::infinity();
                continue;
            }
            lik.value += count * std::log(freq[f] * p);
            if (deriv == 3 || deriv == 4) lik.first += count * (dP[cell] / p);
            if (deriv == 4) lik.second += count * (d2P[cell] / p - (dP[cell] / p) * (dP[cell] / p));
        }
    }
    return lik;
}

// Adds up the log-likelihoods of all pairs as if they were independent, at the fixed distances in
// dmat. A negative alpha means no gamma.
LogLik complf(const SubstModel& model, int n, double alpha, std::span<const int> pair_counts,
              std::span<const double> dmat, int deriv, std::span<double> pair_pmat, std::span<double> pair_dpmat,
              std::span<double> pair_d2pmat) {
    // Works on a copy reduced to one class, so the caller's rates and alpha survive. With one
    // class each pair takes nn entries, so results are packed at m * nn, whereas mladistf spaces
    // pairs by nrate * nn; the matrices written there before are overwritten.
    SubstModel one_class = model;
    one_class.rates.assign(1, 1.0);
    one_class.rate_probs.assign(1, 1.0);
    one_class.alpha = alpha;
    const std::size_t nc = static_cast<std::size_t>(model.nchar);
    const std::size_t nn = nc * nc;
    const std::size_t un = static_cast<std::size_t>(n);
    utreec_join pair_tree{0.0, 1.0, 0.0, 0.0};
    const std::span<const utreec_join> tc(&pair_tree, 1);
    LogLik sum;
    for (std::size_t i = 0, m = 0; i < un; ++i) {
        for (std::size_t j = i + 1; j < un; ++j, ++m) {
            pair_tree.bl0 = dmat[j * un + i];
            const auto P = pair_pmat.subspan(m * nn, nn);
            const auto dP = pair_dpmat.subspan(m * nn, nn);
            const auto d2P = pair_d2pmat.subspan(m * nn, nn);
            transm_rate(one_class, 2, tc, deriv, P, dP, d2P);
            const LogLik one = complf_pair(model.freq, P, dP, d2P, model.nchar, pair_counts.subspan(m * nn, nn), deriv);
            sum.value += one.value;
            sum.first += one.first;
            sum.second += one.second;
        }
    }
    return sum;
}

namespace {

// Newton search of alpha on the composite likelihood; keeps no gamma at all
// when that fits better. Returns the composite log-likelihood it ends with.
double alpha_step(SubstModel& model, int n, PairData& out, NewtonCounter& counter) {
    // The value without gamma is taken at the same distances, so the comparison at the end is
    // between like and like.
    const double value0 = complf(model, n, -1.0, out.pair_counts, out.dmat, 0, out.pair_pmat, out.pair_dpmat,
                                 out.pair_d2pmat)
                              .value;
    double lo = kBracketLo, hi = kBracketHi;
    // A previous cycle may have left alpha at -1; the search then starts again from 1, since it
    // has to begin inside the bracket.
    if (model.alpha < kBracketLo || model.alpha > kBracketHi) model.alpha = 1.0;
    LogLik lik;
    int more = 1;
    while (more) {
        lik = complf(model, n, model.alpha, out.pair_counts, out.dmat, 4, out.pair_pmat, out.pair_dpmat,
                     out.pair_d2pmat);
        more = bnewtr(lo, hi, model.alpha, lik, counter);
    }
    if (value0 > lik.value) {
        model.alpha = -1.0;
        return value0;
    }
    return lik.value;
}

}  // namespace

void mladistf(SubstModel& model, int L, int n, std::span<const int> seq_codes, int fix_alpha, PairData& out) {
    const std::size_t un = static_cast<std::size_t>(n);
    const std::size_t uL = static_cast<std::size_t>(L);
    const std::size_t nc = static_cast<std::size_t>(model.nchar);
    const std::size_t nn = nc * nc;
    const std::size_t nr = static_cast<std::size_t>(model.nrate());
    const std::size_t npairs = un * (un - 1) / 2;
    SKV_ASSERT(seq_codes.size() >= un * uL && model.rate_probs.size() == nr);

    out.dmat.assign(un * un, kStartDist);
    for (std::size_t i = 0; i < un; ++i) out.dmat[i * un + i] = 0.0;
    if (fix_alpha == 0) model.alpha = 1.0;

    out.pair_sites.assign(npairs, 0);
    out.pair_counts.assign(npairs * nn, 0);
    out.pair_pmat.assign(npairs * nr * nn, 0.0);
    out.pair_dpmat.assign(npairs * nr * nn, 0.0);
    out.pair_d2pmat.assign(npairs * nr * nn, 0.0);
    const std::span<int> counts(out.pair_counts);
    // Each thread counts into a block of its own and copies it out once: the
    // blocks of neighbouring pairs share cache lines.
    const int nslots = threads::slots_for(0);
    std::vector<int> own_counts(nn * static_cast<std::size_t>(nslots));
    threads::parallel_for_slots(static_cast<std::ptrdiff_t>(npairs), nslots, [&](std::ptrdiff_t m, int slot) {
        const auto [i, j] = pair_taxa(static_cast<int>(m), n);
        const auto c = std::span<int>(own_counts).subspan(nn * static_cast<std::size_t>(slot), nn);
        out.pair_sites[m] =
            pchar_freqi(model.nchar, L, seq_codes.subspan(i * uL, uL), seq_codes.subspan(j * uL, uL), c);
        std::copy(c.begin(), c.end(), counts.begin() + static_cast<std::ptrdiff_t>(m * nn));
    });

    NewtonCounter counter;
    const std::span<double> P(out.pair_pmat), dP(out.pair_dpmat), d2P(out.pair_d2pmat);
    const std::size_t pair_block = nr * nn;
    double previous = -1e20;
    const bool mixture_route = mixture_route_applies(model);
    for (int cycle = 1; cycle <= kMaxCycles; ++cycle) {
        threads::parallel_for(static_cast<std::ptrdiff_t>(npairs), [&](std::ptrdiff_t m) {
            const auto [ii, jj] = pair_taxa(static_cast<int>(m), n);
            const std::size_t i = static_cast<std::size_t>(ii), j = static_cast<std::size_t>(jj);
            // Every search leaves the counter at 1, where a fresh one starts,
            // so a counter of the search's own counts as the one counter of a
            // serial loop would.
            NewtonCounter own;
            double d = out.dmat[j * un + i];
            search_pair(model, counts.subspan(m * nn, nn), P.subspan(m * pair_block, pair_block),
                        dP.subspan(m * pair_block, pair_block), d2P.subspan(m * pair_block, pair_block), d, own,
                        mixture_route);
            SKV_ASSERT(own.iter == 1);
            out.dmat[j * un + i] = d;
            out.dmat[i * un + j] = d;
        });
        if (fix_alpha != 0) break;
        const double value = alpha_step(model, n, out, counter);
        if (value - previous < 1e-6) break;
        previous = value;
    }
}

void mladistf_paramf(std::FILE* ctl, DistCtlParams& p) {
    // The defaults are those of a fresh record, apart from model and kappa.
    DistCtlParams fresh;
    fresh.model = p.model;
    fresh.kappa = p.kappa;
    p = std::move(fresh);

    for_each_ctl_setting(ctl, [&p](const std::string& key, const std::string& value) {
        if (key == "nchar")
            p.nchar = ctl_int(value);
        else if (key == "model")
            p.model = ctl_int(value);
        else if (key == "aaRatefile")
            p.aaRatefile = value;
        else if (key == "Qfile")
            p.Qfile = fopen_input(value, "r", "Qfile not available", "Qfile");
        else if (key == "kappa")
            p.kappa = ctl_real(value);
        else if (key == "ttratio")
            p.kappa = -ctl_real(value);
        else if (key == "fix_alpha")
            p.fix_alpha = ctl_int(value);
        else if (key == "alpha")
            p.alpha = ctl_real(value);
        else if (key == "ncatG")
            p.ncatG = ctl_int(value);
        else if (key == "nrate")
            p.nrate = ctl_int(value);
        else if (key == "ratefile")
            p.ratefile = fopen_input(value, "r", "ratefile not available", "ratefile");
        else if (key == "seqfile")
            p.seqfile = fopen_input(value, "r", "seqfile not available", "seqfile");
    });
}

}  // namespace skolvar
