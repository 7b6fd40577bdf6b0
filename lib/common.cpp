/*
 * Trims the padding blanks off a taxon name for use in messages, and stops the run when an
 * invariant is broken.
 */
#include "common.h"

#include <cstdlib>

namespace skolvar {

std::string taxon_label(std::span<const TaxonName> names, int t) {
    SKV_ASSERT(t >= 0 && static_cast<std::size_t>(t) < names.size());
    std::string s(names[static_cast<std::size_t>(t)].data());
    const auto b = s.find_first_not_of(' ');
    // An all-blank name is returned with its blanks.
    if (b == std::string::npos) return s;
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

void invariant_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "internal error: %s (%s:%d)\n", what, file, line);
    std::abort();
}

}  // namespace skolvar
