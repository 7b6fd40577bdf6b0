// The start of the threads of a run: how many, decided once, before the
// first BLAS call and the first parallel loop.
#pragma once

#include <cstddef>

namespace skolvar::threads {

// Sets the number of threads of the run: what OMP_NUM_THREADS asks for (every
// processor when unset), but no more than the processors the process may run
// on, no more than the memory limits hold beside data_bytes, the least the
// run's data needs (thread_budget.h), and no more than can be started.
// Starts them, and under an address-space limit has the BLAS map each one's
// buffer now, so that no later call needs more address space for them.
// Throws std::bad_alloc when not even one thread fits. Called once by every
// program's start, before the first BLAS call and the first parallel loop;
// later calls do nothing.
void start(std::size_t data_bytes);

}  // namespace skolvar::threads
