#include "covfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>
#include <utility>

namespace skolvar {

static_assert(sizeof(double) == 8, "the covariance file holds 8-byte doubles");

namespace {

[[noreturn]] void write_failed(const std::string& path, int err) {
    std::string why = err != 0 ? std::string(" (") + std::strerror(err) + ")" : std::string();
    throw InputError("ocovfile " + path + ": cannot write the covariance matrix" + why + "\n");
}

// The last buffered bytes of a written stream reach the file only here.
void close_checked(FilePtr& f, const std::string& path) {
    if (std::fclose(f.release()) != 0) write_failed(path, errno);
}

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Writes all n bytes, going on after a short write; false with errno set
// otherwise (0 when the file takes nothing more without saying why).
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = 0;
            return false;
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

std::span<const char> bytes_of(std::span<const double> dcov) {
    return {reinterpret_cast<const char*>(dcov.data()), dcov.size_bytes()};
}

// What open(..., 0666) would give a new file. Reading the umask means
// setting it, so that happens once, at start-up, while one thread runs.
const mode_t kNewFileMode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}();

// The file that path names once symbolic links are followed, also where the
// last link points at nothing yet (that is the file a write creates); empty
// when the links loop or cannot be read.
std::string link_target(const std::string& path) {
    std::string p = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        std::filesystem::path to = std::filesystem::read_symlink(p, ec);
        if (ec) return {};
        // A relative link is read from the directory that holds it.
        if (to.is_relative()) to = std::filesystem::path(p).parent_path() / to;
        p = to.string();
    }
    return {};
}

// The one file that a fatal signal must not leave behind. The handler may
// run on any thread at any moment, so it touches only what was prepared
// before the file existed: a fixed buffer for the name, and a flag that says
// the buffer holds it.
constexpr std::array<int, 3> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP};
char g_doomed[PATH_MAX];
std::atomic<bool> g_doomed_set{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

void remove_doomed_file(int sig) {
    const int saved = errno;
    if (g_doomed_set.exchange(false)) ::unlink(g_doomed);
    // Raised again with its default action, the signal ends the process as
    // it would have, so the exit status still names it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    errno = saved;
}

// Takes over, while it lives, those of the signals above that still have
// their default action (one that is ignored, as under nohup, stays so), so
// that the file it is given is removed before the signal ends the process.
// The buffer holds one name: a second file made while the first is held is
// not covered. (A name too long for it could not have been made.)
class RemoveOnSignal {
  public:
    RemoveOnSignal() {
        struct sigaction act {};
        act.sa_handler = remove_doomed_file;
        sigemptyset(&act.sa_mask);
        for (int sig : kCleanupSignals) sigaddset(&act.sa_mask, sig);
        for (std::size_t k = 0; k < kCleanupSignals.size(); ++k) {
            struct sigaction old {};
            taken_[k] = ::sigaction(kCleanupSignals[k], nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
                        old.sa_handler == SIG_DFL && ::sigaction(kCleanupSignals[k], &act, nullptr) == 0;
        }
    }
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
    ~RemoveOnSignal() {
        if (armed_) g_doomed_set.store(false);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (std::size_t k = 0; k < kCleanupSignals.size(); ++k)
            if (taken_[k]) ::sigaction(kCleanupSignals[k], &dfl, nullptr);
    }

    void arm(const std::string& name) {
        if (armed_ || g_doomed_set.load() || name.size() >= sizeof g_doomed) return;
        std::memcpy(g_doomed, name.c_str(), name.size() + 1);
        g_doomed_set.store(true);
        armed_ = true;
    }

  private:
    std::array<bool, kCleanupSignals.size()> taken_{};
    bool armed_ = false;
};

// A new file in dir, under a short unique name so that any name the target
// may have leaves room for it; removed again unless kept, also when a signal
// ends the process.
class TempFile {
  public:
    // When no file can be made, stream() is null and error() tells why.
    TempFile(const std::string& dir, mode_t mode) : name_((std::filesystem::path(dir) / ".ocovfile-XXXXXX").string()) {
        const int fd = ::mkostemp(name_.data(), O_CLOEXEC);
        if (fd < 0) {
            error_ = errno;
            name_.clear();
            return;
        }
        guard_.arm(name_);
        (void)::fchmod(fd, mode);
        f_.reset(::fdopen(fd, "wb"));
        if (!f_) {
            error_ = errno;
            ::close(fd);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        f_.reset();
        if (!name_.empty()) ::unlink(name_.c_str());
    }

    std::FILE* stream() const { return f_.get(); }
    int error() const { return error_; }

    // Closes the written file; it is still removed unless kept.
    void close(const std::string& path) { close_checked(f_, path); }
    // Keeps the closed file under the name target.
    void keep(const std::string& target, const std::string& path) {
        if (::rename(name_.c_str(), target.c_str()) != 0) write_failed(path, errno);
        name_.clear();
    }

  private:
    RemoveOnSignal guard_;  // given up last, once the file is gone or kept
    std::string name_;
    FilePtr f_;
    int error_ = 0;
};

std::vector<std::string> default_spill_dirs() {
    std::vector<std::string> dirs;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir) dirs.emplace_back(tmpdir);
    dirs.emplace_back("/tmp");
    return dirs;
}

// The matrix kept until the commit where no file can stand beside the
// target: in a file that no name leads to (gone with the process, however
// it ends) in the first directory that takes all of it, else in memory.
class HeldMatrix {
  public:
    HeldMatrix(std::span<const double> dcov, std::span<const std::string> dirs) : bytes_(dcov.size_bytes()) {
        const std::span<const char> bytes = bytes_of(dcov);
        for (const std::string& dir : dirs) {
            UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (fd.get() >= 0 && write_all(fd.get(), bytes.data(), bytes.size())) {
                fd_ = std::move(fd);
                return;
            }
        }
        copy_.assign(dcov.begin(), dcov.end());
    }

    // Writes the matrix to fd; false with errno set when a read or a write fails.
    bool write_to(int fd) const {
        if (fd_.get() < 0) {
            const std::span<const char> bytes = bytes_of(copy_);
            return write_all(fd, bytes.data(), bytes.size());
        }
        std::vector<char> buf(std::min<std::size_t>(bytes_, std::size_t{1} << 20));
        for (std::size_t done = 0; done < bytes_;) {
            const ssize_t got = ::pread(fd_.get(), buf.data(), std::min(buf.size(), bytes_ - done),
                                        static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (got == 0) errno = EIO;
                return false;
            }
            if (!write_all(fd, buf.data(), static_cast<std::size_t>(got))) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

  private:
    std::size_t bytes_;
    UniqueFd fd_;
    std::vector<double> copy_;
};

void rewrite_in_place(const std::string& target, const std::string& path, const HeldMatrix& held) {
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.get() < 0) write_failed(path, errno);
    if (!held.write_to(fd.get())) write_failed(path, errno);
    if (::close(fd.release()) != 0) write_failed(path, errno);
}

}  // namespace

bool ocovfile_writable(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return false;
        // Opening for writing without truncating changes nothing; a pipe
        // without a reader fails at once instead of waiting for one.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    if (errno != ENOENT) return false;
    // A new file, or the missing file that a link points at.
    const std::string target = link_target(path);
    const std::filesystem::path p(target);
    if (target.empty() || !p.has_filename()) return false;
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    struct stat ds {};
    return ::stat(dir.c_str(), &ds) == 0 && S_ISDIR(ds.st_mode) &&
           ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

void write_covfile(std::FILE* f, const std::string& path, std::span<const double> dcov) {
    errno = 0;
    const bool ok = std::fwrite(dcov.data(), sizeof(double), dcov.size(), f) == dcov.size() && std::fflush(f) == 0;
    if (!ok) write_failed(path, errno);
}

struct CovfileOutput::Pending {
    std::string path, target;
    std::unique_ptr<TempFile> file;    // renamed over target at the commit
    std::unique_ptr<HeldMatrix> held;  // or written over it in place then
};

CovfileOutput::CovfileOutput() = default;
CovfileOutput::~CovfileOutput() = default;

void CovfileOutput::write(const std::string& path, std::span<const double> dcov, const CovfilePlaces& places) {
    pending_.reset();
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: a file put in its place would lose what it
        // leads to.
        FilePtr f(std::fopen(path.c_str(), "wb"));
        if (!f) write_failed(path, errno);
        write_covfile(f.get(), path, dcov);
        close_checked(f, path);
        return;
    }
    auto pending = std::make_unique<Pending>();
    pending->path = path;
    // The file a link points at is replaced (or made), not the link.
    pending->target = link_target(path);
    if (pending->target.empty()) write_failed(path, ELOOP);
    const std::string dir =
        places.beside.empty() ? std::filesystem::path(pending->target).parent_path().string() : places.beside;
    auto file = std::make_unique<TempFile>(dir, exists ? st.st_mode & 07777 : kNewFileMode);
    if (file->stream()) {
        write_covfile(file->stream(), path, dcov);
        file->close(path);
        pending->file = std::move(file);
    } else if (!exists) {
        // A directory that takes no new file takes no target either.
        write_failed(path, file->error());
    } else {
        // A file the user may write in a directory they may not: it is
        // rewritten only once the run has succeeded.
        file.reset();
        pending->held = std::make_unique<HeldMatrix>(dcov, places.spill.empty() ? default_spill_dirs() : places.spill);
    }
    pending_ = std::move(pending);
}

void CovfileOutput::commit() {
    if (!pending_) return;
    if (pending_->file)
        pending_->file->keep(pending_->target, pending_->path);
    else
        rewrite_in_place(pending_->target, pending_->path, *pending_->held);
    pending_.reset();
}

void write_covfile(const std::string& path, std::span<const double> dcov) {
    CovfileOutput out;
    out.write(path, dcov);
    out.commit();
}

void read_covfile(std::FILE* f, const std::string& path, int npairs, std::span<double> dcov) {
    const std::uint64_t want = 8ULL * static_cast<std::uint64_t>(npairs) * static_cast<std::uint64_t>(npairs);
    SKV_ASSERT(dcov.size() >= static_cast<std::size_t>(npairs) * static_cast<std::size_t>(npairs));
    const long start = std::ftell(f);
    const std::uint64_t got = std::fread(dcov.data(), 1, static_cast<std::size_t>(want), f);
    // One byte more tells a longer file from an exact one; reading no further
    // keeps a device that never ends (/dev/zero) from holding the run.
    const bool more = got == want && std::fgetc(f) != EOF;
    if (std::ferror(f)) throw InputError("covfile " + path + " cannot be read\n");
    if (got == want && !more) return;

    std::string held = std::to_string(got);
    if (more) {
        struct stat st {};
        if (start >= 0 && ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode))
            held = std::to_string(static_cast<std::uint64_t>(st.st_size) - static_cast<std::uint64_t>(start));
        else
            held = "more than " + std::to_string(want);
    }
    const int n = static_cast<int>(std::lround((1.0 + std::sqrt(1.0 + 8.0 * npairs)) / 2.0));
    throw InputError("covfile " + path + " holds " + held + " bytes; 8 x " + std::to_string(npairs) +
                     "^2 = " + std::to_string(want) + " bytes are needed for " + std::to_string(n) + " taxa\n");
}

}  // namespace skolvar
