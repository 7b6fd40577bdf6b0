// Sequence input (interleaved blocks after the header) and character coding,
// with the counting functions the distance and covariance code builds on.
#pragma once

#include <cstdio>
#include <span>
#include <vector>

#include "common.h"

namespace skolvar {

// Reads the interleaved blocks that follow the header until L sites of each
// of the n taxa are read. taxon_names: n slots; seq_text: n x L characters,
// taxon-major (taxon t, site s at t*L + s). Throws InputError on an early end
// of file, unequal line lengths in a block, a short name field, or blocks
// that hold more than L sites; NotTextFile at a NUL byte.
void rinterleavef_nolim(std::FILE* f, int n, int L, std::span<TaxonName> taxon_names, std::span<char> seq_text);

// Reads the header "%i %i" (numbers of taxa and of sites) into n and L, sizes
// taxon_names and seq_text by them, then reads the blocks as
// rinterleavef_nolim does. Throws InputError on a header that does not hold
// two positive numbers, or on the faults of the blocks.
void rinterleavef(std::FILE* f, int& n, int& L, std::vector<TaxonName>& taxon_names, std::vector<char>& seq_text);

// Reads one block, storing from site `site` on (names too while first_block
// is 1, which it then clears). Returns the sites each taxon's line holds.
int rinterleave_block(std::FILE* f, int n, int L, std::span<TaxonName> taxon_names, std::span<char> seq_text,
                      std::size_t site, int& first_block);

// Stores the rest of the current line into buf, blanks and tabs dropped, and
// returns the number of characters the line held. The line ends at an LF, a
// CR-LF pair or a lone CR. Characters
// beyond buf's room are counted but not stored, so a caller can tell an
// overlong line from a fitting one.
std::size_t rseqf(std::FILE* f, std::span<char> buf);

// The next character that is not a blank, tab, CR or LF; at the end of the
// file throws InputError("seqfile: EOF before entire sequence read").
int ignore_whitespace_seqfile(std::FILE* f);

// Trees name the taxa by their names with trailing blanks dropped, so two
// taxa whose names agree that far could not be told apart. Throws
// InputError naming the first such name and its two taxa (counted from 1).
void check_distinct_names(std::span<const TaxonName> taxon_names);

// Replaces each "." of taxa 1..n-1 by taxon 0's character at that site.
void letter(int n, int L, std::span<char> seq_text);

// Nucleotide code: A C G T (either case) 0..3, '-' 5, anything else 6.
int l2i(int c);
// Amino-acid code: A R N D C Q E G H I L K M F P S T W Y V 0..19 (upper
// case), '-' 21, 'X' 22, '?' 23, anything else 100.
int l2ip(int c);

// Overall state frequencies over all n x L codes (codes >= nchar skipped).
void char_freq(int nchar, int L, int n, std::span<const int> seq_codes, std::span<double> freq);

// nchar x nchar joint counts of two coded sequences, a's state fastest;
// returns the number of sites where both hold a state.
int pchar_freqi(int nchar, int L, std::span<const int> a, std::span<const int> b, std::span<int> counts);

// Compresses the columns of the row-major r x c matrix data to its distinct
// columns in order of first occurrence, rewriting data in place as r x k;
// counts gets the k multiplicities. Returns k.
int patt_freq(int r, int c, std::span<int> data, std::vector<int>& counts);

// Every site pattern of m taxa over nchar states: m rows of nchar^m entries,
// row-major, entry (r, p) the r-th base-nchar digit of p. Returns nchar^m.
int all_sitepatt(int nchar, int m, std::span<int> out);

}  // namespace skolvar
