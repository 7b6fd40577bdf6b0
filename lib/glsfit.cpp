#include "glsfit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nnls.h"
#include "splits.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

int default_capacity(int B, int neig) {
    // About 32 MiB of columns, which covers the splits a 50-taxon search
    // keeps coming back to; the Gram cache grows with its square.
    const int by_memory = static_cast<int>((std::size_t{1} << 22) / sz(std::max(neig, 1)));
    return std::max(2 * B + 1, std::min(1536, by_memory));
}

int capacity_of(int n, int neig, int capacity) {
    return capacity > 0 ? std::max(capacity, 2 * n - 2) : default_capacity(2 * n - 3, neig);
}

}  // namespace

GlsFit::GlsFit(int n, int neig, std::span<const double> eigval, std::span<const double> eigvec,
               std::span<const double> yscal, int capacity)
    : GlsFit(Weights::eigen, n, neig, eigval, eigvec, yscal, capacity) {}

GlsFit GlsFit::cholesky(int n, std::span<const double> W, std::span<const double> ys, int capacity) {
    return GlsFit(Weights::cholesky, n, n * (n - 1) / 2, {}, W, ys, capacity);
}

GlsFit::GlsFit(Weights weights, int n, int neig, std::span<const double> eigval, std::span<const double> eigvec,
               std::span<const double> yscal, int capacity)
    : weights_(weights),
      n_(n),
      P_(n * (n - 1) / 2),
      B_(2 * n - 3),
      neig_(neig),
      cap_(capacity_of(n, neig, capacity)),
      words_(split_words(n)),
      eigval_(eigval),
      eigvec_(eigvec),
      y_(yscal.begin(), yscal.begin() + neig),
      inv_sd_(sz(neig)),
      cols_(sz(cap_) * sz(neig)),
      aty_(sz(cap_)),
      keys_(sz(cap_) * words_, 0),
      stamp_(sz(cap_), -1),
      gram_(sz(cap_) * sz(cap_)),
      gram_ok_(sz(cap_) * sz(cap_), 0),
      next_free_(n),
      key_(words_),
      col_slot_(sz(B_)),
      R_(sz(B_) * sz(B_)),
      chol_work_(2 * sz(B_)),
      c_(sz(B_)),
      w_(sz(B_)),
      zz_(sz(B_)),
      index_(sz(B_)),
      r_(sz(neig)),
      full_(sz(neig) * sz(B_)),
      full_work_(neig, B_) {
    SKV_ASSERT(n >= 3 && neig >= 1 && neig <= P_);
    SKV_ASSERT(weights == Weights::cholesky || eigval.size() >= sz(neig));
    SKV_ASSERT(eigvec.size() >= sz(P_) * sz(P_) && yscal.size() >= sz(neig));
    std::size_t tsize = 1;
    while (tsize < 2 * sz(cap_)) tsize <<= 1;
    table_.assign(tsize, -1);
    mask_ = tsize - 1;
    if (weights_ == Weights::eigen)
        for (int k = 0; k < neig; ++k) inv_sd_[sz(k)] = 1.0 / std::sqrt(eigval[sz(k)]);
    for (double v : y_) yy_ += v * v;
    lower_ = std::numeric_limits<double>::quiet_NaN();

    // Terminal columns are the same in every tree: made once, never evicted.
    std::vector<int> term(sz(P_) * sz(n));
    std::size_t p = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j, ++p) {
            term[p + sz(P_) * sz(i)] = 1;
            term[p + sz(P_) * sz(j)] = 1;
        }
    for (int t = 0; t < n; ++t) make_column(term, t, t);
}

std::size_t GlsFit::bytes(int n, int neig, int capacity) {
    const std::size_t C = sz(capacity_of(n, neig, capacity)), ne = sz(neig), B = sz(2 * n - 3);
    // Columns and their products with y, the Gram cache and its flags, the
    // full-system copies (here and in its NormalFitWork), the terminal
    // columns made at the start.
    return C * ne * sizeof(double) + C * C * (sizeof(double) + 1) + 4 * ne * B * sizeof(double) +
           sz(n * (n - 1) / 2) * sz(n) * sizeof(int);
}

std::size_t GlsFit::home_of(const std::uint64_t* key) const {
    std::uint64_t h = 0;
    for (std::size_t q = 0; q < words_; ++q) h = mix_bits(h ^ key[q]);
    return h & mask_;
}

int GlsFit::find(const std::uint64_t* key) const {
    for (std::size_t i = home_of(key);; i = (i + 1) & mask_) {
        const int s = table_[i];
        if (s < 0) return -1;
        if (std::equal(key, key + words_, keys_.data() + sz(s) * words_)) return s;
    }
}

void GlsFit::insert_key(int slot) {
    std::size_t i = home_of(keys_.data() + sz(slot) * words_);
    while (table_[i] >= 0) i = (i + 1) & mask_;
    table_[i] = slot;
}

void GlsFit::erase_key(int slot) {
    std::size_t i = home_of(keys_.data() + sz(slot) * words_);
    while (table_[i] != slot) i = (i + 1) & mask_;
    // Backward shift keeps every later entry of the run reachable from its home.
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
        const int s = table_[j];
        if (s < 0) break;
        const std::size_t home = home_of(keys_.data() + sz(s) * words_);
        // Move s into the hole unless its home lies cyclically in (i, j].
        const bool stays = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
        if (!stays) {
            table_[i] = s;
            i = j;
        }
    }
    table_[i] = -1;
}

int GlsFit::take_slot() {
    if (next_free_ < cap_) return next_free_++;
    // Least recently used among the slots this fit has not claimed.
    int best = -1;
    for (int s = n_; s < cap_; ++s)
        if (stamp_[sz(s)] != fit_no_ && (best < 0 || stamp_[sz(s)] < stamp_[sz(best)])) best = s;
    SKV_ASSERT(best >= 0);
    erase_key(best);
    const std::size_t C = sz(cap_), b = sz(best);
    for (std::size_t s = 0; s < C; ++s) gram_ok_[b * C + s] = gram_ok_[s * C + b] = 0;
    return best;
}

void GlsFit::make_column(std::span<const int> Xmat, int c, int slot) {
    const std::size_t ne = sz(neig_), P = sz(P_);
    double* col = cols_.data() + sz(slot) * ne;
    std::fill(col, col + ne, 0.0);
    const int* xc = Xmat.data() + P * sz(c);
    if (weights_ == Weights::cholesky) {
        // Row p of W is column p of L^-1, zero before entry p.
        for (std::size_t p = 0; p < P; ++p) {
            if (xc[p] == 0) continue;
            const double* w = eigvec_.data() + p * P;
            for (std::size_t k = p; k < P; ++k) col[k] += w[k];
        }
        double s = 0.0;
        for (std::size_t k = 0; k < ne; ++k) s += col[k] * y_[k];
        aty_[sz(slot)] = s;
        ++columns_made_;
        return;
    }
    // Row p of the row-major eigvec holds pair p's component of every eigenvector.
    for (std::size_t p = 0; p < P; ++p) {
        if (xc[p] == 0) continue;
        const double* e = eigvec_.data() + p * P;
        for (std::size_t k = 0; k < ne; ++k) col[k] += e[k];
    }
    double s = 0.0;
    for (std::size_t k = 0; k < ne; ++k) {
        col[k] *= inv_sd_[k];
        s += col[k] * y_[k];
    }
    aty_[sz(slot)] = s;
    ++columns_made_;
}

int GlsFit::slot_for(std::span<const int> Xmat, int c) {
    if (c < n_) return c;
    const std::size_t P = sz(P_);
    std::fill(key_.begin(), key_.end(), 0);
    // Rows (0, t) tell which taxa the edge cuts off from taxon 0.
    for (int t = 1; t < n_; ++t)
        if (Xmat[sz(t - 1) + P * sz(c)] == 1) key_[sz(t) / 64] |= std::uint64_t{1} << (t % 64);
    int s = find(key_.data());
    if (s >= 0) return s;
    s = take_slot();
    std::copy(key_.begin(), key_.end(), keys_.begin() + static_cast<std::ptrdiff_t>(sz(s) * words_));
    insert_key(s);
    make_column(Xmat, c, s);
    return s;
}

double GlsFit::gram_entry(int a, int b) {
    const std::size_t C = sz(cap_);
    const std::size_t ab = sz(a) * C + sz(b);
    if (gram_ok_[ab]) return gram_[ab];
    const std::size_t ne = sz(neig_);
    const double* ca = cols_.data() + sz(a) * ne;
    const double* cb = cols_.data() + sz(b) * ne;
    double s = 0.0;
    for (std::size_t k = 0; k < ne; ++k) s += ca[k] * cb[k];
    const std::size_t ba = sz(b) * C + sz(a);
    gram_[ab] = gram_[ba] = s;
    gram_ok_[ab] = gram_ok_[ba] = 1;
    return s;
}

void GlsFit::fill_gram() {
    const std::size_t C = sz(cap_), ne = sz(neig_), B = sz(B_);
    for (std::size_t j = 0; j < B; ++j) {
        const std::size_t b = sz(col_slot_[j]);
        const double* cb = cols_.data() + b * ne;
        std::size_t miss[4];
        int nmiss = 0;
        for (std::size_t i = 0; i <= j; ++i) {
            const std::size_t a = sz(col_slot_[i]);
            if (gram_ok_[a * C + b]) {
                R_[i + B * j] = gram_[a * C + b];
                continue;
            }
            miss[nmiss++] = i;
            if (nmiss < 4) continue;
            nmiss = 0;
            // Four dot products with column j, each summed in its own order,
            // side by side: they share the reads of column j and do not wait
            // on one another.
            const double* c0 = cols_.data() + sz(col_slot_[miss[0]]) * ne;
            const double* c1 = cols_.data() + sz(col_slot_[miss[1]]) * ne;
            const double* c2 = cols_.data() + sz(col_slot_[miss[2]]) * ne;
            const double* c3 = cols_.data() + sz(col_slot_[miss[3]]) * ne;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (std::size_t k = 0; k < ne; ++k) {
                s0 += c0[k] * cb[k];
                s1 += c1[k] * cb[k];
                s2 += c2[k] * cb[k];
                s3 += c3[k] * cb[k];
            }
            const double sums[4] = {s0, s1, s2, s3};
            for (int m = 0; m < 4; ++m) {
                const std::size_t am = sz(col_slot_[miss[m]]);
                gram_[am * C + b] = gram_[b * C + am] = sums[m];
                gram_ok_[am * C + b] = gram_ok_[b * C + am] = 1;
                R_[miss[m] + B * j] = sums[m];
            }
        }
        for (int m = 0; m < nmiss; ++m) R_[miss[m] + B * j] = gram_entry(col_slot_[miss[m]], col_slot_[j]);
    }
}

double GlsFit::residual_ss(std::span<const double> x) {
    const std::size_t ne = sz(neig_);
    std::copy(y_.begin(), y_.end(), r_.begin());
    for (std::size_t c = 0; c < sz(B_); ++c) {
        const double xc = x[c];
        if (xc == 0.0) continue;
        const double* col = cols_.data() + sz(col_slot_[c]) * ne;
        for (std::size_t k = 0; k < ne; ++k) r_[k] -= xc * col[k];
    }
    double rss = 0.0;
    for (std::size_t k = 0; k < ne; ++k) rss += r_[k] * r_[k];
    return rss;
}

double GlsFit::full_fit(int nneg, std::span<double> x) {
    ++full_fits_;
    const std::size_t ne = sz(neig_);
    for (std::size_t c = 0; c < sz(B_); ++c) {
        const double* col = cols_.data() + sz(col_slot_[c]) * ne;
        std::copy(col, col + ne, full_.begin() + static_cast<std::ptrdiff_t>(c * ne));
    }
    if (nneg == 1) return nnls_normal(neig_, B_, y_, full_, x, full_work_);
    return ls_normal(neig_, B_, y_, full_, x, full_work_);
}

double GlsFit::fit(std::span<const int> Xmat, int nneg, std::span<double> node_bl, double must_beat) {
    const std::size_t B = sz(B_);
    SKV_ASSERT(Xmat.size() >= sz(P_) * B && node_bl.size() >= B);
    SKV_ASSERT(nneg == 1 || neig_ >= B_);
    ++fit_no_;
    for (int c = 0; c < B_; ++c) {
        const int s = slot_for(Xmat, c);
        col_slot_[sz(c)] = s;
        stamp_[sz(s)] = fit_no_;
    }

    // From the cached entries of the Gram matrix.
    fill_gram();
    double min_share = 1.0;
    if (!normal_eq::cholesky_in_place(B, R_, chol_work_, &min_share)) return full_fit(nneg, node_bl);
    for (std::size_t j = 0; j < B; ++j) c_[j] = aty_[sz(col_slot_[j])];
    normal_eq::solve_upper_transposed(B, R_, c_);
    if (nneg == 1 && must_beat < kSkippedFit) {
        double cc = 0.0;
        for (std::size_t j = 0; j < B; ++j) cc += c_[j] * c_[j];
        lower_ = yy_ - cc;
        if (normal_eq::cannot_beat(yy_, cc, min_share, sz(neig_), B, must_beat)) return kSkippedFit;
    }
    if (nneg == 1) {
        double rnorm = 0.0;
        nnls(R_, B_, B_, B_, c_, node_bl, rnorm, w_, zz_, index_);
    } else {
        normal_eq::solve_upper(B, R_, c_, node_bl);
    }
    return residual_ss(node_bl);
}

}  // namespace skolvar
