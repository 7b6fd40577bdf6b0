/*
 * Computes the variances of ML distances and the covariances between them, one row and column per
 * taxon pair. The pattern and observed-site methods first put an inverse information per pair on
 * the diagonal of dcov and keep a score table, derivative over probability, for the state pairs.
 * Each off-diagonal element is then A times the two diagonal entries, A being the product of both
 * scores summed over sites or over the pattern probabilities of a small tree, so the diagonal has
 * to be complete first. covmldistf picks the method by mode and passes some results on to the
 * eigen decomposition.
 */
#include "covariance.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lapack.h"
#include "lsq.h"
#include "newick.h"
#include "nj.h"
#include "patterns.h"
#include "seqio.h"
#include "sitecov.h"
#include "threads.h"
#include "treecode.h"

namespace skolvar {

namespace {

// The factors are widened before the product because a pair matrix outgrows int: 400 taxa give
// 79800 pairs and 6368040000 elements.
std::size_t sqr(int a) { return static_cast<std::size_t>(a) * static_cast<std::size_t>(a); }
// Row-major position in rows of ld elements, so at(2, 3, 10) is 23. It serves the distance
// matrices, dcov and the sequence codes, where a row is a taxon and a column a site.
std::size_t at(int r, int c, int ld) { return static_cast<std::size_t>(r) * ld + c; }

std::string label(std::span<const TaxonName> names, int t) { return taxon_label(names, t); }

// Without a common site a pair's information is 0 and its variance infinite,
// which would poison every weight and eigenvalue downstream.
void require_pair_sites(int n, std::span<const int> pair_sites, std::span<const TaxonName> names) {
    // p moves in step with (i, j) through the order of pair_index, so the message names the first
    // pair without a common site.
    for (int i = 0, p = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j, ++p)
            if (pair_sites[p] <= 0)
                throw InputError("taxa " + label(names, i) + " and " + label(names, j) +
                                 " share no comparable site\n");
}

// The weighted fits divide by the square root of each variance; one that is
// not a positive finite number would turn every statistic into NaN or noise.
void require_usable_variances(int n, std::span<const double> dvar, std::span<const TaxonName> names) {
    // The condition is a negated positive test so that NaN, which fails the comparison, is refused
    // along with zero, negative and infinite values.
    for (int i = 0, p = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j, ++p)
            if (!(dvar[p] > 0 && std::isfinite(dvar[p])))
                throw InputError("the variance of the distance of taxa " + label(names, i) + " and " + label(names, j) +
                                 " is not a positive finite number; check the model settings and the alignment\n");
}

// The small-tree fits have no answer for distances that are not finite.
void require_finite(int n, std::span<const double> d, std::span<const TaxonName> names) {
    // Looks at the entries below the diagonal, row j and column i with j > i, and takes the matrix
    // as symmetric.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (!std::isfinite(d[at(j, i, n)]))
                throw InputError("the distance of taxa " + label(names, i) + " and " + label(names, j) +
                                 " is not finite\n");
}

// One bit per site and taxon: the site holds a state of that taxon.
class SiteMask {
public:
    // Each taxon owns words_ consecutive words. With L = 130 that is (130 + 63) / 64 = 3 words,
    // and site 129 is bit 1 of word 2.
    SiteMask(int nchar, int L, int n, std::span<const int> codes)
        : words_((static_cast<std::size_t>(L) + 63) / 64), bits_(words_ * n, 0) {
        // A code of nchar or more stands for no state and leaves its bit at 0. The spare bits of
        // the last word stay 0 as well, so common never counts them.
        for (int t = 0; t < n; ++t)
            for (int s = 0; s < L; ++s)
                if (codes[at(t, s, L)] < nchar) bits_[t * words_ + s / 64] |= std::uint64_t{1} << (s % 64);
    }
    // Sites valid in all four taxa (a shared taxon may be repeated).
    int common(int i, int j, int k, int l) const {
        int c = 0;
        // The rows are combined 64 sites at a time. Repeating a taxon does not change the AND,
        // which is why a triplet can be asked for as (a, b, c, c).
        for (std::size_t w = 0; w < words_; ++w)
            c += std::popcount(bits_[i * words_ + w] & bits_[j * words_ + w] & bits_[k * words_ + w] &
                               bits_[l * words_ + w]);
        return c;
    }

private:
    // Has to stay declared before bits_, whose size is computed from it.
    std::size_t words_;
    std::vector<std::uint64_t> bits_;
};

// The taxa of a pair of pairs p = (i, j) < q = (k, l): a triplet (i, j, t)
// when they share a taxon, else the quartet (i, j, k, l).
struct PairOfPairs {
    // In a triplet the third taxon fills the fourth place too, and only the first three are read.
    std::array<int, 4> taxa{};
    bool triplet = false;
    int shared = 0;        // local index (0 or 1) of the shared taxon
    bool q_first = true;   // shared taxon is q's lower-index taxon
};

// Expects p before q in pair order, hence k >= i and l > i: q's higher taxon can never be i, and
// three comparisons find a shared taxon. The local order begins with p's own taxa. For (0,3) and
// (1,3), l equals j: the taxa become 0, 3, 1, the shared one has local index 1, and q_first is
// false because 3 is q's higher taxon.
PairOfPairs classify(int i, int j, int k, int l) {
    PairOfPairs r;
    if (k == i || k == j || l == j) {
        r.triplet = true;
        const int t = (l == j) ? k : l;
        r.taxa = {i, j, t, t};
        r.shared = (k == i) ? 0 : 1;
        r.q_first = (l != j);
    } else {
        r.taxa = {i, j, k, l};
    }
    return r;
}

// Which way A, the sum over patterns of prob x s_p x s_q, is computed.
enum class Route { fast, reference };

// How the small tree of a pair of pairs is made.
enum class Fit { least_squares, tree_distances };

// The reference route: full pattern-probability vectors, summed pattern by
// pattern for every pair of pairs. Its tables are made once per call.
class CrossSum {
public:
    // The tables list all a^3 and a^4 state patterns, one run of values per local taxon: 64 and
    // 256 patterns for DNA, 8000 and 160000 for 20 states. The larger count sizes probs_, and
    // triplets use its first n3_ cells. The model is held by reference and must outlive the
    // object.
    explicit CrossSum(const SubstModel& model) : model_(model), a_(model.nchar) {
        n3_ = a_ * a_ * a_;
        n4_ = n3_ * a_;
        t3_.resize(3 * static_cast<std::size_t>(n3_));
        t4_.resize(4 * static_cast<std::size_t>(n4_));
        all_sitepatt(a_, 3, t3_);
        all_sitepatt(a_, 4, t4_);
        probs_.resize(n4_);
    }

    // A for the pair of pairs, on the tree that `fit` makes from d (n x n).
    double operator()(const PairOfPairs& pp, Fit fit, int n, std::span<const double> d, std::span<const double> sp,
                      std::span<const double> sq) {
        const auto& t = pp.taxa;
        // The arguments are local indices. The local order need not ascend, as in 0, 3, 1, so
        // entries on both sides of the diagonal are read and d has to be symmetric.
        auto dd = [&](int x, int y) { return d[at(t[y], t[x], n)]; };
        const std::span<const int> taxa(t.data(), pp.triplet ? 3 : 4);
        const int a = a_;
        double A = 0.0;
        if (pp.triplet) {
            if (fit == Fit::least_squares)
                pr3LS(a, n, t3_, taxa, d, model_, probs_);
            else
                pr3LStree(a, t3_, dd(0, 1), dd(0, 2), dd(1, 2), model_, probs_);
            for (int c = 0; c < n3_; ++c) {
                const int x0 = t3_[c], x1 = t3_[n3_ + c], x2 = t3_[2 * n3_ + c];
                // A score table is indexed by the lower taxon's state plus a times the higher
                // taxon's, and x2 belongs to the taxon that p lacks. If the shared taxon is q's
                // lower one its state comes first, otherwise second: for DNA with x1 = 3 and x2 =
                // 1 that is 3 + 4 x 1 = 7 against 1 + 4 x 3 = 13.
                const int cq = pp.shared == 0 ? x0 + a * x2 : pp.q_first ? x1 + a * x2 : x2 + a * x1;
                A += probs_[c] * sp[x0 + a * x1] * sq[cq];
            }
        } else {
            if (fit == Fit::least_squares)
                pr4LS(a, n, t4_, taxa, d, model_, probs_);
            else
                pr4LStree_eff(a, t4_, dd(0, 1), dd(0, 2), dd(0, 3), dd(1, 2), dd(1, 3), dd(2, 3), model_, probs_);
            for (int c = 0; c < n4_; ++c) {
                const int x0 = t4_[c], x1 = t4_[n4_ + c], x2 = t4_[2 * n4_ + c], x3 = t4_[3 * n4_ + c];
                // With no shared taxon the local order is i, j, k, l, so p reads states 0 and 1
                // and q reads states 2 and 3.
                A += probs_[c] * sp[x0 + a * x1] * sq[x2 + a * x3];
            }
        }
        return A;
    }

private:
    const SubstModel& model_;
    int a_;
    int n3_ = 0, n4_ = 0;
    std::vector<int> t3_, t4_;
    std::vector<double> probs_;
};

// Blocks of one pair at distance t on the two-taxon tree (first derivative).
void pair_blocks(const SubstModel& model, double t, std::span<double> P, std::span<double> dP) {
    // A two-taxon tree is a single join. The whole distance lies on the branch of taxon 0 and the
    // other branch has length 0.
    const std::array<utreec_join, 1> tc = {utreec_join{0, 1, t, 0}};
    // Only first derivatives are asked for, so the last output gets room for one double.
    double dummy = 0.0;
    transm_rate(model, 2, tc, 1, P, dP, std::span<double>(&dummy, 1));
}

// The P and dP blocks (blk doubles each) of the pair that a thread works on,
// one set per thread of the loop.
class PairBlocks {
public:
    // For DNA with four classes blk is 4 x 4 x 4 = 64: slot 3 starts at 2 x 64 x 3 = 384 and its
    // dP block at 448.
    explicit PairBlocks(std::size_t blk)
        : blk_(blk), slots_(threads::slots_for(0)), data_(2 * blk * static_cast<std::size_t>(slots_)) {}
    int slots() const { return slots_; }
    // The spans point into data_ and die with this object. The next iteration in the same slot
    // overwrites them, so results must be taken out before an iteration ends.
    std::array<std::span<double>, 2> at(int slot) {
        const auto mine = std::span<double>(data_).subspan(2 * blk_ * static_cast<std::size_t>(slot), 2 * blk_);
        return {mine.first(blk_), mine.last(blk_)};
    }

private:
    std::size_t blk_;
    // Initialised before data_, whose size depends on it.
    int slots_;
    std::vector<double> data_;
};

// Keeps dcov symmetric. In the parallel loops each unordered pair (p, q) belongs to one iteration,
// so the two stores need no lock.
void mirror(std::span<double> dcov, int npairs, int p, int q, double v) {
    dcov[at(q, p, npairs)] = v;
    dcov[at(p, q, npairs)] = v;
}

// Needs i < j. With n = 5, pair (1,3) is at 1 x 5 - 1 + 3 - 1 - 1 = 5, after the four pairs of
// taxon 0 and (1,2).
int pair_at(int n, int i, int j) { return i * n - i * (i + 1) / 2 + j - i - 1; }

// Small trees fitted to the same taxa in another local order agree up to the
// rounding of the fit; beyond that, the order's own tree is used.
bool same_tree(const double* x, const double* y, int m, double tol) {
    // Negating the <= makes a NaN difference count as a mismatch, so the caller falls back on the
    // order's own tree.
    for (int e = 0; e < m; ++e)
        if (!(std::abs(x[e] - y[e]) <= tol)) return false;
    return true;
}

// The fast route: every set of three or four taxa is visited once, its small
// tree and transition blocks are made once, and the three pairs of pairs drawn
// from it are summed from those blocks read in each pair's local order.
class SetSums {
public:
    // P_ and alt_ have room for five edges per rate class, the four leaves and the inner edge of a
    // quartet; a triplet needs only three. The model, distances and scores are borrowed and must
    // outlive the object. The buffers are reused from call to call, so one object serves one
    // thread at a time.
    SetSums(const SubstModel& model, Fit fit, int n, std::span<const double> d, std::span<const double> scores)
        : model_(model), fit_(fit), n_(n), d_(d), scores_(scores.data()), nn_(sqr(model.nchar)),
          blocks_(model), P_(5 * nn_ * model.nrate()), alt_(5 * nn_ * model.nrate()), work_(3 * nn_) {}

    // A of ((a,b),(a,c)), ((a,b),(b,c)), ((a,c),(b,c)), a < b < c.
    std::array<double, 3> triplet(int a, int b, int c) {
        // These are the local orders that classify gives: a, b, c for the first two pairs of pairs
        // and a, c, b for ((a,c),(b,c)). A fit in another order may round differently, hence the
        // second star.
        const std::array<int, 3> o0 = {a, b, c}, o1 = {a, c, b};
        const auto t0 = star(o0), t1 = star(o1);
        const std::size_t stride = 3 * nn_;
        blocks_.star(t0, P_);
        const double* P1 = P_.data();
        // The first star read in the order a, c, b: the lengths of b and c change places, and the
        // sum takes block 2 for local taxon 1 and block 1 for local taxon 2. No new blocks are
        // needed while the two fits agree.
        std::array<int, 3> leaf1 = {0, 2, 1};
        const std::array<double, 3> mapped = {t0[0], t0[2], t0[1]};
        // When the fits differ by more than rounding, the third sum gets blocks made from t1.
        // Those are already in local order, so leaf1 becomes the identity.
        if (!same_tree(mapped.data(), t1.data(), 3, tol(o0.data(), 3))) {
            blocks_.star(t1, alt_);
            P1 = alt_.data();
            leaf1 = {0, 1, 2};
        }
        const double *sab = S(a, b), *sac = S(a, c), *sbc = S(b, c);
        // The two arguments after the leaf order are what classify calls shared and q_first: 0 and
        // true for pairs meeting in a, 1 and true in b, 1 and false in c, the higher taxon of both
        // pairs.
        return {triplet_score_sum(model_, P_.data(), stride, {0, 1, 2}, 0, true, sab, sac, work_.data()),
                triplet_score_sum(model_, P_.data(), stride, {0, 1, 2}, 1, true, sab, sbc, work_.data()),
                triplet_score_sum(model_, P1, stride, leaf1, 1, false, sac, sbc, work_.data())};
    }

    // A of ((a,b),(c,d)), ((a,c),(b,d)), ((a,d),(b,c)), a < b < c < d.
    std::array<double, 3> quartet(int a, int b, int c, int d) {
        // Local order of each pair of pairs, as positions in (a, b, c, d).
        static constexpr std::array<std::array<int, 4>, 3> perm = {{{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}}};
        const std::array<int, 4> taxa = {a, b, c, d};
        const std::size_t stride = 5 * nn_;
        const double t = tol(taxa.data(), 4);
        std::array<double, 3> A{};
        QuartetTree canon;
        // Order 0 has to come first, because it sets canon and fills P_, which orders 1 and 2
        // read.
        for (int o = 0; o < 3; ++o) {
            const auto& pm = perm[o];
            const std::array<int, 4> local = {taxa[pm[0]], taxa[pm[1]], taxa[pm[2]], taxa[pm[3]]};
            const QuartetTree own = quartet(local);
            const double* P = P_.data();
            std::array<int, 5> leaf = {pm[0], pm[1], pm[2], pm[3], 4};
            int type = own.type;
            if (o == 0) {
                canon = own;
                blocks_.quartet(canon.bl, P_);
            } else {
                // The canonical tree seen in this local order: taxon 0's cherry
                // partner sits at local position type+1.
                int pos = 1;
                while (pm[pos] != canon.type + 1) ++pos;
                // The canonical lengths put in this local order. If the canonical type is 0, a is
                // joined with b; in the order a, c, b, d taxon b stands at position 2, so pos is 2
                // and the same topology is called type 1 here.
                const std::array<double, 5> mapped = {canon.bl[pm[0]], canon.bl[pm[1]], canon.bl[pm[2]],
                                                      canon.bl[pm[3]], canon.bl[4]};
                // With no internal edge every topology is the same tree.
                const bool star = mapped[4] <= t && own.bl[4] <= t;
                if (same_tree(mapped.data(), own.bl.data(), 5, t) && (pos - 1 == own.type || star)) {
                    // P and leaf still refer to the canonical blocks, so only the topology has to
                    // be renamed for the local order.
                    type = pos - 1;
                } else {
                    // Written to alt_ and not P_, since order 2 may still need the canonical
                    // blocks after order 1 failed to match. The blocks are in local order already,
                    // hence the identity in leaf.
                    blocks_.quartet(own.bl, alt_);
                    P = alt_.data();
                    leaf = {0, 1, 2, 3, 4};
                }
            }
            // Each row of perm puts the lower taxon first within both of its pairs, as the pair
            // position computed in S requires.
            A[o] = quartet_score_sum(model_, type, P, stride, leaf, S(local[0], local[1]), S(local[2], local[3]),
                                     work_.data());
        }
        return A;
    }

private:
    // Row y, column x. The local orders also ask for pairs with x > y, such as (c, b), so both
    // triangles of d are read.
    double dist(int x, int y) const { return d_[at(y, x, n_)]; }
    const double* S(int x, int y) const { return scores_ + nn_ * pair_at(n_, x, y); }

    // A few ulps of the distances involved: the lengths are short sums of them.
    double tol(const int* t, int m) const {
        double s = 0.0;
        for (int x = 0; x < m; ++x)
            for (int y = x + 1; y < m; ++y) s += std::abs(dist(t[x], t[y]));
        // Six distances of 0.5 add up to 3 and give 64 x 2.2e-16 x 3, about 4.3e-14. If all
        // distances are 0 the bound is 0 and the lengths must agree exactly.
        return 64 * std::numeric_limits<double>::epsilon() * s;
    }

    // For a given Fit value this has to make the same tree as CrossSum does, or the fast and the
    // reference route would give different covariances.
    std::array<double, 3> star(const std::array<int, 3>& t) const {
        if (fit_ == Fit::least_squares) return star_ls(n_, t, d_);
        return star_threepoint(dist(t[0], t[1]), dist(t[0], t[2]), dist(t[1], t[2]));
    }
    QuartetTree quartet(const std::array<int, 4>& t) const {
        if (fit_ == Fit::least_squares) return quartet_ls(n_, t, d_);
        return quartet_fourpoint(dist(t[0], t[1]), dist(t[0], t[2]), dist(t[0], t[3]), dist(t[1], t[2]),
                                 dist(t[1], t[3]), dist(t[2], t[3]));
    }

    const SubstModel& model_;
    Fit fit_;
    int n_;
    std::span<const double> d_;
    const double* scores_;
    std::size_t nn_;
    SmallTreeBlocks blocks_;
    std::vector<double> P_, alt_, work_;
};

// The message for the first pair of pairs, in walking order, whose taxa share
// no valid site: M would be 0 and every element infinite.
[[noreturn]] void throw_siteless(int n, const SiteMask& mask, std::span<const TaxonName> names) {
    // Called once some set is known to have no common site, so the second full walk costs time
    // only in a run that is ending. Walking p, then q > p, names the same taxa whichever thread
    // met the gap.
    const int npairs = n * (n - 1) / 2;
    int i = 0, j = 0;
    for (int p = 0; p < npairs; ++p) {
        new_pair(n - 1, i, j);
        // (k, l) starts at p's own pair, and the first new_pair moves it on to p + 1.
        int k = i, l = j;
        for (int q = p + 1; q < npairs; ++q) {
            new_pair(n - 1, k, l);
            if (mask.common(i, j, k, l) != 0) continue;
            const PairOfPairs pp = classify(i, j, k, l);
            std::string who =
                label(names, pp.taxa[0]) + ", " + label(names, pp.taxa[1]) + ", " + label(names, pp.taxa[2]);
            if (!pp.triplet) who += ", " + label(names, pp.taxa[3]);
            throw InputError("no site is comparable across taxa " + who + "\n");
        }
    }
    // The caller saw a set without common sites in this same mask, so the walk throws before it
    // gets here.
    SKV_ASSERT(false);
    throw InputError("no site is comparable across some taxa\n");
}

// Off-diagonal elements of the pattern methods through SetSums. With
// `with_R` (least squares) each is scaled by its common sites; otherwise the
// fewest common sites are returned (the caller's divisor).
//
// The sets are handed out by their two lowest taxa (a, b), each to one thread
// with a SetSums of its own; every element belongs to exactly one set, and M
// is a minimum, so neither depends on the thread that made it.
int set_cov(Fit fit, int n, const SiteMask& mask, const SubstModel& model, std::span<const double> d,
            std::span<const double> scores, std::span<double> dcov, bool with_R, int M,
            std::span<const TaxonName> names) {
    const int npairs = n * (n - 1) / 2;
    const int nslots = threads::slots_for(0);
    std::vector<SetSums> sums;
    sums.reserve(static_cast<std::size_t>(nslots));
    for (int k = 0; k < nslots; ++k) sums.emplace_back(model, fit, n, d, scores);
    // Each slot lowers a minimum of its own, starting from M, so the threads need no shared
    // counter.
    std::vector<int> lowest(static_cast<std::size_t>(nslots), M);
    auto put = [&](int p, int q, double A, int R) {
        // The loop reads the diagonal and never writes it, so it must hold its per-pair values
        // beforehand. With with_R, A = 0.2, R = 500 and variances of 0.001 and 0.002, the element
        // is 0.2 x 500 x 0.001 x 0.002 = 0.0002.
        const double w = with_R ? A * R : A;
        mirror(dcov, npairs, p, q, w * dcov[at(p, p, npairs)] * dcov[at(q, q, npairs)]);
    };
    // An iteration whose b is n - 1 has no third taxon and does nothing. Four taxa make 4 triplets
    // and 1 quartet with 3 elements each, 15 in all, which is the number of pairs among 6
    // distances.
    threads::parallel_for_slots(npairs, nslots, [&](std::ptrdiff_t set, int slot) {
        const int ab = static_cast<int>(set);
        const auto [a, b] = pair_taxa(ab, n);
        SetSums& sums_here = sums[static_cast<std::size_t>(slot)];
        int m = lowest[static_cast<std::size_t>(slot)];
        // throw_siteless names the first siteless pair of pairs in walking
        // order, whichever set meets one.
        auto common = [&](int w, int x, int y, int z) {
            const int R = mask.common(w, x, y, z);
            // When elements are scaled by R, a set without common sites gives elements of 0 and
            // the run goes on. Otherwise the smallest count becomes the divisor, so a count of 0
            // has to stop the run here.
            if (!with_R && R == 0) throw_siteless(n, mask, names);
            m = std::min(m, R);
            return R;
        };
        for (int c = b + 1; c < n; ++c) {
            const int R3 = common(a, b, c, c);
            const auto A3 = sums_here.triplet(a, b, c);
            const int ac = pair_at(n, a, c), bc = pair_at(n, b, c);
            put(ab, ac, A3[0], R3);
            put(ab, bc, A3[1], R3);
            put(ac, bc, A3[2], R3);
            for (int e = c + 1; e < n; ++e) {
                const int R4 = common(a, b, c, e);
                const auto A4 = sums_here.quartet(a, b, c, e);
                put(ab, pair_at(n, c, e), A4[0], R4);
                put(ac, pair_at(n, b, e), A4[1], R4);
                put(pair_at(n, a, e), bc, A4[2], R4);
            }
        }
        lowest[static_cast<std::size_t>(slot)] = m;
    });
    // A slot that ran no iteration still holds M, so it cannot disturb the minimum.
    return *std::min_element(lowest.begin(), lowest.end());
}

// set_cov's elements by the reference route, pair of pairs by pair of pairs
// in walking order.
int cross_cov(Fit fit, int n, const SiteMask& mask, const SubstModel& model, std::span<const double> d,
              std::span<const double> scores, std::span<double> dcov, bool with_R, int M,
              std::span<const TaxonName> names) {
    const int npairs = n * (n - 1) / 2;
    const std::size_t a2 = sqr(model.nchar);
    // One object is enough because this walk is serial; its probability vector is overwritten for
    // each pair of pairs.
    CrossSum cross(model);
    int i = 0, j = 0;
    for (int p = 0; p < npairs; ++p) {
        new_pair(n - 1, i, j);
        int k = i, l = j;
        const std::span<const double> sp(scores.data() + a2 * p, a2);
        for (int q = p + 1; q < npairs; ++q) {
            new_pair(n - 1, k, l);
            const int R = mask.common(i, j, k, l);
            if (!with_R && R == 0) throw_siteless(n, mask, names);
            M = std::min(M, R);
            const double A =
                cross(classify(i, j, k, l), fit, n, d, sp, std::span<const double>(scores.data() + a2 * q, a2));
            const double w = with_R ? A * R : A;
            mirror(dcov, npairs, p, q, w * dcov[at(p, p, npairs)] * dcov[at(q, q, npairs)]);
        }
    }
    return M;
}

// Both routes read the diagonal of dcov and the scores and write everything else, so the caller
// must have finished both. The result is the smaller of M and the fewest common sites met.
int off_diagonal(Route route, Fit fit, int n, const SiteMask& mask, const SubstModel& model,
                 std::span<const double> d, std::span<const double> scores, std::span<double> dcov, bool with_R,
                 int M, std::span<const TaxonName> names) {
    if (route == Route::fast) return set_cov(fit, n, mask, model, d, scores, dcov, with_R, M, names);
    return cross_cov(fit, n, mask, model, d, scores, dcov, with_R, M, names);
}

void pattern_cov_ls(Route route, int nchar, int L, int n, std::span<const int> seq_codes,
                    std::span<const int> pair_counts, std::span<const int> pair_sites, const SubstModel& model,
                    std::span<const double> dmat, std::span<const double> pair_pmat,
                    std::span<const double> pair_dpmat, std::span<double> dcov, std::span<const TaxonName> names) {
    // Block sizes are taken from nchar here and from the model inside the small-tree sums, so the
    // two have to agree.
    SKV_ASSERT(model.nchar == nchar);
    const int npairs = n * (n - 1) / 2;
    const std::size_t a2 = sqr(nchar), blk = a2 * model.nrate();
    require_pair_sites(n, pair_sites, names);
    // With two taxa there is no triplet or quartet, and dmat is not read.
    if (n >= 3) require_finite(n, dmat, names);
    std::fill_n(dcov.begin(), sqr(npairs), 0.0);
    std::vector<double> scores(a2 * npairs);
    threads::parallel_for(npairs, [&](std::ptrdiff_t pp) {
        const int p = static_cast<int>(pp);
        // The entry is the variance 1 / (n_p x I_p), I_p being the information per site. An
        // off-diagonal element therefore comes out as R / (n_p x n_q) times A / (I_p x I_q).
        dcov[at(p, p, npairs)] =
            dpair_pr(nchar, pair_sites[p], pair_counts.subspan(a2 * p, a2), model.rate_probs, model.freq,
                     pair_pmat.subspan(blk * p, blk), pair_dpmat.subspan(blk * p, blk),
                     std::span<double>(scores).subspan(a2 * p, a2), 1);
    });
    const SiteMask mask(nchar, L, n, seq_codes);
    // The returned minimum is not used, since each element already carries its own number of
    // sites; that is why 0 can be passed for M.
    off_diagonal(route, Fit::least_squares, n, mask, model, dmat, scores, dcov, true, 0, names);
}

// Unlike the least-squares method, this one makes the blocks anew at the tree's path lengths and
// divides the whole matrix by a single number of sites.
void pattern_cov_tree(Route route, int nchar, int L, int n, std::span<const int> seq_codes,
                      std::span<const int> pair_counts, std::span<const int> pair_sites, const SubstModel& model,
                      std::span<const double> tree_dmat, std::span<double> dcov, std::span<const TaxonName> names) {
    SKV_ASSERT(model.nchar == nchar);
    const int npairs = n * (n - 1) / 2;
    const std::size_t a2 = sqr(nchar), blk = a2 * model.nrate();
    require_pair_sites(n, pair_sites, names);
    if (n >= 3) require_finite(n, tree_dmat, names);
    std::fill_n(dcov.begin(), sqr(npairs), 0.0);
    std::vector<double> scores(a2 * npairs);
    PairBlocks blocks(blk);
    threads::parallel_for_slots(npairs, blocks.slots(), [&](std::ptrdiff_t pp, int slot) {
        const int p = static_cast<int>(pp);
        const auto [i, j] = pair_taxa(p, n);
        const auto [P, dP] = blocks.at(slot);
        pair_blocks(model, tree_dmat[at(j, i, n)], P, dP);
        // Per-site inverse information: n_p times the variance of n_p sites.
        dcov[at(p, p, npairs)] =
            pair_sites[p] * dpair_pr(nchar, pair_sites[p], pair_counts.subspan(a2 * p, a2), model.rate_probs,
                                     model.freq, P, dP, std::span<double>(scores).subspan(a2 * p, a2), 1);
    });
    // Starting from the smallest pair count gives two taxa, which have no triplet, a proper
    // divisor: with 900 sites a per-site value of 0.5 becomes 0.5 / 900. The test on npairs keeps
    // min_element from being dereferenced on an empty range.
    const int M = npairs > 0 ? *std::min_element(pair_sites.begin(), pair_sites.begin() + npairs) : 0;
    const SiteMask mask(nchar, L, n, seq_codes);
    const double m = off_diagonal(route, Fit::tree_distances, n, mask, model, tree_dmat, scores, dcov, false, M, names);
    // The division covers the diagonal too, so it has to wait until off_diagonal has used the
    // per-site values. A diagonal entry of 0.5 with m = 800 ends as 0.000625, whatever the pair's
    // own site count.
    threads::parallel_for(npairs, [&, m](std::ptrdiff_t row) {
        for (int q = 0; q < npairs; ++q) dcov[at(static_cast<int>(row), q, npairs)] /= m;
    });
}

// Diagonal of the observed-pattern method: observed-weight variances and scores.
std::vector<double> observed_diagonal(int nchar, int n, std::span<const int> pair_counts,
                                      std::span<const int> pair_sites, std::span<const double> rate_probs,
                                      std::span<const double> freq, std::span<const double> pair_pmat,
                                      std::span<const double> pair_dpmat, std::span<double> dcov,
                                      std::span<const TaxonName> names) {
    const int npairs = n * (n - 1) / 2;
    const std::size_t a2 = sqr(nchar), blk = a2 * rate_probs.size();
    require_pair_sites(n, pair_sites, names);
    std::fill_n(dcov.begin(), sqr(npairs), 0.0);
    // Table p begins at a2 x p, for DNA at 80 for pair 5. Each iteration writes its own table and
    // its own diagonal entry, so the threads do not meet.
    std::vector<double> scores(a2 * npairs);
    threads::parallel_for(npairs, [&](std::ptrdiff_t pp) {
        const int p = static_cast<int>(pp);
        dcov[at(p, p, npairs)] =
            dpair_pr(nchar, pair_sites[p], pair_counts.subspan(a2 * p, a2), rate_probs, freq,
                     pair_pmat.subspan(blk * p, blk), pair_dpmat.subspan(blk * p, blk),
                     std::span<double>(scores).subspan(a2 * p, a2), 0);
    });
    return scores;
}

double information(int nchar, int n_p, std::span<const int> counts, std::span<const double> rate_probs,
                   std::span<const double> freq, std::span<const double> P, std::span<const double> dP,
                   double* scores, int expected) {
    const std::size_t a2 = sqr(nchar);
    const int nrate = static_cast<int>(rate_probs.size());
    double sum = 0.0;
    for (int g = 0; g < nchar; ++g)
        for (int f = 0; f < nchar; ++f) {
            // The first taxon's state f runs fastest, and the readers of the score tables rely on
            // this order: in DNA, states 2 and 1 are cell 2 + 4 x 1 = 6.
            const std::size_t cell = f + static_cast<std::size_t>(nchar) * g;
            double F = 0.0, D = 0.0;
            for (int k = 0; k < nrate; ++k) {
                F += rate_probs[k] * freq[f] * P[a2 * k + cell];
                D += rate_probs[k] * freq[f] * dP[a2 * k + cell];
            }
            // With expected weights a cell of probability 0 gets the score 0 instead of a division
            // by 0, so the table stays usable in the products taken later.
            const double score = (expected != 0 && F == 0.0) ? 0.0 : D / F;
            if (scores) scores[cell] = score;
            const double w = expected != 0 ? F : static_cast<double>(counts[cell]) / static_cast<double>(n_p);
            // A cell of weight 0 is skipped and not added as 0 x score squared: its score may be
            // infinite or NaN, and the product would then spoil the sum.
            if (w > 0) sum += w * score * score;
        }
    return 1.0 / (n_p * sum);
}

}  // namespace

void require_finite_covariance(int n, std::span<const double> dcov, std::span<const TaxonName> names,
                               const std::string& source) {
    const int npairs = n * (n - 1) / 2;
    SKV_ASSERT(dcov.size() >= sqr(npairs));
    // Row by row, so that the first element found is that of the lowest pairs.
    for (int p = 0; p < npairs; ++p)
        for (int q = 0; q < npairs; ++q) {
            // The taxa are worked out from p and q only when a message is needed. source opens
            // that message, so it has to read as the subject of the sentence.
            if (std::isfinite(dcov[at(p, q, npairs)])) continue;
            const auto [i, j] = pair_taxa(p, n);
            const auto [k, l] = pair_taxa(q, n);
            throw InputError(source + " holds a number that is not finite, for the distances " + label(names, i) +
                             "-" + label(names, j) + " and " + label(names, k) + "-" + label(names, l) + "\n");
        }
}

double dpair_pr(int nchar, int n_p, std::span<const int> counts, std::span<const double> rate_probs,
                std::span<const double> freq, std::span<const double> P, std::span<const double> dP,
                std::span<double> scores, int expected) {
    // A score is stored for each of the nchar x nchar cells, also for those that add nothing to
    // the sum.
    SKV_ASSERT(scores.size() >= sqr(nchar));
    return information(nchar, n_p, counts, rate_probs, freq, P, dP, scores.data(), expected);
}

double dpair_var(int nchar, int n_p, std::span<const int> counts, std::span<const double> rate_probs,
                 std::span<const double> freq, std::span<const double> P, std::span<const double> dP, int expected) {
    // The null pointer makes information skip storing the scores; the number returned is the one
    // dpair_pr gives.
    return information(nchar, n_p, counts, rate_probs, freq, P, dP, nullptr, expected);
}

void varmldistf(int nchar, int n, std::span<const int> pair_counts, std::span<const int> pair_sites,
                std::span<const double> rate_probs, std::span<const double> freq, std::span<const double> pair_pmat,
                std::span<const double> pair_dpmat, int expected, std::span<double> dvar,
                std::span<const TaxonName> taxon_names) {
    // Comes before the loop because n_p is a divisor there.
    require_pair_sites(n, pair_sites, taxon_names);
    const int npairs = n * (n - 1) / 2;
    const std::size_t a2 = sqr(nchar), blk = a2 * rate_probs.size();
    threads::parallel_for(npairs, [&](std::ptrdiff_t p) {
        dvar[p] = dpair_var(nchar, pair_sites[p], pair_counts.subspan(a2 * p, a2), rate_probs, freq,
                            pair_pmat.subspan(blk * p, blk), pair_dpmat.subspan(blk * p, blk), expected);
    });
    // Run after the parallel loop, so the pair named is the first in pair order and does not
    // depend on the threads.
    require_usable_variances(n, dvar, taxon_names);
}

// The variances at the path lengths of a tree: each iteration makes its pair's blocks in its slot
// and uses them at once. The weights are the model's probabilities, so the values in pair_counts
// do not affect the result.
void varmldistf_tree(int nchar, int n, std::span<const int> pair_counts, std::span<const int> pair_sites,
                     const SubstModel& model, std::span<const double> tree_dmat, std::span<double> dvar,
                     std::span<const TaxonName> taxon_names) {
    SKV_ASSERT(model.nchar == nchar);
    require_pair_sites(n, pair_sites, taxon_names);
    const std::size_t a2 = sqr(nchar), blk = a2 * model.nrate();
    PairBlocks blocks(blk);
    threads::parallel_for_slots(n * (n - 1) / 2, blocks.slots(), [&](std::ptrdiff_t p, int slot) {
        const auto [i, j] = pair_taxa(static_cast<int>(p), n);
        const auto [P, dP] = blocks.at(slot);
        pair_blocks(model, tree_dmat[at(j, i, n)], P, dP);
        dvar[p] = dpair_var(nchar, pair_sites[p], pair_counts.subspan(a2 * p, a2), model.rate_probs, model.freq, P,
                            dP, 1);
    });
    require_usable_variances(n, dvar, taxon_names);
}

// Steps through the pairs in the order of pair_index; last is n - 1. From (0,0) the first step
// gives (0,1), and with n = 4 pair (0,3) is followed by (1,2). Nothing marks the end: after (2,3)
// it would give (3,4), so callers count up to npairs themselves.
void new_pair(int last, int& i, int& j) {
    if (j < last) {
        ++j;
    } else {
        ++i;
        j = i + 1;
    }
}

void dnacov_fr(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
               std::span<const int> pair_sites, std::span<const double> rate_probs, std::span<const double> freq,
               std::span<const double> pair_pmat, std::span<const double> pair_dpmat, std::span<double> dcov,
               std::span<const TaxonName> taxon_names) {
    // This also clears dcov and sets its diagonal, which the loop below multiplies by.
    const std::vector<double> scores = observed_diagonal(nchar, n, pair_counts, pair_sites, rate_probs, freq,
                                                         pair_pmat, pair_dpmat, dcov, taxon_names);
    const int npairs = n * (n - 1) / 2;
    const std::size_t a2 = sqr(nchar);
    // Cell of pair p at every site, -1 where a taxon has no state: made once
    // per p (in a row of the thread's own), then one pass over the sites per q.
    // nchar and L by value: through references the compiler must reload them
    // after every store to a cell, and the site loops ran 1.7 times slower.
    const int nslots = threads::slots_for(0);
    std::vector<int> cells(static_cast<std::size_t>(L) * static_cast<std::size_t>(nslots));
    threads::parallel_for_slots(npairs, nslots, [&, nchar, L](std::ptrdiff_t pp, int slot) {
        const int p = static_cast<int>(pp);
        const auto [i, j] = pair_taxa(p, n);
        int* cell = cells.data() + static_cast<std::size_t>(L) * static_cast<std::size_t>(slot);
        for (int s = 0; s < L; ++s) {
            const int xi = seq_codes[at(i, s, L)], xj = seq_codes[at(j, s, L)];
            cell[s] = (xi < nchar && xj < nchar) ? xi + nchar * xj : -1;
        }
        const double* sp = scores.data() + a2 * p;
        int k = i, l = j;
        for (int q = p + 1; q < npairs; ++q) {
            new_pair(n - 1, k, l);
            const double* sq = scores.data() + a2 * q;
            const int* ck = seq_codes.data() + at(k, 0, L);
            const int* cl = seq_codes.data() + at(l, 0, L);
            // A is a plain sum over sites and not a mean, because the two variances it is
            // multiplied by already contain 1 / n_p and 1 / n_q.
            double A = 0.0;
            for (int s = 0; s < L; ++s)
                if (cell[s] >= 0 && ck[s] < nchar && cl[s] < nchar) A += sp[cell[s]] * sq[ck[s] + nchar * cl[s]];
            mirror(dcov, npairs, p, q, A * dcov[at(p, p, npairs)] * dcov[at(q, q, npairs)]);
        }
    });
}

void dnacov_pr(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
               std::span<const int> pair_sites, const SubstModel& model, std::span<const double> dmat,
               std::span<const double> pair_pmat, std::span<const double> pair_dpmat, std::span<double> dcov,
               std::span<const TaxonName> taxon_names) {
    pattern_cov_ls(Route::fast, nchar, L, n, seq_codes, pair_counts, pair_sites, model, dmat, pair_pmat, pair_dpmat,
                   dcov, taxon_names);
}

void dnacov_prtree(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
                   std::span<const int> pair_sites, const SubstModel& model, std::span<const double> tree_dmat,
                   std::span<double> dcov, std::span<const TaxonName> taxon_names) {
    pattern_cov_tree(Route::fast, nchar, L, n, seq_codes, pair_counts, pair_sites, model, tree_dmat, dcov,
                     taxon_names);
}

namespace reference {

void dnacov_fr(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
               std::span<const int> pair_sites, std::span<const double> rate_probs, std::span<const double> freq,
               std::span<const double> pair_pmat, std::span<const double> pair_dpmat, std::span<double> dcov,
               std::span<const TaxonName> taxon_names) {
    const std::vector<double> scores = observed_diagonal(nchar, n, pair_counts, pair_sites, rate_probs, freq,
                                                         pair_pmat, pair_dpmat, dcov, taxon_names);
    const int npairs = n * (n - 1) / 2;
    const std::size_t a2 = sqr(nchar);
    std::vector<int> rows(4 * static_cast<std::size_t>(L));
    std::vector<int> counts;
    int i = 0, j = 0;
    for (int p = 0; p < npairs; ++p) {
        new_pair(n - 1, i, j);
        int k = i, l = j;
        for (int q = p + 1; q < npairs; ++q) {
            new_pair(n - 1, k, l);
            const std::array<int, 4> t = {i, j, k, l};
            // patt_freq packs the distinct columns into rows, which are then read with stride
            // ncol, so the four sequences have to be copied in afresh for each pair of pairs.
            for (int r = 0; r < 4; ++r)
                std::copy_n(seq_codes.begin() + at(t[r], 0, L), L, rows.begin() + at(r, 0, L));
            const int ncol = patt_freq(4, L, rows, counts);
            double A = 0.0;
            // A column that occurs counts[c] times is added once with that factor, which equals
            // the site-by-site sum up to rounding. Columns in which a taxon has no state are left
            // out.
            for (int c = 0; c < ncol; ++c) {
                const int x0 = rows[c], x1 = rows[ncol + c], x2 = rows[2 * ncol + c], x3 = rows[3 * ncol + c];
                if (x0 < nchar && x1 < nchar && x2 < nchar && x3 < nchar)
                    A += counts[c] * scores[a2 * p + x0 + nchar * x1] * scores[a2 * q + x2 + nchar * x3];
            }
            mirror(dcov, npairs, p, q, A * dcov[at(p, p, npairs)] * dcov[at(q, q, npairs)]);
        }
    }
}

void dnacov_pr(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
               std::span<const int> pair_sites, const SubstModel& model, std::span<const double> dmat,
               std::span<const double> pair_pmat, std::span<const double> pair_dpmat, std::span<double> dcov,
               std::span<const TaxonName> taxon_names) {
    pattern_cov_ls(Route::reference, nchar, L, n, seq_codes, pair_counts, pair_sites, model, dmat, pair_pmat,
                   pair_dpmat, dcov, taxon_names);
}

void dnacov_prtree(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
                   std::span<const int> pair_sites, const SubstModel& model, std::span<const double> tree_dmat,
                   std::span<double> dcov, std::span<const TaxonName> taxon_names) {
    pattern_cov_tree(Route::reference, nchar, L, n, seq_codes, pair_counts, pair_sites, model, tree_dmat, dcov,
                     taxon_names);
}

}  // namespace reference

// Modes 0 and 6 use the observed sites, 1 and 7 the path lengths of a tree, 3 the small
// least-squares trees and 5 the per-site scores. Other values leave dcov as the caller filled it.
void covmldistf(int nchar, int L, int n, std::span<const int> seq_codes, std::span<const int> pair_counts,
                std::span<const int> pair_sites, const SubstModel& model, std::span<const double> pair_pmat,
                std::span<const double> pair_dpmat, std::span<const double> pair_d2pmat, std::span<double> dmat,
                int cov_mode, std::FILE* covtree, std::span<TaxonName> taxon_names, std::span<double> dcov,
                std::span<double> dcov_eigvec, std::span<double> dcov_eigval) {
    const int npairs = n * (n - 1) / 2;
    switch (cov_mode) {
        case 0:
        case 6:
            dnacov_fr(nchar, L, n, seq_codes, pair_counts, pair_sites, model.rate_probs, model.freq, pair_pmat,
                      pair_dpmat, dcov, taxon_names);
            break;
        case 1:
        case 7: {
            std::vector<double> tree_dmat(sqr(n));
            std::vector<utreec_join> tc(n - 1);
            if (covtree) {
                try {
                    read_treecsnl(covtree, n, taxon_names, tc, 1);
                } catch (const TreeError& e) {
                    // A tree that cannot be used is a fault of the input, so the error is passed
                    // on as an InputError with covtree in front.
                    throw InputError(std::string("covtree: ") + e.what() + "\n");
                }
                utreec2dmat(n, tc, tree_dmat);
            } else {
                // Neighbour joining overwrites part of dmat; the fit needs it whole.
                const std::vector<double> saved(dmat.begin(), dmat.begin() + sqr(n));
                nju(n, dmat, tc);
                std::copy(saved.begin(), saved.end(), dmat.begin());
                // Works from the joins in tc and the restored ML distances and puts the path
                // lengths in tree_dmat, so the caller's dmat ends as it began.
                tree2dmat(n, dmat, tc, tree_dmat, 1e-12);
            }
            dnacov_prtree(nchar, L, n, seq_codes, pair_counts, pair_sites, model, tree_dmat, dcov, taxon_names);
            break;
        }
        case 3:
            dnacov_pr(nchar, L, n, seq_codes, pair_counts, pair_sites, model, dmat, pair_pmat, pair_dpmat, dcov,
                      taxon_names);
            break;
        case 5:
            dnacov(nchar, L, n, seq_codes, model.nrate(), model.rate_probs, pair_pmat, pair_dpmat, pair_d2pmat, dcov,
                   0);
            break;
        default:
            break;
    }
    // Mode 2 computes nothing above but is decomposed here, so dcov must already hold a covariance
    // on entry. Modes 6 and 7 make the same matrices as 0 and 1 and stop without the
    // decomposition.
    if (cov_mode <= 3 || cov_mode == 5) {
        // The decomposition is given a copy, so dcov keeps the covariance itself.
        std::copy_n(dcov.begin(), sqr(npairs), dcov_eigvec.begin());
        eigen_sym_fast(dcov_eigvec, npairs, dcov_eigval);
    }
}

}  // namespace skolvar
