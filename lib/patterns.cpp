/*
 * Computes site pattern probabilities, and probability-weighted sums of products of two pair
 * scores, on trees of three or four taxa. Distances become edge lengths, by a least-squares fit or
 * by the three-point and four-point formulas; lengths become one a x a transition block per edge
 * and rate class; the blocks are then summed over the inner node states and averaged over the
 * classes with rate_probs. Blocks come from transm_rate or from the closed form in
 * SmallTreeBlocks. They hold edge lengths but no topology, so the quartet type must travel with
 * them to the routine that does the summing.
 */
#include "patterns.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lsq.h"

namespace skolvar {

namespace {

// Star tree of three taxa: rows are the local pairs (0,1), (0,2), (1,2),
// columns the terminal edges of local taxa 0, 1, 2 (column-major).
constexpr std::array<double, 9> triplet_design = {1, 1, 0, 1, 0, 1, 0, 1, 1};

// The three quartet topologies, 6 x 5 column-major each: terminal edges of
// local taxa 0..3, then the internal edge.
constexpr std::array<double, 90> quartet_designs = {
    1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 0,
    1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 0, 1,
    1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0, 1, 1,
};

// The leaves hanging from node B for each quartet type.
constexpr int b_leaf(int type) { return type == 1 ? 1 : 2; }
// With b_leaf this names the two leaves on node B: 2 and 3 for type 0, 1 and 3 for type 1, 2 and 1
// for type 2. Leaf type + 1 is the one that joins leaf 0 on node A.
constexpr int c_leaf(int type) { return type == 2 ? 1 : 3; }

// Entries in one block, formed in size_t so that the offsets built from it do not go through int.
std::size_t a2(int a) { return static_cast<std::size_t>(a) * static_cast<std::size_t>(a); }

// Block j of one class, P(s -> t) at s + a*t.
const double* block(std::span<const double> P, int a, int j) { return P.data() + static_cast<std::size_t>(j) * a2(a); }

// Number of patterns of m taxa over a states, which is also the column count of the pattern table:
// 4 states and 4 taxa give 256.
int ipow(int a, int m) {
    int r = 1;
    for (int i = 0; i < m; ++i) r *= a;
    return r;
}

// Gathers column i of a pattern table of m rows into st.
void pattern_at(std::span<const int> table, int ncol, int m, int i, std::span<int> st) {
    // The table is row-major with one row per taxon, so a pattern is a column: with 64 patterns,
    // taxon 2 of pattern 5 is at 2 * 64 + 5 = 133.
    for (int r = 0; r < m; ++r) st[r] = table[static_cast<std::size_t>(r) * ncol + i];
}

// Local distances of the given taxa in local pair order.
double local_d(int n, std::span<const int> taxa, std::span<const double> dmat, int j, int k) {
    // Reads row taxa[k], column taxa[j]. Callers pass j < k, so taxa listed in ascending order use
    // only the lower triangle of dmat.
    return dmat[static_cast<std::size_t>(taxa[k]) * n + taxa[j]];
}

// Fills patt_probs by summing a per-class pattern probability over the
// classes, weighted by rate_probs.
template <class Prob>
void sum_over_classes(int a, int m, std::span<const int> table, const SubstModel& model, std::span<double> patt_probs,
                      Prob prob) {
    const int npatt = ipow(a, m);
    SKV_ASSERT(table.size() >= static_cast<std::size_t>(m) * npatt && patt_probs.size() >= static_cast<std::size_t>(npatt));
    // Room for four states at most, which bounds m; prob sees just the first m of them.
    std::array<int, 4> st{};
    for (int i = 0; i < npatt; ++i) {
        pattern_at(table, npatt, m, i, st);
        double s = 0.0;
        for (int k = 0; k < model.nrate(); ++k) s += model.rate_probs[k] * prob(std::span<const int>(st.data(), m), k);
        patt_probs[i] = s;
    }
}

// T[y*a + i] = sum_x S(y, x) P(i -> x), S read with the shared state first
// (S[y + a x]) or second (S[x + a y]). N > 0 fixes a = N at compile time so
// that the short loops of the common state counts unroll.
template <int N>
void score_half(int a_run, const double* S, bool shared_first, const double* P, double* T) {
    const int a = N > 0 ? N : a_run;
    for (int y = 0; y < a; ++y) {
        double* Ty = T + y * a;
        for (int i = 0; i < a; ++i) Ty[i] = 0.0;
        for (int x = 0; x < a; ++x) {
            const double sc = shared_first ? S[y + a * x] : S[x + a * y];
            // Column x of the block is contiguous and holds P(i -> x) for every node state i, so
            // the inner loop runs with stride 1.
            const double* Px = P + a * x;
            for (int i = 0; i < a; ++i) Ty[i] += sc * Px[i];
        }
    }
}

// Sums freq(i) P(i -> s0) P(i -> s1) P(i -> s2) sp(s0, s1) sq(shared, s2) over the centre state i
// and all leaf states. Pair p is leaves 0 and 1; q joins leaf 'shared' of p to leaf 2. With the
// shared state y fixed, the two other leaves sum independently into Tp and Tq, so 20 states need 2
// * 8000 + 400 = 16400 terms, not 160000. leaf[j] is the block number of local leaf j within a
// class and stride the distance between classes, so blocks may lie in any order.
template <int N>
double triplet_kernel(const SubstModel& model, const double* P, std::size_t stride, std::array<int, 3> leaf,
                      int shared, bool q_shared_first, const double* sp, const double* sq, double* work) {
    const int a = N > 0 ? N : model.nchar;
    const std::size_t nn = a2(a);
    double* Tp = work;
    double* Tq = work + nn;
    const double* freq = model.freq.data();
    double total = 0.0;
    for (int k = 0; k < model.nrate(); ++k) {
        const double* Pk = P + k * stride;
        const double* Ps = Pk + leaf[shared] * nn;
        // Sum out the unshared taxon of each pair first: a^3, then a^2 for the centre.
        score_half<N>(a, sp, shared == 0, Pk + leaf[1 - shared] * nn, Tp);
        score_half<N>(a, sq, q_shared_first, Pk + leaf[2] * nn, Tq);
        double Ak = 0.0;
        for (int y = 0; y < a; ++y) {
            const double* Psy = Ps + a * y;
            const double* Tpy = Tp + y * a;
            const double* Tqy = Tq + y * a;
            for (int i = 0; i < a; ++i) Ak += freq[i] * Psy[i] * Tpy[i] * Tqy[i];
        }
        total += model.rate_probs[k] * Ak;
    }
    return total;
}

// The same kind of sum for two disjoint pairs, p on leaves 0 and 1, q on leaves 2 and 3, with u
// the state of node A, v that of node B and P4 the internal edge. Summing the leaves first leaves
// one loop over (u, v) for each class. work must hold three a x a tables, all rebuilt for every
// class.
template <int N>
double quartet_kernel(const SubstModel& model, int quartet_type, const double* P, std::size_t stride,
                      std::array<int, 5> leaf, const double* sp, const double* sq, double* work) {
    const int a = N > 0 ? N : model.nchar;
    const std::size_t nn = a2(a);
    double* T1 = work;
    double* T2 = work + nn;
    double* H = work + 2 * nn;
    const double* freq = model.freq.data();
    double total = 0.0;
    for (int k = 0; k < model.nrate(); ++k) {
        const double* Pk = P + k * stride;
        auto blk = [&](int j) { return Pk + leaf[j] * nn; };
        const double* P0 = blk(0);
        const double* P4 = blk(4);
        double Ak = 0.0;
        if (quartet_type == 0) {
            // Each pair sits in one cherry: reduce each cherry to a vector over its node.
            const double* P2 = blk(2);
            // The flag here means that the first leaf of the pair is the one kept: T1 stays
            // indexed by the state of leaf 0 and T2 by that of leaf 2, while leaves 1 and 3 are
            // summed out.
            score_half<N>(a, sp, true, blk(1), T1);
            score_half<N>(a, sq, true, blk(3), T2);
            double* GA = H;
            // H is free for this type, so both node vectors share it: GA takes the first a entries
            // and GB the next a.
            double* GB = H + a;
            for (int u = 0; u < a; ++u) GA[u] = GB[u] = 0.0;
            for (int x = 0; x < a; ++x) {
                const double* P0x = P0 + a * x;
                const double* P2x = P2 + a * x;
                const double* T1x = T1 + x * a;
                const double* T2x = T2 + x * a;
                for (int u = 0; u < a; ++u) {
                    GA[u] += P0x[u] * T1x[u];
                    GB[u] += P2x[u] * T2x[u];
                }
            }
            for (int v = 0; v < a; ++v) {
                const double* P4v = P4 + a * v;
                for (int u = 0; u < a; ++u) Ak += freq[u] * GA[u] * P4v[u] * GB[v];
            }
        } else {
            // Each pair spans the internal edge: H_p(u, v) = (P0 S_p P1^T)(u, v) and
            // likewise for q from its leaf on A to its leaf on B.
            const int qa = quartet_type == 1 ? 2 : 3;  // q's leaf on node A
            const int qb = quartet_type == 1 ? 3 : 2;  // q's leaf on node B
            const double* Pqa = blk(qa);
            score_half<N>(a, sp, true, blk(1), T1);
            // sq is indexed by leaf 2 first. The leaf on node A must stay as the row of T2, so for
            // type 2, where that is leaf 3, sq is read transposed.
            score_half<N>(a, sq, qa == 2, blk(qb), T2);
            // The loops below accumulate with +=, so values from the previous class must be
            // cleared first.
            for (std::size_t e = 0; e < nn; ++e) H[e] = 0.0;
            for (int v = 0; v < a; ++v)
                for (int x = 0; x < a; ++x) {
                    const double t1 = T1[x * a + v];
                    const double* P0x = P0 + a * x;
                    double* Hv = H + a * v;
                    for (int u = 0; u < a; ++u) Hv[u] += P0x[u] * t1;
                }
            // T1 is spent: q's half goes in its place.
            double* Hq = T1;
            for (std::size_t e = 0; e < nn; ++e) Hq[e] = 0.0;
            for (int v = 0; v < a; ++v)
                for (int x = 0; x < a; ++x) {
                    const double t2 = T2[x * a + v];
                    const double* Pqx = Pqa + a * x;
                    double* Hqv = Hq + a * v;
                    for (int u = 0; u < a; ++u) Hqv[u] += Pqx[u] * t2;
                }
            // H, Hq and P4 share the layout e = u + a*v, so one flat loop covers both node states
            // and e % a recovers u: with 4 states, e = 6 is u = 2, v = 1.
            for (std::size_t e = 0; e < nn; ++e) Ak += freq[e % a] * P4[e] * H[e] * Hq[e];
        }
        total += model.rate_probs[k] * Ak;
    }
    return total;
}

}  // namespace

// Probability of one pattern in one class on a star rooted at its centre: the leaves are
// independent given the centre state i, so their factors multiply and i is summed out. P must
// start at the first block of the class.
double p3LSp(int a, std::span<const int> patt, std::span<const double> freq, std::span<const double> P) {
    const double* P0 = block(P, a, 0);
    const double* P1 = block(P, a, 1);
    const double* P2 = block(P, a, 2);
    double sum = 0.0;
    for (int i = 0; i < a; ++i) {
        double prod = freq[i];
        prod *= P0[i + a * patt[0]];
        prod *= P1[i + a * patt[1]];
        prod *= P2[i + a * patt[2]];
        sum += prod;
    }
    return sum;
}

// Direct form with the root at node A: a * a terms per pattern, i being the state of A and j that
// of B. P4 is read from A to B, which is why freq goes with i.
double p4LSp(int a, int quartet_type, std::span<const int> patt, std::span<const double> freq,
             std::span<const double> P) {
    const double* P0 = block(P, a, 0);
    const double* P1 = block(P, a, 1);
    const double* P2 = block(P, a, 2);
    const double* P3 = block(P, a, 3);
    const double* P4 = block(P, a, 4);
    double sum = 0.0;
    for (int i = 0; i < a; ++i)
        for (int j = 0; j < a; ++j) {
            // The leaf that shares node A with taxon 0 takes i, the two on node B take j.
            const int s1 = quartet_type == 0 ? i : j;
            const int s2 = quartet_type == 1 ? i : j;
            const int s3 = quartet_type == 2 ? i : j;
            sum += freq[i] * P0[i + a * patt[0]] * P4[i + a * j] * P1[s1 + a * patt[1]] * P2[s2 + a * patt[2]] *
                   P3[s3 + a * patt[3]];
        }
    return sum;
}

// Sums the node A state l out first, into M, then the node B state k, so the cost is a * a short
// products. The root sits at B here, not at A as in p4LSp; the two agree when freq[k] * P4(k -> l)
// equals freq[l] * P4(l -> k). Lv has 20 entries, hence the limit on a.
double p4LSp_eff(int a, int quartet_type, std::span<const int> patt, std::span<const double> freq,
                 std::span<const double> P) {
    SKV_ASSERT(a <= 20);
    const int t1 = quartet_type + 1, b = b_leaf(quartet_type), c = c_leaf(quartet_type);
    const double* P0 = block(P, a, 0);
    const double* Pt = block(P, a, t1);
    const double* Pb = block(P, a, b);
    const double* Pc = block(P, a, c);
    const double* P4 = block(P, a, 4);
    std::array<double, 20> Lv{};
    for (int l = 0; l < a; ++l) Lv[l] = P0[l + a * patt[0]] * Pt[l + a * patt[t1]];
    double sum = 0.0;
    for (int k = 0; k < a; ++k) {
        double M = 0.0;
        for (int l = 0; l < a; ++l) M += P4[k + a * l] * Lv[l];
        sum += freq[k] * M * Pb[k + a * patt[b]] * Pc[k + a * patt[c]];
    }
    return sum;
}

// Does the inner sum of p4LSp_eff ahead of time for every state v of leaf 0 and u of leaf
// quartet_type + 1, with k the state of node B. F needs a^3 entries for a class and is filled
// once, then shared by all patterns of that class.
void pr4LStree_fprob(int a, int quartet_type, std::span<const double> P, std::span<double> F) {
    const double* P0 = block(P, a, 0);
    const double* Pt = block(P, a, quartet_type + 1);
    const double* P4 = block(P, a, 4);
    for (int u = 0; u < a; ++u)
        for (int v = 0; v < a; ++v)
            for (int k = 0; k < a; ++k) {
                double s = 0.0;
                for (int l = 0; l < a; ++l) s += P4[k + a * l] * P0[l + a * v] * Pt[l + a * u];
                F[k + a * (v + a * u)] = s;
            }
}

double p4LSp_eff2(int a, int quartet_type, int b, int c, std::span<const int> patt, std::span<const double> freq,
                  std::span<const double> P, std::span<const double> F) {
    const double* Pb = block(P, a, b);
    const double* Pc = block(P, a, c);
    // Column of F for this pattern, in the order pr4LStree_fprob wrote it: leaf 0 runs fastest,
    // then its partner on node A. What remains is one sum of a terms, against a * a in p4LSp.
    const int r = patt[0] + a * patt[quartet_type + 1];
    double sum = 0.0;
    for (int i = 0; i < a; ++i) sum += freq[i] * F[i + a * r] * Pb[i + a * patt[b]] * Pc[i + a * patt[c]];
    return sum;
}

// The order of y must match the rows of triplet_design: (0,1), (0,2), (1,2).
std::array<double, 3> star_ls(int n, std::span<const int> taxa, std::span<const double> dmat) {
    std::array<double, 3> y = {local_d(n, taxa, dmat, 0, 1), local_d(n, taxa, dmat, 0, 2),
                               local_d(n, taxa, dmat, 1, 2)};
    std::array<double, 9> A = triplet_design;
    std::array<double, 3> x{};
    gls_eig_opt(3, 3, y, A, x);
    return x;
}

// Fits the five edge lengths under each of the three topologies and keeps the one with the
// smallest residual sum. The order of y must match the design rows, and design t starts at entry
// 30 * t.
QuartetTree quartet_ls(int n, std::span<const int> taxa, std::span<const double> dmat) {
    QuartetTree best;
    double best_rss = 1e20;
    for (int t = 0; t < 3; ++t) {
        std::array<double, 6> y = {local_d(n, taxa, dmat, 0, 1), local_d(n, taxa, dmat, 0, 2),
                                   local_d(n, taxa, dmat, 0, 3), local_d(n, taxa, dmat, 1, 2),
                                   local_d(n, taxa, dmat, 1, 3), local_d(n, taxa, dmat, 2, 3)};
        std::array<double, 30> A{};
        std::copy_n(quartet_designs.begin() + 30 * t, 30, A.begin());
        std::array<double, 5> x{};
        const double rss = gls_eig_opt(6, 5, y, A, x);
        // Strictly smaller, so on a tie the lower type stays. A residual of 1e20 or more, or NaN,
        // is not accepted.
        if (rss < best_rss) {
            best_rss = rss;
            best.type = t;
            best.bl = x;
        }
    }
    return best;
}

// Solves the star exactly: distances 3, 4 and 5 give edges (3 + 4 - 5) / 2 = 1, (3 + 5 - 4) / 2 =
// 2 and (4 + 5 - 3) / 2 = 3. Nothing is clamped, so a d12 greater than d01 + d02 gives a negative
// first edge.
std::array<double, 3> star_threepoint(double d01, double d02, double d12) {
    return {(d01 + d02 - d12) * 0.5, (d01 + d12 - d02) * 0.5, (d02 + d12 - d01) * 0.5};
}

QuartetTree quartet_fourpoint(double d01, double d02, double d03, double d12, double d13, double d23) {
    // A NaN makes every comparison below false, and infinities can cancel into NaN, so neither
    // could select a type.
    for (double d : {d01, d02, d03, d12, d13, d23})
        if (!std::isfinite(d)) throw InputError("quartet distances that are not finite have no four-point tree\n");
    // The three pairings have the sums d01 + d23, d02 + d13 and d03 + d12. D is the second minus
    // the first, G the third minus the first, H the third minus the second; the pairing with the
    // smallest sum gives the cherries.
    const double D = d02 + d13 - d01 - d23;
    const double G = d03 + d12 - d01 - d23;
    const double H = d03 + d12 - d02 - d13;
    QuartetTree q;
    double x = 0.0;
    // These tests are not exclusive: on a tie the later one overwrites both type and x, so six
    // equal distances end as type 2 with x = 0. Each type takes x as half the gap to one fixed
    // other sum, not the mean of both gaps.
    if (D >= 0 && G >= 0) {
        q.type = 0;
        x = D / 2;
    }
    if (D <= 0 && H >= 0) {
        q.type = 1;
        x = H / 2;
    }
    if (G <= 0 && H <= 0) {
        q.type = 2;
        x = -G / 2;
    }
    // In any of the three topologies two of a leaf's three pairs cross the internal edge, and so
    // do two of the other three pairs. The bracket therefore holds six times the leaf's edge plus
    // 4x - 2x, and the last term removes that 2x, so one formula serves every type. Edges 1, 2, 3,
    // 4 with x = 1 under type 0 give distances 3, 5, 6, 6, 7, 7, and bl[0] = (28 - 20 - 2) / 6 =
    // 1.
    q.bl[0] = (2 * (d01 + d02 + d03) - d12 - d13 - d23 - 2 * x) / 6;
    q.bl[1] = (2 * (d01 + d12 + d13) - d02 - d03 - d23 - 2 * x) / 6;
    q.bl[2] = (2 * (d02 + d12 + d23) - d01 - d03 - d13 - 2 * x) / 6;
    q.bl[3] = (2 * (d03 + d13 + d23) - d01 - d02 - d12 - 2 * x) / 6;
    q.bl[4] = x;
    return q;
}

// Writes the star as a rooted tree code: leaves 0 and 1 join into node 3, which meets leaf 2 at
// the root over an edge of length 0. The two one-element spans only fill the remaining arguments
// of transm_rate; dummy is not read afterwards.
void star_blocks(const SubstModel& model, const std::array<double, 3>& bl, std::span<double> P) {
    const std::array<utreec_join, 2> tc = {utreec_join{0, 1, bl[0], bl[1]}, utreec_join{2, 3, bl[2], 0}};
    double dummy = 0.0;
    transm_rate(model, 3, tc, 0, P, std::span<double>(&dummy, 1), std::span<double>(&dummy, 1));
}

// The tree code pairs 0 with 1 and 2 with 3 whatever the real type is. That does no harm because
// block j is used only as the transition matrix for length bl[j]; the type decides later which
// leaves hang from which node. The whole internal edge is on node 4, with 0 on node 5.
void quartet_blocks(const SubstModel& model, const std::array<double, 5>& bl, std::span<double> P) {
    const std::array<utreec_join, 3> tc = {utreec_join{0, 1, bl[0], bl[1]}, utreec_join{2, 3, bl[2], bl[3]},
                                           utreec_join{4, 5, bl[4], 0}};
    double dummy = 0.0;
    transm_rate(model, 4, tc, 0, P, std::span<double>(&dummy, 1), std::span<double>(&dummy, 1));
}

// The closed form applies to four states, these two smodel values and an alpha that is not
// positive. Otherwise the constructor returns before filling the rates and coefficients, so star
// and quartet must test closed_ before they call edge.
SmallTreeBlocks::SmallTreeBlocks(const SubstModel& model) : model_(model) {
    closed_ = (model.smodel == 2 || model.smodel == 8) && model.nchar == 4 && !(model.alpha > 0.0);
    if (!closed_) return;
    const double* freq = model.freq.data();
    const double mu = model.mpar1[0], par = model.mpar2[0];
    const double piR = freq[0] + freq[2], piY = freq[1] + freq[3];
    lambda1_ = -mu;
    for (int j = 0; j < 4; ++j) {
        const double PIj = (j == 0 || j == 2) ? piR : piY;
        // For smodel 8 the second rate depends on the group of the end state j, {0, 2} or {1, 3}:
        // mu = 1, par = 2 and a group frequency of 0.5 give -1.5. For smodel 2 it is the same in
        // every column, -3 with those values.
        lambda2_[j] = model.smodel == 8 ? -(mu * ((par - 1.0) * PIj + 1.0)) : -((par + 1.0) * mu);
        for (int i = 0; i < 4; ++i) {
            const int e = i + 4 * j;
            const FourStateCoef c = fourstate_coef(freq, i, j);
            c0_[e] = c.c0;
            c1_[e] = c.c1;
            c2_[e] = c.c2;
        }
    }
}

// Fills one 4 x 4 block as c0 + c1 * E1 + c2 * E2, so an edge costs at most three exponentials,
// and two when both groups have the same second rate.
void SmallTreeBlocks::edge(double t, double* P) const {
    const double E1 = std::exp(lambda1_ * t);
    // Purine and pyrimidine columns share their second rate.
    const double ER = std::exp(lambda2_[0] * t);
    const double EY = lambda2_[1] == lambda2_[0] ? ER : std::exp(lambda2_[1] * t);
    for (int j = 0; j < 4; ++j) {
        const double E2 = (j == 0 || j == 2) ? ER : EY;
        for (int i = 0; i < 4; ++i) {
            const int e = i + 4 * j;
            P[e] = c0_[e] + c1_[e] * E1 + c2_[e] * E2;
        }
    }
}

// Without the closed form the work goes to star_blocks. Both ways serve the same readers, so the
// layout must match: edge c of class k starts at (c + 3 * k) * 16, for example 112 for edge 1 of
// class 2. A class's rate acts by scaling the edge length.
void SmallTreeBlocks::star(const std::array<double, 3>& bl, std::span<double> P) const {
    if (!closed_) return star_blocks(model_, bl, P);
    SKV_ASSERT(P.size() >= 3 * 16 * model_.rates.size());
    for (std::size_t k = 0; k < model_.rates.size(); ++k)
        for (int c = 0; c < 3; ++c) edge(bl[c] * model_.rates[k], P.data() + (c + 3 * k) * 16);
}

// As star, but with five blocks per class, the internal edge last.
void SmallTreeBlocks::quartet(const std::array<double, 5>& bl, std::span<double> P) const {
    if (!closed_) return quartet_blocks(model_, bl, P);
    SKV_ASSERT(P.size() >= 5 * 16 * model_.rates.size());
    for (std::size_t k = 0; k < model_.rates.size(); ++k)
        for (int c = 0; c < 5; ++c) edge(bl[c] * model_.rates[k], P.data() + (c + 5 * k) * 16);
}

namespace {

// patt_probs on a star tree or a quartet whose lengths are already fitted,
// every pattern evaluated directly.
void star_patt_probs(int a, std::span<const int> table, const std::array<double, 3>& bl, const SubstModel& model,
                     std::span<double> patt_probs) {
    SKV_ASSERT(model.nchar == a);
    std::vector<double> P(3 * a2(a) * model.nrate());
    star_blocks(model, bl, P);
    sum_over_classes(a, 3, table, model, patt_probs, [&](std::span<const int> st, int k) {
        return p3LSp(a, st, model.freq, std::span<const double>(P).subspan(3 * a2(a) * k));
    });
}

void quartet_patt_probs(int a, std::span<const int> table, const QuartetTree& q, const SubstModel& model,
                        std::span<double> patt_probs) {
    SKV_ASSERT(model.nchar == a);
    std::vector<double> P(5 * a2(a) * model.nrate());
    quartet_blocks(model, q.bl, P);
    sum_over_classes(a, 4, table, model, patt_probs, [&](std::span<const int> st, int k) {
        return p4LSp(a, q.type, st, model.freq, std::span<const double>(P).subspan(5 * a2(a) * k));
    });
}

}  // namespace

// Takes its edge lengths from the least-squares fit to the full distance matrix entries of the
// three taxa; pr3LStree uses the three-point formula on distances given directly.
void pr3LS(int a, int n, std::span<const int> sitepatt_table, std::span<const int> taxa,
           std::span<const double> dmat, const SubstModel& model, std::span<double> patt_probs) {
    star_patt_probs(a, sitepatt_table, star_ls(n, taxa, dmat), model, patt_probs);
}

void pr4LS(int a, int n, std::span<const int> sitepatt_table, std::span<const int> taxa,
           std::span<const double> dmat, const SubstModel& model, std::span<double> patt_probs) {
    quartet_patt_probs(a, sitepatt_table, quartet_ls(n, taxa, dmat), model, patt_probs);
}

void pr3LStree(int a, std::span<const int> sitepatt_table, double d01, double d02, double d12,
               const SubstModel& model, std::span<double> patt_probs) {
    star_patt_probs(a, sitepatt_table, star_threepoint(d01, d02, d12), model, patt_probs);
}

// Evaluates the same tree as pr4LStree but fills F for each class before any pattern is visited.
// With 4 states a class then takes 256 terms for F and 256 * 4 for the patterns, against 256 * 16
// directly. The node B root is the one described at p4LSp_eff.
void pr4LStree_eff(int a, std::span<const int> sitepatt_table, double d01, double d02, double d03, double d12,
                   double d13, double d23, const SubstModel& model, std::span<double> patt_probs) {
    SKV_ASSERT(model.nchar == a);
    const QuartetTree q = quartet_fourpoint(d01, d02, d03, d12, d13, d23);
    const std::size_t nb = 5 * a2(a), nf = a2(a) * a;
    std::vector<double> P(nb * model.nrate());
    quartet_blocks(model, q.bl, P);
    std::vector<double> F(nf * model.nrate());
    for (int k = 0; k < model.nrate(); ++k)
        pr4LStree_fprob(a, q.type, std::span<const double>(P).subspan(nb * k), std::span<double>(F).subspan(nf * k));
    const int b = b_leaf(q.type), c = c_leaf(q.type);
    sum_over_classes(a, 4, sitepatt_table, model, patt_probs, [&](std::span<const int> st, int k) {
        return p4LSp_eff2(a, q.type, b, c, st, model.freq, std::span<const double>(P).subspan(nb * k),
                          std::span<const double>(F).subspan(nf * k));
    });
}

void pr4LStree(int a, std::span<const int> sitepatt_table, double d01, double d02, double d03, double d12,
               double d13, double d23, const SubstModel& model, std::span<double> patt_probs) {
    quartet_patt_probs(a, sitepatt_table, quartet_fourpoint(d01, d02, d03, d12, d13, d23), model, patt_probs);
}

// Checks the buffer sizes, then calls the pointer overload with leaf j in block j and the classes
// packed one after another. shared must be 0 or 1, because the kernel finds p's other leaf as 1 -
// shared.
double triplet_score_sum(const SubstModel& model, std::span<const double> P, int shared, bool q_shared_first,
                         std::span<const double> sp, std::span<const double> sq, std::span<double> work) {
    const int a = model.nchar;
    SKV_ASSERT(work.size() >= 2 * a2(a) && (shared == 0 || shared == 1));
    SKV_ASSERT(P.size() >= 3 * a2(a) * model.nrate() && sp.size() >= a2(a) && sq.size() >= a2(a));
    return triplet_score_sum(model, P.data(), 3 * a2(a), {0, 1, 2}, shared, q_shared_first, sp.data(), sq.data(),
                             work.data());
}

double quartet_score_sum(const SubstModel& model, int quartet_type, std::span<const double> P,
                         std::span<const double> sp, std::span<const double> sq, std::span<double> work) {
    const int a = model.nchar;
    SKV_ASSERT(work.size() >= 3 * a2(a));
    SKV_ASSERT(P.size() >= 5 * a2(a) * model.nrate() && sp.size() >= a2(a) && sq.size() >= a2(a));
    return quartet_score_sum(model, quartet_type, P.data(), 5 * a2(a), {0, 1, 2, 3, 4}, sp.data(), sq.data(),
                             work.data());
}

// Does no size checks: the caller must supply blocks reachable through stride and leaf, and 2 * a
// * a doubles of work. Counts 4 and 20 get kernels with fixed loop bounds; any other count runs
// the same code with a read from the model.
double triplet_score_sum(const SubstModel& model, const double* P, std::size_t stride, std::array<int, 3> leaf,
                         int shared, bool q_shared_first, const double* sp, const double* sq, double* work) {
    switch (model.nchar) {
        case 4: return triplet_kernel<4>(model, P, stride, leaf, shared, q_shared_first, sp, sq, work);
        case 20: return triplet_kernel<20>(model, P, stride, leaf, shared, q_shared_first, sp, sq, work);
        default: return triplet_kernel<0>(model, P, stride, leaf, shared, q_shared_first, sp, sq, work);
    }
}

// Same dispatch for quartets, where work needs 3 * a * a doubles.
double quartet_score_sum(const SubstModel& model, int quartet_type, const double* P, std::size_t stride,
                         std::array<int, 5> leaf, const double* sp, const double* sq, double* work) {
    switch (model.nchar) {
        case 4: return quartet_kernel<4>(model, quartet_type, P, stride, leaf, sp, sq, work);
        case 20: return quartet_kernel<20>(model, quartet_type, P, stride, leaf, sp, sq, work);
        default: return quartet_kernel<0>(model, quartet_type, P, stride, leaf, sp, sq, work);
    }
}

}  // namespace skolvar
