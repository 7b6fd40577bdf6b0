#include "covfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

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

// A file that a write creates: removed again unless it is kept, so a failed
// write leaves nothing behind.
class NewFile {
  public:
    // Creates name if it does not exist yet, like fopen would (mode 0666 less
    // the umask) or with the permissions of the file it is to replace. When
    // that fails, stream() is null and error() tells why.
    NewFile(const std::string& name, const struct stat* replaced) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        name_ = name;
        if (replaced) (void)::fchmod(fd, replaced->st_mode & 07777);
        f_.reset(::fdopen(fd, "wb"));
        if (!f_) {
            error_ = errno;
            ::close(fd);
        }
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        f_.reset();
        if (!name_.empty()) std::remove(name_.c_str());
    }

    std::FILE* stream() const { return f_.get(); }
    int error() const { return error_; }

    // Closes the written file; it is still removed unless kept.
    void close(const std::string& path) { close_checked(f_, path); }
    // Keeps the closed file, renamed to target unless that is its own name.
    void keep(const std::string& target, const std::string& path) {
        if (target != name_ && std::rename(name_.c_str(), target.c_str()) != 0) write_failed(path, errno);
        name_.clear();
    }

  private:
    std::string name_;
    FilePtr f_;
    int error_ = 0;
};

// Writes a new file at name, closed but not yet kept; null when name cannot
// be created (error tells why).
std::unique_ptr<NewFile> write_new(const std::string& name, const struct stat* replaced, const std::string& path,
                                   std::span<const double> dcov, int& error) {
    auto out = std::make_unique<NewFile>(name, replaced);
    if (!out->stream()) {
        error = out->error();
        return nullptr;
    }
    write_covfile(out->stream(), path, dcov);
    out->close(path);
    return out;
}

bool is_standard_stream(const struct stat& st) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat s {};
        if (::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
    }
    return false;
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
    const std::filesystem::path p(path);
    if (!p.has_filename()) return false;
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
    std::unique_ptr<NewFile> file;
};

CovfileOutput::CovfileOutput() = default;
CovfileOutput::~CovfileOutput() = default;

void CovfileOutput::write(const std::string& path, std::span<const double> dcov) {
    pending_.reset();
    path_ = path;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // A device, a pipe, or the file that standard output goes to is written
    // where it is; replacing it would lose what else goes there.
    if (!exists || (S_ISREG(st.st_mode) && !is_standard_stream(st))) {
        // Beside the file that a symbolic link points at, so that the rename
        // replaces that file and not the link.
        target_ = path;
        if (exists) {
            std::error_code ec;
            const std::filesystem::path real = std::filesystem::canonical(path, ec);
            if (!ec) target_ = real.string();
        }
        const std::string stem = target_ + ".part" + std::to_string(::getpid());
        int error = 0;
        for (int k = 0; k < 100; ++k) {
            const std::string name = k == 0 ? stem : stem + "-" + std::to_string(k);
            auto out = write_new(name, exists ? &st : nullptr, path, dcov, error);
            if (out) {
                pending_ = std::make_unique<Pending>(Pending{std::move(out)});
                return;
            }
            if (error != EEXIST) break;
        }
        // No file can stand beside it (its name leaves no room for the
        // suffix, or the directory takes no new file): a new file is made
        // at the path itself, an existing one rewritten in place.
        if (!exists) {
            auto out = write_new(path, nullptr, path, dcov, error);
            if (!out) write_failed(path, error);
            out->keep(path, path);
            return;
        }
    }
    FilePtr f(std::fopen(path.c_str(), "wb"));
    if (!f) write_failed(path, errno);
    write_covfile(f.get(), path, dcov);
    close_checked(f, path);
}

void CovfileOutput::commit() {
    if (!pending_) return;
    pending_->file->keep(target_, path_);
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
