/*
 * Checks the conversion between Newick text and tree codes in both directions, plus the small text
 * helpers around it. Text taken from a stream is stripped and packed by read_tree or read_trees,
 * turned into n-1 join records by treecs or treecsnl, and written back by ut2n, ut2nt or ut2in.
 * Expected records are spelled out by hand, while larger trees are judged through the path lengths
 * utreecdpair returns, which do not depend on how a group was split. Malformed input must end in
 * an exception with an exact message. A second parser in the reference namespace serves as a
 * yardstick for the fast one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "newick.h"
#include "stream_util.h"
#include "treecode.h"

using namespace skolvar;
using skolvar::testing::text_stream;

namespace {

// Builds a fixed-width slot: the text, blanks up to kNameLen, then a terminator. The copy has no
// bound of its own, so s must not be longer than kNameLen characters. slot("A") holds "A" and nine
// blanks.
TaxonName slot(const std::string& s) {
    TaxonName t;
    t.fill(' ');
    std::copy(s.begin(), s.end(), t.begin());
    t[kNameLen] = '\0';
    return t;
}

// Name slots "A", "B", ... for the first n letters.
std::vector<TaxonName> letters(int n) {
    std::vector<TaxonName> v;
    for (int i = 0; i < n; ++i) v.push_back(slot(std::string(1, static_cast<char>('A' + i))));
    return v;
}

// A stream holding the given text, rewound.
FilePtr stream_of(const std::string& s) {
    FilePtr f(std::tmpfile());
    EXPECT_TRUE(f);
    // fputs stops at the first NUL, so texts that contain one go through text_stream instead. The
    // rewind is needed because the position stands at the end after writing, and a stream open for
    // update must be repositioned between writing and reading.
    std::fputs(s.c_str(), f.get());
    std::rewind(f.get());
    return f;
}

// Parses with flag 1, which matches labels against the letters "A", "B", ... so that taxon ids are
// known beforehand: A is 0, B is 1. n taxa need n-1 records, the last one making the root. Pass
// labels to receive the inner node labels as well.
std::vector<utreec_join> parse(const std::string& text, int n, std::vector<std::string>* labels = nullptr) {
    auto names = letters(n);
    std::vector<utreec_join> tc(n - 1);
    auto l = treecs(n, text, names, tc, 1);
    if (labels) *labels = std::move(l);
    return tc;
}

// The invariants every tree code keeps: node n+k made by record k, each node
// but the root a child exactly once, children below parents, child0 < child1,
// node 2n-3 the root's child1.
void expect_tree_code(int n, const std::vector<utreec_join>& tc) {
    ASSERT_EQ(tc.size(), static_cast<std::size_t>(n - 1));
    std::vector<int> seen(2 * n - 1, 0);
    for (int k = 0; k < n - 1; ++k) {
        // The child fields are compared with their own converted ids, so a field holding a
        // fraction would fail here instead of being silently rounded to a node.
        const int c0 = node_id(tc[k].child0), c1 = node_id(tc[k].child1);
        EXPECT_EQ(tc[k].child0, c0);
        EXPECT_EQ(tc[k].child1, c1);
        EXPECT_LE(0, c0);
        EXPECT_LT(c0, c1) << "record " << k;
        // Record k makes node n+k, so its children must have been made earlier. With n = 4, record
        // 0 may join leaves 0 to 3 only, and record 1 may also use node 4.
        EXPECT_LT(c1, n + k) << "record " << k;
        // EXPECT_* notes a failure and lets the loop go on, so a negative child0 or a child1
        // beyond the root must be kept from indexing seen.
        if (c0 >= 0 && c1 < 2 * n - 1) {
            ++seen[c0];
            ++seen[c1];
        }
    }
    // There are 2n-1 nodes and the root, 2n-2, is nobody's child. For n = 4, nodes 0 to 5 are each
    // seen once, node 6 never, and the last record has 5 as its child1.
    for (int v = 0; v < 2 * n - 2; ++v) EXPECT_EQ(seen[v], 1) << "node " << v;
    EXPECT_EQ(seen[2 * n - 2], 0);
    EXPECT_EQ(node_id(tc[n - 2].child1), 2 * n - 3);
}

// One expected record, children first and then their edge lengths in the same order: {1, 4, 2, 5}
// joins node 1 by an edge of 2 and node 4 by an edge of 5.
struct Rec { int c0, c1; double b0, b1; };

void expect_records(const std::vector<utreec_join>& tc, const std::vector<Rec>& want) {
    // A size mismatch returns from this helper before an index can run past tc. It does not end
    // the calling test, which goes on with its next statement.
    ASSERT_EQ(tc.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(tc[k].child0, want[k].c0) << "record " << k;
        EXPECT_EQ(tc[k].child1, want[k].c1) << "record " << k;
        EXPECT_DOUBLE_EQ(tc[k].bl0, want[k].b0) << "record " << k;
        EXPECT_DOUBLE_EQ(tc[k].bl1, want[k].b1) << "record " << k;
    }
}

}  // namespace

// ---- reading tree texts from a stream ----

TEST(ReadTree, DropsBlanksLineEndsAndComments) {
    // The comment [x;y] holds a ";" that must not end the tree. The second call starts where the
    // first stopped and has to skip a line end and a whole comment before its tree.
    auto f = stream_of("  (A[x;y]:0.1,\r\n B ,\t(C,D)) ;\n[a tree] ((A,C),B,D);\n\n");
    std::string t;
    // The returned size counts the terminating NUL: 16 characters of text give 17.
    EXPECT_EQ(read_tree(f.get(), t), 17u);
    EXPECT_EQ(t, "(A:0.1,B,(C,D));");
    EXPECT_EQ(read_tree(f.get(), t), 13u);
    EXPECT_EQ(t, "((A,C),B,D);");
}

TEST(ReadTree, PacksTreesWithOffsets) {
    auto f = stream_of("(A,B,(C,D));\n((A,C),B,D);\n");
    std::string texts;
    std::vector<std::size_t> offsets;
    read_trees(f.get(), 2, texts, offsets);
    // Each text takes 12 characters and a NUL, so the second starts at 13. A closing offset, 26,
    // marks the total size, which makes ntrees + 1 entries.
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 13, 26}));
    // The length is given explicitly because a string built from the bare literal would end at the
    // first NUL.
    EXPECT_EQ(texts, std::string("(A,B,(C,D));\0((A,C),B,D);\0", 26));
    // Each stored text parses in place.
    auto tc = parse(texts.c_str() + offsets[1], 4);
    // A and C are siblings in the second tree and carry no lengths, so each edge gets the default
    // 0.1. In the first tree they are not siblings, so a wrong offset would show up here.
    EXPECT_DOUBLE_EQ(utreecdpair(0, 2, 4, tc), 0.2);
}

TEST(ReadTree, LongTreeIsReadWhole) {
    // A caterpillar of 3000 taxa with long lengths: far beyond 10000 characters.
    const int n = 3000;
    std::vector<TaxonName> names;
    // One "(" for each of the n-1 groups. The loop below closes n-2 of them and the final ");"
    // closes the outermost.
    std::string text(n - 1, '(');
    text += "t0:1.000000000000000000000000000,t1:1";
    for (int i = 0; i < n; ++i) names.push_back(slot(std::string("t").append(std::to_string(i))));
    for (int i = 2; i < n; ++i) text.append("):1,t").append(std::to_string(i)).append(":1");
    text += ");";
    auto f = stream_of(text + "\n");
    std::string t;
    EXPECT_EQ(read_tree(f.get(), t), text.size() + 1);
    EXPECT_EQ(t, text);
    std::vector<utreec_join> tc(n - 1);
    treecsnl(n, t, names, tc, 1);
    expect_tree_code(n, tc);
    EXPECT_DOUBLE_EQ(utreecdpair(0, 1, n, tc), 2.0);
    // The path runs over t0's edge, n-2 inner edges and the edge of the last leaf, each of length
    // 1: 1 + 2998 + 1 = 3000.
    EXPECT_DOUBLE_EQ(utreecdpair(0, n - 1, n, tc), n);
}

TEST(ReadTree, EndOfStreamIsReported) {
    struct Case { const char* text; int ntrees; const char* what; };
    // Blanks or a comment after the last tree do not count as the start of another one. In the
    // last case the ";" lies inside an unclosed comment, so it neither ends the tree nor hides
    // that the comment is open.
    for (const Case& c : {Case{"(A,B,(C,D));\n \n", 2, "no tree left"},
                          Case{"(A,B,(C,D));\n[last]\n", 2, "no tree left"},
                          Case{"", 1, "no tree left"},
                          Case{"(A,B,(C,D)", 1, "end of file before \";\""},
                          Case{"(A,B,(C,D)[;", 1, "end of file inside a comment"}}) {
        auto f = stream_of(c.text);
        std::string texts;
        std::vector<std::size_t> offsets;
        try {
            read_trees(f.get(), c.ntrees, texts, offsets);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const TreeError& e) {
            EXPECT_STREQ(e.what(), c.what) << c.text;
        }
    }
}

// A NUL byte, in a tree or in a comment, ends the reading at once: /dev/zero
// or a sparse file is no tree file, and would otherwise be read to its end.
TEST(ReadTree, NulByteIsNotText) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, which a plain literal converted to std::string would
    // lose. The NUL is tried as the first character, between tree characters, inside a comment and
    // after leading blanks.
    for (const std::string& text : {"\0"s, "((A,B),\0C,D);"s, "[x\0y](A,B,(C,D));"s, "  \n\0"s}) {
        FilePtr f = text_stream(text);
        std::string t;
        try {
            read_tree(f.get(), t);
            ADD_FAILURE() << "no error";
        } catch (const NotTextFile& e) {
            // The exception carries the stream it arose on, so a handler can tell which input was
            // not text.
            EXPECT_EQ(e.stream, f.get());
        }
    }
    // Reading stops at the ";", so what follows it, even a NUL, is left for a later call.
    auto f = text_stream("(A,B,(C,D));\0"s);
    std::string t;
    EXPECT_EQ(read_tree(f.get(), t), 13u) << "a NUL after the tree is not read";
}

// A tree whose ";" does not come within kMaxTreeRead characters of the
// stream, blanks and comments counted, ends the reading: a stream that never
// brings one (`yes`) must not take all of the memory or run for ever.
TEST(ReadTree, TreeLongerThanTheLimitIsAnError) {
    const std::string tree = "(A,B,(C,D));";
    // Blanks pad the text to exactly kMaxTreeRead characters, with the ";" as the last one. The
    // replace swaps five blanks for five other characters, so the length stays the same.
    std::string text(kMaxTreeRead - tree.size(), ' ');
    text.replace(0, 5, "[x]\n\t");
    text += tree;
    for (const bool over : {false, true}) {
        // One more blank puts the ";" a single character past the limit. The order {false, true}
        // matters because the insertion changes text for good.
        if (over) text.insert(0, 1, ' ');
        // The stream reads straight from text's buffer. It is closed at the end of each pass,
        // before the next insertion can move that buffer.
        FilePtr f(::fmemopen(text.data(), text.size(), "r"));
        ASSERT_TRUE(f);
        std::string t;
        try {
            EXPECT_EQ(read_tree(f.get(), t), tree.size() + 1);
            EXPECT_FALSE(over);
        } catch (const TreeError& e) {
            EXPECT_TRUE(over);
            EXPECT_STREQ(e.what(), "more than 64 MB without \";\"; is it a tree file?");
        }
    }
}

TEST(ReadTree, ReadAndParse) {
    auto f = stream_of("[start]\n(A:1,B:2,\n(C:3,D:4):5);");
    auto names = letters(4);
    std::vector<utreec_join> tc(3);
    read_treecsnl(f.get(), 4, names, tc, 1);
    // Worked through: C and D form node 4 in record 0. The outer group has three members, so B and
    // node 4 are joined first as node 5, with their own lengths 2 and 5. A then joins node 5,
    // whose added edge has length 0 so that no path changes.
    expect_records(tc, {{2, 3, 3, 4}, {1, 4, 2, 5}, {0, 5, 1, 0}});
}

// ---- parsing into tree codes ----

struct ParseCase {
    const char* text;
    int n;
    std::vector<Rec> records;
};

class ParseExamples : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseExamples, GivesTheRecords) {
    const ParseCase& c = GetParam();
    const auto tc = parse(c.text, c.n);
    expect_tree_code(c.n, tc);
    expect_records(tc, c.records);
}

// Later groups come first: ((A,B),(C,D)) makes C,D node 4 and A,B node 5. A group of more than two
// is split from its end, with added edges of length 0: (A,B,C,D,E) gives D+E as 5, C+5 as 6, B+6
// as 7, then A+7. A missing length becomes 0.1, while a colon without a number gives 0. Lengths
// follow their children when these are put in ascending order, as in {4, 5, 6, 5}, where node 4 is
// C,D with length 6. A label and length after the outermost group leave the records unchanged.
INSTANTIATE_TEST_SUITE_P(
    Newick, ParseExamples,
    ::testing::Values(
        ParseCase{"(A:1,B:2,(C:3,D:4):5);", 4, {{2, 3, 3, 4}, {1, 4, 2, 5}, {0, 5, 1, 0}}},
        ParseCase{"((A:1,B:2):5,(C:3,D:4):6);", 4, {{2, 3, 3, 4}, {0, 1, 1, 2}, {4, 5, 6, 5}}},
        ParseCase{"(A,B,(C,D));", 4, {{2, 3, 0.1, 0.1}, {1, 4, 0.1, 0.1}, {0, 5, 0.1, 0}}},
        ParseCase{"((A,B),(C,D));", 4, {{2, 3, 0.1, 0.1}, {0, 1, 0.1, 0.1}, {4, 5, 0.1, 0.1}}},
        ParseCase{"(A,B,(C,D))root:1.5;", 4, {{2, 3, 0.1, 0.1}, {1, 4, 0.1, 0.1}, {0, 5, 0.1, 0}}},
        ParseCase{"(A,B,C,D,E);", 5, {{3, 4, 0.1, 0.1}, {2, 5, 0.1, 0}, {1, 6, 0.1, 0}, {0, 7, 0.1, 0}}},
        ParseCase{"((A,B),(C,D),(E,F));", 6,
                  {{4, 5, 0.1, 0.1}, {2, 3, 0.1, 0.1}, {0, 1, 0.1, 0.1}, {6, 7, 0.1, 0.1}, {8, 9, 0.1, 0}}},
        ParseCase{"((A,B,C),D,E);", 5, {{1, 2, 0.1, 0.1}, {0, 5, 0.1, 0}, {3, 4, 0.1, 0.1}, {6, 7, 0.1, 0}}},
        ParseCase{"(A,(B,C),(D,E,F));", 6,
                  {{4, 5, 0.1, 0.1}, {3, 6, 0.1, 0}, {1, 2, 0.1, 0.1}, {7, 8, 0.1, 0.1}, {0, 9, 0.1, 0}}},
        // Lengths: long texts read whole, no number gives 0.
        ParseCase{"(A:0.25000000000000000000000000001,B:x,C:-1e-3);", 3, {{1, 2, 0, -0.001}, {0, 3, 0.25, 0}}}));

// Trees with their root-to-leaf distances and leaf ancestries, so that the
// path lengths of the parsed tree can be derived without the parser.
struct PathCase {
    const char* text;
    int n;
    std::vector<double> depth;                // root to leaf, by taxon
    std::vector<std::vector<int>> ancestors;  // group ids from the root down, by taxon
    std::vector<double> group_depth;          // root to group, by group id
};

class ParsePaths : public ::testing::TestWithParam<PathCase> {};

// Derives each expected distance from the hand-written depths: depth of i plus depth of j minus
// twice the depth of their last common group. In the first case A and B share group 1 at depth 4,
// giving 5 + 6 - 8 = 3, and A and D share only the root, giving 5 + 12 = 17.
TEST_P(ParsePaths, EqualTheLengthsOfTheText) {
    const PathCase& c = GetParam();
    const auto tc = parse(c.text, c.n);
    expect_tree_code(c.n, tc);
    for (int i = 0; i < c.n; ++i)
        for (int j = i + 1; j < c.n; ++j) {
            const auto& ai = c.ancestors[i];
            const auto& aj = c.ancestors[j];
            std::size_t k = 0;
            while (k < ai.size() && k < aj.size() && ai[k] == aj[k]) ++k;
            // k is at least 1 because each ancestor list starts with group 0, the root, so k - 1
            // is a valid index.
            const double lca = c.group_depth[ai[k - 1]];
            EXPECT_NEAR(utreecdpair(i, j, c.n, tc), c.depth[i] + c.depth[j] - 2 * lca, 1e-12)
                << c.text << " " << i << "-" << j;
        }
}

// In each case depth must agree with the text and ancestors must start with 0. In the rooted tree
// A lies at 2 + 1 = 3 and E at 3 + 1 + 1 = 5, so their path of 8 contains both root lengths.
INSTANTIATE_TEST_SUITE_P(
    Newick, ParsePaths,
    ::testing::Values(
        // A multifurcation processed while (D,E) still waits.
        PathCase{"((A:1,B:2,C:3):4,(D:5,E:6):7);", 5, {5, 6, 7, 12, 13},
                 {{0, 1}, {0, 1}, {0, 1}, {0, 2}, {0, 2}}, {0, 4, 7}},
        // Two waiting multifurcations, one nested below a binary group.
        PathCase{"(((A:1,B:2,C:3):4,D:5):6,(E:7,F:8,G:9):10,(H:11,I:12):13);", 9,
                 {11, 12, 13, 11, 17, 18, 19, 24, 25},
                 {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1}, {0, 3}, {0, 3}, {0, 3}, {0, 4}, {0, 4}},
                 {0, 6, 10, 10, 13}},
        // A rooted text: both root lengths are kept and summed on paths.
        PathCase{"((A:1,(B:2,C:3,D:4):0.5):2,((E:1,F:1,G:1):1,H:2):3);", 8,
                 {3, 4.5, 5.5, 6.5, 5, 5, 5, 5},
                 {{0, 1}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 3, 4}, {0, 3, 4}, {0, 3, 4}, {0, 3}},
                 {0, 2, 2.5, 3, 4}}));

TEST(Newick, InnerLabels) {
    std::vector<std::string> labels;
    parse("(A,(B,C)70:0.2,(D,E,F)95);", 6, &labels);
    // Entry k belongs to node n+k, and the root has none, which leaves n-2 entries. Node 6 (E+F)
    // is a mere splitting step and stays empty, node 7 completes D,E,F and gets "95", node 8 is
    // B,C with "70", and node 9 joins the two groups without a label.
    EXPECT_EQ(labels, (std::vector<std::string>{"", "95", "70", ""}));
    parse("(A,B,C,D,E);", 5, &labels);
    EXPECT_EQ(labels, (std::vector<std::string>(3)));
}

TEST(Newick, LabelsMatchPaddedNames) {
    std::vector<TaxonName> names{slot("A"), slot("A 1"), slot("A_1")};
    std::vector<utreec_join> tc(2);
    // Labels are compared blank-padded and case-sensitively.
    treecsnl(3, "(A_1,A,A 1);", names, tc, 1);
    // Ids come from the position in names, not in the text: A_1 is slot 2, A is 0 and "A 1" is 1.
    // The last two elements are therefore joined as {0, 1}, then slot 2 with the new node 3.
    expect_records({tc.begin(), tc.end()}, {{0, 1, 0.1, 0.1}, {2, 3, 0.1, 0}});
    EXPECT_THROW(treecsnl(3, "(A_1,a,A 1);", names, tc, 1), TreeError);
    // The reader drops the inner blank, so "A 1" cannot be named from a file.
    auto f = stream_of("(A_1,A,A 1);");
    try {
        read_treecsnl(f.get(), 3, names, tc, 1);
        ADD_FAILURE() << "A1 matched";
    } catch (const TreeError& e) {
        EXPECT_STREQ(e.what(), "label \"A1\" names no taxon");
    }
}

TEST(Newick, FillsNamesInBreadthFirstOrder) {
    std::vector<TaxonName> names(4, slot("?"));
    std::vector<utreec_join> tc(3);
    // With flag 0 names is output: labels replace the "?" slots in the order the leaves are met,
    // level by level. A and B_x stand in the outer group and come before C and D, although the
    // text names C and D first.
    treecsnl(4, "((C,D),A,B_x);", names, tc, 0);
    EXPECT_EQ(names, (std::vector<TaxonName>{slot("A"), slot("B_x"), slot("C"), slot("D")}));
    expect_tree_code(4, std::vector<utreec_join>(tc.begin(), tc.end()));
}

TEST(Newick, RefusesBadTrees) {
    struct Case { const char* text; int n; int flag; const char* what; };
    // Several texts break more than one rule, so the table also fixes which message wins. For
    // example "(A,B,());" is refused for its empty group and not for its leaf count.
    for (const Case& c : {
             Case{"(A,B,(C,Homo));", 4, 1, "label \"Homo\" names no taxon"},
             Case{"(A,B,ABCDEFGHIJK);", 3, 1, "label \"ABCDEFGHIJK\" names no taxon"},
             Case{"(A,B,(C,D));", 5, 1, "tree has 4 leaves, expected 5"},
             Case{"(A,B,(C,D),(E,F));", 5, 1, "tree has 6 leaves, expected 5"},
             Case{"(A,B,(C,A));", 4, 1, "taxon \"A\" appears twice"},
             Case{"(A,B,A);", 3, 0, "taxon \"A\" appears twice"},
             Case{"(A,B,ABCDEFGHIJK);", 3, 0, "label \"ABCDEFGHIJK\" is longer than 10 characters"},
             Case{"(A,B,(C,D),(E));", 5, 1, "a group holds fewer than two elements"},
             Case{"(A,B,());", 3, 1, "a group holds fewer than two elements"},
             Case{"A,B,C;", 3, 1, "no \")\" in the tree"},
             Case{"(A,B,(C,D);", 4, 1, "unbalanced parentheses"},
             Case{"(A,B),(C,D));", 4, 1, "unbalanced parentheses"},
             Case{"(A,B,C(D,E));", 5, 1, "a label stands before \"(\""},
             // More leaves than taxa are known from the commas, before the groups are split.
             Case{"(A,B,(C,D,E);", 4, 1, "tree has 5 leaves, expected 4"},
         }) {
        auto names = letters(c.n);
        // The third name equals the first ten characters of the label "ABCDEFGHIJK". The label
        // must still be unknown, which shows that an overlong label is not cut to the slot width
        // before it is compared.
        if (c.n == 3 && c.flag == 1) names[2] = slot("ABCDEFGHIJ");
        // -1 is no node id, so a record written before the error was found would be noticed in the
        // loop after the catch.
        const std::vector<utreec_join> before(c.n - 1, utreec_join{-1, -1, -1, -1});
        std::vector<utreec_join> tc = before;
        try {
            treecsnl(c.n, c.text, names, tc, c.flag);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const TreeError& e) {
            EXPECT_STREQ(e.what(), c.what) << c.text;
        }
        for (const auto& r : tc) EXPECT_EQ(r.child0, -1.0) << "written on error: " << c.text;
    }
}

// Labels echoed in messages are cut to their first 40 characters.
TEST(Newick, LongLabelsAreCutInMessages) {
    const std::string huge(1000000, 'x');
    const std::string shown = std::string(40, 'x') + "...";
    struct Case { std::string label; int flag; std::string what; };
    // 40 characters is the longest label shown whole, and 41 already gets the cut and the dots.
    // The label of a million characters checks that the message does not grow with the input.
    for (const Case& c : {Case{huge, 1, "label \"" + shown + "\" names no taxon"},
                          Case{huge, 0, "label \"" + shown + "\" is longer than 10 characters"},
                          Case{std::string(41, 'x'), 1, "label \"" + shown + "\" names no taxon"},
                          Case{std::string(40, 'x'), 1, "label \"" + std::string(40, 'x') + "\" names no taxon"}}) {
        auto names = letters(3);
        std::vector<utreec_join> tc(2);
        try {
            treecsnl(3, "(A,B," + c.label + ");", names, tc, c.flag);
            ADD_FAILURE() << "no error for a label of " << c.label.size();
        } catch (const TreeError& e) {
            EXPECT_EQ(e.what(), c.what);
        }
    }
}

// The parser steps over inner groups where the reference reads every
// character; both must give the same tree code, labels and names, or the
// same message, on every text: well-formed trees, deep ones, and broken
// variants of them.
TEST(Newick, AgreesWithCharacterByCharacterSplit) {
    // Everything a run can produce, kept side by side for comparison. An empty error means the
    // text was parsed.
    struct Outcome {
        std::vector<utreec_join> tc;
        std::vector<std::string> labels;
        std::vector<TaxonName> names;
        std::string error;
    };
    const auto run = [](bool reference_route, int n, const std::string& text, int flag,
                        const std::vector<TaxonName>& names_in) {
        Outcome o;
        // Works on a copy because flag 0 fills the names in. Both routes thus start from the same
        // slots and the same -1 records, and stay comparable after a failure too.
        o.names = names_in;
        o.tc.assign(n - 1, utreec_join{-1, -1, -1, -1});
        try {
            o.labels = reference_route ? reference::treecs(n, text, o.names, o.tc, flag)
                                       : treecs(n, text, o.names, o.tc, flag);
        } catch (const TreeError& e) {
            o.error = e.what();
        }
        return o;
    };
    std::vector<std::pair<int, std::string>> texts = {
        {4, "(A,B,(C,D));"}, {6, "(A,(B,C)70:0.2,(D,E,F)95);"}, {6, "((A,B),(C,D),(E,F));"},
        {5, "((A,B,C),D,E);"}, {6, "(A,(B,C),(D,E,F));"}, {5, "(A,B,C,D,E);"}, {4, "((A:1,B:2):0.5,(C:3,D:4):0.25);"},
        {7, "((A,(B,(C,D)x)y:2)z,(E,F),G)root:1.5;"}, {4, "(A,B),(C,D));"}, {5, "(A,B,C(D,E));"},
        {4, "((A,B)x(C,D));"}, {4, "((A,B)(C,D));"}, {5, "(A,B,((C,D),E);"}, {4, ")A,B,(C,D));"}};
    // A caterpillar nested 1000 deep, with labels and lengths.
    const int deep = 1000;
    std::vector<TaxonName> deep_names;
    for (int i = 0; i < deep; ++i) deep_names.push_back(slot(std::string("t").append(std::to_string(i))));
    // deep-1 groups are opened at once. The first pair closes one of them and each turn of the
    // loop another, labelling the group just closed n2, n3, ... with length 0.25 before adding
    // leaf t(i) of length i.
    std::string cat(deep - 1, '(');
    cat += "t0:0.5,t1:1.5)";
    for (int i = 2; i < deep; ++i) {
        const std::string k = std::to_string(i);
        cat.append("n").append(k).append(":0.25,t").append(k).append(":").append(k).append(")");
    }
    cat += ";";
    // Broken variants: one character of "(),:" inserted, removed or replaced.
    std::mt19937 rng(20240611);
    const std::string marks = "(),:";
    // Counts the hand-written texts, the deliberately broken ones included. It is taken before the
    // loop because the loop appends to the vector it reads from.
    const std::size_t well_formed = texts.size();
    for (std::size_t t = 0; t < well_formed; ++t) {
        for (int k = 0; k < 40; ++k) {
            std::string v = texts[t].second;
            // The position is never that of the last character, so the closing ";" survives each
            // edit. Plain remainders of the generator's output are used because the standard fixes
            // that output, while the results of its distributions differ between libraries.
            const std::size_t at = rng() % (v.size() - 1);
            const char c = marks[rng() % marks.size()];
            switch (rng() % 3) {
                case 0: v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                case 1: v.erase(at, 1); break;
                default: v[at] = c; break;
            }
            texts.emplace_back(texts[t].first, v);
        }
    }
    std::size_t parsed = 0;
    for (const auto& [n, text] : texts) {
        // Flag 1 looks labels up in names and flag 0 fills names from the labels, so the same text
        // can succeed under one and fail under the other.
        for (int flag : {1, 0}) {
            const auto names = letters(n);
            const Outcome fast = run(false, n, text, flag, names), ref = run(true, n, text, flag, names);
            EXPECT_EQ(fast.error, ref.error) << text;
            EXPECT_EQ(fast.labels, ref.labels) << text;
            EXPECT_EQ(fast.names, ref.names) << text;
            // memcmp compares bits, which is stricter than ==: 0.0 and -0.0 would count as
            // different lengths.
            for (std::size_t k = 0; k < fast.tc.size(); ++k)
                EXPECT_EQ(std::memcmp(&fast.tc[k], &ref.tc[k], sizeof(utreec_join)), 0) << text << " record " << k;
            parsed += fast.error.empty();
        }
    }
    EXPECT_GT(parsed, well_formed);  // some variants still parse
    const Outcome fast = run(false, deep, cat, 1, deep_names), ref = run(true, deep, cat, 1, deep_names);
    // Stops the test here if the deep tree was refused, as the path checks below need a filled
    // tree code.
    ASSERT_EQ(fast.error, "");
    EXPECT_EQ(fast.labels, ref.labels);
    for (std::size_t k = 0; k < fast.tc.size(); ++k)
        EXPECT_EQ(std::memcmp(&fast.tc[k], &ref.tc[k], sizeof(utreec_join)), 0) << "record " << k;
    expect_tree_code(deep, fast.tc);
    // Path t0..t(k) climbs from t0 past k-1 inner edges and comes down to t(k).
    EXPECT_DOUBLE_EQ(utreecdpair(0, 1, deep, fast.tc), 2.0);
    // Inner edges n2 to n7 lie on the way to t7: 0.5 + 6 * 0.25 + 7 = 9.
    EXPECT_DOUBLE_EQ(utreecdpair(0, 7, deep, fast.tc), 0.5 + 6 * 0.25 + 7);
}

// Nesting far deeper than any tree of the taxa is refused at once, with the
// number of leaves the text holds.
TEST(Newick, DeepNestingWithTooManyLeaves) {
    const int depth = 300000;
    std::string text(depth + 1, '(');
    text += "A,B)";
    // Leaves add up to 2 from the innermost pair, 299999 from the X labels and 2 from C and D,
    // hence 300003. X names no taxon, yet the leaf count has to be reported first.
    for (int i = 1; i < depth; ++i) text += ",X)";
    text += ",C,D);";
    auto names = letters(4);
    std::vector<utreec_join> tc(3);
    try {
        treecsnl(4, text, names, tc, 1);
        ADD_FAILURE() << "deep tree accepted";
    } catch (const TreeError& e) {
        EXPECT_STREQ(e.what(), "tree has 300003 leaves, expected 4");
    }
}

// ---- writing ----

TEST(WriteNewick, UnrootedTextWithBasalTrifurcation) {
    struct Case { const char* in; int n; const char* out; const char* topology; };
    // The written text has no root: the two children of node 2n-3 come first, then the root's
    // child0 with both root edge lengths added up. In the second case node 4 (C,D) is child0 and
    // gets 0.25 + 0.5 = 0.75. Lengths are rounded to five decimals, so -0.0000051 becomes
    // -0.00001.
    for (const Case& c : {
             Case{"(A:0.1,B:0.2,(C:0.3,D:0.4):0.5);", 4, "(B:0.20000,(C:0.30000,D:0.40000):0.50000,A:0.10000);",
                  "(B,(C,D),A);"},
             Case{"((A:1,B:2):0.5,(C:3,D:4):0.25);", 4, "(A:1.00000,B:2.00000,(C:3.00000,D:4.00000):0.75000);",
                  "(A,B,(C,D));"},
             Case{"(A:0.000004,B:-0.0000051,C:1e-12);", 3, "(B:-0.00001,C:0.00000,A:0.00000);", "(B,C,A);"},
         }) {
        const auto names = letters(c.n);
        auto tc = parse(c.in, c.n);
        std::string out;
        ut2n(c.n, tc, names, out);
        EXPECT_EQ(out, c.out);
        // Where the root edge sits between bl0 and bl1 does not matter.
        const double root_edge = tc.back().bl0 + tc.back().bl1;
        tc.back().bl0 = root_edge * 0.25;
        tc.back().bl1 = root_edge * 0.75;
        // out still holds the previous text, so equality also shows that the writer replaces its
        // contents and does not append.
        ut2n(c.n, tc, names, out);
        EXPECT_EQ(out, c.out);
        ut2nt(c.n, tc, names, out);
        EXPECT_EQ(out, c.topology);
    }
}

TEST(WriteNewick, NamesLoseTrailingBlanksOnly) {
    const std::vector<TaxonName> names{slot("Homo sap"), slot("Pan_troglo"), slot("G")};
    const std::vector<utreec_join> tc{{0, 1, 1, 2}, {2, 3, 3, 0}};
    std::string out;
    ut2n(3, tc, names, out);
    EXPECT_EQ(out, "(Homo sap:1.00000,Pan_troglo:2.00000,G:3.00000);");
}

TEST(WriteNewick, ParsedTextKeepsPathLengths) {
    const int n = 8;
    const auto tc = parse("((A:1,(B:2,C:3,D:4):0.5):2,((E:1,F:1,G:1):1,H:2):3);", n);
    std::string out;
    ut2n(n, tc, letters(n), out);
    // The lengths are multiples of 0.5 and lose nothing in five decimals. The root edges 2 and 3
    // come back as a single edge of 5, so records may differ and only path lengths are compared.
    const auto back = parse(out, n);
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            EXPECT_NEAR(utreecdpair(i, j, n, back), utreecdpair(i, j, n, tc), 1e-12) << out;
}

TEST(WriteNewick, InnerLabelsStandBetweenParenthesisAndLength) {
    struct Case {
        int n;
        std::vector<utreec_join> tc;
        std::vector<std::string> labels;
        const char* out;
    };
    // labels[k] belongs to node n+k, as in the parser's output. In the first case nodes 5 and 6
    // print as P and Q, whereas R belongs to node 7 = 2n-3, whose parentheses become the outermost
    // ones.
    const Case cases[] = {
        // Both children of node 2n-3 are labelled inner nodes; its own label has no place.
        {5,
         {{0, 1, 1, 2}, {2, 3, 4, 5}, {5, 6, 3, 6}, {4, 7, 7, 0}},
         {"P", "Q", "R"},
         "((A:1.00000,B:2.00000)P:3.00000,(C:4.00000,D:5.00000)Q:6.00000,E:7.00000);"},
        // Only the second child of a record is inner, then only the first.
        {5,
         {{0, 1, 1, 2}, {2, 5, 3, 4}, {3, 6, 5, 6}, {4, 7, 0.5, 0.25}},
         {"P", "Q", "R"},
         "(D:5.00000,(C:3.00000,(A:1.00000,B:2.00000)P:4.00000)Q:6.00000,E:0.75000);"},
        {5,
         {{0, 1, 1, 2}, {2, 5, 3, 4}, {3, 6, 5, 6}, {4, 7, 0.5, 0.25}},
         {"", "", ""},
         "(D:5.00000,(C:3.00000,(A:1.00000,B:2.00000):4.00000):6.00000,E:0.75000);"},
        // The root's child0 is an inner node and carries its label with the whole root edge.
        {4, {{2, 3, 3, 4}, {0, 1, 1, 2}, {4, 5, 0.25, 0.5}}, {"L2", "L1"},
         "(A:1.00000,B:2.00000,(C:3.00000,D:4.00000)L2:0.75000);"},
        {3, {{0, 1, 1, 2}, {2, 3, 3, 0}}, {"X"}, "(A:1.00000,B:2.00000,C:3.00000);"},
    };
    for (const Case& c : cases) {
        // Names are built anew for each case because ut2in trims the slots it is given.
        auto names = letters(c.n);
        EXPECT_EQ(ut2in(c.n, c.tc, names, c.labels), c.out);
    }
}

TEST(WriteNewick, LabelledTextOfAParsedTree) {
    std::vector<std::string> labels;
    const auto tc = parse("(A:0.1,B:0.2,(C:0.3,D:0.4)90:0.5);", 4, &labels);
    auto names = letters(4);
    EXPECT_EQ(ut2in(4, tc, names, labels), "(B:0.20000,(C:0.30000,D:0.40000)90:0.50000,A:0.10000);");
}

TEST(WriteNewick, LabelledTextTrimsTheNameSlots) {
    std::vector<TaxonName> names{slot("Homo sap"), slot("Pan_troglo"), slot("G")};
    const std::vector<utreec_join> tc{{0, 1, 1, 2}, {2, 3, 3, 0}};
    EXPECT_EQ(ut2in(3, tc, names, std::vector<std::string>{""}), "(Homo sap:1.00000,Pan_troglo:2.00000,G:3.00000);");
    // The caller's slots themselves are changed: the padding is gone after the call, while the
    // inner blank stays.
    EXPECT_STREQ(names[0].data(), "Homo sap");
    EXPECT_STREQ(names[1].data(), "Pan_troglo");
    EXPECT_STREQ(names[2].data(), "G");
}

// ---- small helpers ----

TEST(NewickHelpers, Digits) {
    struct Case { double x; int digits; };
    // The sign is not counted, 0 still takes one digit, and the fraction is cut off, not rounded:
    // 9.99 has one digit. 1e20 is beyond the range of a 64-bit integer.
    for (const Case& c : {Case{0, 1}, Case{0.5, 1}, Case{9.99, 1}, Case{-42, 1}, Case{10, 2}, Case{999.9, 3},
                          Case{1e20, 21}})
        EXPECT_EQ(ndig_intpart(c.x), c.digits) << c.x;
}

TEST(NewickHelpers, TrimNameSlots) {
    std::vector<TaxonName> names{slot("Homo sap"), slot("ABCDEFGHIJ"), slot("")};
    // Leaves a blank followed by a tab at the end of the slot, so both kinds of padding must be
    // stripped in one run.
    names[0][9] = '\t';
    rmexspce(3, names);
    EXPECT_STREQ(names[0].data(), "Homo sap");
    EXPECT_STREQ(names[1].data(), "ABCDEFGHIJ");
    // A slot of nothing but blanks is left as it is and does not become an empty string.
    EXPECT_STREQ(names[2].data(), "          ");
}

TEST(NewickHelpers, TextUtilities) {
    for (char c : std::string("(),:;")) EXPECT_EQ(sp_char(c), 1) << c;
    EXPECT_EQ(sp_char('A'), 0);
    EXPECT_EQ(is_wsp(' ') + is_wsp('\t') + is_wsp('\n'), 3);
    EXPECT_EQ(is_wsp('\r'), 0);
    EXPECT_EQ(has_bl("(A:1,B,C);"), 1);
    // The colon here stands in a comment after the ";", and does not make the tree one with
    // lengths.
    EXPECT_EQ(has_bl("(A,B,C);[x:1]"), 0);
    std::string t = "(A:0.1, B:2,(C,D)x:0.3);";
    // With 0 the lengths go and blanks stay. With 1, as below, blanks and line ends go too.
    rmblntree(t, 0);
    EXPECT_EQ(t, "(A, B,(C,D)x);");
    t = "(A:0.1, B:2,\n(C,D):0.3);";
    rmblntree(t, 1);
    EXPECT_EQ(t, "(A,B,(C,D));");
    t = "_a_b_";
    underscore2blank(t);
    // An underscore at the very start is kept, the later ones become blanks.
    EXPECT_EQ(t, "_a b ");
    t = "Abc,(D,E);";
    // Replaces the first three characters, "Abc", by the number, so the text may change its
    // length.
    ch_name(3, t, 12);
    EXPECT_EQ(t, "12,(D,E);");
}

TEST(NewickHelpers, LabelsBecomeSlotIndices) {
    // "A" is there twice, at 0 and 3, and the expected texts use 0, so the first match counts.
    std::vector<TaxonName> names{slot("A"), slot("Bee"), slot("Homo sap"), slot("A"), slot("ABCDEFGHIJ")};
    // Eleven more slots, so that index 15 is reachable and takes two digits.
    for (char d = '0'; d <= '9'; ++d) names.push_back(slot(std::string{'x', d}));
    names.push_back(slot("Last"));
    names[2][8] = '\0';  // a trimmed slot matches like a padded one
    const int n = static_cast<int>(names.size());
    struct Case {
        const char* in;
        const char* nbl;      // ch_labels_nbl
        const char* lengths;  // ch_labels
    };
    // ch_labels_nbl replaces labels followed by "," or ")", including one after a closing
    // parenthesis such as Last, but not one before ";". ch_labels replaces leaf labels followed by
    // ":" and leaves the A after ")" alone. Labels in the wrong case, shortened, overlong, empty
    // or unknown stay as they are. In the mixed text each function changes just its own kind: Bee
    // becomes 1 in one, A and Last become 0 and 15 in the other.
    const Case cases[] = {
        {"(A,Bee,(Homo sap,Last));", "(0,1,(2,15));", "(A,Bee,(Homo sap,Last));"},
        {"((A,Bee)Last,ABCDEFGHIJ)A;", "((0,1)15,4)A;", "((A,Bee)Last,ABCDEFGHIJ)A;"},
        {"(a,Be,ABCDEFGHIJK,,X);", "(a,Be,ABCDEFGHIJK,,X);", "(a,Be,ABCDEFGHIJK,,X);"},
        {"(A:0.1,Bee:2,(Last:1,x3:0.5)A:0.3);", "(A:0.1,Bee:2,(Last:1,x3:0.5)A:0.3);",
         "(0:0.1,1:2,(15:1,8:0.5)A:0.3);"},
        {"(A:1,Bee,Last:2);", "(A:1,1,Last:2);", "(0:1,Bee,15:2);"},
    };
    for (const Case& c : cases) {
        std::string t = c.in;
        ch_labels_nbl(n, t, names);
        EXPECT_EQ(t, c.nbl) << c.in;
        t = c.in;
        ch_labels(n, t, names);
        EXPECT_EQ(t, c.lengths) << c.in;
    }
    // Only the first n slots are looked at.
    std::string t = "(A,Bee,Last);";
    ch_labels_nbl(2, t, names);
    EXPECT_EQ(t, "(0,1,Last);");
}
