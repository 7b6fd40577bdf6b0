// Site-pattern probabilities of three or four taxa on a small tree fitted to
// their distances: a star tree for a triplet, a quartet tree for four taxa.
//
// Layouts:
// * sitepatt_table: m rows of a^m ints, row-major; column i is pattern
//   i = x0 + a*x1 + a^2*x2 (+ a^3*x3), local taxon 0 fastest.
// * patt_probs: a^m doubles, the probability of each pattern, summed over
//   the rate classes with the weights rate_probs.
// * Transition blocks of one rate class: 3 (star: the edges of local taxa
//   0, 1, 2) or 5 (quartet: terminal edges 0..3, then the internal edge)
//   blocks of a^2 doubles, P(s -> t) at s + a*t; class k follows class k-1.
// * quartet_type 0, 1, 2: ((0,1),(2,3)), ((0,2),(1,3)), ((0,3),(1,2)); node A
//   carries local taxa 0 and type+1, node B the other two.
#pragma once

#include <array>
#include <span>

#include "common.h"
#include "models.h"

namespace skolvar {

// Probability of one pattern (3 states) on the star tree of one class.
double p3LSp(int a, std::span<const int> patt, std::span<const double> freq, std::span<const double> P);
// Probability of one pattern (4 states) on the quartet of one class, rooted at node A.
double p4LSp(int a, int quartet_type, std::span<const int> patt, std::span<const double> freq,
             std::span<const double> P);
// The same probability with node A summed out first (a <= 20).
double p4LSp_eff(int a, int quartet_type, std::span<const int> patt, std::span<const double> freq,
                 std::span<const double> P);
// Cherry table of one class: F[k + a(v + a u)] = P(local 0 shows v and local
// type+1 shows u | node B in state k).
void pr4LStree_fprob(int a, int quartet_type, std::span<const double> P, std::span<double> F);
// Pattern probability from the cherry table, rooted at node B; (b, c) are the
// local taxa hanging from B.
double p4LSp_eff2(int a, int quartet_type, int b, int c, std::span<const int> patt, std::span<const double> freq,
                  std::span<const double> P, std::span<const double> F);

// patt_probs on the star tree fitted by non-negative least squares to the
// distances (dmat, n x n) of the three given taxa.
void pr3LS(int a, int n, std::span<const int> sitepatt_table, std::span<const int> taxa,
           std::span<const double> dmat, const SubstModel& model, std::span<double> patt_probs);
// patt_probs on the best of the three quartets fitted by non-negative least squares.
void pr4LS(int a, int n, std::span<const int> sitepatt_table, std::span<const int> taxa,
           std::span<const double> dmat, const SubstModel& model, std::span<double> patt_probs);
// patt_probs on the star tree of the three-point formulas.
void pr3LStree(int a, std::span<const int> sitepatt_table, double d01, double d02, double d12,
               const SubstModel& model, std::span<double> patt_probs);
// patt_probs on the quartet of the four-point rule, through the cherry tables.
void pr4LStree_eff(int a, std::span<const int> sitepatt_table, double d01, double d02, double d03, double d12,
                   double d13, double d23, const SubstModel& model, std::span<double> patt_probs);
// As pr4LStree_eff with every pattern evaluated by p4LSp.
void pr4LStree(int a, std::span<const int> sitepatt_table, double d01, double d02, double d03, double d12,
               double d13, double d23, const SubstModel& model, std::span<double> patt_probs);

// ---- The small trees themselves, shared by the pattern and covariance code.

struct QuartetTree {
    int type = 0;                  // quartet_type
    std::array<double, 5> bl{};    // terminal lengths of local taxa 0..3, then the internal edge
};

// Non-negative least-squares star tree of three taxa (lengths of local taxa 0, 1, 2).
std::array<double, 3> star_ls(int n, std::span<const int> taxa, std::span<const double> dmat);
// Best non-negative least-squares quartet; of equal residuals the lower type wins.
QuartetTree quartet_ls(int n, std::span<const int> taxa, std::span<const double> dmat);
// Three-point star tree; lengths are not bounded below.
std::array<double, 3> star_threepoint(double d01, double d02, double d12);
// Four-point quartet; ties go to the higher type. Throws InputError on
// distances that are not finite.
QuartetTree quartet_fourpoint(double d01, double d02, double d03, double d12, double d13, double d23);

// Transition blocks of every class of the star (3K blocks) or quartet (5K blocks).
void star_blocks(const SubstModel& model, const std::array<double, 3>& bl, std::span<double> P);
void quartet_blocks(const SubstModel& model, const std::array<double, 5>& bl, std::span<double> P);

// The same blocks, made the way transm_rate makes them, with what does not
// depend on the branch length worked out once: for F84 and HKY85 without
// continuous gamma the entries are c0 + c1 E1 + c2 E2 with the coefficients
// kept here, so an edge costs three exponentials and one pass over the block.
// Other models go through transm_rate.
class SmallTreeBlocks {
public:
    explicit SmallTreeBlocks(const SubstModel& model);
    void star(const std::array<double, 3>& bl, std::span<double> P) const;
    void quartet(const std::array<double, 5>& bl, std::span<double> P) const;

private:
    // Block of one edge at length t (already scaled by the class's rate).
    void edge(double t, double* P) const;
    const SubstModel& model_;
    bool closed_ = false;
    std::array<double, 16> c0_{}, c1_{}, c2_{};
    double lambda1_ = 0.0;
    std::array<double, 4> lambda2_{};  // per target column
};

// ---- Score sums: the sum over all patterns of patt_probs x s_p x s_q,
// contracted over the inner nodes (a^3 per class instead of a^4 or a^5).
// Score tables hold s(f, g) at f + a*g, f the lower-index taxon's state.
// work holds at least 3 a^2 doubles.

// Triplet (star tree, blocks of star_blocks). Pair p is local (0, 1), pair q
// joins the shared taxon (local `shared`, 0 or 1) with local 2; q_shared_first
// tells whether the shared taxon is q's lower-index taxon.
double triplet_score_sum(const SubstModel& model, std::span<const double> P, int shared, bool q_shared_first,
                         std::span<const double> sp, std::span<const double> sq, std::span<double> work);
// Quartet (blocks of quartet_blocks). Pair p is local (0, 1), pair q local (2, 3).
double quartet_score_sum(const SubstModel& model, int quartet_type, std::span<const double> P,
                         std::span<const double> sp, std::span<const double> sq, std::span<double> work);

// The same two sums on blocks laid out for another local order of the same
// taxa: class k starts at P + k*stride, and local taxon j (for the quartet,
// j = 4 is the internal edge) uses block leaf[j] of its class. One set of
// blocks thus serves every pair of pairs drawn from the same taxa.
double triplet_score_sum(const SubstModel& model, const double* P, std::size_t stride, std::array<int, 3> leaf,
                         int shared, bool q_shared_first, const double* sp, const double* sq, double* work);
double quartet_score_sum(const SubstModel& model, int quartet_type, const double* P, std::size_t stride,
                         std::array<int, 5> leaf, const double* sp, const double* sq, double* work);

}  // namespace skolvar
