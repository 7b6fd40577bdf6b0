// Parsing one tree text (treecs) against the character-by-character split it
// replaced (reference::treecs): a caterpillar, nested as deep as its taxa
// allow, where the reference reads the text once per level, and a balanced
// tree of the same taxa, nested only log2(n) deep. Lengths on every edge.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "newick.h"

using namespace skolvar;

namespace {

std::vector<TaxonName> taxon_names(int n) {
    std::vector<TaxonName> names(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        TaxonName& t = names[static_cast<std::size_t>(i)];
        t.fill(' ');
        const std::string s = std::string("t").append(std::to_string(i));
        std::copy(s.begin(), s.end(), t.begin());
        t[kNameLen] = '\0';
    }
    return names;
}

std::string caterpillar(int n) {
    std::string text(static_cast<std::size_t>(n - 1), '(');
    text += "t0:0.123456,t1:0.123456)";
    for (int i = 2; i < n; ++i) text.append(":0.123456,t").append(std::to_string(i)).append(":0.123456)");
    return text + ";";
}

void balanced(int from, int to, std::string& out) {
    if (to - from == 1) {
        out.append("t").append(std::to_string(from));
        return;
    }
    const int mid = (from + to) / 2;
    out.push_back('(');
    balanced(from, mid, out);
    out += ":0.123456,";
    balanced(mid, to, out);
    out += ":0.123456)";
}

template <bool Reference>
void parse(benchmark::State& state, const std::string& text, int n) {
    auto names = taxon_names(n);
    std::vector<utreec_join> tc(static_cast<std::size_t>(n - 1));
    for (auto _ : state) {
        auto labels = Reference ? reference::treecs(n, text, names, tc, 1) : treecs(n, text, names, tc, 1);
        benchmark::DoNotOptimize(labels.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

template <bool Reference>
void BM_treecs_caterpillar(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    parse<Reference>(state, caterpillar(n), n);
}

template <bool Reference>
void BM_treecs_balanced(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string text;
    balanced(0, n, text);
    parse<Reference>(state, text + ";", n);
}

}  // namespace

// The reference at 100000 taxa would take minutes.
BENCHMARK(BM_treecs_caterpillar<false>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_treecs_caterpillar<true>)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_treecs_balanced<false>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_treecs_balanced<true>)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
