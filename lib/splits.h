// Splits of trees and the deterministic construction of a tree code from a
// set of splits held in a split pool.
//
// A split (`usplit`) is n ints 0/1 with 1 on the side of taxon 0 (leading-1
// form). A split pool is a row-major block of distinct splits, row r at r*n,
// in insertion order; a row's index names its split for the pool's life.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common.h"

namespace skolvar {

// Complements v in place unless v[0] is 1, so the split is in leading-1 form.
void split_leading1(int n, std::span<int> v);
// Row i of out ((n-3) x n) is the split of the edge above node n+i.
void utreec2splits(int n, std::span<const utreec_join> tc, std::span<int> out);
// 1 when the first n entries of a and b are equal, else 0.
int ivsame(int n, std::span<const int> a, std::span<const int> b);
// Index of v in the pool (row-major, count rows in use); appends it when new.
// The pool grows as needed.
int up_usplitr(int n, int& count, std::span<const int> v, std::vector<int>& pool);

// Steps of the construction. The cluster map holds, for the representative
// (largest) taxon of each current cluster, its node id, and -1 elsewhere.
// Number of current clusters on the 1-side of split v.
int split_sum(int n, std::span<const int> v, std::span<const int> cmap);
// Joins the cherry that split v (with s = split_sum) cuts off into record i.
void up_utree(int n, int i, int s, std::span<const int> v, std::span<int> cmap, utreec_join& rec);
// Joins the last three clusters into records n-3 and n-2 (rec2 is n-2).
void final_joins(int n, std::span<const int> cmap, utreec_join& rec, utreec_join& rec2);

// Builds the tree of the n-3 selected pool rows (m rows in use) with every
// length 0.1, or with lengths from bl (entry t for taxon t, n+j for pool row j).
void splits2tree_nobp(int n, int m, std::span<const int> sel, std::span<const int> pool, std::span<utreec_join> tc);
void splits2tree_bl(int n, int m, std::span<const int> sel, std::span<const int> pool, std::span<const double> bl,
                    std::span<utreec_join> tc);
// Sets every length of the tree code from bl as splits2tree_bl does, given
// the pool row whose split made each node n+i (n-3 entries).
void lengths_from_rows(int n, std::span<const int> step_row, std::span<const double> bl, std::span<utreec_join> tc);

// ---- Bit-set form, the hot path of the tree search ----
// A split as ceil(n/64) words, taxon t at bit t%64 of word t/64; bits at n and
// above are always 0.
inline std::size_t split_words(int n) { return (static_cast<std::size_t>(n) + 63) / 64; }
// Bit mixer (the MurmurHash3 finaliser) for hash tables keyed by splits.
inline std::uint64_t mix_bits(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}
void split2bits(int n, std::span<const int> v, std::span<std::uint64_t> out);

// Builds the same tree as splits2tree_nobp from the selected rows alone,
// without scanning the rest of the pool: sel holds the n-3 pool indices in
// ascending order, pool_bits the pool in bit-set form (split_words(n) words
// per row). Scratch is kept so that a build allocates nothing. When step_row
// is given (n-3 entries), entry i gets the pool row that made node n+i.
class SplitTreeBuilder {
public:
    explicit SplitTreeBuilder(int n);
    void build(std::span<const int> sel, std::span<const std::uint64_t> pool_bits, std::span<utreec_join> tc,
               std::span<int> step_row = {});

private:
    int n_;
    std::size_t words_;
    std::vector<int> cmap_;
    std::vector<char> taken_;
    std::vector<std::uint64_t> reps_;  // representatives of current clusters
    std::vector<std::uint64_t> side_;
};

}  // namespace skolvar
