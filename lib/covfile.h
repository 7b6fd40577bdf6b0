// The binary covariance file: the npairs x npairs doubles of dcov, row by row
// in pair order, 8 bytes each in the machine's byte order, nothing else.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "common.h"

namespace skolvar {

// Whether an output file could be written at path, found without creating or
// truncating anything: an existing file must open for writing, a new one
// needs a directory that takes new files. An empty path, a directory or a
// path below a missing directory cannot be written.
bool ocovfile_writable(const std::string& path);

// Writes dcov in one block and flushes; throws InputError naming `path` when
// the stream takes less than all of it.
void write_covfile(std::FILE* f, const std::string& path, std::span<const double> dcov);

// Writes dcov to the file at path at once (CovfileOutput's write and
// commit): into a new file beside it that is then renamed over the path, so
// that a failure leaves an earlier file whole and no partial file behind. A path that names
// something other than a regular file (a device, a pipe) is written in
// place, as is a regular file in a directory that takes no new files. Throws
// InputError naming the path when any step fails.
void write_covfile(const std::string& path, std::span<const double> dcov);

// The covariance file of a run, written as soon as the covariance is ready
// and put in place only when the run has succeeded: write() makes the new
// file beside the path (devices and pipes are written in place at once),
// commit() renames it over the path, and without a commit the file is
// removed, so a failed run leaves an earlier file whole and no partial one.
class CovfileOutput {
public:
    CovfileOutput();
    ~CovfileOutput();
    CovfileOutput(const CovfileOutput&) = delete;
    CovfileOutput& operator=(const CovfileOutput&) = delete;

    // Throws InputError naming the path when a step fails.
    void write(const std::string& path, std::span<const double> dcov);
    void commit();

private:
    struct Pending;
    std::unique_ptr<Pending> pending_;
    std::string path_, target_;
};

// Fills dcov (npairs^2) from the stream; throws InputError naming `path` when
// the stream does not hold exactly 8 x npairs^2 bytes from where it stands.
// At most one byte beyond those is read, so an endless stream ends too.
void read_covfile(std::FILE* f, const std::string& path, int npairs, std::span<double> dcov);

}  // namespace skolvar
