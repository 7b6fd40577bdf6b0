/*
 * Turns a control stream into the settings of a run, and picks options off a command line.
 * gls_paramf resets the record, then lets for_each_ctl_setting fetch line after line through
 * ctl_paraml and stores a value by its key, converting the text or opening the file it names.
 * Reading goes through text_getc, so CR-LF and LF files parse alike. get_param stands apart and
 * works on the arguments alone.
 */
#include "settings.h"

#include <climits>
#include <cstdlib>
#include <utility>

namespace skolvar {

FilePtr fopene(const std::string& path, const char* mode, const std::string& message) {
    FilePtr f(std::fopen(path.c_str(), mode));
    if (!f) throw InputError(message + "\n");
    return f;
}

// A CR with no LF behind it is returned as it is, and the character read ahead goes back to the
// stream; one character of pushback is what ungetc guarantees.
int text_getc(std::FILE* f) {
    int c = std::fgetc(f);
    if (c == '\r') {
        int next = std::fgetc(f);
        if (next == '\n') return '\n';
        if (next != EOF) std::ungetc(next, f);
    }
    return c;
}

namespace {

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_line_end(int c) { return c == '\n' || c == EOF; }

// Takes the character already read, so a line whose end was just reached is left at once and the
// next line stays unread.
int skip_line(std::FILE* f, int c) {
    while (!is_line_end(c)) c = text_getc(f);
    return c;
}

// A repeated file key opens the new file but the earlier stream stays open.
void open_setting(CtlParams& p, FilePtr& slot, std::string& path_slot, const std::string& path,
                  const char* mode, const char* message) {
    // Opening comes first: when it throws, the slot and its path still hold the earlier file.
    FilePtr f = fopene(path, mode, message);
    if (slot) p.superseded.push_back(std::move(slot));
    slot = std::move(f);
    path_slot = path;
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
    flag = 0;
    key.clear();
    value.clear();
    int c = text_getc(f);
    while (is_blank(c)) c = text_getc(f);
    if (is_line_end(c)) return c;
    if (c == '*') return skip_line(f, c);

    flag = 1;
    // A key also ends at the line end, so a key without a value never runs
    // on into the next line.
    while (!is_blank(c) && !is_line_end(c)) {
        key.push_back(static_cast<char>(c));
        c = text_getc(f);
    }
    while (is_blank(c) || c == '=') c = text_getc(f);
    // The value stops at the first blank and the rest of the line is dropped: "nchar = 20 states"
    // gives key nchar and value 20.
    while (!is_blank(c) && !is_line_end(c)) {
        value.push_back(static_cast<char>(c));
        c = text_getc(f);
    }
    return skip_line(f, c);
}

void gls_paramf(std::FILE* ctl, CtlParams& p) {
    // The defaults are those of a fresh record; the caller's model and kappa
    // and the streams superseded by earlier readings carry over.
    CtlParams fresh;
    fresh.model = p.model;
    fresh.kappa = p.kappa;
    // Must read p.nneg before the record is replaced below, which puts it back to 1. A kind value
    // up to 1 gives probwt 2, a larger one 1.
    fresh.probwt = p.nneg <= 1 ? 2 : 1;
    fresh.superseded = std::move(p.superseded);
    p = std::move(fresh);

    std::string pattwt;
    // An unknown key falls through the chain and is ignored. kappa and ttratio share one field, so
    // the later line wins; "ttratio = 2" is stored as -2.
    for_each_ctl_setting(ctl, [&](const std::string& key, const std::string& value) {
        if (key == "treefile")
            open_setting(p, p.treefile, p.treefile_path, value, "r", "treefile not available");
        else if (key == "nchar")
            p.nchar = ctl_int(value);
        else if (key == "model")
            p.model = ctl_int(value);
        else if (key == "aaRatefile")
            p.aaRatefile = value;
        else if (key == "Qfile")
            open_setting(p, p.Qfile, p.Qfile_path, value, "r", "Qfile not available");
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
            open_setting(p, p.ratefile, p.ratefile_path, value, "r", "ratefile not available");
        else if (key == "seqfile")
            open_setting(p, p.seqfile, p.seqfile_path, value, "r", "seqfile not available");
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
            open_setting(p, p.covtree, p.covtree_path, value, "r", "covtree file not available");
        else if (key == "nneg")
            p.nneg = ctl_int(value);
        else if (key == "simwt")
            p.simwt = ctl_int(value);
        else if (key == "covfile")
            open_setting(p, p.covfile, p.covfile_path, value, "rb", "binary covariance file not available");
        else if (key == "ocovfile") {
            // An output file that cannot be created counts as not given.
            if (p.ocovfile) p.superseded.push_back(std::move(p.ocovfile));
            p.ocovfile.reset(std::fopen(value.c_str(), "wb"));
            p.ocovfile_path = value;
        }
    });

    // Applied after the last line, so pattwt wins over probwt and simwt lines wherever they stand;
    // another value changes neither.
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
