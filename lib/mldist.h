// Maximum-likelihood pairwise distances: the set-up of a run (model,
// alignment, frequencies, rate classes) and the bracketed Newton search of
// every pair's distance, with what the variance code needs kept per pair.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common.h"
#include "models.h"

namespace skolvar {

// Per-pair results of mladistf, in pair order. Block m*nrate + k of the three
// transition arrays is class k of pair m (nchar^2 doubles, from-state = the
// lower-index taxon's state fastest), taken at the last likelihood evaluation
// of the pair's search; the derivatives are with respect to the distance.
struct PairData {
    std::vector<int> pair_sites;       // npairs: sites where both taxa have a state
    std::vector<int> pair_counts;      // npairs x nchar^2 joint state counts
    std::vector<double> pair_pmat;     // npairs x nrate x nchar^2
    std::vector<double> pair_dpmat;    // same layout, first derivative
    std::vector<double> pair_d2pmat;   // same layout, second derivative
    std::vector<double> dmat;          // n x n, row-major, zero diagonal
};

// Log-likelihood of one evaluation and its first and second derivatives.
struct LogLik {
    double value = 0.0;
    double first = 0.0;
    double second = 0.0;
};

// Step counter of the one-dimensional Newton search. Searches never
// interleave, so one counter serves a whole run; it holds the number of the
// next step of the running search and is back at 1 whenever a search stops.
struct NewtonCounter {
    int iter = 1;
};

// Inputs of the set-up as the control file gives them. kappa is absent when
// neither kappa nor ttratio was given (a ttratio arrives negated). nrate is
// the setting, already replaced by ncatG when alpha > 0 and ncatG > 0.
struct DistSettings {
    int model = 0;
    int nchar = 4;
    int ncatG = 0;
    int nrate = 1;
    std::optional<double> kappa;
    double alpha = -1.0;
    std::string aaRatefile;
};

// The settings of a control file that the distance step alone needs, as
// mladistf_paramf reads them. model and kappa are left as the caller had them
// unless a line sets them. A repeated file key replaces the earlier stream.
struct DistCtlParams {
    int nchar = 4;
    std::optional<int> model;
    std::string aaRatefile;
    FilePtr Qfile;
    std::optional<double> kappa;  // negative: a transition/transversion ratio
    double alpha = -1.0;
    int ncatG = 0;
    int nrate = 1;
    FilePtr ratefile;
    int fix_alpha = 1;
    FilePtr seqfile;
};

// Reads the control stream to its end into p, after setting the defaults
// (model and kappa apart). Keys of other steps are ignored. Throws
// InputError("<file> not available\n") at the first file that cannot be
// opened, and "<key> <path> is a directory" at a directory.
void mladistf_paramf(std::FILE* ctl, DistCtlParams& p);

// Resolves the model, reads and codes the alignment (seqfile positioned after
// the header), sets the frequencies, the model parameters and the rate
// classes. Qfile and ratefile may be null. Fills every field of model_out
// (rates.size() is the final nrate; alpha is -1 once the classes come from
// discrete gamma or the rate file), taxon_names (n) and seq_codes (n x L,
// taxon-major). Throws InputError on settings or files it cannot use, and
// NotTextFile (with the stream) at a NUL byte in one of the three files.
void mladistf_getdp(std::FILE* seqfile, std::FILE* Qfile, std::FILE* ratefile, const DistSettings& settings, int n,
                    int L, SubstModel& model_out, std::vector<TaxonName>& taxon_names, std::vector<int>& seq_codes);

// ML distance of every pair of the n x L codes; fills (and sizes) out.
// fix_alpha 0 also estimates the gamma shape into model.alpha by composite
// likelihood; any other value leaves model unchanged.
void mladistf(SubstModel& model, int L, int n, std::span<const int> seq_codes, int fix_alpha, PairData& out);

// Searches one pair's distance from its start value in dist; leaves the
// estimate in dist and the nrate blocks of the last evaluation in P, dP, d2P.
// Returns the log-likelihood of that evaluation. model.alpha is the shape used.
double mladistf_pair(const SubstModel& model, std::span<const int> counts, std::span<double> P, std::span<double> dP,
                     std::span<double> d2P, double& dist, NewtonCounter& counter);

// The search of mladistf_pair as first written: the nrate class blocks and
// their derivatives at every step. mladistf_pair takes the same steps from
// mixture sums for the spectral models and is checked against this.
namespace reference {
double mladistf_pair(const SubstModel& model, std::span<const int> counts, std::span<double> P, std::span<double> dP,
                     std::span<double> d2P, double& dist, NewtonCounter& counter);
}  // namespace reference

// Whether mladistf_pair searches the model's distances from the mixture sums
// (a proper reversible rate matrix of at most 20 states in eigen form, states
// that never occur allowed) rather than by the route above.
bool mixture_route_applies(const SubstModel& model);

// Fills lik at x from the nrate blocks P, dP, d2P and the pair's counts, then
// takes one bnewtr step. Returns bnewtr's result.
int mldist(double& lo, double& hi, double& x, std::span<const double> freq, std::span<const double> P,
           std::span<const double> dP, std::span<const double> d2P, int nchar, std::span<const int> counts, int nrate,
           std::span<const double> rate_probs, LogLik& lik, NewtonCounter& counter);

// One safeguarded Newton step towards a maximum inside [lo, hi]; reads only
// lik.first and lik.second. Returns 1 while the search goes on, 0 when it
// stops (the counter is then back at 1).
int bnewtr(double& lo, double& hi, double& x, const LogLik& lik, NewtonCounter& counter);

// Composite log-likelihood of all pairs at the distances of dmat under one
// class of rate 1 and the given alpha, with derivatives in alpha for deriv 3
// and 4. Writes one block per pair (at m*nchar^2) into the three arrays.
LogLik complf(const SubstModel& model, int n, double alpha, std::span<const int> pair_counts,
              std::span<const double> dmat, int deriv, std::span<double> pair_pmat, std::span<double> pair_dpmat,
              std::span<double> pair_d2pmat);

// The three sums of one pair for complf.
LogLik complf_pair(std::span<const double> freq, std::span<const double> P, std::span<const double> dP,
                   std::span<const double> d2P, int nchar, std::span<const int> counts, int deriv);

// The upper end of every pair's search bracket.
inline constexpr double kDistanceUpperBound = 100.0;

// The pairs (in pair order) whose distance is saturated: the likelihood of
// the pair's counts at the upper end of the search is at least that of the
// estimate, so the data fit no finite distance and the estimate is only where
// the search stopped. A pair without a comparable site is none of them: it
// has no distance to speak of. Reads the blocks of the last evaluation in pd.
std::vector<int> saturated_pairs(const SubstModel& model, int n, const PairData& pd);

}  // namespace skolvar
