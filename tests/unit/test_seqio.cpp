/*
 * Feeds small alignment files held in strings to the sequence readers, and short hand-made arrays
 * to the functions that check names, encode letters and count states, pairs and site patterns. The
 * reader tests without a header go through read_blocks, which takes the sizes from the test, while
 * the tests with a header call rinterleavef and let it find them. Arrays of sequences are flat
 * with one row per taxon, so site s of taxon t stands at t * L + s. Error texts are compared
 * whole, line ends included, so a reworded message in the library needs the same change here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "skolvar_fn.h"
#include "stream_util.h"

using namespace skolvar;
using skolvar::testing::text_stream;

namespace {

struct Alignment {
    std::vector<TaxonName> names;
    std::vector<char> text;
    // Building the string from data() stops at the NUL that ends a name, so trailing blanks inside
    // the ten characters stay and are compared too.
    std::string name(int t) const { return names[static_cast<std::size_t>(t)].data(); }
    std::string seq(int t, int L) const {
        return std::string(text.begin() + t * L, text.begin() + (t + 1) * L);
    }
};

// Reads the blocks (the header is the start's business, so none here).
Alignment read_blocks(std::string_view file, int n, int L) {
    FilePtr f = text_stream(file);
    // The caller's n and L size both arrays before the read. The '#' fill occurs in no test file,
    // so a site the reader failed to store shows up in the comparison.
    Alignment a{std::vector<TaxonName>(static_cast<std::size_t>(n)),
                std::vector<char>(static_cast<std::size_t>(n * L), '#')};
    rinterleavef_nolim(f.get(), n, L, a.names, a.text);
    return a;
}

// Turns the outcome into text, so that a file wrongly accepted fails the comparison with "(no
// error)" instead of passing unnoticed.
std::string read_error(std::string_view file, int n, int L) {
    try {
        read_blocks(file, n, L);
    } catch (const InputError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(Rinterleave, BlocksBlankLinesIndentsAndNoFinalLineEnd) {
    // A name is exactly ten characters, and a tab counts as one of them: "gamma\tname" is full
    // before the blank. The first block gives four sites per taxon, with blanks inside "AC GT"
    // dropped and beta's sites taken from the line below its name. The second block gives the last
    // two, and the end of the file closes "NN".
    const char* lf =
        "alpha     AC GT\n"
        "beta      \n   ACGA\n"
        "gamma\tname ac-a\n"
        "\n\n"
        "  TT\n"
        "T T\n"
        "NN";
    Alignment a = read_blocks(lf, 3, 6);
    EXPECT_EQ(a.name(0), "alpha     ");
    EXPECT_EQ(a.name(1), "beta      ");
    EXPECT_EQ(a.name(2), "gamma\tname");
    EXPECT_EQ(a.seq(0, 6), "ACGTTT");
    EXPECT_EQ(a.seq(1, 6), "ACGATT");
    EXPECT_EQ(a.seq(2, 6), "ac-aNN");

    // CR-LF and CR-only line ends read exactly like LF ones.
    for (const char* end : {"\r\n", "\r"}) {
        std::string twin;
        for (char c : std::string_view(lf)) twin += c == '\n' ? std::string(end) : std::string(1, c);
        Alignment b = read_blocks(twin, 3, 6);
        for (int t = 0; t < 3; ++t) {
            // For "\r" the element end[1] is the terminating NUL, so the test picks "CR"; for
            // "\r\n" it is the line feed.
            EXPECT_EQ(b.name(t), a.name(t)) << (end[1] ? "CR-LF" : "CR");
            EXPECT_EQ(b.seq(t, 6), a.seq(t, 6)) << (end[1] ? "CR-LF" : "CR");
        }
    }
}

// Later blocks carry no names, and nothing after L sites is read.
TEST(Rinterleave, LaterBlocksAreAllSequence) {
    Alignment a = read_blocks("one       AAAA\ntwo       CCCC\n\nGG\nTT\nanything after the end", 2, 6);
    EXPECT_EQ(a.seq(0, 6), "AAAAGG");
    EXPECT_EQ(a.seq(1, 6), "CCCCTT");
}

TEST(Rinterleave, MalformedFilesGiveOneMessage) {
    // This message has no line end, unlike the two below it, and the comparison is exact.
    const std::string eof = "seqfile: EOF before entire sequence read";
    const std::string unequal = "seqfile: number of character states should be same for all taxa in a block\n";
    const std::string too_long = "seqfile: the sequences hold more sites than the header says\n";
    struct Case {
        const char* file;
        std::string message;
    };
    // All are read as 2 taxa of 6 sites. In the padded case the name takes "five5 CCCC" and leaves
    // 2 sites against 6. In the two-block case both taxa agree in each block, but 4 + 3 = 7 sites
    // exceed 6, so the complaint is about length and not about unequal counts.
    const Case cases[] = {
        {"one       AAAA\ntwo       CCCC\n\nGG\n", eof},
        {"one       AAAA\n", eof},
        {"one       AAAA\ntwo  ", eof},
        {"one       AAAA\ntwo       CCCC\n", eof},
        {"one       AAAA\ntwo       CCC\n", unequal},
        // A five-letter name padded by one blank eats four sequence characters.
        {"one       AAAAAA\nfive5 CCCCCC\n", unequal},
        {"one       AAAAAAA\ntwo       CCCCCCC\n", too_long},
        {"one       AAAA\ntwo       CCCC\nAAA\nCCC\n", too_long},
        {"one\nAAAAAA\ntwo       CCCCCC\n", "seqfile: the name of taxon 1 is shorter than ten characters\n"},
        // A lone CR ends a line: these read as their LF twins above, not as
        // one long line.
        {"one       AAAA\rtwo       CCC\r", unequal},
        {"one\rAAAAAA\rtwo       CCCCCC\r", "seqfile: the name of taxon 1 is shorter than ten characters\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_error(c.file, 2, 6), c.message) << c.file;
}

// Names as trees write and match them: trailing blanks (or a NUL) apart.
TEST(DistinctNames, FirstRepeatNamesBothTaxa) {
    struct Case { const char* file; const char* message; };
    // An empty message means that no exception is expected: "ara" differs from "Ara" by case and
    // "Bos_" from "Bos" by its underscore. Taxa are numbered from 1. In the last case both names
    // repeat, and the pair reported is the one whose repeat comes first, taxon 3 before taxon 4.
    const Case cases[] = {
        {"Ara       A\nBos       C\nara       G\nBos_      T\n", ""},
        {"Ara       A\nBos       C\nAra       G\nBos       T\n", "seqfile: taxa 1 and 3 have the same name \"Ara\"\n"},
        {"Homo sap  A\nPan       C\nGor       G\nPan       T\n", "seqfile: taxa 2 and 4 have the same name \"Pan\"\n"},
        {"Ara       A\nBos       C\nBos       G\nAra       T\n", "seqfile: taxa 2 and 3 have the same name \"Bos\"\n"},
    };
    for (const Case& c : cases) {
        // Read outside the try block, so that an error of the reader fails the test instead of
        // being taken for one about names.
        const Alignment a = read_blocks(c.file, 4, 1);
        std::string got;
        try {
            check_distinct_names(a.names);
        } catch (const InputError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message) << c.file;
    }
    std::vector<TaxonName> names(2);
    // Eleven characters include the terminator. The name ends at the inner NUL, so the x's after
    // it do not count and it equals the blank-padded "Ara" below.
    std::copy_n("Ara\0xxxxxx", 11, names[0].begin());
    std::copy_n("Ara       ", 11, names[1].begin());
    EXPECT_THROW(check_distinct_names(names), InputError);
}

TEST(Letter, DotCopiesTaxonZeroButStaysInTaxonZero) {
    // The three literals join into 12 characters, changed in place. Column 0 of taxon 1 copies a
    // dot from taxon 0 and so remains a dot, while taxon 2 takes 'A' and '-' from columns 1 and 2.
    std::string text = ".A-C" "...C" "A..G";
    letter(3, 4, std::span<char>(text.data(), text.size()));
    EXPECT_EQ(text, ".A-C" ".A-C" "AA-G");
}

TEST(CharacterCodes, NucleotideAndAminoAcidTables) {
    const std::pair<char, int> nuc[] = {{'A', 0}, {'a', 0}, {'C', 1}, {'c', 1}, {'G', 2}, {'g', 2},
                                        {'T', 3}, {'t', 3}, {'-', 5}, {'U', 6}, {'N', 6}, {'?', 6},
                                        {'.', 6}, {'1', 6}};
    for (auto [c, code] : nuc) EXPECT_EQ(l2i(c), code) << c;

    const std::string_view order = "ARNDCQEGHILKMFPSTWYV";
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(l2ip(order[i]), static_cast<int>(i)) << order[i];
    // The characters are ints here so that EOF and 200 reach l2ip unchanged, which a signed char
    // could not do for 200. Unlike l2i, l2ip does not take lower case: 'a' gives 100.
    const std::pair<int, int> aa[] = {{'-', 21}, {'X', 22}, {'?', 23}, {'a', 100}, {'B', 100},
                                      {'Z', 100}, {'1', 100}, {0, 100}, {200, 100}, {EOF, 100}};
    for (auto [c, code] : aa) EXPECT_EQ(l2ip(c), code) << c;
}

TEST(CharFreq, CountsOnlyStates) {
    const std::vector<int> codes = {0, 0, 1, 6, 5, 3, 3, 3};  // 2 taxa x 4 sites
    std::vector<double> freq(4);
    // Codes 6 and 5 are left out of the divisor as well, so the shares are taken over 6 sites and
    // not 8.
    char_freq(4, 4, 2, codes, freq);
    EXPECT_DOUBLE_EQ(freq[0], 2.0 / 6);
    EXPECT_DOUBLE_EQ(freq[1], 1.0 / 6);
    EXPECT_DOUBLE_EQ(freq[2], 0.0);
    EXPECT_DOUBLE_EQ(freq[3], 3.0 / 6);

    const std::vector<int> none = {6, 5, 6};
    char_freq(4, 3, 1, none, freq);
    // Without a single state the division is 0/0, and the result is NaN rather than zero or the
    // frequencies of the call before.
    EXPECT_TRUE(std::isnan(freq[0]));
}

TEST(PcharFreqi, FirstSequenceRunsFastestAndGapsAreSkipped) {
    const std::vector<int> a = {0, 1, 2, 5, 3, 0};
    const std::vector<int> b = {1, 1, 6, 0, 0, 1};
    // Starting from -1 shows that the function clears the table itself before it counts.
    std::vector<int> counts(16, -1);
    EXPECT_EQ(pchar_freqi(4, 6, a, b, counts), 4);
    std::vector<int> want(16, 0);
    want[0 + 4 * 1] = 2;  // (a=0, b=1) twice
    want[1 + 4 * 1] = 1;
    want[3 + 4 * 0] = 1;
    EXPECT_EQ(counts, want);
}

TEST(PattFreq, DistinctColumnsInFirstOccurrenceOrder) {
    // Columns: (0,1) (2,3) (0,1) (4,5) (2,3) (0,1)
    std::vector<int> data = {0, 2, 0, 4, 2, 0,
                             1, 3, 1, 5, 3, 1};
    std::vector<int> counts;
    // The columns are packed in place and the row length shrinks from 6 to 3, so the second row
    // now begins at index 3. Code that reads data afterwards must use the returned count as its
    // stride.
    ASSERT_EQ(patt_freq(2, 6, data, counts), 3);
    EXPECT_EQ(counts, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(std::vector<int>(data.begin(), data.begin() + 6), (std::vector<int>{0, 2, 4, 1, 3, 5}));

    std::vector<int> same(4 * 7, 2);
    EXPECT_EQ(patt_freq(4, 7, same, counts), 1);
    EXPECT_EQ(counts, std::vector<int>{7});
}

TEST(AllSitepatt, BaseDigitsWithRowZeroFastest) {
    std::vector<int> out(3 * 8);
    // Column p holds the digits of p, lowest in row 0: column 6 reads 0, 1, 1 downwards. The
    // caller provides room for all 2^3 columns.
    ASSERT_EQ(all_sitepatt(2, 3, out), 8);
    EXPECT_EQ(out, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1,
                                     0, 0, 1, 1, 0, 0, 1, 1,
                                     0, 0, 0, 0, 1, 1, 1, 1}));

    std::vector<int> quartets(4 * 256);
    ASSERT_EQ(all_sitepatt(4, 4, quartets), 256);
    for (int p = 0; p < 256; ++p) {
        int value = 0;
        // Rebuilds the number from its highest digit down: for p = 27 the rows 3 to 0 hold 0, 1,
        // 2, 3, and value runs 0, 1, 6, 27.
        for (int r = 3; r >= 0; --r) value = value * 4 + quartets[static_cast<std::size_t>(r * 256 + p)];
        EXPECT_EQ(value, p);
    }
}

TEST(RinterleavefWithHeader, ReadsTheSizesThenTheBlocks) {
    FilePtr f = text_stream("3 5\r\none       ACG\r\ntwo       AC-\r\nthree     .GG\r\n\r\nTT\r\nAA\r\nC.\r\n");
    int n = -1, L = -1;
    // Both arrays start with the wrong size on purpose, since rinterleavef must fit them to the
    // header.
    std::vector<TaxonName> names(7);
    std::vector<char> text(2, 'x');
    rinterleavef(f.get(), n, L, names, text);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(L, 5);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_STREQ(names[0].data(), "one       ");
    EXPECT_STREQ(names[2].data(), "three     ");
    // Dots are still there: the reader stores them as they stand, and replacing them is the work
    // of letter.
    EXPECT_EQ(std::string(text.begin(), text.end()), "ACGTT" "AC-AA" ".GGC.");
}

TEST(RinterleavefWithHeader, BadHeadersAndBlocksGiveOneMessage) {
    const std::string header = "seqfile: the header must begin with the number of taxa and the number of sites\n";
    const std::string positive = "seqfile: the numbers of taxa and of sites must be positive\n";
    struct Case {
        const char* file;
        std::string message;
    };
    const Case cases[] = {
        {"", header},
        {"2\n", header},
        {"two 4\none       AAAA\n", header},
        {"0 4\n", positive},
        {"2 -1\n", positive},
        {"2 4\none       AAAA\n", "seqfile: EOF before entire sequence read"},
        {"2 4\none       AAAA\ntwo       CC\n",
         "seqfile: number of character states should be same for all taxa in a block\n"},
    };
    for (const Case& c : cases) {
        FilePtr f = text_stream(c.file);
        int n = 0, L = 0;
        std::vector<TaxonName> names;
        std::vector<char> text;
        try {
            rinterleavef(f.get(), n, L, names, text);
            ADD_FAILURE() << "no error for " << c.file;
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), c.message) << c.file;
        }
    }
}

// A NUL byte wherever the reader meets it, header and blank space included,
// ends the reading at once: a binary file or /dev/zero is no alignment. One
// after the last site needed is never read.
TEST(RinterleavefWithHeader, NulByteIsNotText) {
    using namespace std::string_literals;
    // The s suffix keeps the length of each literal; a plain C string would end at its first NUL
    // and the case would test a shorter file.
    const std::string cases[] = {
        "\0"s,
        "2\0 4\n"s,
        "2 \0"s,
        "2 4\n\0"s,
        "2 4\none  \0    AAAA\n"s,
        "2 4\none       AA\0A\ntwo       CCCC\n"s,
        "2 4\none       AA\r\0two       CC\n"s,
        "2 4\none       AA\ntwo       CC\n\n\0"s,
        "2 4\none       AA\ntwo       CC\n\nAA\n\0\n"s,
    };
    for (const std::string& file : cases) {
        FilePtr f = text_stream(file);
        int n = 0, L = 0;
        std::vector<TaxonName> names;
        std::vector<char> text;
        try {
            rinterleavef(f.get(), n, L, names, text);
            ADD_FAILURE() << "no error for " << file;
        } catch (const NotTextFile& e) {
            EXPECT_EQ(e.stream, f.get()) << file;
        } catch (const InputError& e) {
            ADD_FAILURE() << file << ": " << e.what();
        }
    }
    // Both taxa have their 2 sites before the NUL here, whereas in the last case above taxon 2
    // still lacked two of its four.
    FilePtr f = text_stream("2 2\none       AA\ntwo       CC\n\0"s);
    int n = 0, L = 0;
    std::vector<TaxonName> names;
    std::vector<char> text;
    rinterleavef(f.get(), n, L, names, text);
    EXPECT_EQ(std::string(text.begin(), text.end()), "AACC");
}
