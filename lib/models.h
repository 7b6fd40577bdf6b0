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

// Model number (+ built-in table name) to smodel; throws InputError
// "No substitution model available\n" when nothing matches.
int pmodel2smodel(int model, const std::string& aaRatefile, int nchar);

// Fills mpar1/mpar2 (and freq for some models); returns the number of blocks made.
int subst_model_setparam(int nchar, int smodel, std::vector<double>& freq, std::span<const double> model_input,
                         std::vector<double>& mpar1, std::vector<double>& mpar2);

// Transition blocks of every edge and rate class of a tree on m taxa
// (block c + k(2m-3), nchar^2 doubles each). dP and d2P may be single
// doubles when deriv does not ask for them.
void transm_rate(const SubstModel& model, int m, std::span<const utreec_join> tc, int deriv, std::span<double> P,
                 std::span<double> dP, std::span<double> d2P);

}  // namespace skolvar
