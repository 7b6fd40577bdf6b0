// The binary covariance file: the npairs x npairs doubles of dcov, row by row
// in pair order, 8 bytes each in the machine's byte order, nothing else.
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "common.h"

namespace skolvar {

// Writes dcov in one block and flushes; throws InputError when the stream
// takes less than all of it.
void write_covfile(std::FILE* f, std::span<const double> dcov);

// Fills dcov (npairs^2) from the stream; throws InputError naming `path` when
// the stream does not hold exactly 8 x npairs^2 bytes from where it stands.
void read_covfile(std::FILE* f, const std::string& path, int npairs, std::span<double> dcov);

}  // namespace skolvar
