#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "covfile.h"

namespace skolvar {

FilePtr fopene(const std::string& path, const char* mode, const std::string& message) {
    SKV_ASSERT(mode[0] == 'r' && std::strchr(mode, '+') == nullptr);
    // A FIFO opened for reading waits in open() for a writer, for ever when
    // none comes. Opened without waiting, and then set back to waiting reads,
    // a FIFO without a writer reads as empty while a pipe whose writer is
    // slow is still read in full.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw InputError(message + "\n");
    const int flags = ::fcntl(fd, F_GETFL);
    FilePtr f;
    if (flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1) f.reset(::fdopen(fd, mode));
    if (!f) {
        ::close(fd);
        throw InputError(message + "\n");
    }
    return f;
}

FilePtr fopen_input(const std::string& path, const char* mode, const std::string& message,
                    const std::string& label) {
    FilePtr f = fopene(path, mode, message);
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode))
        throw InputError(label + " " + path + " is a directory\n");
    return f;
}

int text_getc(std::FILE* f) {
    int c = std::fgetc(f);
    if (c == '\0') throw NotTextFile(f);
    if (c == '\r') {
        int next = std::fgetc(f);
        if (next != '\n' && next != EOF) std::ungetc(next, f);
        return '\n';
    }
    return c;
}

void check_scan_stop(std::FILE* f) {
    const int c = std::fgetc(f);
    if (c == '\0') throw NotTextFile(f);
    if (c != EOF) std::ungetc(c, f);
}

namespace {

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_line_end(int c) { return c == '\n' || c == EOF; }

// The characters of one control line, counted so that a line without end
// stops the reading, and added to those of the file read so far, so that a
// file without end stops it too.
class CtlLine {
  public:
    CtlLine(std::FILE* f, std::size_t& total) : f_(f), total_(total) {}
    int get() {
        const int c = text_getc(f_);
        if (!is_line_end(c) && ++length_ > kMaxCtlLine)
            throw InputError("control file: a line is longer than 1 MB; is it a text file?\n");
        if (c != EOF && ++total_ > kMaxCtlFile)
            throw InputError("control file: longer than 4 MB; is it a text file?\n");
        return c;
    }
    int skip_line(int c) {
        while (!is_line_end(c)) c = get();
        return c;
    }

  private:
    std::FILE* f_;
    std::size_t& total_;
    std::size_t length_ = 0;
};

// ctl_paraml, with the count of the characters of the file read so far.
int read_ctl_line(std::FILE* f, std::string& key, std::string& value, int& flag, std::size_t& total) {
    flag = 0;
    key.clear();
    value.clear();
    CtlLine line(f, total);
    int c = line.get();
    while (is_blank(c)) c = line.get();
    if (is_line_end(c)) return c;
    if (c == '*') return line.skip_line(c);

    flag = 1;
    // A key also ends at the line end, so a key without a value never runs
    // on into the next line.
    while (!is_blank(c) && !is_line_end(c)) {
        key.push_back(static_cast<char>(c));
        c = line.get();
    }
    while (is_blank(c) || c == '=') c = line.get();
    while (!is_blank(c) && !is_line_end(c)) {
        value.push_back(static_cast<char>(c));
        c = line.get();
    }
    return line.skip_line(c);
}

// An input stream that gls_paramf opened, for the check that ocovfile names
// none of them.
struct OpenedInput {
    const char* key;
    std::string path;
    std::FILE* stream;
};

bool same_file(const struct stat& a, int fd) {
    struct stat b {};
    return ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(const struct stat& a, std::FILE* f) { return same_file(a, ::fileno(f)); }

// The covariance written over an input would destroy it, and over the file
// that the result lines or the notes go to it would mix with them; the
// identity of the files is compared, so another spelling of the path or a
// link is caught too. A device shared with a standard stream (/dev/null)
// takes both.
void check_ocovfile_apart(const CtlParams& p, std::FILE* ctl, const std::vector<OpenedInput>& opened) {
    struct stat out {};
    if (!p.ocovfile || ::stat(p.ocovfile_path.c_str(), &out) != 0) return;
    const std::string head = "ocovfile " + p.ocovfile_path + " is ";
    const std::string tail = ": choose another path for the covariance\n";
    if (same_file(out, ctl)) throw InputError(head + "the control file itself" + tail);
    for (const OpenedInput& in : opened)
        if (same_file(out, in.stream))
            throw InputError(head + "the same file as " + in.key + " " + in.path + tail);
    if (!S_ISREG(out.st_mode)) return;
    if (same_file(out, STDOUT_FILENO)) throw InputError(head + "the same file as standard output" + tail);
    if (same_file(out, STDERR_FILENO)) throw InputError(head + "the same file as standard error" + tail);
}

}  // namespace

// Conversion stops at the first character that does not fit, so "2.9" gives 2. strtol itself
// saturates at the range of long, so 3000000000 ends as INT_MAX whatever the width of long.
int ctl_int(const std::string& s) {
    long v = std::strtol(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double ctl_real(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

int ctl_paraml(std::FILE* f, std::string& key, std::string& value, int& flag) {
    std::size_t total = 0;
    return read_ctl_line(f, key, value, flag, total);
}

bool skip_ctl_bom(std::FILE* ctl) {
    static constexpr int kBom[] = {0xEF, 0xBB, 0xBF};
    int c = std::fgetc(ctl);
    if (c != kBom[0]) {
        if (c == EOF) return false;
        std::ungetc(c, ctl);
        return true;
    }
    for (int i = 1; i < 3; ++i) {
        c = std::fgetc(ctl);
        if (c == kBom[i]) continue;
        // Only one byte can be pushed back. The line began with a byte that
        // no key begins with, so its key matches no setting and the line
        // counts for nothing: drop the rest of it.
        if (c == EOF) return false;
        std::ungetc(c, ctl);
        std::string key, value;
        int flag = 0;
        return ctl_paraml(ctl, key, value, flag) != EOF;
    }
    return true;
}

void for_each_ctl_setting(std::FILE* ctl,
                          const std::function<void(const std::string& key, const std::string& value)>& on_setting) {
    if (!skip_ctl_bom(ctl)) return;
    std::string key, value;
    int flag = 0;
    int last = 0;
    std::size_t total = 0;
    do {
        last = read_ctl_line(ctl, key, value, flag, total);
        if (flag) on_setting(key, value);
    } while (last != EOF);
}

void gls_paramf(std::FILE* ctl, CtlParams& p) {
    // The defaults are those of a fresh record; the caller's model and kappa
    // and the streams superseded by earlier readings carry over.
    CtlParams fresh;
    fresh.model = p.model;
    fresh.kappa = p.kappa;
    fresh.probwt = p.nneg <= 1 ? 2 : 1;
    fresh.superseded = std::move(p.superseded);
    p = std::move(fresh);

    std::string pattwt;
    std::vector<OpenedInput> opened;
    // A repeated file key opens the new file but the earlier stream stays open.
    const auto open_key = [&](FilePtr& slot, std::string& path_slot, const std::string& path, const char* mode,
                              const char* key, const char* message) {
        FilePtr f = fopen_input(path, mode, message, key);
        opened.push_back({key, path, f.get()});
        if (slot) p.superseded.push_back(std::move(slot));
        slot = std::move(f);
        path_slot = path;
    };
    for_each_ctl_setting(ctl, [&](const std::string& key, const std::string& value) {
        if (key == "treefile")
            open_key(p.treefile, p.treefile_path, value, "r", "treefile", "treefile not available");
        else if (key == "nchar")
            p.nchar = ctl_int(value);
        else if (key == "model")
            p.model = ctl_int(value);
        else if (key == "aaRatefile")
            p.aaRatefile = value;
        else if (key == "Qfile")
            open_key(p.Qfile, p.Qfile_path, value, "r", "Qfile", "Qfile not available");
        else if (key == "kappa")
            p.kappa = ctl_real(value);
        else if (key == "ttratio")
            p.kappa = -ctl_real(value);
        else if (key == "alpha")
            p.alpha = ctl_real(value);
        else if (key == "ncatG")
            p.ncatG = ctl_int(value);
        else if (key == "nrate")
            p.nrate = ctl_int(value);
        else if (key == "ratefile")
            open_key(p.ratefile, p.ratefile_path, value, "r", "ratefile", "ratefile not available");
        else if (key == "seqfile")
            open_key(p.seqfile, p.seqfile_path, value, "r", "seqfile", "seqfile not available");
        else if (key == "ntrees")
            p.ntrees = ctl_int(value);
        else if (key == "neig")
            p.neig = ctl_int(value);
        else if (key == "pvalue")
            p.pvalue = ctl_int(value);
        else if (key == "probwt")
            p.probwt = ctl_int(value);
        else if (key == "pattwt")
            pattwt = value;
        else if (key == "covtree")
            open_key(p.covtree, p.covtree_path, value, "r", "covtree", "covtree file not available");
        else if (key == "nneg")
            p.nneg = ctl_int(value);
        else if (key == "simwt")
            p.simwt = ctl_int(value);
        else if (key == "covfile")
            open_key(p.covfile, p.covfile_path, value, "rb", "covfile", "binary covariance file not available");
        else if (key == "ocovfile") {
            // Nothing is created or emptied yet: a run that fails must leave
            // an earlier output whole. A path that could not be written
            // counts as not given.
            p.ocovfile = ocovfile_writable(value);
            p.ocovfile_path = value;
        }
    });
    check_ocovfile_apart(p, ctl, opened);

    if (pattwt == "observed") {
        p.probwt = 0;
        p.simwt = 6;
    } else if (pattwt == "single") {
        p.probwt = 1;
        p.simwt = 7;
    } else if (pattwt == "multiple") {
        p.probwt = 2;
        p.simwt = 2;
    }
}

std::string text_input_name(const CtlParams& p, const std::FILE* f) {
    if (!f) return {};
    if (f == p.treefile.get()) return "treefile " + p.treefile_path;
    if (f == p.Qfile.get()) return "Qfile " + p.Qfile_path;
    if (f == p.ratefile.get()) return "ratefile " + p.ratefile_path;
    if (f == p.seqfile.get()) return "seqfile " + p.seqfile_path;
    if (f == p.covtree.get()) return "covtree " + p.covtree_path;
    return {};
}

CmdOption get_param(std::span<const std::string> args, int pos) {
    SKV_ASSERT(pos < static_cast<int>(args.size()));
    // The returned pos lets a caller go on to the option before this one. For "-a 3 -bx" and pos 2
    // the result is b, value x, pos 1; from there it is a, value 3, pos -1, and from -1 the loop
    // does not run.
    for (int i = pos; i >= 0; --i) {
        const std::string& a = args[static_cast<std::size_t>(i)];
        if (a.size() < 2 || a[0] != '-') continue;
        CmdOption opt;
        opt.letter = a[1];
        opt.pos = i - 1;
        if (a.size() > 2)
            opt.value = a.substr(2);
        else if (static_cast<std::size_t>(i) + 1 < args.size())
            opt.value = args[static_cast<std::size_t>(i) + 1];
        return opt;
    }
    return {};
}

}  // namespace skolvar
