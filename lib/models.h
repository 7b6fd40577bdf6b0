// Substitution models: closed forms (JC, F81, F84, HKY85), the reversible
// matrix models and built-in amino-acid tables, model selection and set-up,
// and the per-branch transition blocks of a small tree.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common.h"

namespace skolvar {

// What travels with every transition-probability evaluation.
struct SubstModel {
    int smodel = 0;                  // internal model code 0..9
    int nchar = 4;                   // number of states
    std::vector<double> freq;        // nchar equilibrium frequencies
    std::vector<double> mpar1;       // first parameter block (empty for JC)
    std::vector<double> mpar2;       // second parameter block
    std::vector<double> rates;       // relative rate of each class
    std::vector<double> rate_probs;  // probability of each class
    double alpha = -1.0;             // > 0: continuous gamma inside the blocks
    int nrate() const { return static_cast<int>(rates.size()); }
};

// Common argument lists of the transition-probability functions (plain and
// under continuous gamma rates). Blocks not asked for by deriv are untouched.
using pmat_fn = int (*)(double t, int nchar, const double* freq, const double* mpar1, const double* mpar2,
                        int deriv, double* P, double* dP, double* d2P);
using pmat_fna = int (*)(double t, int nchar, const double* freq, const double* mpar1, const double* mpar2,
                         int deriv, double alpha, double* P, double* dP, double* d2P);

// ---- Closed forms: JC, F81 (Felsenstein 1981), F84 (Felsenstein 1984) and
// HKY85 (Hasegawa, Kishino & Yano 1985). Every P function fills the pmat
// block P and, as deriv asks, dP and d2P; blocks not asked for are untouched
// (plain versions: dP for deriv 1, 2 and d2P for 2; gamma versions: dP for
// 1..4 and d2P for 2, 4, derivatives in alpha for 3, 4). Results are 0.

// E(t) = (1 - lambda t/alpha)^-alpha, the mean of exp(lambda r t) over gamma
// rates r of shape alpha and mean 1; d[0], d[1] its derivatives as deriv asks.
double int_elamrt(double t, double lambda, double alpha, int deriv, double* d);

int pJCm(double t, int n, const double* freq, int deriv, double* P, double* dP, double* d2P);
int pJCma(double t, int n, const double* freq, int deriv, double alpha, double* P, double* dP, double* d2P);

double muF81f(int n, const double* freq);
int pF81m(double t, int n, const double* freq, double mu, int deriv, double* P, double* dP, double* d2P);
int pF81ma(double t, int n, const double* freq, double mu, int deriv, double alpha, double* P, double* dP,
           double* d2P);

// 1 for a purine-purine or pyrimidine-pyrimidine change (A 0, C 1, G 2, T 3).
int is_transitionf(int a, int b);

double muF84f(double K, const double* freq);
int pF84m(double t, double mu, double K, const double* freq, int deriv, double* P, double* dP, double* d2P);
int pF84ma(double t, double mu, double K, const double* freq, int deriv, double alpha, double* P, double* dP,
           double* d2P);
double tt2K(double R, const double* freq);
double K2tt(double K, const double* freq);

// Coefficients of the F84 / HKY85 entry P(i -> j) = c0 + c1 E1 + c2 E2, E1
// the common term exp(-mu t) and E2 the second term of j's class (0 for a
// transversion). A class none of whose states occurs is never entered; its
// states are left at the transversion rate alone.
struct FourStateCoef {
    double c0, c1, c2;
};
FourStateCoef fourstate_coef(const double* freq, int i, int j);

double muHKYf(double kappa, const double* freq);
int pHKYm(double t, int n, const double* freq, double mu, double kappa, int deriv, double* P, double* dP,
          double* d2P);
int pHKYma(double t, int n, const double* freq, double mu, double kappa, int deriv, double alpha, double* P,
           double* dP, double* d2P);
double tt2kappa(double R, const double* freq);
double kappa2tt(double kappa, const double* freq);

// The closed forms behind the common pmat_fn / pmat_fna argument lists
// (mpar1[0] = mu, mpar2[0] = K or kappa).
int pJCm_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv, double* P,
             double* dP, double* d2P);
int pJCma_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv,
              double alpha, double* P, double* dP, double* d2P);
int pF81m_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv, double* P,
              double* dP, double* d2P);
int pF81ma_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv,
               double alpha, double* P, double* dP, double* d2P);
int pF84m_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv, double* P,
              double* dP, double* d2P);
int pF84ma_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv,
               double alpha, double* P, double* dP, double* d2P);
int pHKYm_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv, double* P,
              double* dP, double* d2P);
int pHKYma_gen(double t, int n, const double* freq, const double* mpar1, const double* mpar2, int deriv,
               double alpha, double* P, double* dP, double* d2P);

// ---- Reversible-matrix models and the built-in amino-acid tables. A model
// is the eigen system of its symmetrised rate matrix at mean rate 1:
// W[k*n + i] = sqrt(pi_i) U(i,k) (mpar1) and eigenvalues eig (mpar2), so that
// P(i -> j)(t) = sum_k W[k*n+i] W[k*n+j] exp(eig_k t) / pi_i. Rate matrices
// use the pmat layout, Q(i -> j) at i + n*j.

// pi_i = 1 / (1 + sum_{j != i} Q(i -> j) / Q(j -> i)), the frequencies of
// detailed balance (they sum to 1 only when Q is reversible).
void detailed_balance_freqs(int n, std::span<const double> Q, std::span<double> freq);
// pi by detailed balance, then the eigen representation of Q.
void Q2frWLam(int n, std::span<const double> Q, std::span<double> freq, std::span<double> W,
              std::span<double> eig);
// Re-derives W, eig (frequencies pi_old) in place for frequencies pi_new,
// keeping the exchangeabilities (the +F form). States with pi_new 0 are never
// entered: the eigen system is that of the other states (at least two), the
// absent states' W entries are 0 and their eigenvalues their exit rates.
void chQ_freq(int n, std::span<double> W, std::span<double> eig, std::span<const double> pi_new,
              std::span<const double> pi_old);
// The 20 frequencies of a table: |W row| of the eigenvalue nearest 0.
void makeprotfreqs(std::span<double> freq, std::span<const double> W, std::span<const double> eig);

// Spectral transition blocks, plain and under continuous gamma rates
// (pmat_fn / pmat_fna argument lists; mpar1 = W, mpar2 = eig). The row of a
// state of frequency 0 is that of the identity, its derivatives 0.
int pGTRm(double t, int n, const double* freq, const double* W, const double* eig, int deriv, double* P, double* dP,
          double* d2P);
int pGTRma(double t, int n, const double* freq, const double* W, const double* eig, int deriv, double alpha,
           double* P, double* dP, double* d2P);

// The blocks of pGTRm and pGTRma, bit for bit, through loops laid out for
// vector units (20 states; other state counts call the functions above).
// transm_rate uses these; pGTRm and pGTRma stay the definition they are
// checked against.
int pGTRm_vec(double t, int n, const double* freq, const double* W, const double* eig, int deriv, double* P,
              double* dP, double* d2P);
int pGTRma_vec(double t, int n, const double* freq, const double* W, const double* eig, int deriv, double alpha,
               double* P, double* dP, double* d2P);

// Rows of a pmat block holding a negative entry: negatives to 0, renormalised.
void rmnegtrans(int n, double* P);
// The same for the n values p[0], p[stride] ... p[(n-1)*stride].
void rmnegpv(int n, double* p, int stride);

// The built-in tables (W: 400 doubles, eig: 20), derived once on first use
// from the published models: Dayhoff PAM, JTT, WAG, mtREV24, LG.
std::span<const double> pamprobmat();
std::span<const double> pameigmat();
std::span<const double> jttprobmat();
std::span<const double> jtteigmat();
std::span<const double> wagprobmat();
std::span<const double> wageigmat();
std::span<const double> mtREV24probmat();
std::span<const double> mtREV24eigmat();
std::span<const double> lgprobmat();
std::span<const double> lgeigmat();

// Model number (+ built-in table name) to smodel; throws InputError
// "No substitution model available\n" when nothing matches, and when a
// built-in amino-acid table is named for data without 20 states.
int pmodel2smodel(int model, const std::string& aaRatefile, int nchar);

// True for the smodel of a built-in amino-acid table.
bool is_builtin_aa_table(int smodel);

// The plain / continuous-gamma transition function of smodel; a code above 9
// leaves fn as it was. Both return 0.
int subst_model_setpm(unsigned smodel, pmat_fn& fn);
int subst_model_setpma(unsigned smodel, pmat_fna& fn);

// Fills mpar1/mpar2 (and freq for JC, the rate-matrix model and a built-in
// table used with its own frequencies, asked for by freq[0] < 0 or by no
// positive frequency). model_input:
// the kappa setting (negative: minus a ts/tv ratio) for F84 and HKY85, the
// nchar x nchar rate matrix (pmat layout) for smodel 3. Returns the number of
// blocks made for the model (0 when a built-in table is used as it stands).
// Observed frequencies may hold zeros (states that never occur). Throws
// InputError when no substitution is possible among the states that occur,
// and when a ts/tv ratio asks for a kind of change that none of them allows.
int subst_model_setparam(int nchar, int smodel, std::vector<double>& freq, std::span<const double> model_input,
                         std::vector<double>& mpar1, std::vector<double>& mpar2);

// Transition blocks of every edge and rate class of a tree on m taxa
// (block c + k(2m-3), nchar^2 doubles each), derivatives in the branch
// length (deriv 1, 2) or in alpha (3, 4). dP and d2P may be single doubles
// when deriv does not ask for them. alpha > 0 selects the continuous-gamma
// functions; alpha < 0, and also alpha == 0 (which has no gamma meaning), the
// plain ones, so every block is always written.
void transm_rate(const SubstModel& model, int m, std::span<const utreec_join> tc, int deriv, std::span<double> P,
                 std::span<double> dP, std::span<double> d2P);

}  // namespace skolvar
