// How many threads, and how many per-thread workspaces, the memory of the
// process holds: the arithmetic from given limits, and the limits of this
// process as they stand.
//
// Two kinds of limit bind a run. An address-space limit (RLIMIT_AS, `ulimit
// -v`, as batch systems set it) counts every mapping, touched or not: the
// BLAS buffer each thread that calls the BLAS maps, the thread stacks, the
// malloc arenas. A cgroup's memory limit counts only memory touched. Where a
// mapping fails, OpenBLAS retries it for ever, so threads beyond what the
// limit holds must never be started.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace skolvar::threads {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// What the process may use, in bytes, at one moment; kNoLimit where there
// is no limit.
struct MemoryLimits {
    std::size_t physical = kNoLimit;       // the machine's memory
    std::size_t address_limit = kNoLimit;  // RLIMIT_AS (the soft limit)
    std::size_t address_used = 0;          // address space mapped now
    std::size_t cgroup_limit = kNoLimit;   // memory.max (v1: memory.limit_in_bytes) of the binding cgroup
    std::size_t cgroup_used = 0;           // its memory.current (v1: memory.usage_in_bytes)
};

// What one thread costs beyond the data it works on.
struct ThreadCost {
    std::size_t blas = 0;      // address space the BLAS maps for each thread in a call at the same time
    std::size_t stack = 0;     // its stack and guard page
    std::size_t arena = 0;     // address space its malloc arena reserves
    std::size_t resident = 0;  // memory it touches: the BLAS's packed panels, its stack
};

// Memory that the smallest run needs besides its threads.
inline constexpr std::size_t kMinRun = std::size_t{16} << 20;

// Address space left under the limit (0 when none is; kNoLimit without a limit).
std::size_t address_room(const MemoryLimits& m);

// Memory left under the cgroup's limit, kNoLimit where there is none or
// where it is not below physical memory.
std::size_t cgroup_room(const MemoryLimits& m);

// The most threads, at most wanted, that fit the limits together with
// data_bytes, the least the run's data needs, and kMinRun: the calling
// thread already has its stack and its BLAS buffer (address space), each
// further one needs cost.blas + cost.stack + cost.arena of address space,
// and every one touches cost.resident. Where not even two fit beside the
// data, 1, so long as the calling thread fits with kMinRun (the data may
// need less than data_bytes); else 0.
int threads_that_fit(const MemoryLimits& m, const ThreadCost& cost, int wanted, std::size_t data_bytes = 0);

// Bytes that the per-slot workspaces of a loop on nthreads threads may take:
// the smaller of a quarter of physical memory and half the room the limits
// leave once shared_bytes, the arrays that all slots share, are set aside
// (of the cgroup's room, what the threads will still touch is kept back
// too). Arrays made already are in the limits' usage as well: counting them
// again errs on the side of fewer slots.
std::size_t slot_budget(const MemoryLimits& m, const ThreadCost& cost, int nthreads, std::size_t shared_bytes);

// Slots of bytes_each that fit budget: at least 1, at most n.
int slots_in_budget(std::size_t budget, std::size_t bytes_each, int n);

// The thread count that OMP_NUM_THREADS asks for as OpenMP reads it (the
// first entry of a list, surrounding blanks and a + allowed; more than
// INT_MAX reads as INT_MAX), or 0 when text is empty or not a positive whole
// number.
int requested_threads(const char* text);

// A stack size as OMP_STACKSIZE gives it (a whole number with an optional
// unit B, K, M or G; K without one), or 0 when text is not one.
std::size_t stack_size_setting(const char* text);

// The folders of the process's cgroup and of each level above it up to the
// mount, nearest first, in the cgroup2 hierarchy or (memory_v1) the v1 one
// with the memory controller, from the texts of /proc/self/cgroup and
// /proc/self/mountinfo; none where the hierarchy is not mounted here.
std::vector<std::string> cgroup_folders(std::string_view proc_cgroup, std::string_view mountinfo, bool memory_v1);

// The limits of this process now.
MemoryLimits read_memory_limits();

// Address space this process has mapped now (0 when /proc cannot tell);
// safe to call before the C library has started.
std::size_t address_used();

// The thread costs of this process, as the start of the run measured them.
const ThreadCost& thread_cost();
void set_thread_cost(const ThreadCost& cost);

}  // namespace skolvar::threads
