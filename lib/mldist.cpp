#include "mldist.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

#include "seqio.h"
#include "settings.h"
#include "stats.h"

namespace skolvar {

namespace {

constexpr double kBracketLo = 1e-6;
constexpr double kBracketHi = 100.0;
constexpr double kStartDist = 0.1;
constexpr int kMaxSteps = 100;
constexpr int kMaxCycles = 100;
// |row sum| of a rate matrix, relative to the row's off-diagonal rates.
constexpr double kRowSumTolerance = 1e-3;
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
            if (std::fscanf(Qfile, "%lf", &Q[i + nc * j]) != 1)
                input_error("Qfile: expected " + std::to_string(nc * nc) + " numbers");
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
        if (std::fscanf(ratefile, "%lf %lf", &r, &p) != 2)
            input_error("ratefile: expected " + std::to_string(nrate) + " rate and probability pairs");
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

void mladistf_getdp(std::FILE* seqfile, std::FILE* Qfile, std::FILE* ratefile, const DistSettings& settings, int n,
                    int L, SubstModel& model_out, std::vector<TaxonName>& taxon_names, std::vector<int>& seq_codes) {
    const int nchar = settings.nchar;
    const int smodel = pmodel2smodel(settings.model, settings.aaRatefile, nchar);

    // Settings that no later step could use: report them before the alignment is read.
    if (nchar != 4 && nchar != 20)
        input_error("nchar " + std::to_string(nchar) + " is not supported: use 4 (nucleotides) or 20 (amino acids)");
    if (smodel == 3 && !Qfile) input_error("Qfile is needed by model " + std::to_string(settings.model));
    if ((smodel == 2 || smodel == 8) && !settings.kappa)
        input_error("kappa (or ttratio) is needed by model " + std::to_string(settings.model));
    if ((smodel == 2 || smodel == 8) && !std::isfinite(*settings.kappa))
        input_error("kappa (or ttratio) must be a finite number");
    check_rate_settings(settings, ratefile != nullptr);
    SKV_ASSERT(!(settings.alpha > 0 && settings.ncatG > 0) || settings.nrate == settings.ncatG);

    const std::size_t ntext = static_cast<std::size_t>(n) * static_cast<std::size_t>(L);
    std::vector<char> seq_text(ntext);
    taxon_names.assign(static_cast<std::size_t>(n), TaxonName{});
    rinterleavef_nolim(seqfile, n, L, taxon_names, seq_text);
    letter(n, L, seq_text);

    seq_codes.assign(ntext, 0);
    for (std::size_t i = 0; i < ntext; ++i) {
        const int c = static_cast<unsigned char>(seq_text[i]);
        seq_codes[i] = nchar == 4 ? l2i(c) : l2ip(c);
    }

    std::vector<double>& freq = model_out.freq;
    freq.assign(static_cast<std::size_t>(nchar), 0.0);
    if (settings.model == 2 && is_builtin_aa_table(smodel))
        freq[0] = -1.0;  // asks the set-up for the table's own frequencies
    else if (smodel != 0)
        char_freq(nchar, L, n, seq_codes, freq);
    else
        freq.assign(freq.size(), 1.0 / nchar);

    std::vector<double> source;
    if (smodel == 2 || smodel == 8) source.assign(1, *settings.kappa);
    if (smodel == 3) source = read_rate_matrix(Qfile, nchar);
    model_out.mpar1.clear();
    model_out.mpar2.clear();
    subst_model_setparam(nchar, smodel, freq, source, model_out.mpar1, model_out.mpar2);

    model_out.smodel = smodel;
    model_out.nchar = nchar;
    double alpha = settings.alpha;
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
    if (!ratefile && settings.ncatG == 0) {
        model_out.rates.assign(1, 1.0);
        model_out.rate_probs.assign(1, 1.0);
    }
    model_out.alpha = alpha;
}

int bnewtr(double& lo, double& hi, double& x, const LogLik& lik, NewtonCounter& counter) {
    if (hi - lo < 1e-6) {
        counter.iter = 1;
        return 0;
    }
    double s = lik.first;
    if (std::fabs(s) < 1e-6) {
        counter.iter = 1;
        return 0;
    }
    if (lik.second < 0) s = -lik.first / lik.second;
    // The end behind x moves up to x, so the bracket only shrinks; a step
    // that would leave it goes half-way to the end instead.
    if (s > 0) {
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

int mldist(double& lo, double& hi, double& x, std::span<const double> freq, std::span<const double> P,
           std::span<const double> dP, std::span<const double> d2P, int nchar, std::span<const int> counts, int nrate,
           std::span<const double> rate_probs, LogLik& lik, NewtonCounter& counter) {
    const std::size_t nc = static_cast<std::size_t>(nchar);
    const std::size_t nn = nc * nc;
    const std::size_t nr = static_cast<std::size_t>(nrate);
    SKV_ASSERT(counts.size() >= nn && rate_probs.size() >= nr && P.size() >= nr * nn && dP.size() >= nr * nn &&
               d2P.size() >= nr * nn && freq.size() >= nc);
    lik = LogLik{};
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
    return bnewtr(lo, hi, x, lik, counter);
}

double mladistf_pair(const SubstModel& model, std::span<const int> counts, std::span<double> P, std::span<double> dP,
                     std::span<double> d2P, double& dist, NewtonCounter& counter) {
    double lo = kBracketLo, hi = kBracketHi, x = dist;
    // Two-taxon tree code: transm_rate reads only child0 and bl0.
    utreec_join pair_tree{0.0, 1.0, x, 0.0};
    const std::span<const utreec_join> tc(&pair_tree, 1);
    LogLik lik;
    int more = 1;
    while (more) {
        pair_tree.bl0 = x;
        transm_rate(model, 2, tc, 2, P, dP, d2P);
        more = mldist(lo, hi, x, model.freq, P, dP, d2P, model.nchar, counts, model.nrate(), model.rate_probs, lik,
                      counter);
    }
    dist = x;
    return lik.value;
}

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

LogLik complf(const SubstModel& model, int n, double alpha, std::span<const int> pair_counts,
              std::span<const double> dmat, int deriv, std::span<double> pair_pmat, std::span<double> pair_dpmat,
              std::span<double> pair_d2pmat) {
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
    const double value0 = complf(model, n, -1.0, out.pair_counts, out.dmat, 0, out.pair_pmat, out.pair_dpmat,
                                 out.pair_d2pmat)
                              .value;
    double lo = kBracketLo, hi = kBracketHi;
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
    for (std::size_t i = 0, m = 0; i < un; ++i)
        for (std::size_t j = i + 1; j < un; ++j, ++m)
            out.pair_sites[m] = pchar_freqi(model.nchar, L, seq_codes.subspan(i * uL, uL),
                                            seq_codes.subspan(j * uL, uL), counts.subspan(m * nn, nn));

    NewtonCounter counter;
    const std::span<double> P(out.pair_pmat), dP(out.pair_dpmat), d2P(out.pair_d2pmat);
    const std::size_t pair_block = nr * nn;
    double previous = -1e20;
    for (int cycle = 1; cycle <= kMaxCycles; ++cycle) {
        for (std::size_t i = 0, m = 0; i < un; ++i) {
            for (std::size_t j = i + 1; j < un; ++j, ++m) {
                double d = out.dmat[j * un + i];
                mladistf_pair(model, counts.subspan(m * nn, nn), P.subspan(m * pair_block, pair_block),
                              dP.subspan(m * pair_block, pair_block), d2P.subspan(m * pair_block, pair_block), d,
                              counter);
                out.dmat[j * un + i] = d;
                out.dmat[i * un + j] = d;
            }
        }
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
            p.Qfile = fopene(value, "r", "Qfile not available");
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
            p.ratefile = fopene(value, "r", "ratefile not available");
        else if (key == "seqfile")
            p.seqfile = fopene(value, "r", "seqfile not available");
    });
}

}  // namespace skolvar
