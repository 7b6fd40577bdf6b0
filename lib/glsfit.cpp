#include "glsfit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "nnls.h"
#include "splits.h"

namespace skolvar {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

constexpr std::uint8_t kAbsent = 0, kMaking = 1, kReady = 2;

// Columns a fit of n taxa pins at once: its internal ones (the n terminal
// columns are never evicted).
int pinned_per_fit(int n) { return n - 3; }

int capacity_of(int n, int neig, int capacity, int workers) {
    const int B = 2 * n - 3;
    // Every worker's columns pinned at once, and one more to make.
    const int need = n + workers * pinned_per_fit(n) + 1;
    if (capacity > 0) return std::max(capacity, need);
    // About 32 MiB of columns a worker, which covers the splits a 50-taxon
    // search keeps coming back to, within 256 MiB of columns and 128 MiB
    // of Gram entries (which grow with the square) for all of them; and
    // room to choose what to evict beyond what the workers pin.
    const std::size_t ne = sz(std::max(neig, 1));
    const int per_worker = std::max(2 * B + 1, std::min(1536, static_cast<int>((std::size_t{1} << 22) / ne)));
    const int budget = std::min(3862, static_cast<int>((std::size_t{1} << 25) / ne));
    const long want =
        std::min(static_cast<long>(per_worker) * workers, static_cast<long>(std::max(budget, per_worker)));
    return std::max(need + workers * pinned_per_fit(n), static_cast<int>(want));
}

}  // namespace

struct GlsFit::Store {
    enum class Weights { eigen, cholesky };
    Store(Weights weights, int n, int neig, std::span<const double> eigval, std::span<const double> eigvec,
          std::span<const double> yscal, int capacity, int workers);

    std::size_t home_of(const std::uint64_t* key) const;  // first table place to probe
    int find(const std::uint64_t* key) const;
    void erase_key(int slot);
    void insert_key(int slot);
    int take_slot();
    void make_column(std::span<const int> Xmat, int c, int slot);
    // Where the entry of two slots is kept: one place for both orders.
    std::size_t gram_at(int a, int b) const {
        return a < b ? sz(a) * sz(cap) + sz(b) : sz(b) * sz(cap) + sz(a);
    }
    double dot(int a, int b) const;

    Weights weights;
    int n, P, B, neig, cap, workers;
    std::size_t words;
    std::span<const double> eigval, eigvec;  // eigen weights; eigvec is W with Cholesky ones
    std::vector<double> y;                   // neig scaled distances
    double yy = 0.0;                         // their sum of squares
    std::vector<double> inv_sd;              // neig: 1/sqrt(eigval)

    // The caches. Keys, stamps and the table change only under mu; a column
    // and a Gram entry are written by the one fit that claimed them and read
    // by any once they are marked ready.
    std::mutex mu;
    std::vector<double> cols;                        // cap x neig scaled columns
    std::vector<double> aty;                         // cap: column . y
    std::vector<std::uint64_t> keys;                 // cap x words: taxa cut off from taxon 0
    std::vector<long> stamp;                         // cap: last fit that used the slot
    std::vector<std::atomic<int>> pins;              // cap: fits now using the slot
    std::vector<std::atomic<std::uint8_t>> col_state;  // cap: absent, being made, ready
    std::vector<double> gram;                        // cap x cap, at gram_at
    std::vector<std::atomic<std::uint8_t>> gram_state;
    std::vector<int> table;                          // open addressing: slot or -1
    std::size_t mask = 0;
    int next_free = 0;
    long clock = 0;
    std::atomic<long> columns_made{0}, full_fits{0};
};

GlsFit::Store::Store(Weights weights_, int n_, int neig_, std::span<const double> eigval_,
                     std::span<const double> eigvec_, std::span<const double> yscal, int capacity, int workers_)
    : weights(weights_),
      n(n_),
      P(n_ * (n_ - 1) / 2),
      B(2 * n_ - 3),
      neig(neig_),
      cap(capacity_of(n_, neig_, capacity, std::max(workers_, 1))),
      workers(std::max(workers_, 1)),
      words(split_words(n_)),
      eigval(eigval_),
      eigvec(eigvec_),
      y(yscal.begin(), yscal.begin() + neig_),
      inv_sd(sz(neig_)),
      cols(sz(cap) * sz(neig_)),
      aty(sz(cap)),
      keys(sz(cap) * words, 0),
      stamp(sz(cap), -1),
      pins(sz(cap)),
      col_state(sz(cap)),
      gram(sz(cap) * sz(cap)),
      gram_state(sz(cap) * sz(cap)),
      next_free(n_) {
    SKV_ASSERT(n >= 3 && neig >= 1 && neig <= P);
    SKV_ASSERT(weights == Weights::cholesky || eigval.size() >= sz(neig));
    SKV_ASSERT(eigvec.size() >= sz(P) * sz(P) && yscal.size() >= sz(neig));
    std::size_t tsize = 1;
    while (tsize < 2 * sz(cap)) tsize <<= 1;
    table.assign(tsize, -1);
    mask = tsize - 1;
    if (weights == Weights::eigen)
        for (int k = 0; k < neig; ++k) inv_sd[sz(k)] = 1.0 / std::sqrt(eigval[sz(k)]);
    for (double v : y) yy += v * v;

    // Terminal columns are the same in every tree: made once, never evicted.
    std::vector<int> term(sz(P) * sz(n));
    std::size_t p = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j, ++p) {
            term[p + sz(P) * sz(i)] = 1;
            term[p + sz(P) * sz(j)] = 1;
        }
    for (int t = 0; t < n; ++t) {
        make_column(term, t, t);
        col_state[sz(t)].store(kReady, std::memory_order_relaxed);
    }
}

std::size_t GlsFit::bytes(int n, int neig, int capacity, int workers) {
    const std::size_t C = sz(capacity_of(n, neig, capacity, std::max(workers, 1))), ne = sz(neig);
    // Columns and their products with y, the Gram entries and their flags,
    // keys, stamps and flags of the slots, the table, the terminal columns
    // made at the start.
    return C * ne * sizeof(double) + C * C * (sizeof(double) + 1) + C * (sizeof(double) + 32) +
           4 * C * sizeof(int) + sz(n * (n - 1) / 2) * sz(n) * sizeof(int);
}

std::size_t GlsFit::workspace_bytes(int n, int neig) {
    const std::size_t ne = sz(neig), B = sz(2 * n - 3);
    // The full-system copies (here and in its NormalFitWork), two nb x nb
    // factors, the residuals.
    return 4 * ne * B * sizeof(double) + 2 * B * B * sizeof(double) + 2 * ne * sizeof(double);
}

std::size_t GlsFit::Store::home_of(const std::uint64_t* key) const {
    std::uint64_t h = 0;
    for (std::size_t q = 0; q < words; ++q) h = mix_bits(h ^ key[q]);
    return h & mask;
}

int GlsFit::Store::find(const std::uint64_t* key) const {
    for (std::size_t i = home_of(key);; i = (i + 1) & mask) {
        const int s = table[i];
        if (s < 0) return -1;
        if (std::equal(key, key + words, keys.data() + sz(s) * words)) return s;
    }
}

void GlsFit::Store::insert_key(int slot) {
    std::size_t i = home_of(keys.data() + sz(slot) * words);
    while (table[i] >= 0) i = (i + 1) & mask;
    table[i] = slot;
}

void GlsFit::Store::erase_key(int slot) {
    std::size_t i = home_of(keys.data() + sz(slot) * words);
    while (table[i] != slot) i = (i + 1) & mask;
    // Backward shift keeps every later entry of the run reachable from its home.
    for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
        const int s = table[j];
        if (s < 0) break;
        const std::size_t home = home_of(keys.data() + sz(s) * words);
        // Move s into the hole unless its home lies cyclically in (i, j].
        const bool stays = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
        if (!stays) {
            table[i] = s;
            i = j;
        }
    }
    table[i] = -1;
}

int GlsFit::Store::take_slot() {
    if (next_free < cap) return next_free++;
    // Least recently used among the slots no fit is using now. Nobody reads
    // a slot that is not pinned, so its column and Gram entries may go.
    int best = -1;
    for (int s = n; s < cap; ++s)
        if (pins[sz(s)].load(std::memory_order_acquire) == 0 && (best < 0 || stamp[sz(s)] < stamp[sz(best)])) best = s;
    SKV_ASSERT(best >= 0);
    erase_key(best);
    col_state[sz(best)].store(kAbsent, std::memory_order_relaxed);
    for (int s = 0; s < cap; ++s) gram_state[gram_at(best, s)].store(kAbsent, std::memory_order_relaxed);
    return best;
}

void GlsFit::Store::make_column(std::span<const int> Xmat, int c, int slot) {
    const std::size_t ne = sz(neig), uP = sz(P);
    double* col = cols.data() + sz(slot) * ne;
    std::fill(col, col + ne, 0.0);
    const int* xc = Xmat.data() + uP * sz(c);
    if (weights == Weights::cholesky) {
        // Row p of W is column p of L^-1, zero before entry p.
        for (std::size_t p = 0; p < uP; ++p) {
            if (xc[p] == 0) continue;
            const double* w = eigvec.data() + p * uP;
            for (std::size_t k = p; k < uP; ++k) col[k] += w[k];
        }
        double s = 0.0;
        for (std::size_t k = 0; k < ne; ++k) s += col[k] * y[k];
        aty[sz(slot)] = s;
        columns_made.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Row p of the row-major eigvec holds pair p's component of every eigenvector.
    for (std::size_t p = 0; p < uP; ++p) {
        if (xc[p] == 0) continue;
        const double* e = eigvec.data() + p * uP;
        for (std::size_t k = 0; k < ne; ++k) col[k] += e[k];
    }
    double s = 0.0;
    for (std::size_t k = 0; k < ne; ++k) {
        col[k] *= inv_sd[k];
        s += col[k] * y[k];
    }
    aty[sz(slot)] = s;
    columns_made.fetch_add(1, std::memory_order_relaxed);
}

double GlsFit::Store::dot(int a, int b) const {
    const std::size_t ne = sz(neig);
    const double* ca = cols.data() + sz(a) * ne;
    const double* cb = cols.data() + sz(b) * ne;
    double s = 0.0;
    for (std::size_t k = 0; k < ne; ++k) s += ca[k] * cb[k];
    return s;
}

GlsFit::GlsFit(int n, int neig, std::span<const double> eigval, std::span<const double> eigvec,
               std::span<const double> yscal, int capacity, int workers)
    : GlsFit(std::make_shared<Store>(Store::Weights::eigen, n, neig, eigval, eigvec, yscal, capacity, workers)) {}

GlsFit GlsFit::cholesky(int n, std::span<const double> W, std::span<const double> ys, int capacity, int workers) {
    return GlsFit(
        std::make_shared<Store>(Store::Weights::cholesky, n, n * (n - 1) / 2, std::span<const double>{}, W, ys,
                                capacity, workers));
}

GlsFit::GlsFit(std::shared_ptr<Store> store)
    : store_(std::move(store)),
      lower_(std::numeric_limits<double>::quiet_NaN()),
      keys_(sz(store_->B) * store_->words),
      col_slot_(sz(store_->B)),
      R_(sz(store_->B) * sz(store_->B)),
      chol_work_(2 * sz(store_->B)),
      c_(sz(store_->B)),
      w_(sz(store_->B)),
      zz_(sz(store_->B)),
      index_(sz(store_->B)),
      r_(sz(store_->neig)),
      full_(sz(store_->neig) * sz(store_->B)),
      full_work_(store_->neig, store_->B) {
    made_.reserve(sz(store_->B));
    // Every owner of the caches is a fit that may pin columns.
    SKV_ASSERT(store_.use_count() <= store_->workers);
}

GlsFit GlsFit::share() const { return GlsFit(store_); }

GlsFit::GlsFit(GlsFit&&) noexcept = default;
GlsFit& GlsFit::operator=(GlsFit&&) noexcept = default;
GlsFit::~GlsFit() = default;

int GlsFit::capacity() const { return store_->cap; }
long GlsFit::columns_made() const { return store_->columns_made.load(); }
long GlsFit::full_fits() const { return store_->full_fits.load(); }

void GlsFit::claim_columns(std::span<const int> Xmat) {
    Store& st = *store_;
    const int n = st.n, B = st.B;
    const std::size_t uP = sz(st.P), w = st.words;
    // The split of each internal column: rows (0, t) tell which taxa the
    // edge cuts off from taxon 0.
    for (int c = n; c < B; ++c) {
        std::uint64_t* key = keys_.data() + sz(c) * w;
        std::fill(key, key + w, 0);
        for (int t = 1; t < n; ++t)
            if (Xmat[sz(t - 1) + uP * sz(c)] == 1) key[sz(t) / 64] |= std::uint64_t{1} << (t % 64);
    }
    made_.clear();
    {
        const std::lock_guard<std::mutex> lock(st.mu);
        const long now = ++st.clock;
        for (int c = 0; c < B; ++c) {
            if (c < n) {
                col_slot_[sz(c)] = c;
                continue;
            }
            const std::uint64_t* key = keys_.data() + sz(c) * w;
            int s = st.find(key);
            if (s < 0) {
                s = st.take_slot();
                std::copy(key, key + w, st.keys.begin() + static_cast<std::ptrdiff_t>(sz(s) * w));
                st.insert_key(s);
                st.col_state[sz(s)].store(kMaking, std::memory_order_relaxed);
                made_.push_back(c);
            }
            st.pins[sz(s)].fetch_add(1, std::memory_order_relaxed);
            st.stamp[sz(s)] = now;
            col_slot_[sz(c)] = s;
        }
    }
    // The new columns first, then those that other fits are making: a fit
    // never waits while it holds work that others may wait for.
    for (int c : made_) {
        const int s = col_slot_[sz(c)];
        st.make_column(Xmat, c, s);
        st.col_state[sz(s)].store(kReady, std::memory_order_release);
    }
    for (int c = n; c < B; ++c)
        while (st.col_state[sz(col_slot_[sz(c)])].load(std::memory_order_acquire) != kReady)
            std::this_thread::yield();
}

void GlsFit::fill_gram() {
    Store& st = *store_;
    const std::size_t ne = sz(st.neig), B = sz(st.B);
    waiting_.clear();
    for (std::size_t j = 0; j < B; ++j) {
        const int b = col_slot_[j];
        const double* cb = st.cols.data() + sz(b) * ne;
        std::size_t miss[4];
        int nmiss = 0;
        const auto publish = [&](std::size_t i, double v) {
            const std::size_t at = st.gram_at(col_slot_[i], b);
            st.gram[at] = v;
            st.gram_state[at].store(kReady, std::memory_order_release);
            R_[i + B * j] = v;
        };
        for (std::size_t i = 0; i <= j; ++i) {
            const std::size_t at = st.gram_at(col_slot_[i], b);
            std::uint8_t state = st.gram_state[at].load(std::memory_order_acquire);
            if (state == kReady) {
                R_[i + B * j] = st.gram[at];
                continue;
            }
            // Claimed by this fit, or being made by another: taken at the end.
            if (state != kAbsent ||
                !st.gram_state[at].compare_exchange_strong(state, kMaking, std::memory_order_acq_rel)) {
                waiting_.push_back(i + B * j);
                continue;
            }
            miss[nmiss++] = i;
            if (nmiss < 4) continue;
            nmiss = 0;
            // Four dot products with column j, each summed in its own order,
            // side by side: they share the reads of column j and do not wait
            // on one another.
            const double* c0 = st.cols.data() + sz(col_slot_[miss[0]]) * ne;
            const double* c1 = st.cols.data() + sz(col_slot_[miss[1]]) * ne;
            const double* c2 = st.cols.data() + sz(col_slot_[miss[2]]) * ne;
            const double* c3 = st.cols.data() + sz(col_slot_[miss[3]]) * ne;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (std::size_t k = 0; k < ne; ++k) {
                s0 += c0[k] * cb[k];
                s1 += c1[k] * cb[k];
                s2 += c2[k] * cb[k];
                s3 += c3[k] * cb[k];
            }
            publish(miss[0], s0);
            publish(miss[1], s1);
            publish(miss[2], s2);
            publish(miss[3], s3);
        }
        for (int m = 0; m < nmiss; ++m) publish(miss[m], st.dot(col_slot_[miss[m]], b));
    }
    for (std::size_t ij : waiting_) {
        const std::size_t i = ij % B, j = ij / B;
        const std::size_t at = st.gram_at(col_slot_[i], col_slot_[j]);
        while (st.gram_state[at].load(std::memory_order_acquire) != kReady) std::this_thread::yield();
        R_[ij] = st.gram[at];
    }
}

double GlsFit::residual_ss(std::span<const double> x) {
    const Store& st = *store_;
    const std::size_t ne = sz(st.neig);
    std::copy(st.y.begin(), st.y.end(), r_.begin());
    for (std::size_t c = 0; c < sz(st.B); ++c) {
        const double xc = x[c];
        if (xc == 0.0) continue;
        const double* col = st.cols.data() + sz(col_slot_[c]) * ne;
        for (std::size_t k = 0; k < ne; ++k) r_[k] -= xc * col[k];
    }
    double rss = 0.0;
    for (std::size_t k = 0; k < ne; ++k) rss += r_[k] * r_[k];
    return rss;
}

double GlsFit::full_fit(int nneg, std::span<double> x) {
    Store& st = *store_;
    st.full_fits.fetch_add(1, std::memory_order_relaxed);
    const std::size_t ne = sz(st.neig);
    for (std::size_t c = 0; c < sz(st.B); ++c) {
        const double* col = st.cols.data() + sz(col_slot_[c]) * ne;
        std::copy(col, col + ne, full_.begin() + static_cast<std::ptrdiff_t>(c * ne));
    }
    if (nneg == 1) return nnls_normal(st.neig, st.B, st.y, full_, x, full_work_);
    return ls_normal(st.neig, st.B, st.y, full_, x, full_work_);
}

double GlsFit::fit(std::span<const int> Xmat, int nneg, std::span<double> node_bl, double must_beat) {
    Store& st = *store_;
    const std::size_t B = sz(st.B);
    SKV_ASSERT(Xmat.size() >= sz(st.P) * B && node_bl.size() >= B);
    SKV_ASSERT(nneg == 1 || st.neig >= st.B);
    claim_columns(Xmat);
    // The columns stay this fit's until it returns.
    struct Unpin {
        Store& st;
        std::span<const int> slots;
        int n;
        ~Unpin() {
            for (std::size_t c = sz(n); c < slots.size(); ++c)
                st.pins[sz(slots[c])].fetch_sub(1, std::memory_order_release);
        }
    } unpin{st, col_slot_, st.n};

    // From the cached entries of the Gram matrix.
    fill_gram();
    double min_share = 1.0;
    if (!normal_eq::cholesky_in_place(B, R_, chol_work_, &min_share)) return full_fit(nneg, node_bl);
    for (std::size_t j = 0; j < B; ++j) c_[j] = st.aty[sz(col_slot_[j])];
    normal_eq::solve_upper_transposed(B, R_, c_);
    if (nneg == 1 && must_beat < kSkippedFit) {
        double cc = 0.0;
        for (std::size_t j = 0; j < B; ++j) cc += c_[j] * c_[j];
        lower_ = st.yy - cc;
        if (normal_eq::cannot_beat(st.yy, cc, min_share, sz(st.neig), B, must_beat)) return kSkippedFit;
    }
    if (nneg == 1) {
        double rnorm = 0.0;
        nnls(R_, st.B, st.B, st.B, c_, node_bl, rnorm, w_, zz_, index_);
    } else {
        normal_eq::solve_upper(B, R_, c_, node_bl);
    }
    return residual_ss(node_bl);
}

}  // namespace skolvar
