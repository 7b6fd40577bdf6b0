/*
 * Turns a tree code back into Newick text by recursing from the root record down to the leaves,
 * appending to one string as it goes. The entry points differ only in whether lengths and inner
 * labels are passed on; a shared routine writes the basal trifurcation and leaves each subtree to
 * the recursive writer. Name trimming happens in place before labelled output, while the other two
 * leave the caller's names untouched.
 */
#include <cmath>
#include <cstdio>

#include "newick.h"

namespace skolvar {

namespace {

void append_length(std::string& out, double v) {
    // Sized by a first call: "%.5f" of a huge length has hundreds of digits.
    const int len = std::snprintf(nullptr, 0, "%.5f", v);
    SKV_ASSERT(len > 0);
    const std::size_t at = out.size();
    // The extra character is room for the NUL that snprintf writes; the second resize drops it
    // again. For 1.5, len is 7 ("1.50000"), so the string grows by 8 and then shrinks by 1.
    out.resize(at + static_cast<std::size_t>(len) + 1);
    std::snprintf(out.data() + at, static_cast<std::size_t>(len) + 1, "%.5f", v);
    out.resize(at + static_cast<std::size_t>(len));
}

// Stops at the first NUL or after kNameLen characters, so an unterminated slot is fine; an
// all-blank slot appends nothing.
void append_name(std::string& out, const TaxonName& slot) {
    std::size_t len = 0;
    while (len < kNameLen && slot[len] != '\0') ++len;
    while (len > 0 && slot[len - 1] == ' ') --len;
    out.append(slot.data(), len);
}

// Writes node v; inner nodes below 2n-3 as "(c0:l0,c1:l1)", node 2n-3
// without its parentheses. Records are bottom-up, so this recursion ends.
class Writer {
public:
    Writer(int n, std::span<const utreec_join> tc, std::span<const TaxonName> names, bool lengths,
           std::string& out, std::span<const std::string> labels = {})
        : n_(n), tc_(tc), names_(names), lengths_(lengths), out_(out), labels_(labels) {}

    void node(int v) {
        if (v < n_) {
            append_name(out_, names_[static_cast<std::size_t>(v)]);
            return;
        }
        const utreec_join& j = tc_[static_cast<std::size_t>(v - n_)];
        const bool parens = v != 2 * n_ - 3;
        if (parens) out_.push_back('(');
        edge(node_id(j.child0), j.bl0);
        out_.push_back(',');
        edge(node_id(j.child1), j.bl1);
        if (parens) out_.push_back(')');
    }

    void edge(int v, double bl) {
        node(v);
        // Node 2n-3 is written without parentheses, so it has no label place.
        if (!labels_.empty() && v >= n_ && v != 2 * n_ - 3) out_.append(labels_[static_cast<std::size_t>(v - n_)]);
        if (lengths_) {
            out_.push_back(':');
            append_length(out_, bl);
        }
    }

private:
    int n_;
    std::span<const utreec_join> tc_;
    std::span<const TaxonName> names_;
    bool lengths_;
    // Held by reference, like the viewed arrays, so all must outlive the writer.
    std::string& out_;
    // Empty means no inner labels; otherwise entry k belongs to node n+k.
    std::span<const std::string> labels_;
};

void write_unrooted(int n, std::span<const utreec_join> tc, std::span<const TaxonName> names, bool lengths,
                    std::string& out, std::span<const std::string> labels = {}) {
    SKV_ASSERT(n >= 3 && tc.size() >= static_cast<std::size_t>(n - 1) &&
               names.size() >= static_cast<std::size_t>(n));
    const utreec_join& root = tc[static_cast<std::size_t>(n - 2)];
    // treecs meets this by swapping children so that child1 has the larger id.
    SKV_ASSERT(node_id(root.child1) == 2 * n - 3);
    out.clear();
    Writer w(n, tc, names, lengths, out, labels);
    out.push_back('(');
    // Called through node, not edge, because this node's own edge is merged into the one below.
    // With n = 3, record 0 = (0,1) and root = (2,3), the text is "(A:l0,B:l1,C:bl0+bl1);".
    w.node(2 * n - 3);
    out.push_back(',');
    w.edge(node_id(root.child0), root.bl0 + root.bl1);
    out.append(");");
}

}  // namespace

void ut2n(int n, std::span<const utreec_join> tc, std::span<const TaxonName> taxon_names, std::string& out) {
    write_unrooted(n, tc, taxon_names, true, out);
}

void ut2nt(int n, std::span<const utreec_join> tc, std::span<const TaxonName> taxon_names, std::string& out) {
    write_unrooted(n, tc, taxon_names, false, out);
}

std::string ut2in(int n, std::span<const utreec_join> tc, std::span<TaxonName> taxon_names,
                  std::span<const std::string> node_labels) {
    SKV_ASSERT(n >= 3 && node_labels.size() >= static_cast<std::size_t>(n - 2));
    // Also cuts trailing tabs and carriage returns, which append_name would keep.
    rmexspce(n, taxon_names);
    std::string out;
    write_unrooted(n, tc, taxon_names, true, out, node_labels.first(static_cast<std::size_t>(n - 2)));
    return out;
}

void rmexspce(int n, std::span<TaxonName> taxon_names) {
    for (int t = 0; t < n; ++t) {
        TaxonName& slot = taxon_names[static_cast<std::size_t>(t)];
        // Scans from the end; i + 1 reaches at most kNameLen, the slot's terminator place. A slot
        // with nothing but blanks stays as it is.
        for (std::size_t i = kNameLen; i-- > 0;) {
            const char c = slot[i];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\0') {
                slot[i + 1] = '\0';
                break;
            }
        }
    }
}

int ndig_intpart(double x) {
    // Counted on doubles, so no integer conversion can overflow.
    int digits = 0;
    // 123.4 goes 123, 12, 1, 0 and counts 3; values below 1, negatives included, skip the loop and
    // give 1.
    for (double q = x < 1.0 ? 0.0 : std::floor(x); q >= 1.0; q = std::floor(q / 10.0)) ++digits;
    return digits > 0 ? digits : 1;
}

}  // namespace skolvar
