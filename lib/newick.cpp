#include "newick.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace skolvar {

namespace {

// One element of a group: a leaf, or an inner group (index into the list of
// groups) with its label and the length of the edge above it.
struct Element {
    std::size_t label_begin = 0;
    std::size_t label_end = 0;  // one past the label
    double length = 0.1;
    int group = -1;             // -1 for a leaf
};

struct Group {
    std::size_t open = 0;   // position of "("
    std::size_t close = 0;  // position of the matching ")"
    std::size_t first = 0;  // first element in the element list
    std::size_t count = 0;
    std::size_t parent_elem = 0;  // the element of the parent that it is
    std::size_t first_open = 0;   // number of the first "(" after open (see Matches)
};

// The standard text-to-number conversion on exactly the characters of the
// length, so a long length text is read whole and nothing beyond it.
double read_length(std::string_view text) {
    const std::string s(text);
    return std::strtod(s.c_str(), nullptr);
}

// Where the parentheses inside the outermost group close, found in one pass,
// so that splitting a group steps over each inner group instead of reading
// it again at every level (deeply nested text would make that quadratic).
// The "(" are numbered in text order: close[k] is the position of the ")"
// of number k (npos when it has none), after[k] the number of the first "("
// behind that ")".
struct Matches {
    std::vector<std::size_t> close;
    std::vector<std::size_t> after;
};

Matches match_parens(std::string_view text, std::size_t from, std::size_t to) {
    Matches m;
    std::vector<std::size_t> open;
    for (std::size_t i = from; i < to; ++i) {
        if (text[i] == '(') {
            open.push_back(m.close.size());
            m.close.push_back(std::string_view::npos);
            m.after.push_back(0);
        } else if (text[i] == ')' && !open.empty()) {
            m.close[open.back()] = i;
            m.after[open.back()] = m.close.size();
            open.pop_back();
        }
    }
    return m;
}

// Splits the group into elements, appending inner groups to the list. With
// matches the scan steps over each inner group; without, it reads every
// character of the group (the reference route). Both see the same elements
// and stop at the same fault.
void split_group(std::string_view text, std::vector<Group>& groups, std::size_t gi,
                 std::vector<Element>& elements, const Matches* matches) {
    const std::size_t close = groups[gi].close;
    groups[gi].first = elements.size();
    std::size_t start = groups[gi].open + 1;
    // Number of the first "(" not yet passed (with matches only).
    std::size_t next_open = groups[gi].first_open;
    while (true) {
        // The element ends at the first "," at depth 0 or at the group's end.
        const std::size_t elem_open = next_open;
        int depth = 0;
        std::size_t last_close = std::string_view::npos;
        std::size_t end = start;
        for (; end < close; ++end) {
            const char c = text[end];
            if (c == '(') {
                if (matches) {
                    // Met at depth 0: its ")" is where the scan would come back to depth 0.
                    SKV_ASSERT(next_open < matches->close.size());
                    const std::size_t to = matches->close[next_open];
                    if (to == std::string_view::npos) throw TreeError("unbalanced parentheses");
                    // Every "(" reached nests inside the group: a ")" that
                    // closes the group early throws before any "(" behind it.
                    SKV_ASSERT(to < close);
                    next_open = matches->after[next_open];
                    last_close = to;
                    end = to;
                    continue;
                }
                ++depth;
            } else if (c == ')') {
                if (--depth < 0) throw TreeError("unbalanced parentheses");
                last_close = end;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (depth != 0) throw TreeError("unbalanced parentheses");

        Element e;
        std::size_t label_from = start;
        if (last_close != std::string_view::npos) {
            if (text[start] != '(') throw TreeError("a label stands before \"(\"");
            e.group = static_cast<int>(groups.size());
            groups.push_back(Group{start, last_close, 0, 0, elements.size(), elem_open + 1});
            label_from = last_close + 1;
        }
        std::size_t colon = label_from;
        while (colon < end && text[colon] != ':') ++colon;
        e.label_begin = label_from;
        e.label_end = colon;
        if (colon < end) e.length = read_length(text.substr(colon + 1, end - colon - 1));
        elements.push_back(e);
        ++groups[gi].count;

        if (end >= close) break;
        start = end + 1;
    }
    if (groups[gi].count < 2) throw TreeError("a group holds fewer than two elements");
}

std::string_view slot_view(const TaxonName& slot) { return {slot.data(), kNameLen}; }

// The 10 characters of a name slot with the trailing blanks removed.
std::string_view trimmed(const TaxonName& slot) {
    std::string_view v(slot.data(), kNameLen);
    const auto nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
}

// Index of the first of the n slots that the label, blank-padded to 10
// characters, equals; -1 when none does. A slot trimmed by a NUL counts as
// blank-padded, so trimmed and untrimmed names match alike.
int label_slot(std::string_view label, int n, std::span<const TaxonName> names) {
    if (label.empty() || label.size() > kNameLen) return -1;
    for (int t = 0; t < n; ++t) {
        const TaxonName& slot = names[static_cast<std::size_t>(t)];
        bool equal = true;
        bool ended = false;
        for (std::size_t i = 0; i < kNameLen && equal; ++i) {
            ended = ended || slot[i] == '\0';
            const char have = ended ? ' ' : slot[i];
            equal = have == (i < label.size() ? label[i] : ' ');
        }
        if (equal) return t;
    }
    return -1;
}

// Replaces each run after one of "()," up to the first character of `stops`
// that `take` accepts (given the characters before and after the run) by the
// index of its slot.
template <class Take>
void replace_labels(int n, std::string& text, std::span<const TaxonName> names, const char* stops, Take take) {
    SKV_ASSERT(n >= 0 && names.size() >= static_cast<std::size_t>(n));
    std::size_t i = text.find_first_of("(),");
    while (i != std::string::npos) {
        const std::size_t begin = i + 1;
        const std::size_t end = text.find_first_of(stops, begin);
        if (end == std::string::npos) break;
        std::size_t next = end;
        if (take(text[i], text[end])) {
            const int id = label_slot(std::string_view(text).substr(begin, end - begin), n, names);
            if (id >= 0) {
                const std::string digits = std::to_string(id);
                text.replace(begin, end - begin, digits);
                next = begin + digits.size();
            }
        }
        i = text.find_first_of("(),", next);
    }
}

}  // namespace

std::size_t read_tree(std::FILE* f, std::string& text) {
    text.clear();
    bool in_comment = false;
    std::size_t taken = 0;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\0') throw NotTextFile(f);
        if (++taken > kMaxTreeRead) throw TreeError("more than 64 MB without \";\"; is it a tree file?");
        if (in_comment) {
            if (c == ']') in_comment = false;
            continue;
        }
        switch (c) {
            case ';':
                text.push_back(';');
                return text.size() + 1;
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                break;
            case '[':
                in_comment = true;
                break;
            default:
                text.push_back(static_cast<char>(c));
                break;
        }
    }
    if (in_comment) throw TreeError("end of file inside a comment");
    if (text.empty()) throw NoTreeLeft();
    throw TreeError("end of file before \";\"");
}

void read_trees(std::FILE* f, int ntrees, std::string& tree_texts, std::vector<std::size_t>& tree_offsets) {
    tree_texts.clear();
    tree_offsets.assign(1, 0);
    std::string one;
    for (int i = 0; i < ntrees; ++i) {
        const std::size_t stored = read_tree(f, one);
        tree_texts.append(one);
        tree_texts.push_back('\0');
        tree_offsets.push_back(tree_offsets.back() + stored);
    }
}

namespace {

// A label as it stands in a message: a long one cut to its first 40 characters.
std::string shown_label(std::string_view label) {
    constexpr std::size_t kShown = 40;
    if (label.size() <= kShown) return std::string(label);
    return std::string(label.substr(0, kShown)) + "...";
}

std::vector<std::string> parse_tree(int n, std::string_view text, std::span<TaxonName> taxon_names,
                                    std::span<utreec_join> tc, int flag, bool step_over_groups) {
    SKV_ASSERT(n >= 2 && taxon_names.size() >= static_cast<std::size_t>(n) &&
               tc.size() >= static_cast<std::size_t>(n - 1));
    const auto un = static_cast<std::size_t>(n);
    // The tree ends at ";" (or a NUL); the outermost group at its last ")".
    text = text.substr(0, std::min(text.find(';'), text.find('\0')));
    const std::size_t root_close = text.rfind(')');
    if (root_close == std::string_view::npos) throw TreeError("no \")\" in the tree");

    // Each "," of the outermost group separates two elements of one group, so
    // a text that splits into groups has one leaf more than it has commas.
    // Too many leaves are refused before anything is stored for them.
    const auto commas =
        root_close == 0 ? std::size_t{0}
                        : static_cast<std::size_t>(std::count(text.begin() + 1, text.begin() + root_close, ','));
    if (commas + 1 > un)
        throw TreeError("tree has " + std::to_string(commas + 1) + " leaves, expected " + std::to_string(n));

    // Breadth-first list of groups with their elements.
    Matches matches;
    if (step_over_groups) matches = match_parens(text, 1, root_close);
    std::vector<Group> groups{Group{0, root_close, 0, 0, 0, 0}};
    std::vector<Element> elements;
    std::size_t nleaves = 0;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        split_group(text, groups, gi, elements, step_over_groups ? &matches : nullptr);
        const Group& g = groups[gi];
        for (std::size_t e = g.first; e < g.first + g.count; ++e)
            if (elements[e].group < 0) ++nleaves;
    }
    if (nleaves != un)
        throw TreeError("tree has " + std::to_string(nleaves) + " leaves, expected " + std::to_string(n));

    std::vector<utreec_join> out(un - 1);
    std::vector<std::string> labels(un - 2);
    std::vector<TaxonName> names(taxon_names.begin(), taxon_names.begin() + n);
    std::vector<char> taken(un, 0);
    int next_slot = 0;
    // Name slot of each 10-character name, the first slot where names repeat
    // (flag 1: all slots; flag 0: the slots filled so far). The views point
    // into names, which keeps its size.
    std::unordered_map<std::string_view, int> slot_of;
    if (flag)
        for (std::size_t t = un; t-- > 0;) slot_of[slot_view(names[t])] = static_cast<int>(t);

    auto leaf_id = [&](std::string_view label) -> int {
        if (label.size() > kNameLen) {
            if (flag) throw TreeError("label \"" + shown_label(label) + "\" names no taxon");
            throw TreeError("label \"" + shown_label(label) + "\" is longer than 10 characters");
        }
        TaxonName padded;
        padded.fill(' ');
        std::copy(label.begin(), label.end(), padded.begin());
        padded[kNameLen] = '\0';
        const auto found = slot_of.find(slot_view(padded));
        int id = -1;
        if (flag) {
            if (found == slot_of.end()) throw TreeError("label \"" + shown_label(label) + "\" names no taxon");
            id = found->second;
        } else {
            if (found != slot_of.end())
                throw TreeError("taxon \"" + std::string(trimmed(padded)) + "\" appears twice");
            id = next_slot++;
            names[static_cast<std::size_t>(id)] = padded;
            slot_of.emplace(slot_view(names[static_cast<std::size_t>(id)]), id);
        }
        if (taken[static_cast<std::size_t>(id)])
            throw TreeError("taxon \"" + std::string(trimmed(names[static_cast<std::size_t>(id)])) +
                            "\" appears twice");
        taken[static_cast<std::size_t>(id)] = 1;
        return id;
    };

    // Records are handed out from the root down in breadth-first order, and
    // a group makes node n+r for the record r where its processing starts.
    // Its id is fixed only then, and the parent's slot that refers to it is
    // patched: this keeps node n+k made by record k also when a
    // multifurcation is met while other groups still wait in the list.
    struct Ref {
        std::size_t record = 0;
        int slot = -1;
    };
    std::vector<Ref> parent_ref(groups.size());
    auto set_child = [&](std::size_t rec, int slot, const Element& e) {
        utreec_join& j = out[rec];
        double& child = slot == 0 ? j.child0 : j.child1;
        (slot == 0 ? j.bl0 : j.bl1) = e.length;
        if (e.group < 0) {
            child = leaf_id(text.substr(e.label_begin, e.label_end - e.label_begin));
        } else {
            child = -1.0;
            parent_ref[static_cast<std::size_t>(e.group)] = Ref{rec, slot};
        }
    };
    int r = n - 2;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
        const Group& g = groups[gi];
        SKV_ASSERT(r >= static_cast<int>(g.count) - 2);
        const int node = n + r;
        if (gi > 0) {
            const Ref ref = parent_ref[gi];
            SKV_ASSERT(ref.slot >= 0);
            (ref.slot == 0 ? out[ref.record].child0 : out[ref.record].child1) = node;
            const Element& self = elements[g.parent_elem];
            labels[static_cast<std::size_t>(node - n)] =
                std::string(text.substr(self.label_begin, self.label_end - self.label_begin));
        }
        // A multifurcation becomes a chain: e(p) hangs from the node of
        // record r, whose other child, of length 0, is made by record r-1.
        for (std::size_t p = 0; p + 2 < g.count; ++p) {
            const auto rec = static_cast<std::size_t>(r);
            set_child(rec, 0, elements[g.first + p]);
            out[rec].child1 = n + r - 1;
            out[rec].bl1 = 0.0;
            --r;
        }
        const auto rec = static_cast<std::size_t>(r);
        set_child(rec, 0, elements[g.first + g.count - 2]);
        set_child(rec, 1, elements[g.first + g.count - 1]);
        --r;
    }
    SKV_ASSERT(r == -1);
    for (utreec_join& j : out)
        if (j.child0 > j.child1) {
            std::swap(j.child0, j.child1);
            std::swap(j.bl0, j.bl1);
        }

    std::copy(out.begin(), out.end(), tc.begin());
    if (!flag) std::copy(names.begin(), names.end(), taxon_names.begin());
    return labels;
}

}  // namespace

std::vector<std::string> treecs(int n, std::string_view text, std::span<TaxonName> taxon_names,
                                std::span<utreec_join> tc, int flag) {
    return parse_tree(n, text, taxon_names, tc, flag, true);
}

namespace reference {
std::vector<std::string> treecs(int n, std::string_view text, std::span<TaxonName> taxon_names,
                                std::span<utreec_join> tc, int flag) {
    return parse_tree(n, text, taxon_names, tc, flag, false);
}
}  // namespace reference

void treecsnl(int n, std::string_view text, std::span<TaxonName> taxon_names, std::span<utreec_join> tc,
              int flag) {
    (void)treecs(n, text, taxon_names, tc, flag);
}

void read_treecsnl(std::FILE* f, int n, std::span<TaxonName> taxon_names, std::span<utreec_join> tc, int flag) {
    std::string text;
    read_tree(f, text);
    treecsnl(n, text, taxon_names, tc, flag);
}

int sp_char(char c) { return c == '(' || c == ')' || c == ',' || c == ':' || c == ';'; }

int is_wsp(char c) { return c == '\t' || c == '\n' || c == ' '; }

int has_bl(std::string_view text) {
    const std::size_t semi = text.find(';');
    return text.substr(0, semi).find(':') != std::string_view::npos;
}

void ch_name(int k, std::string& text, int i) {
    text.replace(0, std::min(static_cast<std::size_t>(std::max(k, 0)), text.size()), std::to_string(i));
}

void ch_labels_nbl(int n, std::string& text, std::span<const TaxonName> names) {
    replace_labels(n, text, names, "(),", [](char, char) { return true; });
}

void ch_labels(int n, std::string& text, std::span<const TaxonName> names) {
    replace_labels(n, text, names, "(),:", [](char before, char after) { return before != ')' && after == ':'; });
}

void rmblntree(std::string& text, int flag) {
    std::string out;
    out.reserve(text.size());
    bool in_length = false;
    for (const char c : text) {
        if (c == ';' || c == '\0') break;
        if (in_length && c != ',' && c != ')') continue;
        in_length = false;
        if (c == ':') {
            in_length = true;
            continue;
        }
        if (flag && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
        out.push_back(c);
    }
    out.push_back(';');
    text = std::move(out);
}

void underscore2blank(std::string& text) {
    for (std::size_t i = 1; i < text.size(); ++i)
        if (text[i] == '_') text[i] = ' ';
}

}  // namespace skolvar
