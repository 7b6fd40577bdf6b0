/*
 * Climbs from a start tree to better ones by cutting off a subtree and putting it on another edge,
 * with trees kept as sorted lists of indices into a shared split pool. The plain functions do this
 * on 0/1 vectors with linear scans; the search state repeats the same steps on bit words with hash
 * lookups. spr_search is driven by its caller: a start call, then one call per statistic, then an
 * output call that resets the state. spr_run is such a caller; it fits several waiting trees in
 * parallel but hands their results over one by one, in order.
 */
#include "spr.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <queue>

#include "nnls.h"
#include "splits.h"
#include "stats.h"
#include "threads.h"
#include "treecode.h"

namespace skolvar {

namespace {

using Word = std::uint64_t;

// Both factors are widened before the product, since row times width can pass the int range: 50000
// rows of 50000 entries give 2.5e9, above 2147483647.
std::size_t at(int row, int width) { return static_cast<std::size_t>(row) * static_cast<std::size_t>(width); }
std::size_t uz(int v) { return static_cast<std::size_t>(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Plain forms over 0/1 int vectors.

void getspl_spr(int n, int e, std::span<int> out, std::span<const int> tree_spl, std::span<const int> pool,
                std::span<const int> identity) {
    auto src = e < n ? identity.subspan(at(e, n), n) : pool.subspan(at(tree_spl[e - n], n), n);
    std::copy(src.begin(), src.end(), out.begin());
}

// With six taxa, a = 110000 and d = 111100 share taxon 0, so the first test fails; a and the
// complement 000011 share none, so A = 110000 and D = 000011. Two different edges of one tree have
// exactly such a disjoint pair of sides, which is why three tests settle four cases. A and D are
// then the subtrees that point away from each other.
void getAD(int n, std::span<const int> a, std::span<const int> d, std::span<int> A, std::span<int> D) {
    auto disjoint = [&](bool ca, bool cd) {
        int s = 0;
        // Each term is 1 only for a taxon on both chosen sides, so a zero sum means that the sides
        // are disjoint.
        for (int t = 0; t < n; ++t) s += (ca ? 1 - a[t] : a[t]) * (cd ? 1 - d[t] : d[t]);
        return s == 0;
    };
    bool ca = true, cd = false;  // the untested last choice
    if (disjoint(false, false))
        ca = false, cd = false;
    else if (disjoint(false, true))
        ca = false, cd = true;
    else if (disjoint(true, true))
        ca = true, cd = true;
    for (int t = 0; t < n; ++t) {
        A[t] = ca ? 1 - a[t] : a[t];
        D[t] = cd ? 1 - d[t] : d[t];
    }
}

// A result of 0 or 1 means that C separates A from D, so its edge lies on the path between them,
// and the value names the side that holds D. For A = 110000, D = 000011 and C = 111000 the result
// is 0. With -1 the edge is off that path and a move of A leaves its split unchanged.
int checkC(int n, std::span<const int> A, std::span<const int> D, std::span<const int> C) {
    bool zero = true, one = true;
    for (int t = 0; t < n; ++t) {
        if (A[t] && C[t] != 1) zero = false;
        if (D[t] && C[t] == 1) zero = false;
        if (A[t] && C[t] == 1) one = false;
        if (D[t] && C[t] != 1) one = false;
    }
    return zero ? 0 : (one ? 1 : -1);
}

// Taking A over to D's side of C gives the split that this edge has after the move. The leading-1
// form gives a split and its complement one spelling, so that equal splits compare equal in the
// pool.
void upsplit_spr(int n, int b, std::span<const int> A, std::span<const int> C, std::span<int> out) {
    for (int t = 0; t < n; ++t) out[t] = (A[t] != 0 || C[t] == b) ? 1 : 0;
    split_leading1(n, out);
}

int is_termf(int n, std::span<const int> v) {
    int ones = 0;
    for (int t = 0; t < n; ++t) ones += (v[t] != 0);
    return (ones == 1 || n - ones == 1) ? 1 : 0;
}

int is_newsf(int len, int value, std::span<const int> list) {
    for (int i = 0; i < len; ++i)
        if (list[i] == value) return 0;
    return 1;
}

// One merge pass, which needs both lists ascending because p never moves back. For s1 = 1 4 7 and
// s2 = 2 4 9 it counts 1 and 7 and returns 2.
int rfone(int n, std::span<const int> s1, std::span<const int> s2) {
    const int len = n - 3;
    int count = 0;
    int p = 0;
    for (int i = 0; i < len; ++i) {
        while (p < len && s2[p] < s1[i]) ++p;
        // s2 is used up, so s1[i] and everything after it is missing from s2.
        if (p == len) return count + (len - i);
        if (s1[i] < s2[p]) ++count;
    }
    return count;
}

int rfdist(int n, std::span<const int> s1, std::span<const int> s2) { return rfone(n, s1, s2) + rfone(n, s2, s1); }

// For the list 2 5 8 9 (n = 7), start 1 and value 8, three entries remain from position 1 and one
// of them matches, so the result is 2. Entries before start are not looked at.
int rfonef(int n, int value, int start, std::span<const int> list) {
    const int len = n - 3;
    int p = start;
    while (p < len && list[p] < value) ++p;
    return (len - start) - ((p < len && list[p] == value) ? 1 : 0);
}

// The number of rows in use is ntrees, not the size of trees, which may hold spare room. tree_spl
// is read after the resize, so it must not point into trees.
int uptrees(int n, std::span<const int> tree_spl, int& ntrees, std::vector<int>& trees) {
    const int len = n - 3;
    for (int r = 0; r < ntrees; ++r)
        if (ivsame(len, std::span<const int>(trees).subspan(at(r, len), len), tree_spl)) return ntrees;
    if (trees.size() < at(ntrees + 1, len)) trees.resize(at(ntrees + 1, len));
    std::copy_n(tree_spl.begin(), len, trees.begin() + static_cast<std::ptrdiff_t>(at(ntrees, len)));
    return ++ntrees;
}

// For each ordered pair of edges, subtree A behind edge j is cut off and put on edge k, in front
// of D. Take splits 110000, 111000 and 111100, with the first as j and the last as k: A = 110000,
// D = 000011, and the new edge gets A and D together, 110011. The middle split turns into 110111,
// a terminal edge, and is dropped. The new tree is 110011, 110000 and 111100, again three splits.
void sprtrees(int n, std::span<const int> tree_spl, std::vector<int>& pool, int& nspl, int& ntrees,
              std::vector<int>& trees) {
    const int len = n - 3;
    // Copied: tree_spl may be a row of the list, which moves when it grows.
    const std::vector<int> S(tree_spl.begin(), tree_spl.begin() + len);
    std::vector<int> identity(at(n, n), 0);
    for (int t = 0; t < n; ++t) identity[at(t, n) + t] = 1;
    std::vector<int> a(n), d(n), A(n), D(n), U(n), W(n), C(n);
    std::vector<int> L;
    for (int j = 0; j <= 2 * n - 4; ++j)
        for (int k = 0; k <= 2 * n - 4; ++k) {
            if (j == k) continue;
            getspl_spr(n, j, a, S, pool, identity);
            getspl_spr(n, k, d, S, pool, identity);
            getAD(n, a, d, A, D);
            L.clear();
            for (int t = 0; t < n; ++t) U[t] = (A[t] || D[t]) ? 1 : 0;
            split_leading1(n, U);
            // The edge above A and D joined. When A and D already meet at a node, this split is
            // terminal or already in the tree, and the move gives back the same tree.
            if (!is_termf(n, U)) L.push_back(up_usplitr(n, nspl, U, pool));
            for (int m = 0; m < len; ++m) {
                if (m == j - n || m == k - n) continue;
                std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(at(S[m], n)), n, C.begin());
                const int b = checkC(n, A, D, C);
                if (b >= 0) {
                    upsplit_spr(n, b, A, C, W);
                    if (is_termf(n, W)) continue;
                    const int idx = up_usplitr(n, nspl, W, pool);
                    // Cutting A off merges two edges at its old place. If its neighbour there is a
                    // larger subtree, the changed path split equals that subtree's own split, so
                    // it turns up twice and must be entered once.
                    if (is_newsf(static_cast<int>(L.size()), idx, L)) L.push_back(idx);
                } else if (is_newsf(static_cast<int>(L.size()), S[m], L)) {
                    L.push_back(S[m]);
                }
            }
            // The splits of the cut edge and of the target edge survive the move, so they are
            // added unchanged. The loop above skipped them, and with them the count must come to
            // n-3.
            if (j >= n) L.push_back(S[j - n]);
            if (k >= n) L.push_back(S[k - n]);
            SKV_ASSERT(static_cast<int>(L.size()) == len);
            // The row comparison in uptrees and the walks of rfone need ascending indices; sorted,
            // one tree has one row.
            isort(len, L);
            uptrees(n, L, ntrees, trees);
        }
}

// ---------------------------------------------------------------------------
// The search. Splits are bit sets, the pool has a hash index, the tree list a
// hash set of evaluated trees; results are those of the plain forms above.

namespace {

// The length goes into the seed and each element is mixed into the running value, so the hash
// depends on order. Index lists must therefore be sorted before they are hashed.
template <class T>
Word hash_span(std::span<const T> v) {
    Word h = 0x9e3779b97f4a7c15ULL ^ v.size();
    for (T x : v) h = mix_bits(h ^ static_cast<Word>(x)) + 0x9e3779b97f4a7c15ULL;
    return h;
}

// Open-addressing set of row indices, each stored with its hash; the rows
// themselves live with the owner, which supplies the equality test.
class IndexTable {
public:
    template <class Eq>
    int find(Word h, Eq&& same) const {
        if (slots_.empty()) return -1;
        // Linear probing that ends at the first free slot. The loop has no other bound, so it
        // relies on insert keeping at least half of the slots free. Comparing the full hash first
        // spares most calls of the costly row comparison.
        for (std::size_t s = h & mask_;; s = (s + 1) & mask_) {
            if (slots_[s] < 0) return -1;
            if (hashes_[s] == h && same(slots_[s])) return slots_[s];
        }
    }
    void insert(Word h, int idx) {
        // Keeps the table at most half full: with 16 slots the eighth entry still fits, and the
        // ninth makes 18 > 16 and doubles the table. Duplicates are not looked for here.
        if (2 * (count_ + 1) > slots_.size()) grow();
        place(h, idx);
        ++count_;
    }
    // Keeps the storage for reuse. Old hashes may stay, because a hash is read only where the slot
    // is not -1.
    void clear() {
        std::fill(slots_.begin(), slots_.end(), -1);
        count_ = 0;
    }

private:
    void place(Word h, int idx) {
        std::size_t s = h & mask_;
        while (slots_[s] >= 0) s = (s + 1) & mask_;
        slots_[s] = idx;
        hashes_[s] = h;
    }
    void grow() {
        std::vector<int> old_slots = std::move(slots_);
        std::vector<Word> old_hashes = std::move(hashes_);
        // Starting from 16 and doubling keeps the capacity a power of two, which the use of cap -
        // 1 as a mask requires.
        const std::size_t cap = std::max<std::size_t>(16, old_slots.size() * 2);
        slots_.assign(cap, -1);
        hashes_.assign(cap, 0);
        mask_ = cap - 1;
        for (std::size_t s = 0; s < old_slots.size(); ++s)
            if (old_slots[s] >= 0) place(old_hashes[s], old_slots[s]);
    }

    std::vector<int> slots_;
    std::vector<Word> hashes_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};

// The permutation of iorder (a selection sort that swaps) for keys in
// 0..kmax, in O(K log K): the step at position i takes the first position
// holding the smallest remaining key, and position i is always the first
// position of its own key's bucket.
void iorder_small_keys(std::span<const int> key, int kmax, std::span<int> ord) {
    using MinHeap = std::priority_queue<int, std::vector<int>, std::greater<>>;
    const int K = static_cast<int>(key.size());
    std::vector<MinHeap> bucket(static_cast<std::size_t>(kmax) + 1);
    for (int i = 0; i < K; ++i) {
        ord[i] = i;
        bucket[key[i]].push(i);
    }
    int v = 0;
    for (int i = 0; i < K; ++i) {
        while (bucket[v].empty()) ++v;  // pushed keys are never below v
        const int p = bucket[v].top();
        bucket[v].pop();
        if (p != i) {
            // The entry now at position i moves to p, so its bucket must trade i for p. Position i
            // is on top there, since all smaller positions have already been taken out.
            MinHeap& own = bucket[key[ord[i]]];
            own.pop();  // position i
            own.push(p);
            std::swap(ord[i], ord[p]);
        }
    }
}

}  // namespace

// Rows of trees fall into three parts: those before ctree are evaluated, row ctree is the one
// handed out, and those up to ntrees_avail wait their turn. fvals and blm use the same row
// numbers. Pool rows are only appended, so an index stored in a tree stays valid for the whole
// search.
struct SprSearch::spr_state {
    bool initialize = true;
    int n = 0;
    int len = 0;  // n-3 splits per tree
    std::size_t words = 0;
    int keep_bl = 0;

    int nspl = 0;
    std::vector<Word> usplits;  // the pool, `words` per row, insertion order
    IndexTable pool_index;

    std::vector<int> trees;  // `len` per row
    std::vector<double> fvals;
    std::vector<double> blm;  // 2n-3 per evaluated tree when keep_bl
    IndexTable evaluated;     // rows 0..ctree

    int ctree = 0;
    long improvements = 0;
    double fopt = 0.0;
    int opt_tree = 0;
    int ntrees_avail = 0;

    // Scratch of the neighbourhood, kept so that a candidate allocates nothing.
    std::vector<Word> edge_bits, A, D, U, scratch;
    std::vector<int> S, L, cand, dist, ord;
    std::vector<std::uint32_t> in_list;  // per pool row: stamp of the list holding it
    std::uint32_t stamp = 0;
    IndexTable cand_index;
    std::unique_ptr<SplitTreeBuilder> builder;

    std::span<const int> tree_row(int r) const { return std::span<const int>(trees).subspan(at(r, len), len); }
    std::span<const Word> pool_row(int r) const {
        return std::span<const Word>(usplits).subspan(static_cast<std::size_t>(r) * words, words);
    }

    // Complement within the n taxa.
    Word full(std::size_t q) const {
        // For n = 70 the second word keeps its low 6 bits, mask 63. A multiple of 64 needs its own
        // case, because the shift would be 0 and the mask would come out empty.
        return (q + 1 < words || n % 64 == 0) ? ~Word{0} : (Word{1} << (n % 64)) - 1;
    }
    void leading1(std::span<Word> v) const {
        if (v[0] & 1) return;
        for (std::size_t q = 0; q < words; ++q) v[q] = ~v[q] & full(q);
    }
    bool trivial(std::span<const Word> v) const {
        int ones = 0;
        // The count is right only if the bits above taxon n-1 are zero, so every complement is
        // masked with full first.
        for (Word x : v) ones += std::popcount(x);
        return ones == 1 || n - ones == 1;
    }

    void start(int n_, int keep, std::span<const utreec_join> tc);
    int insert_split(std::span<const Word> v);
    // A stamp comparison replaces the scan of is_newsf. Raising stamp empties the set at once,
    // without touching in_list.
    void add_to_list(int idx) {
        if (in_list[idx] != stamp) {
            in_list[idx] = stamp;
            L.push_back(idx);
        }
    }
    void neighbourhood(int row);
    void build(int row, std::span<utreec_join> tc) const;
};

// Needs a freshly made state: the index tables and fvals are added to, not cleared. The start
// tree's splits become pool rows 0..n-4, so tree row 0 is simply 0, 1, 2 and so on.
void SprSearch::spr_state::start(int n_, int keep, std::span<const utreec_join> tc) {
    SKV_ASSERT(n_ >= 3);
    SKV_ASSERT(tc.size() >= static_cast<std::size_t>(n_ - 1));
    n = n_;
    len = n - 3;
    words = split_words(n);
    keep_bl = keep;
    std::vector<int> rows(at(len, n));
    utreec2splits(n, tc, rows);
    usplits.assign(static_cast<std::size_t>(len) * words, 0);
    for (int r = 0; r < len; ++r) {
        split2bits(n, std::span<const int>(rows).subspan(at(r, n), n),
                   std::span(usplits).subspan(static_cast<std::size_t>(r) * words, words));
        pool_index.insert(hash_span(pool_row(r)), r);
    }
    nspl = len;
    in_list.assign(static_cast<std::size_t>(len), 0);
    trees.resize(static_cast<std::size_t>(len));
    for (int m = 0; m < len; ++m) trees[m] = m;
    // Row 0 is in use from the start; the count only matters after an
    // improvement, which sets it anyway.
    ntrees_avail = 1;
    ctree = 0;
    opt_tree = 0;

    const std::size_t nedge = static_cast<std::size_t>(2 * n - 3);
    edge_bits.assign(nedge * words, 0);
    A.assign(words, 0);
    D.assign(words, 0);
    U.assign(words, 0);
    scratch.assign(words, 0);
    S.assign(static_cast<std::size_t>(len), 0);
    L.reserve(static_cast<std::size_t>(len) + 2);
    builder = std::make_unique<SplitTreeBuilder>(n);
}

// v must not point into usplits, which may move as it grows; the callers pass scratch vectors.
// Pool, in_list and index grow together, so a returned index always has its stamp entry. The new
// entry is 0, a value no live stamp has.
int SprSearch::spr_state::insert_split(std::span<const Word> v) {
    const Word h = hash_span(v);
    const int found =
        pool_index.find(h, [&](int r) { return std::equal(v.begin(), v.end(), pool_row(r).begin()); });
    if (found >= 0) return found;
    usplits.insert(usplits.end(), v.begin(), v.end());
    in_list.push_back(0);
    pool_index.insert(h, nspl);
    return nspl++;
}

// Same moves and same order of pairs as sprtrees, but the results go to cand, and trees already
// evaluated or already collected are left out. The order of discovery must be kept, since it
// affects how ties in distance are broken later.
void SprSearch::spr_state::neighbourhood(int row) {
    const auto base = tree_row(row);
    std::copy(base.begin(), base.end(), S.begin());
    // Edge splits copied out of the pool, which grows while we read them.
    for (int t = 0; t < n; ++t) {
        auto e = std::span(edge_bits).subspan(static_cast<std::size_t>(t) * words, words);
        std::fill(e.begin(), e.end(), 0);
        e[t / 64] = Word{1} << (t % 64);
    }
    for (int m = 0; m < len; ++m) {
        auto src = pool_row(S[m]);
        std::copy(src.begin(), src.end(), edge_bits.begin() + static_cast<std::ptrdiff_t>((n + m) * words));
    }
    auto edge = [&](int e) { return std::span<const Word>(edge_bits).subspan(static_cast<std::size_t>(e) * words, words); };

    cand.clear();
    cand_index.clear();
    const std::size_t w = words;
    for (int j = 0; j <= 2 * n - 4; ++j)
        for (int k = 0; k <= 2 * n - 4; ++k) {
            if (j == k) continue;
            const auto a = edge(j);
            const auto d = edge(k);
            // The first disjoint pair of (a, d), (a, ~d), (~a, ~d), else (~a, d).
            auto meets = [&](bool ca, bool cd) {
                for (std::size_t q = 0; q < w; ++q)
                    if ((ca ? ~a[q] : a[q]) & (cd ? ~d[q] : d[q]) & full(q)) return true;
                return false;
            };
            bool ca = true, cd = false;
            if (!meets(false, false))
                ca = false, cd = false;
            else if (!meets(false, true))
                ca = false, cd = true;
            else if (!meets(true, true))
                ca = true, cd = true;
            for (std::size_t q = 0; q < w; ++q) {
                A[q] = (ca ? ~a[q] : a[q]) & full(q);
                D[q] = (cd ? ~d[q] : d[q]) & full(q);
            }

            L.clear();
            if (++stamp == 0) {  // wrapped: forget every old stamp
                std::fill(in_list.begin(), in_list.end(), 0);
                stamp = 1;
            }
            for (std::size_t q = 0; q < w; ++q) U[q] = A[q] | D[q];
            leading1(U);
            if (!trivial(U)) add_to_list(insert_split(U));
            for (int m = 0; m < len; ++m) {
                if (m == j - n || m == k - n) continue;
                const auto c = edge(n + m);
                bool zero = true, one = true;
                for (std::size_t q = 0; q < w; ++q) {
                    // Word-wise checkC: any bit of A outside C, or of D inside it, rules out the
                    // zero case, and the next test is its mirror image. A and D are already
                    // masked, so stray high bits of ~c do no harm.
                    if ((A[q] & ~c[q]) | (D[q] & c[q])) zero = false;
                    if ((A[q] & c[q]) | (D[q] & ~c[q] & full(q))) one = false;
                }
                if (zero || one) {
                    // A joined to the side of C that holds D.
                    for (std::size_t q = 0; q < w; ++q) scratch[q] = A[q] | ((zero ? ~c[q] : c[q]) & full(q));
                    leading1(scratch);
                    if (!trivial(scratch)) add_to_list(insert_split(scratch));
                } else {
                    add_to_list(S[m]);
                }
            }
            if (j >= n) L.push_back(S[j - n]);
            if (k >= n) L.push_back(S[k - n]);
            SKV_ASSERT(static_cast<int>(L.size()) == len);
            isort(len, L);

            // Taken after the sort, and used for both tables, so that a tree reached by different
            // moves is recognised.
            const Word h = hash_span(std::span<const int>(L));
            auto same_tree = [&](std::span<const int> r) { return std::equal(L.begin(), L.end(), r.begin()); };
            if (evaluated.find(h, [&](int r) { return same_tree(tree_row(r)); }) >= 0) continue;
            // With three taxa len is 0 and every tree is the empty list; the divisor of at least 1
            // keeps this defined.
            const int nc = static_cast<int>(cand.size()) / std::max(len, 1);
            auto cand_row = [&](int r) { return std::span<const int>(cand).subspan(at(r, len), len); };
            if (cand_index.find(h, [&](int r) { return same_tree(cand_row(r)); }) >= 0) continue;
            cand.insert(cand.end(), L.begin(), L.end());
            cand_index.insert(h, nc);
        }
}

void SprSearch::spr_state::build(int row, std::span<utreec_join> tc) const { builder->build(tree_row(row), usplits, tc); }

int SprSearch::upcoming(int count, std::span<utreec_join> block) const {
    if (!st_ || st_->initialize) return 0;
    const spr_state& s = *st_;
    const std::size_t nrec = static_cast<std::size_t>(s.n - 1);
    // Row ctree is already with the caller, so the waiting rows start one later: with ntrees_avail
    // = 10 and ctree = 6, rows 7, 8 and 9 remain. The lower limit of 0 covers a finished search,
    // where the difference is -1.
    const int k = std::max(0, std::min(count, s.ntrees_avail - s.ctree - 1));
    SKV_ASSERT(block.size() >= static_cast<std::size_t>(k) * nrec);
    for (int i = 0; i < k; ++i) s.build(s.ctree + 1 + i, block.subspan(static_cast<std::size_t>(i) * nrec, nrec));
    return k;
}

long SprSearch::improvements() const { return st_ ? st_->improvements : 0; }

double SprSearch::best_stat() const { return st_ ? st_->fopt : 0.0; }

SprSearch::SprSearch() : st_(std::make_unique<spr_state>()) {}
SprSearch::~SprSearch() = default;
SprSearch::SprSearch(SprSearch&&) noexcept = default;
SprSearch& SprSearch::operator=(SprSearch&&) noexcept = default;

// The first call only stores the start tree, and its keep_bl holds for the whole search. Each
// later call with done other than 1 files the statistic under row ctree, then either builds the
// next tree or sets done. The call with done equal to 1 writes the results.
int SprSearch::spr_search(int n, int nout, int keep_bl, std::span<utreec_join> tree_block,
                          std::span<double> stat_block, int& done) {
    if (!st_) st_ = std::make_unique<spr_state>();  // moved from: start afresh
    spr_state& s = *st_;
    if (s.initialize) {
        s.start(n, keep_bl, tree_block);
        s.initialize = false;
        return s.ctree;
    }
    SKV_ASSERT(n == s.n);
    const std::size_t nrec = static_cast<std::size_t>(n - 1);
    const std::size_t nbl = static_cast<std::size_t>(2 * n - 3);

    if (done != 1) {
        SKV_ASSERT(s.ctree < s.ntrees_avail);  // called again after done was set
        SKV_ASSERT(tree_block.size() >= nrec && !stat_block.empty());
        const double stat = stat_block[0];
        s.fvals.push_back(stat);
        // Lengths must be read out now, because tree_block is overwritten with the next candidate
        // below.
        if (s.keep_bl) {
            s.blm.resize(s.blm.size() + nbl);
            utreec2bl(n, tree_block, std::span(s.blm).subspan(at(s.ctree, 2 * n - 3), nbl));
        }
        // Must come before neighbourhood: many moves give back the tree itself, and this entry
        // keeps it out of its own candidates.
        s.evaluated.insert(hash_span(s.tree_row(s.ctree)), s.ctree);

        // Any finite start statistic is an improvement, however large; a
        // non-finite one is not, so the search then stops after the start.
        if (s.ctree == 0) s.fopt = std::isfinite(stat) ? std::numeric_limits<double>::infinity() : stat;
        if (s.fopt > stat) {  // false for NaN
            ++s.improvements;
            s.opt_tree = s.ctree;
            s.fopt = stat;
            // Drops the candidates still waiting from the previous best tree. They were never
            // entered in evaluated, so they can come back as neighbours of the new one.
            s.ntrees_avail = s.ctree + 1;
            s.trees.resize(at(s.ntrees_avail, s.len));
            s.neighbourhood(s.ctree);
            const int K = s.len == 0 ? 0 : static_cast<int>(s.cand.size()) / s.len;
            if (K > 0) {
                s.dist.resize(static_cast<std::size_t>(K));
                s.ord.resize(static_cast<std::size_t>(K));
                const auto best = s.tree_row(s.ctree);
                for (int i = 0; i < K; ++i)
                    s.dist[i] = rfdist(n, std::span<const int>(s.cand).subspan(at(i, s.len), s.len), best);
                // Two lists of len splits differ in at most 2 * len entries, which bounds the
                // keys.
                iorder_small_keys(s.dist, 2 * s.len, s.ord);
                for (int i = 0; i < K; ++i) {
                    auto r = std::span<const int>(s.cand).subspan(at(s.ord[i], s.len), s.len);
                    s.trees.insert(s.trees.end(), r.begin(), r.end());
                }
                s.ntrees_avail += K;
            }
        }
        ++s.ctree;
        if (s.ctree < s.ntrees_avail)
            s.build(s.ctree, tree_block);
        else
            done = 1;
        return s.ctree;
    }

    // Output call.
    const int count = s.ctree;
    const int want = std::min(nout, count);  // never more trees than were evaluated
    auto emit = [&](int slot, int tree) {
        auto tc = tree_block.subspan(static_cast<std::size_t>(slot) * nrec, nrec);
        s.build(tree, tc);
        if (s.keep_bl) bl2utreec(n, std::span<const double>(s.blm).subspan(at(tree, 2 * n - 3), nbl), tc);
    };
    if (want >= 1) SKV_ASSERT(tree_block.size() >= static_cast<std::size_t>(want) * nrec &&
                              stat_block.size() >= static_cast<std::size_t>(want));
    // The best tree is already known, so no sort is needed. If the start statistic was not finite,
    // opt_tree is still 0 and the start tree is returned with that statistic.
    if (nout == 1 && want == 1) {
        stat_block[0] = s.fopt;
        emit(0, s.opt_tree);
    } else if (want >= 1) {
        std::vector<int> order(static_cast<std::size_t>(count));
        dorder(count, s.fvals, order);
        for (int i = 0; i < want; ++i) {
            stat_block[i] = s.fvals[order[i]];
            emit(i, order[i]);
        }
    }
    *st_ = spr_state{};
    return count;
}

namespace {

// The nout smallest finite statistics handed to the search so far, for the
// bound of spr_run. A skipped candidate (+infinity) never enters: its true
// statistic lies above the bound, so it would not have entered either.
class MustBeat {
public:
    MustBeat(int nout, bool on) : keep_(!on || nout == -1 ? 0 : std::max(nout, 1)) {}
    void add(double stat) {
        if (keep_ == 0 || !std::isfinite(stat)) return;
        if (static_cast<int>(best_.size()) < keep_) {
            best_.push(stat);
        } else if (stat < best_.top()) {
            best_.pop();
            best_.push(stat);
        }
    }
    double value() const {
        return keep_ > 0 && static_cast<int>(best_.size()) == keep_ ? best_.top()
                                                                      : std::numeric_limits<double>::infinity();
    }

private:
    int keep_;  // 0: nothing may be skipped
    std::priority_queue<double> best_;
};

}  // namespace

// The outer loop runs twice: once for the whole search, and once for the output call, where done
// is already 1 and the inner loop is skipped.
int spr_run(int n, int ntrees, std::vector<utreec_join>& tree_block, std::vector<double>& stats, int nslots,
            const SprFit& fit, const std::function<void(const SprSearch&, int)>& report, bool skip_losers) {
    SKV_ASSERT(nslots >= 1);
    const std::size_t nrec = uz(n - 1);
    SprSearch search;
    const int keep_bl = 1;
    int done = 0;
    // -1 while the search runs, 0 once it is used up (the next call is the
    // output call), 1 after the output call.
    int phase = -1;
    stats.assign(1, 0.0);
    // The block: the tree now handed out, then the candidates after it.
    std::vector<utreec_join> block(uz(nslots) * nrec);
    std::vector<double> block_stats(uz(nslots));
    std::vector<std::exception_ptr> block_errors(uz(nslots));
    // NNLS notices of a fit are printed only once the search takes its
    // result, as many as the one-at-a-time loop prints.
    std::vector<int> block_notices(uz(nslots));
    int evaluated = 0;
    // nout 0 or below -1 prints nothing: only the best tree matters.
    MustBeat must_beat(ntrees, skip_losers);
    while (phase <= 0) {
        int count = search.spr_search(n, ntrees, keep_bl, tree_block, stats, done);
        while (done == 0) {
            std::copy_n(tree_block.begin(), nrec, block.begin());
            // The first block holds just the start tree, as no candidates exist yet; its bound is
            // infinite, so it is fitted in full.
            const int k = 1 + search.upcoming(nslots - 1, std::span(block).subspan(nrec));
            const double bound = must_beat.value();
            threads::parallel_for_slots(k, nslots, [&](std::ptrdiff_t i, int slot) {
                // Cleared for each block, or an error from an earlier, dropped fit would be thrown
                // later.
                block_errors[uz(i)] = nullptr;
                const NnlsNoticeHold hold;
                // An exception is held back until its candidate's turn. If an earlier candidate in
                // the block improves the search, a one-at-a-time loop would not have reached this
                // fit, and its error is dropped.
                try {
                    block_stats[uz(i)] = fit(std::span(block).subspan(uz(i) * nrec, nrec), slot, bound);
                } catch (...) {
                    block_errors[uz(i)] = std::current_exception();
                }
                block_notices[uz(i)] = hold.count();
            });
            // Hand the results over in order, up to the first improvement:
            // the candidates after it belong to a neighbourhood now dropped.
            const long before = search.improvements();
            for (int i = 0; i < k && done == 0; ++i) {
                for (int c = 0; c < block_notices[uz(i)]; ++c) nnls_notice();
                if (block_errors[uz(i)]) std::rethrow_exception(block_errors[uz(i)]);
                // The search reads the fitted lengths from tree_block and then puts the next
                // candidate there, so each tree has to be copied in just before its call.
                std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(uz(i) * nrec), nrec, tree_block.begin());
                stats[0] = block_stats[uz(i)];
                must_beat.add(stats[0]);
                count = search.spr_search(n, ntrees, keep_bl, tree_block, stats, done);
                ++evaluated;
                if (search.improvements() != before) break;
            }
            if (report) report(search, evaluated);
        }
        if (phase < 0) {
            // The output call checks that both arrays have room for the trees it writes, so they
            // are sized here, once the count is known: -1 with 57 evaluated trees becomes 57.
            if (ntrees == -1 || ntrees > count) ntrees = count;
            if (ntrees > 0) {
                tree_block.resize(uz(ntrees) * nrec);
                stats.resize(uz(ntrees));
            }
        }
        ++phase;
    }
    return std::max(ntrees, 0);
}

}  // namespace skolvar
