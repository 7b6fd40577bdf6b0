/*
 * Moves the covariance matrix between memory and a headerless stream. Writing counts a failed
 * flush as a failed write; reading compares the byte count with the size that npairs implies.
 */
#include "covfile.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace skolvar {

static_assert(sizeof(double) == 8, "the covariance file holds 8-byte doubles");

void write_covfile(std::FILE* f, std::span<const double> dcov) {
    const bool ok = std::fwrite(dcov.data(), sizeof(double), dcov.size(), f) == dcov.size() && std::fflush(f) == 0;
    if (!ok) throw InputError("ocovfile: cannot write the covariance matrix\n");
}

void read_covfile(std::FILE* f, const std::string& path, int npairs, std::span<double> dcov) {
    const std::uint64_t want = 8ULL * static_cast<std::uint64_t>(npairs) * static_cast<std::uint64_t>(npairs);
    SKV_ASSERT(dcov.size() >= static_cast<std::size_t>(npairs) * static_cast<std::size_t>(npairs));
    std::uint64_t got = std::fread(dcov.data(), 1, static_cast<std::size_t>(want), f);
    // Count whatever follows too, so that the message can say how big the file is.
    std::array<unsigned char, 4096> rest{};
    for (std::size_t r; (r = std::fread(rest.data(), 1, rest.size(), f)) > 0;) got += r;
    // Tested before the size, since a read error also leaves the count short and would otherwise
    // be reported as a wrong size.
    if (std::ferror(f)) throw InputError("covfile " + path + " cannot be read\n");
    if (got != want) {
        // Solves npairs = n(n-1)/2 for n: 6 pairs give (1 + 7)/2 = 4 taxa, needing 8 x 36 = 288
        // bytes.
        const int n = static_cast<int>(std::lround((1.0 + std::sqrt(1.0 + 8.0 * npairs)) / 2.0));
        throw InputError("covfile " + path + " holds " + std::to_string(got) + " bytes; 8 x " +
                         std::to_string(npairs) + "^2 = " + std::to_string(want) + " bytes are needed for " +
                         std::to_string(n) + " taxa\n");
    }
}

}  // namespace skolvar
