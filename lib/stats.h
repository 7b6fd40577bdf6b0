// Statistical functions: gamma-distribution tools behind the discrete gamma
// rate classes, normal and chi-square distribution functions, and the index
// orderings whose tie rule fixes the order of printed and explored trees.
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// Ends the computation with a numerical failure (throws NumericalError).
[[noreturn]] void error2(const char* message);

int factorial(int n);
double LnGamma(double x);
double IncompleteGamma(double x, double alpha, double lnga);
double InverseCDFNormal(double p);
double InverseCDFChi2(double p, double v);
double pnorm(double x, double mu, double sigma);
double pchisq(double x, int df);
double ipow(double x, int n);

// K classes of a gamma distribution: probabilities into freqK, rates into rK.
int DiscreteGamma(std::span<double> freqK, std::span<double> rK, double alpha, double beta, int K, int median);

// Selection-sort orderings: ord[0..n-1] lists indices by ascending key.
void dorder(int n, std::span<const double> key, std::span<int> ord);
void iorder(int n, std::span<const int> key, std::span<int> ord);
void isort(int n, std::span<int> x);

}  // namespace skolvar
