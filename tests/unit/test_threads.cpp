// The parallel loops of the distance and covariance code give the same bits
// with one thread and with several; the loop itself hands out every index
// once and keeps its team.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "aligned_data.h"
#include "covariance.h"
#include "lsq.h"
#include "mldist.h"
#include "nj.h"
#include "sitecov.h"
#include "stream_util.h"
#include "thread_count.h"
#include "threads.h"

using namespace skolvar;
using skolvar::testing::text_stream;

namespace {

constexpr int kMany = 4;

// Equal bits, and numbers worth comparing (NaN everywhere would be equal too).
template <class T>
void expect_same_bits(const std::vector<T>& one, const std::vector<T>& many, const std::string& what) {
    ASSERT_EQ(one.size(), many.size()) << what;
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(T)), 0) << what;
    EXPECT_TRUE(std::all_of(one.begin(), one.end(), [](T x) { return std::isfinite(static_cast<double>(x)); }))
        << what;
}

// An alignment in interleaved text: taxon t differs from a common ancestor at
// a share of the sites that grows with t, so the distances spread out; `gap`
// says where a taxon has a gap.
std::string alignment(int nchar, int n, int L, unsigned seed, const std::function<bool(int, int)>& gap) {
    const std::string letters = nchar == 4 ? "ACGT" : "ARNDCQEGHILKMFPSTWYV";
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> state(0, nchar - 1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string ancestor(L, 'A');
    for (char& c : ancestor) c = letters[state(rng)];
    std::string text = std::to_string(n);
    text += ' ';
    text += std::to_string(L);
    text += '\n';
    for (int t = 0; t < n; ++t) {
        std::string name = std::to_string(t);
        name.insert(name.begin(), 'T');
        name.resize(10, ' ');
        std::string seq = ancestor;
        for (int s = 0; s < L; ++s) {
            if (u(rng) < 0.03 + 0.035 * t) seq[s] = letters[state(rng)];
            if (gap(t, s)) seq[s] = '-';
        }
        text += name;
        text += seq;
        text += '\n';
    }
    return text;
}

using Data = skolvar::testing::AlignedData;

Data read_data(const std::string& text, const DistSettings& ds) {
    const FilePtr f = text_stream(text);
    return skolvar::testing::read_alignment(f.get(), ds);
}

// Every variance and covariance of one data set.
struct Results {
    std::vector<double> dvar_observed, dvar_expected, dvar_tree;
    std::vector<double> cov_fr, cov_pr, cov_prtree, cov_sites, cov_sites_sandwich;
};

Results compute(const Data& d) {
    const int P = d.npairs();
    const int a = d.model.nchar;
    const SubstModel& m = d.model;
    const PairData& pd = d.pairs;
    Results r;
    r.dvar_observed.resize(P);
    r.dvar_expected.resize(P);
    r.dvar_tree.resize(P);
    varmldistf(a, d.n, pd.pair_counts, pd.pair_sites, m.rate_probs, m.freq, pd.pair_pmat, pd.pair_dpmat, 0,
               r.dvar_observed, d.names);
    varmldistf(a, d.n, pd.pair_counts, pd.pair_sites, m.rate_probs, m.freq, pd.pair_pmat, pd.pair_dpmat, 1,
               r.dvar_expected, d.names);
    varmldistf_tree(a, d.n, pd.pair_counts, pd.pair_sites, m, d.tree_dmat, r.dvar_tree, d.names);
    const std::size_t N = static_cast<std::size_t>(P) * P;
    for (auto* v : {&r.cov_fr, &r.cov_pr, &r.cov_prtree, &r.cov_sites, &r.cov_sites_sandwich}) v->resize(N);
    dnacov_fr(a, d.L, d.n, d.codes, pd.pair_counts, pd.pair_sites, m.rate_probs, m.freq, pd.pair_pmat,
              pd.pair_dpmat, r.cov_fr, d.names);
    dnacov_pr(a, d.L, d.n, d.codes, pd.pair_counts, pd.pair_sites, m, pd.dmat, pd.pair_pmat, pd.pair_dpmat,
              r.cov_pr, d.names);
    dnacov_prtree(a, d.L, d.n, d.codes, pd.pair_counts, pd.pair_sites, m, d.tree_dmat, r.cov_prtree, d.names);
    dnacov(a, d.L, d.n, d.codes, m.nrate(), m.rate_probs, pd.pair_pmat, pd.pair_dpmat, pd.pair_d2pmat, r.cov_sites,
           0);
    dnacov(a, d.L, d.n, d.codes, m.nrate(), m.rate_probs, pd.pair_pmat, pd.pair_dpmat, pd.pair_d2pmat,
           r.cov_sites_sandwich, 1);
    return r;
}

struct Case {
    const char* name;
    int nchar;
    int n, L;
    bool discrete;  // four discrete gamma classes; otherwise a continuous gamma
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

DistSettings settings_of(const Case& c) {
    DistSettings ds;
    ds.nchar = c.nchar;
    if (c.nchar == 4) {
        ds.model = 4;  // HKY85
        ds.kappa = 4.0;
    } else {
        ds.model = 3;
        ds.aaRatefile = "wag.dat";
    }
    ds.alpha = 0.5;
    ds.ncatG = c.discrete ? 4 : 0;
    ds.nrate = c.discrete ? 4 : 1;
    return ds;
}

class ThreadCountFree : public ::testing::TestWithParam<Case> {};

TEST_P(ThreadCountFree, DistancesVariancesAndCovariances) {
    const Case& c = GetParam();
    // Scattered gaps, so pairs and sets of taxa differ in their valid sites.
    const std::string text =
        alignment(c.nchar, c.n, c.L, 17u + c.nchar, [](int t, int s) { return (7 * t + 3 * s) % 23 == 0; });
    Data one = read_data(text, settings_of(c));
    Data many = one;
    {
        const ThreadCount threads(1);
        mladistf(one.model, one.L, one.n, one.codes, 1, one.pairs);
    }
    {
        const ThreadCount threads(kMany);
        mladistf(many.model, many.L, many.n, many.codes, 1, many.pairs);
    }
    expect_same_bits(one.pairs.pair_sites, many.pairs.pair_sites, "pair_sites");
    expect_same_bits(one.pairs.pair_counts, many.pairs.pair_counts, "pair_counts");
    expect_same_bits(one.pairs.dmat, many.pairs.dmat, "dmat");
    expect_same_bits(one.pairs.pair_pmat, many.pairs.pair_pmat, "pair_pmat");
    expect_same_bits(one.pairs.pair_dpmat, many.pairs.pair_dpmat, "pair_dpmat");
    expect_same_bits(one.pairs.pair_d2pmat, many.pairs.pair_d2pmat, "pair_d2pmat");
    // A fixture whose distances all sit at a bracket end would test little.
    int inside = 0;
    for (int i = 0; i < one.n; ++i)
        for (int j = i + 1; j < one.n; ++j) {
            const double dist = one.pairs.dmat[i * one.n + j];
            inside += dist > 0.02 && dist < 5;
        }
    EXPECT_GT(inside, one.npairs() / 2);

    skolvar::testing::add_nj_tree(one);
    Results r1, rn;
    {
        const ThreadCount threads(1);
        r1 = compute(one);
    }
    {
        const ThreadCount threads(kMany);
        rn = compute(one);
    }
    expect_same_bits(r1.dvar_observed, rn.dvar_observed, "varmldistf observed");
    expect_same_bits(r1.dvar_expected, rn.dvar_expected, "varmldistf expected");
    expect_same_bits(r1.dvar_tree, rn.dvar_tree, "varmldistf_tree");
    expect_same_bits(r1.cov_fr, rn.cov_fr, "dnacov_fr");
    expect_same_bits(r1.cov_pr, rn.cov_pr, "dnacov_pr");
    expect_same_bits(r1.cov_prtree, rn.cov_prtree, "dnacov_prtree");
    expect_same_bits(r1.cov_sites, rn.cov_sites, "dnacov");
    expect_same_bits(r1.cov_sites_sandwich, rn.cov_sites_sandwich, "dnacov sandwich");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ThreadCountFree,
                         ::testing::Values(Case{"dna_discrete", 4, 12, 240, true},
                                           Case{"dna_continuous", 4, 11, 200, false},
                                           Case{"protein_discrete", 20, 10, 150, true},
                                           Case{"protein_continuous", 20, 10, 120, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The per-site product at a size that OpenBLAS shares out over its threads.
TEST(ThreadCountFreeLoops, SiteScoreProduct) {
    const int np = 300, L = 400;
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    std::vector<int> valid(static_cast<std::size_t>(np) * L);
    std::vector<double> scores(valid.size()), d2(valid.size());
    for (std::size_t e = 0; e < valid.size(); ++e) {
        valid[e] = rng() % 9 != 0;
        scores[e] = valid[e] ? g(rng) : 0.0;
        d2[e] = valid[e] ? -1.0 - g(rng) * g(rng) : 0.0;
    }
    for (int flag : {0, 1}) {
        std::vector<double> one(static_cast<std::size_t>(np) * np), many(one.size());
        {
            const ThreadCount threads(1);
            sigma_calc(L, valid, np, one, scores, d2, flag);
        }
        {
            const ThreadCount threads(kMany);
            sigma_calc(L, valid, np, many, scores, d2, flag);
        }
        expect_same_bits(one, many, "sigma_calc flag " + std::to_string(flag));
    }
}

// Taxa 6..9 each miss one quarter of the sites, a different quarter each, so
// every pair and triplet shares sites but the quartet (6, 7, 8, 9) shares
// none; the one-tree covariance names it, with any number of threads.
TEST(ThreadCountFreeLoops, SitelessQuartetGivesTheSerialMessage) {
    const Case c{"dna", 4, 10, 80, true};
    const std::string text = alignment(4, c.n, c.L, 3u, [](int t, int s) { return t >= 6 && s % 4 == t - 6; });
    Data d = read_data(text, settings_of(c));
    mladistf(d.model, d.L, d.n, d.codes, 1, d.pairs);
    skolvar::testing::add_nj_tree(d);
    const int P = d.npairs();
    std::vector<double> dcov(static_cast<std::size_t>(P) * P);
    for (int nthreads : {1, kMany}) {
        const ThreadCount threads(nthreads);
        try {
            dnacov_prtree(4, d.L, d.n, d.codes, d.pairs.pair_counts, d.pairs.pair_sites, d.model, d.tree_dmat, dcov,
                          d.names);
            ADD_FAILURE() << "no error with " << nthreads << " threads";
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), "no site is comparable across taxa T6, T7, T8, T9\n") << nthreads << " threads";
        }
    }
}

}  // namespace

namespace {

// The kernel's ids of the threads of an OpenMP team of n, sorted.
std::vector<long> team_ids(int n) {
    std::vector<long> ids(static_cast<std::size_t>(n), -1);
#pragma omp parallel num_threads(n)
    ids[static_cast<std::size_t>(omp_get_thread_num())] = static_cast<long>(gettid());
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

// Every index once, on a slot below the loop's bound; the error of the
// lowest index that throws is the one reported.
TEST(ParallelForSlots, EachIndexOnceOnItsSlots) {
    const ThreadCount threads(kMany);
    for (int max_slots : {0, 1, 2, kMany, 3 * kMany}) {
        const int bound = skolvar::threads::slots_for(max_slots);
        std::vector<int> seen(500, 0), slot_of(500, -1);
        skolvar::threads::parallel_for_slots(500, max_slots, [&](std::ptrdiff_t i, int slot) {
            ++seen[static_cast<std::size_t>(i)];
            slot_of[static_cast<std::size_t>(i)] = slot;
        });
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int k) { return k == 1; })) << max_slots;
        EXPECT_TRUE(std::all_of(slot_of.begin(), slot_of.end(), [&](int s) { return s >= 0 && s < bound; }))
            << max_slots;
    }
    try {
        skolvar::threads::parallel_for_slots(200, 0, [](std::ptrdiff_t i, int) {
            if (i % 7 == 5) throw InputError("index " + std::to_string(i));
        });
        ADD_FAILURE() << "nothing thrown";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "index 5");
    }
}

// A loop on fewer slots keeps the whole team: no later loop needs to start a
// thread again, which a memory limit might no longer allow.
TEST(ParallelForSlots, FewerSlotsKeepTheTeam) {
    const ThreadCount threads(kMany);
    const std::vector<long> before = team_ids(kMany);
    for (int max_slots : {2, 1, 0}) {
        std::vector<double> out(64);
        skolvar::threads::parallel_for_slots(64, max_slots, [&](std::ptrdiff_t i, int) {
            out[static_cast<std::size_t>(i)] = std::sqrt(static_cast<double>(i));
        });
        EXPECT_EQ(team_ids(kMany), before) << max_slots;
    }
}
