// Control-file settings: the line syntax, the twenty settings with their
// defaults, and the streams of the files they name.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common.h"

namespace skolvar {

// Opens path for reading with mode ("r" or "rb"); throws InputError(message
// + "\n") when it cannot. The open itself never waits: a FIFO that no
// program writes to reads as an empty file, while a pipe that has a writer
// (bash's <(...)) is read as it comes.
FilePtr fopene(const std::string& path, const char* mode, const std::string& message);

// fopene for an input file that `label` names (a key, or "control file"): a
// directory, which opens but reads as nothing, throws InputError("<label>
// <path> is a directory").
FilePtr fopen_input(const std::string& path, const char* mode, const std::string& message,
                    const std::string& label);

// fgetc for text: a CR-LF pair and a lone CR are each returned as one LF, so
// files with CR-LF or CR-only line ends read as LF ones. A NUL byte throws
// NotTextFile(f).
int text_getc(std::FILE* f);

// For a text input after an fscanf that matched less than it asked: the
// character that stopped the match is the next one of the stream, and a NUL
// there throws NotTextFile(f). Leaves the stream as it was otherwise.
void check_scan_stop(std::FILE* f);

// Control lines longer than this (1 MB) end the reading: no
// setting is that long, and a stream that never ends a line
// (`yes | tr -d '\n'`) would otherwise grow the line without bound.
constexpr std::size_t kMaxCtlLine = std::size_t{1} << 20;
// All of a control file is read to at most this (4 MB): a stream of short
// lines that never ends (the output of `yes`) ends the reading too.
constexpr std::size_t kMaxCtlFile = std::size_t{4} << 20;

// The settings of one run, in the order the readers hand them on. File
// settings hold an open stream (absent when no line names one) and the path
// as read, so later messages can name the file.
struct CtlParams {
    FilePtr treefile;
    int nchar = 4;
    std::optional<int> model;  // absent unless a line sets it
    std::string aaRatefile;
    FilePtr Qfile;
    std::optional<double> kappa;  // negative: a transition/transversion ratio
    double alpha = -1.0;
    int ncatG = 0;
    int nrate = 1;
    FilePtr ratefile;
    FilePtr seqfile;
    int ntrees = 1;
    int neig = -1;
    int probwt = 2;
    int pvalue = 1;
    FilePtr covtree;
    int nneg = 1;  // in: the program's kind value, which chooses probwt's default
    int simwt = 2;
    FilePtr covfile;
    // True when the ocovfile line names a path that could be written when it
    // was read. Nothing is created or emptied then: the drivers write the
    // file once the covariance is ready (write_covfile).
    bool ocovfile = false;

    std::string treefile_path, Qfile_path, ratefile_path, seqfile_path, covtree_path, covfile_path,
        ocovfile_path;

    // Streams of file keys given more than once: they stay open to the end.
    std::vector<FilePtr> superseded;
};

// Reads one control line. flag is 1 when the line held a key (key and value
// are then filled), 0 for an empty or comment line. Returns the last
// character read: '\n' or EOF. Throws InputError when the line is longer
// than kMaxCtlLine, NotTextFile at a NUL byte.
int ctl_paraml(std::FILE* f, std::string& key, std::string& value, int& flag);

// Drops a UTF-8 byte-order mark at the start of a control stream. A first
// line that begins with the mark's first byte but not with the whole mark
// has a key that no setting has; it is passed over. Returns false when the
// stream ended there.
bool skip_ctl_bom(std::FILE* ctl);

// Calls on_setting(key, value) for every line of the control stream that
// holds a key, to the end of the stream. Throws InputError when a line is
// longer than kMaxCtlLine or the lines together longer than kMaxCtlFile, and
// NotTextFile at a NUL byte.
void for_each_ctl_setting(std::FILE* ctl,
                          const std::function<void(const std::string& key, const std::string& value)>& on_setting);

// Reads the control stream to its end into p (defaults first; model and kappa
// are left as they are). On entry p.nneg holds the program's kind value.
// Throws InputError at the first file that cannot be opened or is a
// directory, and, once every line is read, when ocovfile names the same file
// (device and inode) as the control stream or any input it opened.
void gls_paramf(std::FILE* ctl, CtlParams& p);

// "<key> <path>" of the text input of p (treefile, Qfile, ratefile, seqfile or
// covtree) whose stream f is, for the messages about its content; empty when
// f is none of them.
std::string text_input_name(const CtlParams& p, const std::FILE* f);

// The value conversions of control lines: the longest leading number, 0 when
// there is none (integers clamped to the int range).
int ctl_int(const std::string& s);
double ctl_real(const std::string& s);

// One command-line option found by get_param. letter is 'z' (and pos -1,
// value empty) when no entry starts with "-".
struct CmdOption {
    char letter = 'z';
    int pos = -1;       // the position before the option's entry
    std::string value;  // the rest of the entry after its letter, else the next entry
};

// Scans args from position pos back to position 0 for an entry that starts
// with "-" and a letter. The value of a bare "-x" is the entry after it (empty
// when there is none). A lone "-" is not an option and is passed over.
CmdOption get_param(std::span<const std::string> args, int pos);

}  // namespace skolvar
