// Reversible rate-matrix models held as the eigen system of the symmetrised
// rate matrix (pi^1/2 Q pi^-1/2), and the built-in amino-acid tables derived
// from their published exchangeabilities and frequencies.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "aa_data.h"
#include "eigen.h"
#include "models.h"

namespace skolvar {

namespace {

// Steps shared by the rate-matrix and +F derivations: decompose the
// row-major symmetrised matrix A (destroyed), scale the eigenvectors by
// sqrt(pi) into W and the eigenvalues to mean rate 1. Returns that mean rate.
double eigen_representation(int n, std::vector<double>& A, std::span<const double> pi, std::span<double> W,
                            std::span<double> eig) {
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> work(N);
    eigenRealSym(A, n, eig, work);  // the status is of no use to a model
    for (std::size_t k = 0; k < N; ++k)
        for (std::size_t i = 0; i < N; ++i) W[k * N + i] = std::sqrt(pi[i]) * A[i * N + k];
    double r = 0.0;
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t k = 0; k < N; ++k) r -= eig[k] * W[k * N + i] * W[k * N + i];
    for (std::size_t k = 0; k < N; ++k) eig[k] /= r;
    return r;
}

// Q (pmat layout) with frequencies pi to the eigen representation.
void represent_rate_matrix(int n, std::span<const double> Q, std::span<const double> pi, std::span<double> W,
                           std::span<double> eig) {
    const auto N = static_cast<std::size_t>(n);
    std::vector<double> A(N * N);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) A[i * N + j] = std::sqrt(pi[i]) * Q[i + N * j] / std::sqrt(pi[j]);
    eigen_representation(n, A, pi, W, eig);
}

constexpr std::size_t kAa = 20;

struct AaTable {
    std::array<double, kAa * kAa> W{};
    std::array<double, kAa> eig{};
};

// Published model to table: Q(i -> j) = S(i,j) pi_j, diagonal the negative row
// sum, then the rate-matrix derivation. Dayhoff has zero exchangeabilities,
// where detailed balance would divide 0 by 0, so its frequencies are taken
// as published, normalised to sum 1.
AaTable derive_table(const std::array<double, 190>& exch, const std::array<double, kAa>& pub_freq,
                     bool given_freq) {
    auto S = [&](std::size_t i, std::size_t j) { return i > j ? exch[i * (i - 1) / 2 + j] : exch[j * (j - 1) / 2 + i]; };
    std::vector<double> Q(kAa * kAa, 0.0);
    for (std::size_t i = 0; i < kAa; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < kAa; ++j) {
            if (i == j) continue;
            Q[i + kAa * j] = S(i, j) * pub_freq[j];
            row += Q[i + kAa * j];
        }
        Q[i + kAa * i] = -row;
    }
    AaTable t;
    std::array<double, kAa> pi{};
    if (given_freq) {
        double s = 0.0;
        for (double f : pub_freq) s += f;
        for (std::size_t i = 0; i < kAa; ++i) pi[i] = pub_freq[i] / s;
        represent_rate_matrix(static_cast<int>(kAa), Q, pi, t.W, t.eig);
    } else {
        Q2frWLam(static_cast<int>(kAa), Q, pi, t.W, t.eig);
    }
    return t;
}

const AaTable& dayhoff_table() {
    static const AaTable t = derive_table(aa_published::dayhoff_exch, aa_published::dayhoff_freq, true);
    return t;
}
const AaTable& jtt_table() {
    static const AaTable t = derive_table(aa_published::jtt_exch, aa_published::jtt_freq, false);
    return t;
}
const AaTable& wag_table() {
    static const AaTable t = derive_table(aa_published::wag_exch, aa_published::wag_freq, false);
    return t;
}
const AaTable& mtrev24_table() {
    static const AaTable t = derive_table(aa_published::mtrev24_exch, aa_published::mtrev24_freq, false);
    return t;
}
const AaTable& lg_table() {
    static const AaTable t = derive_table(aa_published::lg_exch, aa_published::lg_freq, false);
    return t;
}

// The spectral sums accumulate into the blocks a call writes.
void clear_blocks(std::size_t N, bool w1, bool w2, double* P, double* dP, double* d2P) {
    const auto clear = [N](double* p) {
        for (std::size_t k = 0; k < N * N; ++k) p[k] = 0.0;
    };
    clear(P);
    if (w1) clear(dP);
    if (w2) clear(d2P);
}

// A state of frequency 0 has only zeros in W and no sum to divide; it is
// never entered, and its row (weighted by its frequency 0 wherever a block is
// used) is that of the identity, its derivatives 0.
void absent_rows(int n, const double* freq, bool w1, bool w2, double* P, double* dP, double* d2P) {
    const auto N = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < N; ++i) {
        if (freq[i] > 0.0) continue;
        for (std::size_t j = 0; j < N; ++j) {
            const std::size_t at = i + N * j;
            P[at] = i == j ? 1.0 : 0.0;
            if (w1) dP[at] = 0.0;
            if (w2) d2P[at] = 0.0;
        }
    }
}

// The sums hold pi_i P(i -> j): divide the from-state frequency out, then
// mend rows that rounding left with a negative entry.
void finish_blocks(int n, const double* freq, bool w1, bool w2, double* P, double* dP, double* d2P) {
    const auto N = static_cast<std::size_t>(n);
    for (std::size_t j = 0; j < N; ++j)
        for (std::size_t i = 0; i < N; ++i) {
            if (!(freq[i] > 0.0)) continue;
            const std::size_t at = i + N * j;
            P[at] /= freq[i];
            if (w1) dP[at] /= freq[i];
            if (w2) d2P[at] /= freq[i];
        }
    absent_rows(n, freq, w1, w2, P, dP, d2P);
    rmnegtrans(n, P);
}

}  // namespace

void detailed_balance_freqs(int n, std::span<const double> Q, std::span<double> freq) {
    const auto N = static_cast<std::size_t>(n);
    SKV_ASSERT(Q.size() >= N * N && freq.size() >= N);
    // Detailed balance: pi_j / pi_i = Q(i -> j) / Q(j -> i).
    for (std::size_t i = 0; i < N; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < N; ++j)
            if (j != i) s += Q[i + N * j] / Q[j + N * i];
        freq[i] = 1.0 / (1.0 + s);
    }
}

void Q2frWLam(int n, std::span<const double> Q, std::span<double> freq, std::span<double> W,
              std::span<double> eig) {
    const auto N = static_cast<std::size_t>(n);
    SKV_ASSERT(Q.size() >= N * N && freq.size() >= N && W.size() >= N * N && eig.size() >= N);
    detailed_balance_freqs(n, Q, freq);
    represent_rate_matrix(n, Q, freq, W, eig);
}

void chQ_freq(int n, std::span<double> W, std::span<double> eig, std::span<const double> pi_new,
              std::span<const double> pi_old) {
    const auto N = static_cast<std::size_t>(n);
    SKV_ASSERT(W.size() >= N * N && eig.size() >= N && pi_new.size() >= N && pi_old.size() >= N);
    std::vector<double> S(N * N, 0.0);
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < N; ++k) s += W[k * N + i] * W[k * N + j] * eig[k];
            S[i * N + j] = S[j * N + i] = s / (pi_old[i] * pi_old[j]);
        }
    // Every rate into a state of frequency 0 is 0, so the model lives on the
    // states that occur: its eigen system is built on them alone, and the
    // others keep zero entries in W.
    std::vector<std::size_t> occ;
    for (std::size_t i = 0; i < N; ++i)
        if (pi_new[i] > 0.0) occ.push_back(i);
    const std::size_t M = occ.size();
    SKV_ASSERT(M >= 2);  // fewer states have no rate to scale to 1
    for (std::size_t i : occ) {
        double s = 0.0;
        for (std::size_t j : occ)
            if (j != i) s += S[j * N + i] * pi_new[j];
        S[i * N + i] = -s / pi_new[i];
    }
    std::vector<double> A(M * M), pi(M), Wm(M * M), eigm(M);
    for (std::size_t a = 0; a < M; ++a) {
        pi[a] = pi_new[occ[a]];
        for (std::size_t b = 0; b < M; ++b)
            A[a * M + b] = std::sqrt(pi_new[occ[a]] * pi_new[occ[b]]) * S[occ[a] * N + occ[b]];
    }
    const double r = eigen_representation(static_cast<int>(M), A, pi, Wm, eigm);
    if (M == N) {
        std::copy(Wm.begin(), Wm.end(), W.begin());
        std::copy(eigm.begin(), eigm.end(), eig.begin());
        return;
    }
    // The full rate matrix is block triangular (nothing enters an absent
    // state), so its other eigenvalues are the absent states' exit rates; their
    // W rows are 0. All eigenvalues stay in descending order.
    struct Slot {
        double value;
        std::size_t from;  // row of Wm, or M + the absent state
    };
    std::vector<Slot> slots;
    for (std::size_t k = 0; k < M; ++k) slots.push_back({eigm[k], k});
    for (std::size_t a = 0; a < N; ++a) {
        if (pi_new[a] > 0.0) continue;
        double q = 0.0;
        for (std::size_t j : occ) q += S[a * N + j] * pi_new[j];
        slots.push_back({-q / r, M + a});
    }
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& x, const Slot& y) { return x.value > y.value; });
    std::fill_n(W.begin(), N * N, 0.0);
    for (std::size_t k = 0; k < N; ++k) {
        eig[k] = slots[k].value;
        if (slots[k].from >= M) continue;
        for (std::size_t a = 0; a < M; ++a) W[k * N + occ[a]] = Wm[slots[k].from * M + a];
    }
}

void makeprotfreqs(std::span<double> freq, std::span<const double> W, std::span<const double> eig) {
    SKV_ASSERT(freq.size() >= kAa && W.size() >= kAa * kAa && eig.size() >= kAa);
    // The stationary eigenvalue is the one nearest 0, wherever a table keeps it;
    // its W row is +-pi.
    std::size_t a = 0;
    for (std::size_t k = 1; k < kAa; ++k)
        if (std::fabs(eig[k]) < std::fabs(eig[a])) a = k;
    for (std::size_t i = 0; i < kAa; ++i) freq[i] = std::fabs(W[a * kAa + i]);
}

int pGTRm(double t, int n, const double* freq, const double* W, const double* eig, int deriv, double* P, double* dP,
          double* d2P) {
    const auto N = static_cast<std::size_t>(n);
    const bool w1 = deriv == 1 || deriv == 2;
    const bool w2 = deriv == 2;
    clear_blocks(N, w1, w2, P, dP, d2P);
    // Eigenvalue by eigenvalue: each entry still sums its terms in k order,
    // each term formed as (e W_ki) W_kj so the rounding is that of the
    // published sum.
    for (std::size_t k = 0; k < N; ++k) {
        const double lam = eig[k];
        const double e = std::exp(lam * t);
        const double* w = W + k * N;
        for (std::size_t j = 0; j < N; ++j) {
            for (std::size_t i = 0; i < N; ++i) {
                const double v = e * w[i] * w[j];
                const std::size_t at = i + N * j;
                P[at] += v;
                if (w1) dP[at] += lam * v;
                if (w2) d2P[at] += lam * lam * v;
            }
        }
    }
    finish_blocks(n, freq, w1, w2, P, dP, d2P);
    return 0;
}

int pGTRma(double t, int n, const double* freq, const double* W, const double* eig, int deriv, double alpha,
           double* P, double* dP, double* d2P) {
    const auto N = static_cast<std::size_t>(n);
    const bool w1 = deriv > 0;
    const bool w2 = deriv == 2 || deriv == 4;
    clear_blocks(N, w1, w2, P, dP, d2P);
    for (std::size_t k = 0; k < N; ++k) {
        double d[2] = {0.0, 0.0};
        const double E = int_elamrt(t, eig[k], alpha, deriv, d);
        const double* w = W + k * N;
        for (std::size_t j = 0; j < N; ++j) {
            for (std::size_t i = 0; i < N; ++i) {
                const double v = w[i] * w[j];
                const std::size_t at = i + N * j;
                P[at] += E * w[i] * w[j];
                if (w1) dP[at] += v * d[0];
                if (w2) d2P[at] += v * d[1];
            }
        }
    }
    finish_blocks(n, freq, w1, w2, P, dP, d2P);
    return 0;
}

namespace {

// The spectral sums of pGTRm and pGTRma for a fixed number of states, made
// for vector units: the eigenvalue loop runs inside each column so that the
// column's entries stay in registers, and the inner loop runs over the
// contiguous from-states. Every entry still adds its terms in eigenvalue
// order, each term rounded as in the functions above, so the blocks are the
// same bit for bit. D: 0 P only, 1 also dP, 2 also d2P.
// Four doubles side by side at any double's alignment; each lane is one
// entry with its own sum.
typedef double V4 __attribute__((vector_size(32), aligned(8), may_alias));

template <int N, int D, bool Gamma>
[[gnu::always_inline]] inline void spectral_columns(const double* freq, const double* W, const double* f0,
                                                    const double* f1, const double* f2, double* P, double* dP,
                                                    double* d2P) {
    static_assert(N % 4 == 0);
    constexpr int B = N / 4;
    // f0 the factor of each eigenvalue (e^(lambda t) or E); plain: f1, f2 are
    // lambda and lambda^2 applied to the term; gamma: the derivative factors
    // applied to W_ki W_kj.
    double ew[N * N];
    for (int k = 0; k < N; ++k)
        for (int i = 0; i < N; ++i) ew[k * N + i] = f0[k] * W[k * N + i];
    const V4* fr = reinterpret_cast<const V4*>(freq);
    for (int j = 0; j < N; ++j) {
        V4 p[B] = {}, dp[B] = {}, d2p[B] = {};
        for (int k = 0; k < N; ++k) {
            const V4* w = reinterpret_cast<const V4*>(W + k * N);
            const V4* ek = reinterpret_cast<const V4*>(ew + k * N);
            const double wj = W[k * N + j];
            for (int b = 0; b < B; ++b) {
                p[b] += ek[b] * wj;
                if constexpr (Gamma) {
                    const V4 v = w[b] * wj;
                    if constexpr (D >= 1) dp[b] += v * f1[k];
                    if constexpr (D >= 2) d2p[b] += v * f2[k];
                } else {
                    const V4 v = ek[b] * wj;
                    if constexpr (D >= 1) dp[b] += f1[k] * v;
                    if constexpr (D >= 2) d2p[b] += f2[k] * v;
                }
            }
        }
        V4* Pj = reinterpret_cast<V4*>(P + N * j);
        V4* dPj = reinterpret_cast<V4*>(dP + N * j);
        V4* d2Pj = reinterpret_cast<V4*>(d2P + N * j);
        for (int b = 0; b < B; ++b) {
            Pj[b] = p[b] / fr[b];
            if constexpr (D >= 1) dPj[b] = dp[b] / fr[b];
            if constexpr (D >= 2) d2Pj[b] = d2p[b] / fr[b];
        }
    }
}

// rmnegtrans leaves a block without a negative entry as it is; most blocks
// have none, and one pass over the whole block tells.
bool any_negative(int nn, const double* P) {
    bool neg = false;
    for (int e = 0; e < nn; ++e) neg |= P[e] < 0.0;
    return neg;
}

template <int N, bool Gamma>
[[gnu::always_inline]] inline void spectral_block(int D, const double* freq, const double* W, const double* f0,
                                                  const double* f1, const double* f2, double* P, double* dP,
                                                  double* d2P) {
    if (D == 0) spectral_columns<N, 0, Gamma>(freq, W, f0, f1, f2, P, dP, d2P);
    else if (D == 1) spectral_columns<N, 1, Gamma>(freq, W, f0, f1, f2, P, dP, d2P);
    else spectral_columns<N, 2, Gamma>(freq, W, f0, f1, f2, P, dP, d2P);
}

// One copy for AVX2 and one for the baseline; neither contracts a product
// and a sum, so both give the same bits.
[[gnu::target_clones("avx2", "default")]] void spectral_block20(bool gamma, int D, const double* freq,
                                                                const double* W, const double* f0, const double* f1,
                                                                const double* f2, double* P, double* dP,
                                                                double* d2P) {
    if (gamma) spectral_block<20, true>(D, freq, W, f0, f1, f2, P, dP, d2P);
    else spectral_block<20, false>(D, freq, W, f0, f1, f2, P, dP, d2P);
}

constexpr int kAaStates = 20;

}  // namespace

int pGTRm_vec(double t, int n, const double* freq, const double* W, const double* eig, int deriv, double* P,
              double* dP, double* d2P) {
    if (n != kAaStates) return pGTRm(t, n, freq, W, eig, deriv, P, dP, d2P);
    const int D = deriv == 2 ? 2 : deriv == 1 ? 1 : 0;
    double e[kAaStates], lam2[kAaStates];
    for (int k = 0; k < kAaStates; ++k) {
        e[k] = std::exp(eig[k] * t);
        lam2[k] = eig[k] * eig[k];
    }
    spectral_block20(false, D, freq, W, e, eig, lam2, P, dP, d2P);
    absent_rows(n, freq, D >= 1, D >= 2, P, dP, d2P);
    if (any_negative(n * n, P)) rmnegtrans(n, P);
    return 0;
}

int pGTRma_vec(double t, int n, const double* freq, const double* W, const double* eig, int deriv, double alpha,
               double* P, double* dP, double* d2P) {
    if (n != kAaStates) return pGTRma(t, n, freq, W, eig, deriv, alpha, P, dP, d2P);
    const int D = (deriv == 2 || deriv == 4) ? 2 : deriv > 0 ? 1 : 0;
    double E[kAaStates], d0[kAaStates], d1[kAaStates];
    for (int k = 0; k < kAaStates; ++k) {
        double d[2] = {0.0, 0.0};
        E[k] = int_elamrt(t, eig[k], alpha, deriv, d);
        d0[k] = d[0];
        d1[k] = d[1];
    }
    spectral_block20(true, D, freq, W, E, d0, d1, P, dP, d2P);
    absent_rows(n, freq, D >= 1, D >= 2, P, dP, d2P);
    if (any_negative(n * n, P)) rmnegtrans(n, P);
    return 0;
}

void rmnegtrans(int n, double* P) {
    const auto N = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < N; ++i) {
        bool negative = false;
        for (std::size_t j = 0; j < N && !negative; ++j) negative = P[i + N * j] < 0.0;
        if (negative) rmnegpv(n, P + i, n);
    }
}

void rmnegpv(int n, double* p, int stride) {
    const auto N = static_cast<std::size_t>(n);
    const auto S = static_cast<std::size_t>(stride);
    double sum = 0.0;
    for (std::size_t k = 0; k < N; ++k) {
        double& v = p[k * S];
        if (v < 0.0) v = 0.0;
        else sum += v;
    }
    for (std::size_t k = 0; k < N; ++k) p[k * S] /= sum;
}

std::span<const double> pamprobmat() { return dayhoff_table().W; }
std::span<const double> pameigmat() { return dayhoff_table().eig; }
std::span<const double> jttprobmat() { return jtt_table().W; }
std::span<const double> jtteigmat() { return jtt_table().eig; }
std::span<const double> wagprobmat() { return wag_table().W; }
std::span<const double> wageigmat() { return wag_table().eig; }
std::span<const double> mtREV24probmat() { return mtrev24_table().W; }
std::span<const double> mtREV24eigmat() { return mtrev24_table().eig; }
std::span<const double> lgprobmat() { return lg_table().W; }
std::span<const double> lgeigmat() { return lg_table().eig; }

}  // namespace skolvar
