// The thread policy of the library, in one place.
//
// The number of threads is OpenMP's, settled once by threads::start()
// (thread_start.h) at the start of a run: what OMP_NUM_THREADS asks for, but
// no more than the processors the process may run on and the memory limits
// hold. The BLAS and LAPACK behind the system libraries are OpenBLAS built
// for OpenMP, so they use the same threads and a call made inside one of our
// parallel loops runs on its caller's thread.
//
// Every parallel loop runs on the whole team, the threads beyond its slots
// idle: a team that shrank would end threads that a later loop must start
// again, which a memory limit may no longer allow.
//
// Results never depend on the number of threads: a parallel loop hands each
// index to exactly one thread, which writes only what belongs to that index,
// and nothing is summed across threads. Reductions, where a loop needs one,
// are made afterwards in index order by the caller.
//
// Loops inside a parallel region run serially on the thread that reached
// them, so nested calls (a covariance computed for one candidate of a search
// that evaluates many candidates at once) never oversubscribe the cores.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <utility>

#include "thread_budget.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace skolvar::threads {

// True inside a parallel region of ours (or of anybody's).
inline bool in_parallel() {
#ifdef _OPENMP
    return omp_in_parallel() != 0;
#else
    return false;
#endif
}

// Threads a loop started here would get: 1 inside a parallel region.
inline int available() {
#ifdef _OPENMP
    return in_parallel() ? 1 : omp_get_max_threads();
#else
    return 1;
#endif
}

// The index of the calling thread in its parallel region (0 outside one).
inline int thread_index() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

namespace detail {

// Keeps the exception of the lowest index that threw, so that a failing loop
// reports the same fault whatever the number of threads.
class FirstError {
public:
    void record(std::ptrdiff_t index, std::exception_ptr e) {
#ifdef _OPENMP
#pragma omp critical(skolvar_first_error)
#endif
        {
            if (!error_ || index < index_.load(std::memory_order_relaxed)) {
                error_ = std::move(e);
                index_.store(index, std::memory_order_relaxed);
            }
        }
    }
    // Indices above the first failure need not run: their result is lost anyway.
    bool beyond(std::ptrdiff_t index) const { return index > index_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
    std::atomic<std::ptrdiff_t> index_{std::numeric_limits<std::ptrdiff_t>::max()};
};

}  // namespace detail

// Calls body(i, slot) for every i in [0, count), spread over at most
// max_slots threads (0: all available); slot is the thread's index, below
// slots_for(max_slots), for per-thread workspaces. Indices are handed out one
// at a time in ascending order, so uneven costs balance. An exception thrown
// by a body is rethrown after the loop: the one of the lowest index.
template <class Body>
void parallel_for_slots(std::ptrdiff_t count, int max_slots, Body&& body) {
    if (count <= 0) return;
    const int team = available();
    int nthreads = team;
    if (max_slots > 0 && max_slots < nthreads) nthreads = max_slots;
    if (nthreads <= 1 || count == 1) {
        for (std::ptrdiff_t i = 0; i < count; ++i) body(i, 0);
        return;
    }
    detail::FirstError first;
    std::atomic<std::ptrdiff_t> next{0};
#ifdef _OPENMP
#pragma omp parallel num_threads(team)
#endif
    {
        const int slot = thread_index();
        if (slot < nthreads) {
            for (std::ptrdiff_t i = next++; i < count; i = next++) {
                if (first.beyond(i)) continue;
                try {
                    body(i, slot);
                } catch (...) {
                    first.record(i, std::current_exception());
                }
            }
        }
    }
    first.rethrow();
}

// Slots that parallel_for_slots(count, max_slots, ...) may use: size the
// per-thread workspaces by this.
inline int slots_for(int max_slots) {
    const int n = available();
    return (max_slots > 0 && max_slots < n) ? max_slots : n;
}

// Slots for per-thread workspaces of bytes_each: as many as slots_for(max_slots)
// gives, but no more than slot_budget (thread_budget.h) holds: a quarter of
// the machine's memory, or half the room the memory limits leave once
// shared_bytes, the arrays that all slots share, are set aside where that is
// less (at least one slot). Large problems thus run their loops with fewer
// copies of their matrices.
inline int slots_for_memory(std::size_t bytes_each, int max_slots = 0, std::size_t shared_bytes = 0) {
    const int n = slots_for(max_slots);
    if (n <= 1 || bytes_each == 0) return n;
    return slots_in_budget(slot_budget(read_memory_limits(), thread_cost(), available(), shared_bytes), bytes_each,
                           n);
}

// While it lives, loops and BLAS/LAPACK calls started by the calling thread
// run on that thread alone (OpenBLAS takes its thread count from OpenMP's at
// each call). The LAPACK wrappers use it so that their results do not depend
// on the number of threads.
class OneThread {
public:
#ifdef _OPENMP
    OneThread() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(saved_); }
#else
    OneThread() = default;
#endif
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;

private:
#ifdef _OPENMP
    int saved_;
#endif
};

// parallel_for_slots without slots.
template <class Body>
void parallel_for(std::ptrdiff_t count, Body&& body) {
    parallel_for_slots(count, 0, [&body](std::ptrdiff_t i, int) { body(i); });
}

}  // namespace skolvar::threads
