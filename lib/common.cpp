/*
 * Prints the broken condition with its place on stderr, then aborts.
 */
#include "common.h"

#include <cstdlib>

namespace skolvar {

void invariant_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "internal error: %s (%s:%d)\n", what, file, line);
    std::abort();
}

}  // namespace skolvar
