/*
 * Checks how control text becomes a CtlParams record, and how files and command-line options are
 * looked up. The text goes into an in-memory stream, which the tests either split one line at a
 * time with ctl_paraml or hand whole to gls_paramf, then compare key, value and field results.
 * Expected failures arrive as InputError, and their exact text is compared. The get_param tests
 * work on plain argument vectors and feed each returned position into the next call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skolvar_fn.h"
#include "stream_util.h"

using namespace skolvar;
using skolvar::testing::text_stream;

namespace {

// The build must define the macro. kData has to stay above the two paths, because globals in one
// source file are initialized in the order they are written.
const std::string kData = SKOLVAR_TEST_DATA;
const std::string kSeq = kData + "/three_taxa.phy";
const std::string kOther = kData + "/other.txt";

// The kind goes into nneg before the call, since gls_paramf derives probwt's default from the
// value it finds there. An InputError is not caught here and fails the calling test.
CtlParams read_settings(std::string_view text, int kind = 0) {
    FilePtr f = text_stream(text);
    CtlParams p;
    p.nneg = kind;
    gls_paramf(f.get(), p);
    return p;
}

// The record is the caller's own, so fields set before the throw can still be inspected. The
// fallback text matches none of the expected messages, so a missing error shows up as a mismatch.
std::string input_error_text(std::string_view text, CtlParams& p) {
    FilePtr f = text_stream(text);
    try {
        gls_paramf(f.get(), p);
    } catch (const InputError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// The text holds two lines and the other fields describe the first. A flag of 1 means a key was
// found, 0 a blank or comment line. The last field is an int, like the reader's result, which can
// also be EOF.
struct LineCase {
    const char* text;
    int flag;
    const char* key;
    const char* value;
    int last;
};

// One line of a control file, and that the reader stops at its end: the
// second read must see the next line's key.
TEST(CtlParaml, SplitsOneLineAndStopsAtItsEnd) {
    // Blanks and equals signs are skipped only between key and value, so an equals sign touching
    // the key stays in it: "nchar= 20" gives the key "nchar=". A star opens a comment only as the
    // first non-blank character; in "20*x" it belongs to the value.
    const LineCase cases[] = {
        {"nchar 20\nnext 1\n", 1, "nchar", "20", '\n'},
        {"   \tnchar\t= =20 rest of line\nnext 1\n", 1, "nchar", "20", '\n'},
        {"nchar= 20\nnext 1\n", 1, "nchar=", "20", '\n'},
        {"nchar \nnext 1\n", 1, "nchar", "", '\n'},
        {"nchar\nnext 1\n", 1, "nchar", "", '\n'},
        {"nchar 20*x\nnext 1\n", 1, "nchar", "20*x", '\n'},
        {"nchar 20\r\nnext 1\r\n", 1, "nchar", "20", '\n'},
        {"  * nchar 20\nnext 1\n", 0, "", "", '\n'},
        {"\nnext 1\n", 0, "", "", '\n'},
    };
    for (const LineCase& c : cases) {
        FilePtr f = text_stream(c.text);
        // Old contents show that the reader clears both strings even when the line has no key.
        std::string key = "stale", value = "stale";
        int flag = -1;
        EXPECT_EQ(ctl_paraml(f.get(), key, value, flag), c.last) << c.text;
        EXPECT_EQ(flag, c.flag) << c.text;
        EXPECT_EQ(key, c.key) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(ctl_paraml(f.get(), key, value, flag), '\n') << c.text;
        EXPECT_EQ(key, "next") << c.text;
    }
}

TEST(CtlParaml, EndOfFileEndsTheLastLine) {
    for (const char* text : {"ntrees 5", "ntrees", "* comment", ""}) {
        FilePtr f = text_stream(text);
        std::string key, value;
        int flag = 0;
        EXPECT_EQ(ctl_paraml(f.get(), key, value, flag), EOF) << text;
    }
}

TEST(CtlParaml, KeysAndValuesOfAnyLength) {
    const std::string key(300, 'k'), value(500, 'v');
    FilePtr f = text_stream(key + " " + value + "\n");
    std::string k, v;
    int flag = 0;
    ctl_paraml(f.get(), k, v, flag);
    EXPECT_EQ(k, key);
    EXPECT_EQ(v, value);
}

// Whatever a record held before, an empty file leaves the defaults (model
// and kappa apart).
TEST(GlsParamf, EmptyFileLeavesDefaults) {
    CtlParams p;
    p.model = 7;  // model and kappa are left as the caller had them
    p.kappa = 2.5;
    // An incoming nneg of 0 leads to a probwt of 2 below, after which nneg itself is reset to 1.
    p.nneg = 0;
    p.nchar = 20;
    p.aaRatefile = "wag.dat";
    p.alpha = 0.5;
    p.ncatG = 4;
    p.nrate = 4;
    p.ntrees = 3;
    p.neig = 2;
    p.probwt = 0;
    p.pvalue = 0;
    p.simwt = 7;
    // An open stream and its path are set beforehand to show that the defaults drop both.
    p.seqfile = text_stream("x");
    p.seqfile_path = "x";
    FilePtr f = text_stream("");
    gls_paramf(f.get(), p);
    EXPECT_FALSE(p.treefile || p.Qfile || p.ratefile || p.seqfile || p.covtree || p.covfile || p.ocovfile);
    EXPECT_TRUE(p.seqfile_path.empty());
    EXPECT_EQ(p.nchar, 4);
    EXPECT_EQ(p.model, 7);
    EXPECT_EQ(p.kappa, 2.5);
    EXPECT_TRUE(p.aaRatefile.empty());
    EXPECT_FALSE(read_settings("").kappa.has_value());
    EXPECT_EQ(p.probwt, 2);
    EXPECT_EQ(p.alpha, -1.0);
    EXPECT_EQ(p.ncatG, 0);
    EXPECT_EQ(p.nrate, 1);
    EXPECT_EQ(p.ntrees, 1);
    EXPECT_EQ(p.neig, -1);
    EXPECT_EQ(p.pvalue, 1);
    EXPECT_EQ(p.nneg, 1);
    EXPECT_EQ(p.simwt, 2);
    EXPECT_FALSE(read_settings("").model.has_value());
}

// The incoming kind value chooses probwt's default; an nneg line does not.
TEST(GlsParamf, ProbwtDefaultFollowsKindValue) {
    const int kind[] = {0, 1, 2, 3};
    const int want[] = {2, 2, 1, 1};
    for (int i = 0; i < 4; ++i) {
        // With kind 2 the result is probwt 1 and nneg 5: the default is settled from the incoming
        // value, before the line replaces it.
        CtlParams p = read_settings("nneg 5\n", kind[i]);
        EXPECT_EQ(p.probwt, want[i]) << kind[i];
        EXPECT_EQ(p.nneg, 5);
    }
}

TEST(GlsParamf, NcharLineForms) {
    // "nchar= 20" and "Nchar 20" leave the default 4, because their keys match no setting and are
    // passed over without an error. An empty or non-numeric value does count as a setting and
    // reads as 0.
    const std::pair<const char*, int> cases[] = {
        {"nchar 20\n", 20},        {"nchar\t20\n", 20},        {"nchar = 20\n", 20},
        {"nchar =20\n", 20},       {"   nchar 20 words\n", 20}, {"nchar= 20\n", 4},
        {"nchar \n", 0},           {"*nchar 20\n", 4},          {"nchar 20abc\n", 20},
        {"nchar abc\n", 0},        {"nchar 20\nnchar 4\n", 4},  {"Nchar 20\n", 4},
    };
    for (auto [text, want] : cases) EXPECT_EQ(read_settings(text).nchar, want) << text;
}

TEST(GlsParamf, NumbersAndWords) {
    // The last line has no newline, so kappa 10 also shows that a line ended by the end of the
    // file is applied.
    CtlParams p = read_settings(
        "model 3\nalpha 0.5x\nncatG 4\nnrate 2\nntrees 5\nneig 0\npvalue 0\nprobwt 3\nnneg -1\n"
        "simwt 1\naaRatefile wag.dat\nkappa 1e1");
    EXPECT_EQ(p.model, 3);
    EXPECT_EQ(p.alpha, 0.5);
    EXPECT_EQ(p.ncatG, 4);
    EXPECT_EQ(p.nrate, 2);
    EXPECT_EQ(p.ntrees, 5);
    EXPECT_EQ(p.neig, 0);
    EXPECT_EQ(p.pvalue, 0);
    EXPECT_EQ(p.probwt, 3);
    EXPECT_EQ(p.nneg, -1);
    EXPECT_EQ(p.simwt, 1);
    EXPECT_EQ(p.aaRatefile, "wag.dat");
    EXPECT_EQ(p.kappa, 10.0);
}

// Both keys write the same field, and the sign tells which one was used.
TEST(GlsParamf, TtratioIsNegatedKappaAndLastLineWins) {
    EXPECT_EQ(read_settings("ttratio 2\nkappa 3\n").kappa, 3.0);
    EXPECT_EQ(read_settings("kappa 3\nttratio 2\n").kappa, -2.0);
}

TEST(GlsParamf, PattwtOverridesProbwtAndSimwtWhereverItStands) {
    struct Case {
        const char* text;
        int probwt, simwt;
    };
    // In the first case the later probwt 2 and simwt 2 still lose to 1 and 7. Between two pattwt
    // lines the last wins, and an unknown or empty word leaves the other settings in force.
    const Case cases[] = {
        {"pattwt single\nprobwt 2\nsimwt 2\n", 1, 7},
        {"probwt 1\npattwt observed\n", 0, 6},
        {"pattwt observed\npattwt multiple\nprobwt 0\nsimwt 5\n", 2, 2},
        {"pattwt other\nprobwt 0\nsimwt 5\n", 0, 5},
        {"pattwt\nprobwt 0\n", 0, 2},
    };
    for (const Case& c : cases) {
        CtlParams p = read_settings(c.text);
        EXPECT_EQ(p.probwt, c.probwt) << c.text;
        EXPECT_EQ(p.simwt, c.simwt) << c.text;
    }
}

TEST(GlsParamf, CrLfReadsAsLf) {
    const std::string lf = "seqfile " + kSeq + "\nnchar 20\nmodel 2\npattwt single\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    CtlParams a = read_settings(lf), b = read_settings(crlf);
    ASSERT_TRUE(b.seqfile);  // a path with a CR would not open
    EXPECT_EQ(b.seqfile_path, kSeq);
    EXPECT_EQ(b.nchar, a.nchar);
    EXPECT_EQ(b.model, a.model);
    EXPECT_EQ(b.probwt, a.probwt);
    EXPECT_EQ(b.simwt, a.simwt);
}

// A file that cannot be opened ends the reading at its line.
TEST(GlsParamf, MissingFilesGiveTheirMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"treefile", "treefile not available\n"},
        {"Qfile", "Qfile not available\n"},
        {"ratefile", "ratefile not available\n"},
        {"seqfile", "seqfile not available\n"},
        {"covtree", "covtree file not available\n"},
        {"covfile", "binary covariance file not available\n"},
    };
    for (auto [key, message] : cases) {
        // The leading blank separates key and path. The second entry gives an empty path, which
        // must fail with the same message.
        for (const char* path : {" /nonexistent/x.txt", " "}) {
            CtlParams p;
            EXPECT_EQ(input_error_text(std::string(key) + path + "\nnchar 20\n", p), message) << key << path;
            EXPECT_EQ(p.nchar, 4) << "lines after the failing one are not read";
        }
    }
}

TEST(GlsParamf, RepeatedFileKeyKeepsEarlierStreamOpen) {
    CtlParams p = read_settings("seqfile " + kOther + "\nseqfile " + kSeq + "\n");
    ASSERT_TRUE(p.seqfile);
    EXPECT_EQ(p.seqfile_path, kSeq);
    // The first characters differ between the two data files, '3' and 'n', so they identify each
    // stream and show that nothing has been read from it yet.
    EXPECT_EQ(std::fgetc(p.seqfile.get()), '3');
    ASSERT_EQ(p.superseded.size(), 1u);
    EXPECT_EQ(std::fgetc(p.superseded[0].get()), 'n');
}

TEST(GlsParamf, OcovfileIsCreatedOrQuietlyAbsent) {
    const auto path = std::filesystem::temp_directory_path() / "skolvar_test_ocov.bin";
    std::filesystem::remove(path);
    {
        // The inner block ends the record's life before the file is removed. The earlier removal
        // makes the existence check prove that this call created the file.
        CtlParams p = read_settings("ocovfile " + path.string() + "\n");
        EXPECT_TRUE(p.ocovfile);
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);

    CtlParams p = read_settings("ocovfile /nonexistent/dir/o.bin\nnchar 20\n");
    EXPECT_FALSE(p.ocovfile);
    EXPECT_EQ(p.nchar, 20);
}

TEST(Fopene, MessageGetsOneLineEnd) {
    EXPECT_TRUE(fopene(kSeq, "r", "x"));
    try {
        // The message already ends in a newline and comes back with two, so one is added
        // regardless.
        fopene("/nonexistent/ctl", "r", "control file not available\n");
        FAIL();
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "control file not available\n\n");
    }
}

TEST(GetParam, FindsTheLastOptionAtOrBeforeThePosition) {
    const std::vector<std::string> args = {"prog", "-a5", "file1", "-o", "out.txt", "-", "last"};
    struct Case {
        int pos;
        char letter;
        int next_pos;
        const char* value;
    };
    // From position 6 the search passes "last", "-" and "out.txt" and stops at "-o" in entry 3.
    // The returned position is one below the option found, here 2; when none is left the letter is
    // 'z' and the position -1.
    const Case cases[] = {
        {6, 'o', 2, "out.txt"},  // "last" and a lone "-" are passed over
        {5, 'o', 2, "out.txt"},
        {3, 'o', 2, "out.txt"},  // a bare "-o" takes the entry after it, even past pos
        {2, 'a', 0, "5"},        // the rest of the entry after its letter
        {1, 'a', 0, "5"},
        {0, 'z', -1, ""},
        {-1, 'z', -1, ""},
    };
    for (const Case& c : cases) {
        const CmdOption opt = get_param(args, c.pos);
        EXPECT_EQ(opt.letter, c.letter) << c.pos;
        EXPECT_EQ(opt.pos, c.next_pos) << c.pos;
        EXPECT_EQ(opt.value, c.value) << c.pos;
    }
}

TEST(GetParam, RepeatedCallsWalkEveryOptionBackwards) {
    const std::vector<std::string> args = {"prog", "-x", "1", "-yz", "-w", "ctl"};
    std::string seen;
    // The positions run 5, 3, 2, 0: "-w" takes "ctl", "-yz" carries its own value, and "-x" takes
    // "1". The letter 'z' ends the walk, so a real option of that letter would end it too.
    for (CmdOption opt = get_param(args, 5); opt.letter != 'z'; opt = get_param(args, opt.pos))
        seen += std::string(1, opt.letter) + "=" + opt.value + ";";
    EXPECT_EQ(seen, "w=ctl;y=z;x=1;");

    // A bare option in the last entry has no value to take.
    const std::vector<std::string> tail = {"prog", "-q"};
    const CmdOption opt = get_param(tail, 1);
    EXPECT_EQ(opt.letter, 'q');
    EXPECT_EQ(opt.pos, 0);
    EXPECT_EQ(opt.value, "");
}
