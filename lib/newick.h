// Newick reading (tree texts from streams, parsing into tree codes) and
// writing (unrooted text with a basal trifurcation).
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"

namespace skolvar {

// A tree text that cannot be read or does not fit the taxa. what() names the
// problem only; callers prefix the file ("treefile: ...") and turn it into
// an InputError.
struct TreeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The stream held no further tree (only blanks and comments were left).
struct NoTreeLeft : TreeError {
    NoTreeLeft() : TreeError("no tree left") {}
};

// The most that read_tree takes from its stream for one tree, blanks and
// comments included (64 MB): the largest tree of taxa the programs can hold,
// with long lengths and labels, needs a few MB, and a stream that never
// brings a ";" must not take all of the memory or of the time.
constexpr std::size_t kMaxTreeRead = std::size_t{64} << 20;

// Reads the next tree of the stream (blanks, line ends, [comments] dropped),
// leaving text ending with ";". Returns the count stored, ";" and NUL
// included. Throws TreeError at the end of the stream before ";": "no tree
// left" when nothing of a tree was read, else a message naming the fault;
// and when kMaxTreeRead characters bring no ";". A NUL byte throws
// NotTextFile(f).
std::size_t read_tree(std::FILE* f, std::string& text);

// Reads ntrees trees back to back into tree_texts, each followed by a NUL;
// tree_offsets gets ntrees+1 entries, the first 0.
void read_trees(std::FILE* f, int ntrees, std::string& tree_texts, std::vector<std::size_t>& tree_offsets);

// Parses a tree text into a tree code over taxon_names (flag 1: match labels
// against the names; flag 0: fill the names from the labels). Returns the
// labels of the inner nodes, entry k for node n+k (empty for the nodes that
// resolve a multifurcation). A multifurcation of K elements becomes a chain
// of K-2 zero-length edges. Nothing is written when the text is refused.
std::vector<std::string> treecs(int n, std::string_view text, std::span<TaxonName> taxon_names,
                                std::span<utreec_join> tc, int flag);
void treecsnl(int n, std::string_view text, std::span<TaxonName> taxon_names, std::span<utreec_join> tc,
              int flag);

// The same parse with every group read character by character, as first
// written (time quadratic in the nesting depth). Kept to check treecs against.
namespace reference {
std::vector<std::string> treecs(int n, std::string_view text, std::span<TaxonName> taxon_names,
                                std::span<utreec_join> tc, int flag);
}  // namespace reference
void read_treecsnl(std::FILE* f, int n, std::span<TaxonName> taxon_names, std::span<utreec_join> tc, int flag);

// Small tree-text utilities (not used by the programs).
int sp_char(char c);                   // 1 for ( ) , : ;
int is_wsp(char c);                    // 1 for tab, line feed, blank
int has_bl(std::string_view text);     // 1 when ":" stands before the first ";"
void ch_name(int k, std::string& text, int i);  // first k characters become the digits of i
// Label-to-index replacement: a label that, padded with blanks to 10
// characters, equals a name slot (read up to its NUL, blank-padded) becomes
// the decimal index of the first such slot. ch_labels_nbl, for a text
// without lengths, takes every non-empty run between "(", ")" and ",";
// ch_labels, for a text with lengths, only the runs after "(" or "," that end
// at ":". Labels that match no slot stay as they are.
void ch_labels_nbl(int n, std::string& text, std::span<const TaxonName> names);
void ch_labels(int n, std::string& text, std::span<const TaxonName> names);
void rmblntree(std::string& text, int flag);    // drops lengths (flag: and blanks); ends with ";"
void underscore2blank(std::string& text);       // "_" to blank, the first character apart

// Unrooted Newick text with a basal trifurcation (the root's child0 last,
// with the whole root edge) and "%.5f" lengths; out ends with ";".
void ut2n(int n, std::span<const utreec_join> tc, std::span<const TaxonName> taxon_names, std::string& out);
// The same text without lengths.
void ut2nt(int n, std::span<const utreec_join> tc, std::span<const TaxonName> taxon_names, std::string& out);

// ut2n's text with the label of each inner node (node_labels[k] for node
// n+k, as treecs returns them) between its ")" and its ":"; node 2n-3 has no
// place for one. Trims taxon_names in place (rmexspce) first.
std::string ut2in(int n, std::span<const utreec_join> tc, std::span<TaxonName> taxon_names,
                  std::span<const std::string> node_labels);

// Trims each name slot in place: a NUL after its last character that is not
// blank, tab, carriage return or NUL.
void rmexspce(int n, std::span<TaxonName> taxon_names);
// Number of decimal digits of the integer part of x (1 below 1).
int ndig_intpart(double x);

}  // namespace skolvar
