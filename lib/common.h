// Shared vocabulary of the library: tree records, taxon names, pair order,
// the typed errors that drivers turn into messages and exit statuses, and a
// RAII handle for C streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace skolvar {

// One join of a tree code: node ids are whole numbers held as doubles
// (read by truncation toward zero), child0 < child1, then the two lengths.
struct utreec_join {
    double child0;
    double child1;
    double bl0;
    double bl1;
};
static_assert(sizeof(utreec_join) == 4 * sizeof(double));

inline int node_id(double v) { return static_cast<int>(v); }

// Ten characters of a taxon name as read (blanks kept) and a NUL.
constexpr std::size_t kNameLen = 10;
using TaxonName = std::array<char, kNameLen + 1>;

// The name of taxon t as the user wrote it, without its padding blanks.
std::string taxon_label(std::span<const TaxonName> names, int t);

// Position of pair (i, j), i < j, in the order (0,1), (0,2) ... (n-2,n-1).
constexpr int pair_index(int i, int j, int n) {
    return i * n - i * (i + 1) / 2 + j - i - 1;
}

// The taxa (i, j) of the pair at position p: the inverse of pair_index, for
// loops that hand out pairs by position.
constexpr std::array<int, 2> pair_taxa(int p, int n) {
    int i = 0;
    for (int row = n - 1; p >= row; --row, ++i) p -= row;
    return {i, i + 1 + p};
}

// An input fault the user can mend. what() is the exact text to print on
// standard output (line ends included); the run ends with status 1.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A NUL byte read from a text input. No text holds one: the input is a binary
// file or a device such as /dev/zero, and reading on could take for ever or
// fill the memory. The readers know only the stream; a caller that knows its
// key and path throws the message that names them, and this one's text
// serves where none does.
struct NotTextFile : InputError {
    explicit NotTextFile(std::FILE* f) : InputError("an input file is not a text file\n"), stream(f) {}
    std::FILE* stream;
};

// A numerical failure of the special functions. what() is the bare message;
// the driver prints "\nError: %s.\n" and ends with status -1.
struct NumericalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A broken internal invariant: a bug, checked also in Release builds.
[[noreturn]] void invariant_failed(const char* what, const char* file, int line);
#define SKV_ASSERT(cond)                                                     \
    do {                                                                     \
        if (!(cond)) ::skolvar::invariant_failed(#cond, __FILE__, __LINE__); \
    } while (0)

struct FileCloser {
    void operator()(std::FILE* f) const noexcept {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace skolvar
