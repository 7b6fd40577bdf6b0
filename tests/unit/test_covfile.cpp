#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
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

}  // namespace

// A new file, a file replaced (its permissions kept) and a file reached
// through a symbolic link (the link stays a link): each ends holding the
// matrix, and nothing else is left in the directory.
TEST(WriteCovfile, WritesNewAndReplacesWholeFiles) {
    ScratchDir dir;
    const std::vector<double> m = matrix(6, 0.5);
    const std::string fresh = dir / "new.cov", old = dir / "old.cov", link = dir / "link.cov";
    write_covfile(fresh, m);
    EXPECT_EQ(read_file(fresh), bytes_of(m));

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
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"new.cov", "old.cov", "link.cov"}));
}

// A write that fails midway (here the file-size limit) leaves the earlier
// file whole and no partial file beside it, and its message names the path.
TEST(WriteCovfile, FailedWriteLeavesTheEarlierFileWhole) {
    ScratchDir dir;
    const std::string out = dir / "out.cov";
    write_file(out, "earlier");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string err = error_text([&] { write_covfile(out, matrix(45, 0.0)); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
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

// Where no new file can stand beside the target (here its name leaves no
// room for the suffix) a new file is made at the path itself and an
// existing one rewritten in place; so is the file that standard output goes
// to, which must keep taking the result lines.
TEST(WriteCovfile, WritesInPlaceWhereItCannotReplace) {
    ScratchDir dir;
    const std::vector<double> m = matrix(4, 1.0);
    const std::string fresh = dir / std::string(250, 'n'), old = dir / std::string(250, 'o');
    write_covfile(fresh, m);
    EXPECT_EQ(read_file(fresh), bytes_of(m));
    write_file(old, "earlier");
    write_covfile(old, m);
    EXPECT_EQ(read_file(old), bytes_of(m));
    EXPECT_EQ(dir.entries().size(), 2u);

    const std::string out = dir / "stdout.txt";
    write_file(out, "earlier");
    struct stat before {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(out.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    write_covfile(out, m);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(out), bytes_of(m));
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
    const std::pair<std::string, bool> cases[] = {
        {dir / "new.cov", true},  {earlier, true},           {"/dev/full", true},
        {"", false},              {dir.path().string(), false}, {dir / "no/new.cov", false},
        {dir / "new/", false},    {earlier + "/x", false},   {fifo, false},  // no reader: must not wait
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(ocovfile_writable(path), want) << path;
    EXPECT_EQ(read_file(earlier), "kept");
    EXPECT_EQ(dir.entries(), (std::set<std::string>{"earlier.cov", "fifo"}));
}
