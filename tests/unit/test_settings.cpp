#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch_dir.h"
#include "skolvar_fn.h"
#include "stream_util.h"

using namespace skolvar;
using skolvar::testing::ScratchDir;
using skolvar::testing::read_file;
using skolvar::testing::text_stream;
using skolvar::testing::write_file;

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
    const LineCase cases[] = {
        {"nchar 20\nnext 1\n", 1, "nchar", "20", '\n'},
        {"   \tnchar\t= =20 rest of line\nnext 1\n", 1, "nchar", "20", '\n'},
        {"nchar= 20\nnext 1\n", 1, "nchar=", "20", '\n'},
        {"nchar \nnext 1\n", 1, "nchar", "", '\n'},
        {"nchar\nnext 1\n", 1, "nchar", "", '\n'},
        {"nchar 20*x\nnext 1\n", 1, "nchar", "20*x", '\n'},
        {"nchar 20\r\nnext 1\r\n", 1, "nchar", "20", '\n'},
        {"nchar 20\rnext 1\r", 1, "nchar", "20", '\n'},
        {"nchar\rnext 1\r", 1, "nchar", "", '\n'},
        {"  * nchar 20\nnext 1\n", 0, "", "", '\n'},
        {"\nnext 1\n", 0, "", "", '\n'},
    };
    for (const LineCase& c : cases) {
        FilePtr f = text_stream(c.text);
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

// A line of more than a million characters ends the reading, whichever part
// of the line runs on: an endless stream (`yes | tr -d '\n'`) must not grow a
// line without bound.
TEST(CtlParaml, LineLongerThanTheLimitIsAnError) {
    const std::size_t m = kMaxCtlLine;
    const std::string message = "control file: a line is longer than 1 MB; is it a text file?\n";
    const std::pair<std::string, bool> cases[] = {
        {std::string(m, 'k') + "\nnext 1\n", false},
        {std::string(m - 6, 'k') + " value\n", false},
        {std::string(m + 1, 'k'), true},
        {"key " + std::string(m, 'v'), true},
        {std::string(m + 1, ' ') + "\n", true},
        {"* " + std::string(m, 'c') + "\n", true},
        {"key value " + std::string(m, 'r') + "\n", true},
    };
    for (const auto& [text, fails] : cases) {
        FilePtr f = text_stream(text);
        std::string key, value;
        int flag = 0;
        try {
            ctl_paraml(f.get(), key, value, flag);
            EXPECT_FALSE(fails) << text.size();
        } catch (const InputError& e) {
            EXPECT_TRUE(fails) << text.size();
            EXPECT_EQ(e.what(), message);
        }
    }
}

// A NUL byte, wherever it stands in a line, ends the reading at once: a
// binary file or /dev/zero is no control file, and its lines need not end.
TEST(CtlParaml, NulByteIsNotText) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "\0"s, "nchar\0 20\n"s, "nchar 2\00\n"s, "nchar 20 rest\0\n"s, "* comment\0\n"s,
        "nchar 20\r\0\n"s, "   \t\0"s,
    };
    for (const std::string& text : cases) {
        FilePtr f = text_stream(text);
        std::string key, value;
        int flag = 0;
        try {
            while (ctl_paraml(f.get(), key, value, flag) != EOF) {
            }
            ADD_FAILURE() << text;
        } catch (const NotTextFile& e) {
            EXPECT_EQ(e.stream, f.get());
        }
    }
    // Also right after the start of a byte-order mark, and after lines that
    // read well.
    for (const std::string& text : {"\xEF\0nchar 20\n"s, "\xEF\xBB\0"s, "nchar 20\nneig 3\n\0\0\0"s}) {
        FilePtr f = text_stream(text);
        CtlParams p;
        try {
            gls_paramf(f.get(), p);
            ADD_FAILURE() << text;
        } catch (const NotTextFile& e) {
            EXPECT_EQ(e.stream, f.get());
        }
    }
}

// A control file is read to 4 MB in all, so a stream of short lines that
// never ends (`yes`) ends the reading too; a file of exactly 4 MB is read
// whole, its last line included.
TEST(GlsParamf, FileLongerThanTheLimitIsAnError) {
    std::string filler;
    for (const std::string line = "* 34567\n"; filler.size() + line.size() + 8 <= kMaxCtlFile;) filler += line;
    ASSERT_EQ(filler.size() + 8, kMaxCtlFile);
    EXPECT_EQ(read_settings(filler + "nchar 20").nchar, 20);
    CtlParams p;
    EXPECT_EQ(input_error_text(filler + "nchar 20\n", p), "control file: longer than 4 MB; is it a text file?\n");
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

TEST(GlsParamf, CrLfAndCrOnlyReadAsLf) {
    const std::string lf = "seqfile " + kSeq + "\nnchar 20\nmodel 2\npattwt single\n";
    CtlParams a = read_settings(lf);
    for (const char* end : {"\r\n", "\r"}) {
        std::string twin;
        for (char c : lf) twin += c == '\n' ? std::string(end) : std::string(1, c);
        CtlParams b = read_settings(twin);
        ASSERT_TRUE(b.seqfile) << end;  // a path with a CR would not open
        EXPECT_EQ(b.seqfile_path, kSeq);
        EXPECT_EQ(b.nchar, a.nchar);
        EXPECT_EQ(b.model, a.model);
        EXPECT_EQ(b.probwt, a.probwt);
        EXPECT_EQ(b.simwt, a.simwt);
    }
}

// A UTF-8 byte-order mark is dropped at the start of the file only. A first
// line that starts with part of one is a line with an unknown key.
TEST(GlsParamf, ByteOrderMarkAtTheStartIsSkipped) {
    struct Case {
        std::string text;
        int nchar, neig;
    };
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {bom + "nchar 20\nneig 3\n", 20, 3},
        {bom + "\r\nnchar 20\r\n", 20, -1},
        {bom, 4, -1},
        {"\xEF\xBB nchar 20\nneig 3\n", 4, 3},
        {"\xEF nchar 20\nneig 3\n", 4, 3},
        {"\xEF\nnchar 20\n", 20, -1},
        {"\xEF\xBB", 4, -1},
        {"neig 3\n" + bom + "nchar 20\n", 4, 3},
    };
    for (const Case& c : cases) {
        CtlParams p = read_settings(c.text);
        EXPECT_EQ(p.nchar, c.nchar) << c.text;
        EXPECT_EQ(p.neig, c.neig) << c.text;
    }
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

// A directory opens for reading but reads as nothing: said as such, naming
// the key, rather than as an empty file.
TEST(GlsParamf, DirectoryForAFileKeyIsNamed) {
    ScratchDir dir;
    const std::string d = dir.path().string();
    for (const char* key : {"treefile", "Qfile", "ratefile", "seqfile", "covtree", "covfile"}) {
        CtlParams p;
        EXPECT_EQ(input_error_text(std::string(key) + " " + d + "\nnchar 20\n", p),
                  std::string(key) + " " + d + " is a directory\n");
        EXPECT_EQ(p.nchar, 4) << "lines after the failing one are not read";
    }
    try {
        fopen_input(d, "r", "control file not available\n", "control file");
        ADD_FAILURE();
    } catch (const InputError& e) {
        EXPECT_EQ(e.what(), "control file " + d + " is a directory\n");
    }
    EXPECT_TRUE(fopen_input(kSeq, "r", "x", "seqfile"));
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

// Reading the ocovfile line creates and empties nothing; a path that could
// not be written is recognised then and counts as not given.
TEST(GlsParamf, OcovfileIsRecognisedButNotCreated) {
    ScratchDir dir;
    const std::string fresh = dir / "new.cov", earlier = dir / "earlier.cov", plain = dir / "plain.txt";
    write_file(earlier, "an earlier covariance");
    write_file(plain, "x");
    const std::pair<std::string, bool> cases[] = {
        {fresh, true},
        {earlier, true},
        {"/nonexistent/dir/o.bin", false},
        {dir.path().string(), false},
        {dir / "missing/o.bin", false},
        {dir / "trailing/", false},
        {plain + "/o.bin", false},
    };
    for (const auto& [path, writable] : cases) {
        CtlParams p = read_settings("ocovfile " + path + "\nnchar 20\n");
        EXPECT_EQ(p.ocovfile, writable) << path;
        EXPECT_EQ(p.ocovfile_path, path);
        EXPECT_EQ(p.nchar, 20);
    }
    EXPECT_FALSE(read_settings("ocovfile \n").ocovfile);
    EXPECT_FALSE(read_settings("ocovfile " + fresh + "\nocovfile /nonexistent/o.bin\n").ocovfile);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"earlier.cov", "plain.txt"}));
    EXPECT_EQ(read_file(earlier), "an earlier covariance");
}

// An ocovfile that is the same file as an input ends the reading with a line
// naming both keys, whichever line comes first and however the path is
// spelt; the input is left whole.
TEST(GlsParamf, OcovfileThatIsAnInputIsAnError) {
    ScratchDir dir;
    const std::string victim = dir / "victim.txt";
    write_file(victim, "input");
    const std::string hard = dir / "hard.txt", soft = dir / "soft.txt";
    ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
    std::filesystem::create_symlink(victim, soft);
    const std::string spellings[] = {victim, dir.path().string() + "/./victim.txt", hard, soft};
    for (const char* key : {"treefile", "Qfile", "ratefile", "seqfile", "covtree", "covfile"}) {
        for (const std::string& out : spellings) {
            const std::string want = "ocovfile " + out + " is the same file as " + key + " " + victim +
                                     ": choose another path for the covariance\n";
            CtlParams p;
            const std::string in = std::string(key) + " " + victim + "\n";
            EXPECT_EQ(input_error_text(in + "ocovfile " + out + "\n", p), want);
            EXPECT_EQ(input_error_text("ocovfile " + out + "\n" + in, p), want);
        }
    }
    // An input given once and then replaced by another is still not written over.
    CtlParams p;
    EXPECT_EQ(input_error_text("seqfile " + victim + "\nseqfile " + kSeq + "\nocovfile " + hard + "\n", p),
              "ocovfile " + hard + " is the same file as seqfile " + victim +
                  ": choose another path for the covariance\n");

    // The control file itself.
    const std::string ctl_path = dir / "control";
    write_file(ctl_path, "ocovfile " + ctl_path + "\nnchar 20\n");
    FilePtr ctl = fopene(ctl_path, "r", "x");
    CtlParams q;
    try {
        gls_paramf(ctl.get(), q);
        ADD_FAILURE() << "no error";
    } catch (const InputError& e) {
        EXPECT_EQ(e.what(),
                  "ocovfile " + ctl_path + " is the control file itself: choose another path for the covariance\n");
    }
    EXPECT_EQ(read_file(ctl_path), "ocovfile " + ctl_path + "\nnchar 20\n");
    EXPECT_EQ(read_file(victim), "input");

    // Distinct files, and an ocovfile that no input names, are fine.
    CtlParams r = read_settings("seqfile " + kSeq + "\nocovfile " + (dir / "out.cov") + "\n");
    EXPECT_TRUE(r.ocovfile);
}

// The regular file that standard output or standard error goes to is
// refused like an input, however it is spelt (a link too), and is left
// whole; a device that a standard stream goes to (/dev/null) is not refused.
TEST(GlsParamf, OcovfileThatAStandardStreamGoesToIsAnError) {
    ScratchDir dir;
    const std::string log = dir / "log.txt", link = dir / "link.txt";
    write_file(log, "earlier\n");
    std::filesystem::create_symlink("log.txt", link);
    const std::pair<int, const char*> streams[] = {{STDOUT_FILENO, "standard output"},
                                                   {STDERR_FILENO, "standard error"}};
    for (const auto& [fd, name] : streams) {
        for (const std::string& target : {log, std::string("/dev/null")}) {
            std::fflush(nullptr);
            const int saved = ::dup(fd);
            const int to = ::open(target.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(to, 0);
            ::dup2(to, fd);
            ::close(to);
            std::string errors[2];
            CtlParams p;
            errors[0] = input_error_text("ocovfile " + log + "\n", p);
            CtlParams q;
            errors[1] = input_error_text("ocovfile " + link + "\n", q);
            CtlParams r;
            const std::string null_error = input_error_text("ocovfile /dev/null\n", r);
            std::fflush(nullptr);
            ::dup2(saved, fd);
            ::close(saved);
            if (target == log) {
                EXPECT_EQ(errors[0], "ocovfile " + log + " is the same file as " + name +
                                         ": choose another path for the covariance\n");
                EXPECT_EQ(errors[1], "ocovfile " + link + " is the same file as " + name +
                                         ": choose another path for the covariance\n");
            } else {
                EXPECT_EQ(errors[0], "(no error)");
                EXPECT_EQ(null_error, "(no error)");
                EXPECT_TRUE(r.ocovfile);
            }
        }
    }
    EXPECT_EQ(read_file(log), "earlier\n");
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

// A FIFO that no program writes to reads as an empty file instead of holding
// the open for ever; a pipe whose writer is slow is read in full, so reads
// wait for it again once the file is open.
TEST(Fopene, FifoWithoutWriterReadsAsEmptyAndPipesAreReadInFull) {
    ScratchDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&] {
        FilePtr f = fopen_input(fifo, "r", "x", "seqfile");
        return std::fgetc(f.get());
    });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits for a writer";
        ::close(::open(fifo.c_str(), O_WRONLY));  // lets it go
    }
    EXPECT_EQ(opened.get(), EOF);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(::write(fd, "late", 4), 4);
        ::close(fd);
    });
    FilePtr f = fopen_input("/dev/fd/" + std::to_string(fds[0]), "r", "x", "seqfile");
    ::close(fds[0]);
    std::string got;
    for (int c; (c = std::fgetc(f.get())) != EOF;) got.push_back(static_cast<char>(c));
    writer.join();
    EXPECT_EQ(got, "late");
    EXPECT_FALSE(std::ferror(f.get()));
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
