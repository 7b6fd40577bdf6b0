// Statistical functions: gamma-distribution tools behind the discrete gamma
// rate classes, normal and chi-square distribution functions, and the index
// orderings whose tie rule fixes the order of printed and explored trees.
// None keeps state; numerical failures throw NumericalError through error2.
#pragma once

#include <span>

#include "common.h"

namespace skolvar {

// Ends the computation with a numerical failure (throws NumericalError).
[[noreturn]] void error2(const char* message);

// n! in int arithmetic (1 for n <= 1); n > 10 is a numerical failure.
int factorial(int n);
// ln Gamma(x) for x > 0 (Stirling series after shifting x to 7 or more).
double LnGamma(double x);
// Regularised lower incomplete gamma ratio P(alpha, x); lnga = ln Gamma(alpha).
// -1 for x < 0 or alpha <= 0.
double IncompleteGamma(double x, double alpha, double lnga);
// Standard normal quantile at p; -999 / 999 in the far tails.
double InverseCDFNormal(double p);
// Chi-square quantile at p with v degrees of freedom; 0 for p < 1e-6,
// 9999 for p > 0.999999, -1 for v <= 0.
double InverseCDFChi2(double p, double v);
// P(X <= x) for X ~ N(mu, sigma^2).
double pnorm(double x, double mu, double sigma);
// P(X <= x) for X chi-square with df degrees of freedom.
double pchisq(double x, int df);
// x to the power n by repeated multiplication (1 when n <= 0).
double ipow(double x, int n);

// K classes of equal probability of a gamma distribution with shape alpha and
// rate beta: probabilities (all 1/K) into freqK, rates into rK (K doubles
// each). median 0: class means; otherwise class medians. Returns 0.
int DiscreteGamma(std::span<double> freqK, std::span<double> rK, double alpha, double beta, int K, int median);

// Selection-sort orderings: ord[0..n-1] lists indices by ascending key; among
// equal keys the first met in the partly swapped array wins (not stable).
void dorder(int n, std::span<const double> key, std::span<int> ord);
void iorder(int n, std::span<const int> key, std::span<int> ord);
// Sorts x[0..n-1] ascending in place.
void isort(int n, std::span<int> x);

}  // namespace skolvar
