// The binary covariance file: the npairs x npairs doubles of dcov, row by row
// in pair order, 8 bytes each in the machine's byte order, nothing else.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common.h"

namespace skolvar {

// Whether an output file could be written at path, found without creating or
// truncating anything: an existing file must open for writing, a new one
// needs a directory that takes new files. A symbolic link counts as the file
// it points at, also when that file does not exist yet. An empty path, a
// directory or a path below a missing directory cannot be written.
bool ocovfile_writable(const std::string& path);

// Writes dcov in one block and flushes; throws InputError naming `path` when
// the stream takes less than all of it.
void write_covfile(std::FILE* f, const std::string& path, std::span<const double> dcov);

// Writes dcov to the file at path at once (CovfileOutput's write and
// commit). Throws InputError naming the path when any step fails.
void write_covfile(const std::string& path, std::span<const double> dcov);

// Where CovfileOutput keeps the matrix until the commit. The defaults are
// what the programs use; tests choose other directories to reach the
// fallbacks.
struct CovfilePlaces {
    // The directory of the new file; empty for that of the target.
    std::string beside;
    // Where the matrix waits, in a file that no name leads to, when no file
    // can be made beside the target: the first directory that takes all of
    // it, else memory. Empty for $TMPDIR, then /tmp.
    std::vector<std::string> spill;
};

// The covariance file of a run, written as soon as the covariance is ready
// and put in place only when the run has succeeded, so that a failed or
// killed run leaves an earlier file whole and no partial one:
// - a regular file, or a path that names nothing yet, gets a new file with a
//   short unique name beside it (.ocovfile-XXXXXX, with the replaced file's
//   permissions) that commit() renames over it; without a commit it is
//   removed, also when SIGINT, SIGTERM or SIGHUP ends the process;
// - a symbolic link is written through: the file it points at is replaced
//   or created, the link stays;
// - an existing regular file in a directory that takes no new file is
//   rewritten in place by commit(), from a copy held until then;
// - a device or a pipe is written in place at once.
// One CovfileOutput holds a new file at a time in a process.
class CovfileOutput {
public:
    CovfileOutput();
    ~CovfileOutput();
    CovfileOutput(const CovfileOutput&) = delete;
    CovfileOutput& operator=(const CovfileOutput&) = delete;

    // Throw InputError naming the path when a step fails.
    void write(const std::string& path, std::span<const double> dcov, const CovfilePlaces& places = {});
    void commit();

private:
    struct Pending;
    std::unique_ptr<Pending> pending_;
};

// Fills dcov (npairs^2) from the stream; throws InputError naming `path` when
// the stream does not hold exactly 8 x npairs^2 bytes from where it stands.
// At most one byte beyond those is read, so an endless stream ends too.
void read_covfile(std::FILE* f, const std::string& path, int npairs, std::span<double> dcov);

}  // namespace skolvar
