// Model selection, the once-per-run parameter set-up, and the transition
// blocks of every edge and rate class of a small tree.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "models.h"

namespace skolvar {

namespace {

// Stores accessor functions, not their spans, so finding a table by name or code does not derive
// it; only calling W() or eig() does.
struct BuiltinTable {
    int smodel;
    std::string_view name;
    std::span<const double> (*W)();
    std::span<const double> (*eig)();
};

// In the order the names are tried.
const std::array<BuiltinTable, 5>& builtin_tables() {
    // Codes jump from 7 to 9 because 8 is HKY85, so smodel is not an index into this array. The
    // array is static because builtin_by_smodel hands out pointers into it.
    static const std::array<BuiltinTable, 5> tables = {{
        {4, "dayhoff.dat", pamprobmat, pameigmat},
        {5, "jones.dat", jttprobmat, jtteigmat},
        {6, "wag.dat", wagprobmat, wageigmat},
        {7, "mtREV24.dat", mtREV24probmat, mtREV24eigmat},
        {9, "lg.dat", lgprobmat, lgeigmat},
    }};
    return tables;
}

// Null means that the code belongs to a closed form or to the rate-matrix model, or is unknown;
// is_builtin_aa_table rests on this.
const BuiltinTable* builtin_by_smodel(int smodel) {
    for (const auto& t : builtin_tables())
        if (t.smodel == smodel) return &t;
    return nullptr;
}

// The tables hold exactly 20 states; other data cannot use them.
void require_twenty_states(const BuiltinTable& t, int nchar) {
    if (nchar != 20) throw InputError("the amino-acid model " + std::string(t.name) + " needs nchar 20\n");
}

// With one state, or rates that join none of the states that occur, there
// is no substitution whose rate could be scaled to 1.
[[noreturn]] void no_substitution() {
    throw InputError("the model allows no substitution among the states that occur in the alignment\n");
}

void require_finite_scale(std::span<const double> block) {
    for (double v : block)
        if (!std::isfinite(v)) no_substitution();
}

// A transition/transversion ratio can only be met when both kinds of change
// are possible among the states that occur.
void require_ratio_attainable(std::span<const double> freq) {
    const bool transitions = freq[0] * freq[2] + freq[1] * freq[3] > 0.0;
    const bool transversions = (freq[0] + freq[2]) * (freq[1] + freq[3]) > 0.0;
    if (!transitions || !transversions)
        throw InputError(std::string("ttratio cannot be met: no ") + (transitions ? "transversion" : "transition") +
                         " is possible among the states that occur in the alignment; give kappa instead\n");
}

}  // namespace

// Model numbers mean different things for 4 states and for other data: 3 gives smodel 2 (F84) for
// nchar 4, but has no case for nchar 20 and goes on to the table names. A number matched in the
// switch wins over aaRatefile, so model 0 with "wag.dat" still gives 0.
int pmodel2smodel(int model, const std::string& aaRatefile, int nchar) {
    if (nchar == 4) {
        switch (model) {
            case 0: return 0;
            case 2: return 1;
            case 3: return 2;
            case 4: return 8;
            case 7: return 3;
            default: break;
        }
    } else {
        switch (model) {
            case 0: return 0;
            case 1: return 1;
            case 8: return 3;
            default: break;
        }
    }
    // Names must match exactly. A table name with nchar 4 ends in the error about 20 states, not
    // in the general one below.
    for (const auto& t : builtin_tables()) {
        if (aaRatefile == t.name) {
            require_twenty_states(t, nchar);
            return t.smodel;
        }
    }
    throw InputError("No substitution model available\n");
}

bool is_builtin_aa_table(int smodel) { return builtin_by_smodel(smodel) != nullptr; }

namespace {

struct PmatFunctions {
    pmat_fn plain;
    pmat_fna gamma;
};

// Indexed by smodel: the rate-matrix model and the tables are all spectral.
constexpr PmatFunctions kPmatFunctions[] = {
    {pJCm_gen, pJCma_gen}, {pF81m_gen, pF81ma_gen}, {pF84m_gen, pF84ma_gen}, {pGTRm, pGTRma},
    {pGTRm, pGTRma},       {pGTRm, pGTRma},         {pGTRm, pGTRma},         {pGTRm, pGTRma},
    {pHKYm_gen, pHKYma_gen}, {pGTRm, pGTRma},
};
// Taken from the array itself, so the range checks of both setters follow when a row is added.
constexpr unsigned kSmodels = sizeof kPmatFunctions / sizeof kPmatFunctions[0];

}  // namespace

// Callers pass a signed code cast to unsigned, so a negative one becomes huge and fails the range
// check too. The result is 0 either way; a caller detects failure by setting fn to null first, as
// transm_rate does.
int subst_model_setpm(unsigned smodel, pmat_fn& fn) {
    if (smodel < kSmodels) fn = kPmatFunctions[smodel].plain;
    return 0;
}

int subst_model_setpma(unsigned smodel, pmat_fna& fn) {
    if (smodel < kSmodels) fn = kPmatFunctions[smodel].gamma;
    return 0;
}

int subst_model_setparam(int nchar, int smodel, std::vector<double>& freq, std::span<const double> model_input,
                         std::vector<double>& mpar1, std::vector<double>& mpar2) {
    SKV_ASSERT(nchar > 0 && freq.size() == static_cast<std::size_t>(nchar));
    const auto N = static_cast<std::size_t>(nchar);
    switch (smodel) {
        case 0:
            for (double& f : freq) f = 1.0 / nchar;
            return 0;
        case 1:
            mpar1.assign(1, muF81f(nchar, freq.data()));
            require_finite_scale(mpar1);
            return 1;
        case 2:
        case 8: {
            SKV_ASSERT(!model_input.empty());
            // A negative setting is minus a transition/transversion ratio.
            double p = model_input[0];
            if (p < 0.0) {
                require_ratio_attainable(freq);
                p = smodel == 2 ? tt2K(-p, freq.data()) : tt2kappa(-p, freq.data());
            }
            mpar2.assign(1, p);
            mpar1.assign(1, smodel == 2 ? muF84f(p, freq.data()) : muHKYf(p, freq.data()));
            require_finite_scale(mpar1);
            return 2;
        }
        case 3:
            SKV_ASSERT(model_input.size() >= N * N);
            mpar1.assign(N * N, 0.0);
            mpar2.assign(N, 0.0);
            Q2frWLam(nchar, model_input, freq, mpar1, mpar2);
            return 2;
        default:
            break;
    }
    const BuiltinTable* t = builtin_by_smodel(smodel);
    SKV_ASSERT(t != nullptr);
    require_twenty_states(*t, nchar);
    const auto W = t->W();
    const auto eig = t->eig();
    mpar1.assign(W.begin(), W.end());
    mpar2.assign(eig.begin(), eig.end());
    // The table's own frequencies are asked for by a negative first entry (or
    // by no frequencies at all); observed frequencies stay observed even when
    // state 0 never occurs.
    const auto occurring = std::count_if(freq.begin(), freq.end(), [](double f) { return f > 0.0; });
    if (freq[0] >= 0.0 && occurring > 0) {
        // Observed frequencies: the +F form of the table.
        if (occurring < 2) no_substitution();
        std::array<double, 20> own{};
        makeprotfreqs(own, W, eig);
        chQ_freq(nchar, mpar1, mpar2, freq, own);
        require_finite_scale(mpar2);
        return 2;
    }
    // The table as it stands (copied; it is read-only anyway).
    makeprotfreqs(freq, W, eig);
    return 0;
}

// Blocks are ordered by class, then by the node below the edge. For m = 4 and 4 states there are 5
// edges, so node 2 in class 1 has block 2 + 1*5 = 7, starting at double 112. With m = 2 one edge
// remains, the distance of a pair.
void transm_rate(const SubstModel& model, int m, std::span<const utreec_join> tc, int deriv, std::span<double> P,
                 std::span<double> dP, std::span<double> d2P) {
    SKV_ASSERT(m >= 2 && tc.size() >= static_cast<std::size_t>(m - 1));
    const auto nn = static_cast<std::size_t>(model.nchar) * static_cast<std::size_t>(model.nchar);
    const auto nbl = static_cast<std::size_t>(2 * m - 3);
    const std::size_t nrate = model.rates.size();
    const bool want_d1 = deriv > 0;
    const bool want_d2 = deriv == 2 || deriv == 4;
    SKV_ASSERT(P.size() >= nrate * nbl * nn);
    SKV_ASSERT(!want_d1 || dP.size() >= nrate * nbl * nn);
    SKV_ASSERT(!want_d2 || d2P.size() >= nrate * nbl * nn);

    // A shape of exactly 0 has no gamma meaning; the plain functions keep
    // every block written.
    const bool gamma = model.alpha > 0.0;
    pmat_fn plain = nullptr;
    pmat_fna gfn = nullptr;
    if (gamma) subst_model_setpma(static_cast<unsigned>(model.smodel), gfn);
    else subst_model_setpm(static_cast<unsigned>(model.smodel), plain);
    SKV_ASSERT(gamma ? gfn != nullptr : plain != nullptr);

    const double* freq = model.freq.data();
    const double* mpar1 = model.mpar1.data();
    const double* mpar2 = model.mpar2.data();
    // Targets for derivative blocks that were not requested, so that dP and d2P are not indexed
    // beyond what the caller supplied.
    double dummy1 = 0.0, dummy2 = 0.0;
    for (std::size_t k = 0; k < nrate; ++k) {
        const double rate = model.rates[k];
        for (std::size_t r = 0; r + 1 < static_cast<std::size_t>(m); ++r) {
            // Two edges for each of the m - 2 other joins and one here make the 2m - 3 blocks per
            // class.
            const bool root = r + 2 == static_cast<std::size_t>(m);
            // The root's second child carries no edge of its own.
            for (int child = 0; child < (root ? 1 : 2); ++child) {
                const int node = node_id(child == 0 ? tc[r].child0 : tc[r].child1);
                const double len = child == 0 ? tc[r].bl0 : tc[r].bl1;
                SKV_ASSERT(node >= 0 && static_cast<std::size_t>(node) < nbl);
                const std::size_t off = (static_cast<std::size_t>(node) + k * nbl) * nn;
                double* pb = &P[off];
                double* db = want_d1 ? &dP[off] : &dummy1;
                double* d2b = want_d2 ? &d2P[off] : &dummy2;
                const double t = len * rate;
                if (gamma) gfn(t, model.nchar, freq, mpar1, mpar2, deriv, model.alpha, pb, db, d2b);
                else plain(t, model.nchar, freq, mpar1, mpar2, deriv, pb, db, d2b);
                // Time derivatives to branch-length derivatives.
                if (deriv == 1 || deriv == 2)
                    for (std::size_t q = 0; q < nn; ++q) db[q] *= rate;
                // By the chain rule the factor enters twice: a rate of 2 multiplies second
                // derivatives by 4 but first ones by 2. For deriv 3 and 4 the derivative is in
                // alpha at fixed t, so no factor applies.
                if (deriv == 2)
                    for (std::size_t q = 0; q < nn; ++q) d2b[q] *= rate * rate;
            }
        }
    }
}

}  // namespace skolvar
