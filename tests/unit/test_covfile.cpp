#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "covfile.h"
#include "scratch_dir.h"

using namespace skolvar;
using skolvar::testing::ScratchDir;
using skolvar::testing::read_file;
using skolvar::testing::write_file;

namespace {

std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const InputError& e) {
        return e.what();
    }
    return "(no error)";
}

std::vector<double> matrix(int npairs, double base) {
    std::vector<double> m(static_cast<std::size_t>(npairs) * static_cast<std::size_t>(npairs));
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = base + static_cast<double>(i);
    return m;
}

std::string bytes_of(const std::vector<double>& m) {
    return std::string(reinterpret_cast<const char*>(m.data()), 8 * m.size());
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// The error text of f run under a file-size limit of `bytes`.
std::string with_file_size_limit(rlim_t bytes, const std::function<void()>& f) {
    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string err = error_text(f);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    return err;
}

}  // namespace

// A new file, a file replaced (its permissions kept) and files reached
// through symbolic links (the links stay links, also where the file they
// point at is made only now, through a relative link in another directory):
// each ends holding the matrix, and nothing else is left in the directory.
TEST(WriteCovfile, WritesNewAndReplacesWholeFiles) {
    ScratchDir dir;
    const std::vector<double> m = matrix(6, 0.5);
    const std::string fresh = dir / "new.cov", old = dir / "old.cov", link = dir / "link.cov";
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t new_mode = 0666 & ~mask;  // as open() and fopen() make files
    write_covfile(fresh, m);
    EXPECT_EQ(read_file(fresh), bytes_of(m));
    EXPECT_EQ(mode_of(fresh) & 07777, new_mode);

    write_file(old, std::string(1000, 'x'));
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    write_covfile(old, m);
    EXPECT_EQ(read_file(old), bytes_of(m));
    EXPECT_EQ(mode_of(old) & 07777, 0640u);

    std::filesystem::create_symlink("old.cov", link);
    const std::vector<double> m2 = matrix(6, 7.0);
    write_covfile(link, m2);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(old), bytes_of(m2));

    // Dangling: dangling.cov -> sub/hop -> ../made.cov, which does not exist yet.
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink("../made.cov", dir / "sub/hop");
    std::filesystem::create_symlink("sub/hop", dir / "dangling.cov");
    write_covfile(dir / "dangling.cov", m2);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.cov"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "sub/hop"));
    EXPECT_EQ(read_file(dir / "made.cov"), bytes_of(m2));
    EXPECT_EQ(mode_of(dir / "made.cov") & 07777, new_mode);
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"new.cov", "old.cov", "link.cov", "sub", "dangling.cov", "made.cov"}));
}

// A write that fails midway (here the file-size limit) leaves the earlier
// file whole and no partial file beside it, and its message names the path.
TEST(WriteCovfile, FailedWriteLeavesTheEarlierFileWhole) {
    ScratchDir dir;
    const std::string out = dir / "out.cov";
    write_file(out, "earlier");
    const std::string err = with_file_size_limit(4096, [&] { write_covfile(out, matrix(45, 0.0)); });
    EXPECT_EQ(err, "ocovfile " + out + ": cannot write the covariance matrix (" + std::strerror(EFBIG) + ")\n");
    EXPECT_EQ(read_file(out), "earlier");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"out.cov"}));

    EXPECT_EQ(error_text([&] { write_covfile(dir / "missing/out.cov", matrix(3, 0.0)); }),
              "ocovfile " + (dir / "missing/out.cov") + ": cannot write the covariance matrix (" +
                  std::strerror(ENOENT) + ")\n");
    EXPECT_EQ(error_text([&] { write_covfile("/dev/full", matrix(3, 0.0)); }),
              std::string("ocovfile /dev/full: cannot write the covariance matrix (") + std::strerror(ENOSPC) + ")\n");
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/full")));
}

// However long the name (up to the 255 characters a name may have), the new
// file beside it fits: the earlier file is whole until the commit, which
// replaces it (another inode), and a write without a commit leaves it whole.
TEST(CovfileOutput, LongNamesAreReplacedOnlyAtTheCommit) {
    ScratchDir dir;
    const std::vector<double> m = matrix(4, 1.0);
    for (const std::size_t len : {250u, 255u}) {
        const std::string old = dir / std::string(len, 'o');
        write_file(old, "earlier");
        {
            CovfileOutput out;
            out.write(old, m);
            EXPECT_EQ(read_file(old), "earlier");
            EXPECT_EQ(dir.entries().size(), 2u);  // the earlier file and the new one beside it
        }
        EXPECT_EQ(read_file(old), "earlier");
        const ino_t before = inode_of(old);
        CovfileOutput out;
        out.write(old, m);
        out.commit();
        EXPECT_EQ(read_file(old), bytes_of(m));
        EXPECT_NE(inode_of(old), before);
        EXPECT_EQ(dir.entries(), (std::set<std::string>{std::string(len, 'o')})) << len;
        std::filesystem::remove(old);
    }
}

// Where no file can be made beside an existing file (a directory the user
// may not write, reached here by naming a missing one), the matrix waits in
// a file that no name leads to, or in memory when no directory takes one,
// and the commit rewrites the file in place (same inode and permissions); a
// run without a commit leaves it whole. A new file that cannot be made is an
// error at once; an in-place write that fails at the commit is one too.
TEST(CovfileOutput, WaitsElsewhereWhereNoFileCanStandBeside) {
    ScratchDir dir;
    const std::vector<double> m = matrix(6, 2.0);
    const std::string old = dir / "old.cov", spill = dir / "spill";
    std::filesystem::create_directory(spill);
    const CovfilePlaces places[] = {{dir / "missing", {spill}}, {dir / "missing", {dir / "missing-too"}}};
    for (const CovfilePlaces& where : places) {
        write_file(old, "earlier");
        ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
        const ino_t before = inode_of(old);
        {
            CovfileOutput out;
            out.write(old, m, where);
        }
        EXPECT_EQ(read_file(old), "earlier");
        CovfileOutput out;
        out.write(old, m, where);
        EXPECT_EQ(read_file(old), "earlier");
        EXPECT_TRUE(std::filesystem::is_empty(spill));
        out.commit();
        EXPECT_EQ(read_file(old), bytes_of(m));
        EXPECT_EQ(inode_of(old), before);
        EXPECT_EQ(mode_of(old) & 07777, 0640u);
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"old.cov", "spill"}));
    }

    const std::string fresh = dir / "new.cov";
    EXPECT_EQ(error_text([&] { CovfileOutput().write(fresh, m, places[0]); }),
              "ocovfile " + fresh + ": cannot write the covariance matrix (" + std::strerror(ENOENT) + ")\n");
    EXPECT_FALSE(std::filesystem::exists(fresh));

    write_file(old, "earlier");
    CovfileOutput out;
    out.write(old, matrix(45, 0.0), places[0]);
    EXPECT_EQ(read_file(old), "earlier");
    EXPECT_EQ(with_file_size_limit(4096, [&] { out.commit(); }),
              "ocovfile " + old + ": cannot write the covariance matrix (" + std::strerror(EFBIG) + ")\n");
}

// A signal that ends the process while the new file exists (on any thread)
// removes it first, and the process still ends by that signal; the earlier
// file stays whole.
TEST(CovfileOutput, FatalSignalRemovesTheNewFile) {
    ScratchDir dir;
    const std::string old = dir / "old.cov";
    write_file(old, "earlier");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                CovfileOutput out;
                out.write(old, matrix(5, 0.0));
                if (dir.entries().size() != 2) std::_Exit(3);
                std::thread([sig] { ::raise(sig); }).join();
                std::_Exit(4);
            },
            ::testing::KilledBySignal(sig), "")
            << strsignal(sig);
        EXPECT_EQ(dir.entries(), (std::set<std::string>{"old.cov"})) << strsignal(sig);
        EXPECT_EQ(read_file(old), "earlier");
    }
}

// The signals are taken over only while the new file exists, and only where
// they have their default action: one that is ignored (nohup) stays so.
TEST(CovfileOutput, TakesOverOnlySignalsWithTheirDefaultAction) {
    ScratchDir dir;
    const auto handler_of = [](int sig) {
        struct sigaction act {};
        ::sigaction(sig, nullptr, &act);
        return act.sa_handler;
    };
    const auto saved = ::signal(SIGHUP, SIG_IGN);
    ASSERT_EQ(handler_of(SIGTERM), SIG_DFL);
    {
        CovfileOutput out;
        out.write(dir / "out.cov", matrix(3, 0.0));
        EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
        EXPECT_NE(handler_of(SIGTERM), SIG_DFL);
        EXPECT_NE(handler_of(SIGINT), SIG_DFL);
        out.commit();
        EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
        EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
        EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    }
    ::signal(SIGHUP, saved);
}

// Reading goes no further than the bytes needed and one more, so a stream
// that never ends (/dev/zero) ends the run too; a longer regular file is
// still reported with its size.
TEST(ReadCovfile, ReadsTheBytesNeededAndOneMore) {
    std::vector<double> dcov(100, 1.0);
    std::FILE* f = std::fopen("/dev/zero", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(error_text([&] { read_covfile(f, "/dev/zero", 10, dcov); }),
              "covfile /dev/zero holds more than 800 bytes; 8 x 10^2 = 800 bytes are needed for 5 taxa\n");
    std::fclose(f);

    ScratchDir dir;
    write_file(dir / "long.cov", std::string(100000, '\0'));
    f = std::fopen((dir / "long.cov").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(error_text([&] { read_covfile(f, "long.cov", 10, dcov); }),
              "covfile long.cov holds 100000 bytes; 8 x 10^2 = 800 bytes are needed for 5 taxa\n");
    EXPECT_EQ(std::ftell(f), 801);
    std::fclose(f);
}

TEST(OcovfileWritable, NeitherCreatesNorEmptiesAnything) {
    ScratchDir dir;
    const std::string earlier = dir / "earlier.cov";
    write_file(earlier, "kept");
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Links count as what they point at, also when that does not exist yet.
    const std::string to_new = dir / "to_new", to_nowhere = dir / "to_nowhere", loop = dir / "loop";
    std::filesystem::create_symlink("new.cov", to_new);
    std::filesystem::create_symlink("no/new.cov", to_nowhere);
    std::filesystem::create_symlink("loop", loop);
    const std::pair<std::string, bool> cases[] = {
        {dir / "new.cov", true},  {earlier, true},           {"/dev/full", true},
        {"", false},              {dir.path().string(), false}, {dir / "no/new.cov", false},
        {dir / "new/", false},    {earlier + "/x", false},   {fifo, false},  // no reader: must not wait
        {to_new, true},           {to_nowhere, false},       {loop, false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(ocovfile_writable(path), want) << path;
    EXPECT_EQ(read_file(earlier), "kept");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"earlier.cov", "fifo", "to_new", "to_nowhere", "loop"}));
}
