/*
 * Reads interleaved sequence text into fixed-width names and one flat character matrix, codes
 * characters as small integers, and counts states, state pairs and distinct columns. rinterleavef
 * parses the header, sizes the buffers and hands over to rinterleavef_nolim, which calls
 * rinterleave_block until L sites are stored; a flag passed by reference limits the reading of
 * names to the first block. Block text passes through text_getc, so line ends arrive as a bare LF.
 * letter compares against taxon 0's row and so needs the matrix filled first. The counting
 * functions work on integer codes and treat a code outside 0..nchar-1 as no state.
 */
#include "seqio.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "settings.h"

namespace skolvar {

namespace {

constexpr const char* kEofMessage = "seqfile: EOF before entire sequence read";
constexpr const char* kUnequalMessage =
    "seqfile: number of character states should be same for all taxa in a block\n";
constexpr const char* kTooLongMessage = "seqfile: the sequences hold more sites than the header says\n";

bool is_seq_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Name fields are fixed at ten characters; one cut short by its line end
// would swallow the line end and could never match a tree label.
void read_name(std::FILE* f, int first, int taxon, TaxonName& name) {
    // The caller met this character while skipping white space, so it is already consumed and the
    // loop starts at 1. Blanks inside the field are kept.
    name[0] = static_cast<char>(first);
    for (std::size_t i = 1; i < kNameLen; ++i) {
        int c = text_getc(f);
        if (c == EOF) throw InputError(kEofMessage);
        if (c == '\n')
            throw InputError("seqfile: the name of taxon " + std::to_string(taxon + 1) +
                             " is shorter than ten characters\n");
        name[i] = static_cast<char>(c);
    }
    // The terminator sits at index kNameLen, so a TaxonName needs kNameLen + 1 characters.
    name[kNameLen] = '\0';
}

}  // namespace

int ignore_whitespace_seqfile(std::FILE* f) {
    int c = text_getc(f);
    while (is_seq_space(c)) c = text_getc(f);
    if (c == EOF) throw InputError(kEofMessage);
    return c;
}

// The end of the file ends a line like an LF does, so a last line without a line end is accepted.
std::size_t rseqf(std::FILE* f, std::span<char> buf) {
    std::size_t count = 0;
    // A lone CR ends a line as a CR-LF pair does.
    for (int c = text_getc(f); c != '\n' && c != EOF; c = text_getc(f)) {
        if (c == ' ' || c == '\t') continue;
        if (count < buf.size()) buf[count] = static_cast<char>(c);
        // Counted even when not stored: with room for 3, the line "AC GTA" stores ACG and returns
        // 5.
        ++count;
    }
    return count;
}

int rinterleave_block(std::FILE* f, int n, int L, std::span<TaxonName> taxon_names, std::span<char> seq_text,
                      std::size_t site, int& first_block) {
    const auto len = static_cast<std::size_t>(L);
    SKV_ASSERT(site < len);
    std::size_t count0 = 0;
    for (int t = 0; t < n; ++t) {
        // Skipping line ends as well passes over blank lines between blocks and leaves c as the
        // first character of this taxon's line.
        int c = ignore_whitespace_seqfile(f);
        if (first_block) {
            read_name(f, c, t, taxon_names[static_cast<std::size_t>(t)]);
            // This also crosses a line end, so the sequence may start on the line after its name.
            c = ignore_whitespace_seqfile(f);
        }
        // The room ends with this taxon's row, so a long line cannot spill into the next taxon.
        // With L = 60, site = 50 and t = 2 it starts at 170 and holds 10 characters.
        std::span<char> room = seq_text.subspan(static_cast<std::size_t>(t) * len + site, len - site);
        room[0] = static_cast<char>(c);
        // The 1 is the character already stored in room[0]; the assertion on site guarantees that
        // slot.
        std::size_t count = 1 + rseqf(f, room.subspan(1));
        if (t == 0) {
            // Testing taxon 0 is enough: the room is equally long for the other taxa, and their
            // counts must equal count0.
            if (count > room.size()) throw InputError(kTooLongMessage);
            count0 = count;
        } else if (count != count0) {
            throw InputError(kUnequalMessage);
        }
    }
    first_block = 0;
    return static_cast<int>(count0);
}

void rinterleavef_nolim(std::FILE* f, int n, int L, std::span<TaxonName> taxon_names, std::span<char> seq_text) {
    SKV_ASSERT(n >= 0 && L >= 0);
    SKV_ASSERT(taxon_names.size() >= static_cast<std::size_t>(n));
    SKV_ASSERT(seq_text.size() >= static_cast<std::size_t>(n) * static_cast<std::size_t>(L));
    int first_block = 1;
    // With at least one taxon, a block returns between 1 and L - s sites, so s grows each time and
    // stops exactly at L.
    for (std::size_t s = 0; s < static_cast<std::size_t>(L);)
        s += static_cast<std::size_t>(rinterleave_block(f, n, L, taxon_names, seq_text, s, first_block));
}

void rinterleavef(std::FILE* f, int& n, int& L, std::vector<TaxonName>& taxon_names, std::vector<char>& seq_text) {
    int nt = 0, ns = 0;
    // %i also takes octal and hexadecimal forms: "010" reads as 8 and "0x10" as 16.
    if (std::fscanf(f, "%i %i", &nt, &ns) != 2) {
        // Runs before the general error so that a NUL byte is reported as NotTextFile, not as a
        // bad header.
        check_scan_stop(f);
        throw InputError("seqfile: the header must begin with the number of taxa and the number of sites\n");
    }
    if (nt < 1 || ns < 1) throw InputError("seqfile: the numbers of taxa and of sites must be positive\n");
    // Set once the header has passed, so a bad header leaves the caller's n and L unchanged.
    n = nt;
    L = ns;
    taxon_names.assign(static_cast<std::size_t>(n), TaxonName{});
    seq_text.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(L), '\0');
    rinterleavef_nolim(f, n, L, taxon_names, seq_text);
}

void check_distinct_names(std::span<const TaxonName> taxon_names) {
    // The keys are views into taxon_names, which must stay unchanged while the map lives.
    std::unordered_map<std::string_view, std::size_t> first_taxon;
    for (std::size_t t = 0; t < taxon_names.size(); ++t) {
        std::string_view name(taxon_names[t].data(), kNameLen);
        name = name.substr(0, name.find('\0'));
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        // emplace keeps an existing entry, so at->second is the earlier taxon. Names of blanks
        // alone trim to the empty string and collide too.
        const auto [at, fresh] = first_taxon.emplace(name, t);
        if (!fresh)
            throw InputError("seqfile: taxa " + std::to_string(at->second + 1) + " and " + std::to_string(t + 1) +
                             " have the same name \"" + std::string(name) + "\"\n");
    }
}

void letter(int n, int L, std::span<char> seq_text) {
    const auto len = static_cast<std::size_t>(L);
    // Starts at 1 because taxon 0 is the source; a dot in taxon 0 itself stays a dot.
    for (std::size_t t = 1; t < static_cast<std::size_t>(n); ++t)
        for (std::size_t s = 0; s < len; ++s)
            if (seq_text[t * len + s] == '.') seq_text[t * len + s] = seq_text[s];
}

// With nchar 4, codes 5 and 6 lie outside 0..3, which is how the counting functions come to skip
// gaps and unknown characters.
int l2i(int c) {
    switch (c) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        case '-': return 5;
        default: return 6;
    }
}

int l2ip(int c) {
    static constexpr std::string_view kOrder = "ARNDCQEGHILKMFPSTWYV";
    switch (c) {
        case '-': return 21;
        case 'X': return 22;
        case '?': return 23;
        default: break;
    }
    // The range test must precede the narrowing cast: 321 would otherwise become 65 and pass for
    // 'A'.
    if (c <= 0 || c > 127) return 100;
    std::size_t pos = kOrder.find(static_cast<char>(c));
    return pos == std::string_view::npos ? 100 : static_cast<int>(pos);
}

// Divides by the number of valid codes, not by n x L: codes 0, 0, 1, 5 with nchar 4 give 2/3, 1/3,
// 0, 0.
void char_freq(int nchar, int L, int n, std::span<const int> seq_codes, std::span<double> freq) {
    const std::size_t total = static_cast<std::size_t>(n) * static_cast<std::size_t>(L);
    const auto k = static_cast<std::size_t>(nchar);
    SKV_ASSERT(seq_codes.size() >= total && freq.size() >= k);
    std::vector<std::size_t> counts(k, 0);
    std::size_t valid = 0;
    for (int code : seq_codes.first(total))
        if (code >= 0 && code < nchar) {
            ++counts[static_cast<std::size_t>(code)];
            ++valid;
        }
    // With no valid code this is 0/0, as the callers expect.
    for (std::size_t i = 0; i < k; ++i) freq[i] = static_cast<double>(counts[i]) / static_cast<double>(valid);
}

int pchar_freqi(int nchar, int L, std::span<const int> a, std::span<const int> b, std::span<int> counts) {
    const auto k = static_cast<std::size_t>(nchar);
    const auto len = static_cast<std::size_t>(L);
    SKV_ASSERT(a.size() >= len && b.size() >= len && counts.size() >= k * k);
    std::fill(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(k * k), 0);
    int sites = 0;
    for (std::size_t s = 0; s < len; ++s) {
        if (a[s] < 0 || a[s] >= nchar || b[s] < 0 || b[s] >= nchar) continue;
        // With nchar 4, states a = 2 and b = 1 count in entry 2 + 4 * 1 = 6.
        ++counts[static_cast<std::size_t>(a[s]) + k * static_cast<std::size_t>(b[s])];
        ++sites;
    }
    return sites;
}

int patt_freq(int r, int c, std::span<int> data, std::vector<int>& counts) {
    const auto rows = static_cast<std::size_t>(r);
    const auto cols = static_cast<std::size_t>(c);
    SKV_ASSERT(data.size() >= rows * cols);
    // A lookup by column content keeps the first-occurrence order of a
    // linear search of the kept columns without its quadratic cost.
    std::map<std::vector<int>, std::size_t> seen;
    std::vector<std::vector<int>> kept;
    counts.clear();
    std::vector<int> column(rows);
    for (std::size_t j = 0; j < cols; ++j) {
        for (std::size_t i = 0; i < rows; ++i) column[i] = data[i * cols + j];
        // kept.size() is the index this column will get if it is new; a repeated column finds the
        // index of its first occurrence.
        auto [it, inserted] = seen.try_emplace(column, kept.size());
        if (inserted) {
            kept.push_back(column);
            counts.push_back(1);
        } else {
            ++counts[it->second];
        }
    }
    const std::size_t k = kept.size();
    // The row stride shrinks from c to k. Rows 1 1 2 and 3 3 4 become 1 2 and 3 4 with counts 2
    // and 1; entries past r * k keep old values.
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < k; ++j) data[i * k + j] = kept[j][i];
    return static_cast<int>(k);
}

int all_sitepatt(int nchar, int m, std::span<int> out) {
    std::size_t npatt = 1;
    for (int r = 0; r < m; ++r) npatt *= static_cast<std::size_t>(nchar);
    SKV_ASSERT(out.size() >= static_cast<std::size_t>(m) * npatt);
    for (std::size_t p = 0; p < npatt; ++p) {
        std::size_t rest = p;
        for (std::size_t r = 0; r < static_cast<std::size_t>(m); ++r) {
            // The lowest digit goes to row 0: for nchar 4, m 2 and p = 6, row 0 gets 2 and row 1
            // gets 1.
            out[r * npatt + p] = static_cast<int>(rest % static_cast<std::size_t>(nchar));
            rest /= static_cast<std::size_t>(nchar);
        }
    }
    return static_cast<int>(npatt);
}

}  // namespace skolvar
