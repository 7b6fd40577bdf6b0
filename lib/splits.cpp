/*
 * Converts between tree codes and splits, a split being a row of n entries 0 or 1 that puts the
 * taxa on two sides. To rebuild a tree, the code repeatedly looks for a selected split with just
 * two current clusters on one side, joins them into the next node, and closes with the last three
 * clusters. The shared state is cmap, which maps a cluster's representative taxon to its node id
 * and holds -1 for taxa absorbed elsewhere. SplitTreeBuilder takes the same steps on bit rows with
 * buffers it keeps between calls.
 */
#include "splits.h"

#include <algorithm>
#include <bit>

namespace skolvar {

namespace {

constexpr double kDefaultLength = 0.1;

// Both factors are widened before the product, so a large pool does not overflow int.
std::size_t row_at(int row, int n) { return static_cast<std::size_t>(row) * static_cast<std::size_t>(n); }

// The tree of the selected rows: child ids of every record, and for each step
// the pool row whose cherry it joined (the split of node n+i).
void build_topology(int n, int m, std::span<const int> sel, std::span<const int> pool, std::span<utreec_join> tc,
                    std::vector<int>& step_row) {
    SKV_ASSERT(n >= 3);
    SKV_ASSERT(sel.size() >= static_cast<std::size_t>(n - 3));
    SKV_ASSERT(tc.size() >= static_cast<std::size_t>(n - 1));
    SKV_ASSERT(pool.size() >= row_at(m, n));
    std::vector<char> avail(static_cast<std::size_t>(m), 0);
    for (int k = 0; k < n - 3; ++k) {
        SKV_ASSERT(sel[k] >= 0 && sel[k] < m);
        avail[sel[k]] = 1;
    }
    std::vector<int> cmap(static_cast<std::size_t>(n));
    // At the start a taxon is its own cluster, and its node id is its number.
    for (int t = 0; t < n; ++t) cmap[t] = t;
    step_row.assign(static_cast<std::size_t>(n - 3), -1);

    for (int i = 0; i <= n - 4; ++i) {
        // The scan order decides which cherry goes first, and so the node ids.
        int found = -1;
        int s = 0;
        for (int j = 0; j < m && found < 0; ++j) {
            if (!avail[j]) continue;
            s = split_sum(n, pool.subspan(row_at(j, n), n), cmap);
            // At step i there are n - i clusters, s of them on the 1 side. For n = 5, i = 0 and
            // the row 1 1 1 0 0, s is 3 and the other side has 5 - 0 - 3 = 2, so taxa 3 and 4 are
            // joined into node 5.
            if (s == 2 || n - i - s == 2) found = j;
        }
        SKV_ASSERT(found >= 0);  // the selection is not the split set of one tree
        avail[found] = 0;
        step_row[i] = found;
        up_utree(n, i, s, pool.subspan(row_at(found, n), n), cmap, tc[i]);
    }
    final_joins(n, cmap, tc[n - 3], tc[n - 2]);
}

}  // namespace

// A row and its complement describe the same split; putting taxon 0 on the 1 side makes them equal
// for ivsame. 0 0 1 1 becomes 1 1 0 0.
void split_leading1(int n, std::span<int> v) {
    if (v[0] == 1) return;
    for (int t = 0; t < n; ++t) v[t] = (v[t] == 1) ? 0 : 1;
}

void utreec2splits(int n, std::span<const utreec_join> tc, std::span<int> out) {
    if (n <= 3) return;
    SKV_ASSERT(out.size() >= row_at(n - 3, n));
    // Row i collects the taxa below node n+i. Children have smaller ids than their parent, so
    // their rows are ready. The last two records get no row, as the edge above node 2n-3 is part
    // of the root edge.
    for (int i = 0; i <= n - 4; ++i) {
        std::span<int> row = out.subspan(row_at(i, n), n);
        const int c0 = node_id(tc[i].child0);
        const int c1 = node_id(tc[i].child1);
        if (c0 < n) {
            std::fill(row.begin(), row.end(), 0);
            row[c0] = 1;
        } else {
            auto below = out.subspan(row_at(c0 - n, n), n);
            std::copy(below.begin(), below.end(), row.begin());
        }
        if (c1 < n) {
            row[c1] = 1;
        } else {
            auto below = out.subspan(row_at(c1 - n, n), n);
            // The two children share no taxon, so the sum stays 0 or 1.
            for (int t = 0; t < n; ++t) row[t] += below[t];
        }
    }
    // Normalised only now: the rows above were built from un-normalised ones.
    for (int i = 0; i <= n - 4; ++i) split_leading1(n, out.subspan(row_at(i, n), n));
}

int ivsame(int n, std::span<const int> a, std::span<const int> b) {
    for (int t = 0; t < n; ++t)
        if (a[t] != b[t]) return 0;
    return 1;
}

// Returns the row of an equal split or of the one appended, in which case count grows by one. v
// must be normalised like the pool rows, and must not view the pool itself, since resizing can
// move the storage.
int up_usplitr(int n, int& count, std::span<const int> v, std::vector<int>& pool) {
    SKV_ASSERT(pool.size() >= row_at(count, n));
    for (int r = 0; r < count; ++r)
        if (ivsame(n, std::span<const int>(pool).subspan(row_at(r, n), n), v)) return r;
    const std::size_t need = row_at(count + 1, n);
    if (pool.size() < need) pool.resize(need);
    std::copy_n(v.begin(), n, pool.begin() + static_cast<std::ptrdiff_t>(row_at(count, n)));
    return count++;
}

// One representative stands for its whole cluster, which is enough because a cluster built from
// compatible splits lies entirely on one side.
int split_sum(int n, std::span<const int> v, std::span<const int> cmap) {
    int s = 0;
    for (int t = 0; t < n; ++t)
        if (cmap[t] >= 0) s += v[t];
    return s;
}

void up_utree(int n, int i, int s, std::span<const int> v, std::span<int> cmap, utreec_join& rec) {
    // With a 2|2 split at the last step both sides qualify; taxon 0's side wins.
    const int side = (s == 2) ? 1 : 0;
    int first = -1;
    int second = -1;
    for (int t = 0; t < n && second < 0; ++t) {
        if (cmap[t] < 0 || v[t] != side) continue;
        if (first < 0)
            first = t;
        else
            second = t;
    }
    SKV_ASSERT(second >= 0);
    const int a = cmap[first];
    const int b = cmap[second];
    // The higher of the two taxa goes on representing the joined cluster. Later scans depend on
    // this choice, so SplitTreeBuilder::build makes the same one.
    cmap[first] = -1;
    cmap[second] = n + i;
    rec.child0 = std::min(a, b);
    rec.child1 = std::max(a, b);
}

// The first two remaining clusters form node 2n-3, and the root joins the third with it. For n = 4
// with taxa 0 and 1 already in node 4, the ids are 4, 2, 3: rec becomes (2, 4), creating node 5,
// and rec2 (3, 5).
void final_joins(int n, std::span<const int> cmap, utreec_join& rec, utreec_join& rec2) {
    int ids[3];
    int k = 0;
    for (int t = 0; t < n && k < 3; ++t)
        if (cmap[t] >= 0) ids[k++] = cmap[t];
    SKV_ASSERT(k == 3);
    rec.child0 = std::min(ids[0], ids[1]);
    rec.child1 = std::max(ids[0], ids[1]);
    rec2.child0 = ids[2];
    rec2.child1 = 2 * n - 3;
}

void splits2tree_nobp(int n, int m, std::span<const int> sel, std::span<const int> pool, std::span<utreec_join> tc) {
    std::vector<int> step_row;
    build_topology(n, m, sel, pool, tc, step_row);
    for (int r = 0; r <= n - 3; ++r) tc[r].bl0 = tc[r].bl1 = kDefaultLength;
    tc[n - 2].bl0 = kDefaultLength;
    // The two root edges are one edge of the unrooted tree, so its length is put on child0 alone.
    tc[n - 2].bl1 = 0.0;
}

void splits2tree_bl(int n, int m, std::span<const int> sel, std::span<const int> pool, std::span<const double> bl,
                    std::span<utreec_join> tc) {
    SKV_ASSERT(bl.size() >= static_cast<std::size_t>(n + m));
    std::vector<int> step_row;
    build_topology(n, m, sel, pool, tc, step_row);
    lengths_from_rows(n, step_row, bl, tc);
}

void lengths_from_rows(int n, std::span<const int> step_row, std::span<const double> bl, std::span<utreec_join> tc) {
    SKV_ASSERT(step_row.size() >= static_cast<std::size_t>(n - 3) && tc.size() >= static_cast<std::size_t>(n - 1));
    auto length_above = [&](double id) {
        const int c = node_id(id);
        if (c < n) return bl[c];
        // bl lists the n taxon edges first, then one length per pool row. For n = 5, node 6 was
        // made at step 1; if step_row[1] is 4, its length is bl[9].
        if (c <= 2 * n - 4) return bl[n + step_row[c - n]];
        return 0.0;  // node 2n-3: its edge is part of the root edge under child0
    };
    for (int r = 0; r <= n - 2; ++r) {
        tc[r].bl0 = length_above(tc[r].child0);
        tc[r].bl1 = length_above(tc[r].child1);
    }
}

void split2bits(int n, std::span<const int> v, std::span<std::uint64_t> out) {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(split_words(n)), 0);
    for (int t = 0; t < n; ++t)
        if (v[t] == 1) out[t / 64] |= std::uint64_t{1} << (t % 64);
}

// Buffers are sized once so that build can reuse them. The lower bound of 0 keeps a small n from
// turning into a huge unsigned size.
SplitTreeBuilder::SplitTreeBuilder(int n)
    : n_(n),
      words_(split_words(n)),
      cmap_(static_cast<std::size_t>(n)),
      taken_(static_cast<std::size_t>(std::max(n - 3, 0))),
      reps_(words_),
      side_(words_) {}

// sel must be strictly ascending. The buffers are reset on entry, so calls do not depend on one
// another, but two threads must not share a builder.
void SplitTreeBuilder::build(std::span<const int> sel, std::span<const std::uint64_t> pool_bits,
                             std::span<utreec_join> tc, std::span<int> step_row) {
    const int n = n_;
    const std::size_t w = words_;
    SKV_ASSERT(sel.size() >= static_cast<std::size_t>(n - 3));
    SKV_ASSERT(tc.size() >= static_cast<std::size_t>(n - 1));
    SKV_ASSERT(step_row.empty() || step_row.size() >= static_cast<std::size_t>(n - 3));
    for (int t = 0; t < n; ++t) cmap_[t] = t;
    std::fill(taken_.begin(), taken_.end(), 0);
    std::fill(reps_.begin(), reps_.end(), ~std::uint64_t{0});
    // Clears the bits past the last taxon, which the complement ~row below would otherwise offer
    // as members. For n = 70 the last word keeps its low 6 bits; a multiple of 64 needs the full
    // word.
    if (n % 64) reps_[w - 1] = (std::uint64_t{1} << (n % 64)) - 1;

    // Unselected pool rows are never candidates of the scan, so scanning the
    // selection in pool order gives the same choices as scanning the pool.
    for (int i = 0; i <= n - 4; ++i) {
        int found = -1;
        int s = 0;
        const std::uint64_t* row = nullptr;
        for (int k = 0; k < n - 3 && found < 0; ++k) {
            if (taken_[k]) continue;
            SKV_ASSERT(k == 0 || sel[k - 1] < sel[k]);
            row = pool_bits.data() + static_cast<std::size_t>(sel[k]) * w;
            s = 0;
            for (std::size_t q = 0; q < w; ++q) s += std::popcount(row[q] & reps_[q]);
            if (s == 2 || n - i - s == 2) found = k;
        }
        SKV_ASSERT(found >= 0);
        taken_[found] = 1;
        if (!step_row.empty()) step_row[i] = sel[found];
        // The same choice of side as in up_utree, with the 1 side winning when both have two
        // clusters.
        for (std::size_t q = 0; q < w; ++q) side_[q] = (s == 2 ? row[q] : ~row[q]) & reps_[q];
        int picked[2];
        int np = 0;
        for (std::size_t q = 0; q < w && np < 2; ++q) {
            std::uint64_t bits = side_[q];
            while (bits && np < 2) {
                // Taking the lowest set bit first gives the taxa in ascending order, as the
                // element scan does; bit 1 of word 1 is taxon 65.
                picked[np++] = static_cast<int>(q * 64) + std::countr_zero(bits);
                bits &= bits - 1;
            }
        }
        SKV_ASSERT(np == 2);
        const int a = cmap_[picked[0]];
        const int b = cmap_[picked[1]];
        cmap_[picked[0]] = -1;
        // Must go with the -1 in cmap_: the counts read reps_, while final_joins reads cmap_.
        reps_[picked[0] / 64] &= ~(std::uint64_t{1} << (picked[0] % 64));
        cmap_[picked[1]] = n + i;
        tc[i] = {static_cast<double>(std::min(a, b)), static_cast<double>(std::max(a, b)), kDefaultLength,
                 kDefaultLength};
    }
    final_joins(n, cmap_, tc[n - 3], tc[n - 2]);
    tc[n - 3].bl0 = tc[n - 3].bl1 = kDefaultLength;
    tc[n - 2].bl0 = kDefaultLength;
    tc[n - 2].bl1 = 0.0;
}

}  // namespace skolvar
