// The thread and slot budgets from given limits, worked by hand in MiB.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "thread_budget.h"

using namespace skolvar::threads;

namespace {

// The one is a std::size_t before the shift, so products such as 16 * GiB are computed in
// std::size_t. With a plain int they would overflow.
constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t GiB = std::size_t{1} << 30;

// Sets physical memory alone and leaves the other limits at their defaults, which the slot budget
// tests rely on as no bound. Each test then tightens just the limits it is about.
MemoryLimits machine(std::size_t physical) {
    MemoryLimits m;
    m.physical = physical;
    return m;
}

// A thread as OpenBLAS and glibc make one here: a 128 MiB BLAS buffer and an
// 8 MiB stack, no arena of its own; 32 MiB touched.
ThreadCost openblas_thread() {
    // The fields weigh on different limits: buffer and stack (136 MiB together) count against the
    // address space, the 32 MiB resident part against the cgroup.
    ThreadCost c;
    c.blas = 128 * MiB;
    c.stack = 8 * MiB;
    c.resident = 32 * MiB;
    return c;
}

// One row of the table below: the inputs in bytes, the number of threads wanted and the number
// expected. The row's text is printed when its check fails.
struct FitCase {
    const char* what;
    std::size_t address_limit, address_used, cgroup_limit, cgroup_used, data;
    int wanted, threads;
};

// In the address space the caller already has its stack and buffer, hence t - 1 new threads, while
// in the cgroup all t threads touch memory. The 16 MiB is the least run: room of 316 - 300 = 16
// gives one thread, 15 gives none. Use above the limit must count as no room, not wrap round to a
// huge unsigned number.
TEST(ThreadsThatFit, CountsEachThreadBesidesTheDataAndTheLeastRun) {
    const std::size_t none = kNoLimit;
    const FitCase cases[] = {
        {"no limit", none, 0, none, 0, 0, 15, 15},
        // 700 MiB of room: (t - 1) * 136 + 16 <= 700 holds up to t = 6.
        {"address space", 1000 * MiB, 300 * MiB, none, 0, 0, 15, 6},
        {"address space, fewer wanted", 1000 * MiB, 300 * MiB, none, 0, 0, 4, 4},
        // (t - 1) * 136 + 300 + 16 <= 700 holds up to t = 3.
        {"address space beside data", 1000 * MiB, 300 * MiB, none, 0, 300 * MiB, 15, 3},
        // The data may need less than its estimate: the caller alone still runs.
        {"data beyond the room", 1000 * MiB, 300 * MiB, none, 0, 2 * GiB, 15, 1},
        {"exactly the least run", 316 * MiB, 300 * MiB, none, 0, 0, 15, 1},
        {"less than the least run", 315 * MiB, 300 * MiB, none, 0, 0, 15, 0},
        {"more used than the limit", 100 * MiB, 300 * MiB, none, 0, 0, 15, 0},
        // 524 MiB of room: t * 32 + 16 <= 524 holds up to t = 15.
        {"cgroup", none, 0, 1 * GiB, 500 * MiB, 0, 64, 15},
        {"cgroup at physical memory", none, 0, 16 * GiB, 15 * GiB + 1000 * MiB, 0, 64, 64},
        {"cgroup tighter than the address space", 4 * GiB, 300 * MiB, 1 * GiB, 500 * MiB, 0, 64, 15},
        {"address space tighter than the cgroup", 1000 * MiB, 300 * MiB, 8 * GiB, 0, 0, 64, 6},
        {"cgroup full", none, 0, 1 * GiB, 1 * GiB, 0, 8, 0},
    };
    for (const FitCase& c : cases) {
        // Physical memory decides the row with a 16 GiB cgroup limit. Only 24 MiB is left there,
        // too little for even one thread at 32 + 16, yet all 64 are expected, because a cgroup
        // limit equal to physical memory does not bind.
        MemoryLimits m = machine(16 * GiB);
        m.address_limit = c.address_limit;
        m.address_used = c.address_used;
        m.cgroup_limit = c.cgroup_limit;
        m.cgroup_used = c.cgroup_used;
        EXPECT_EQ(threads_that_fit(m, openblas_thread(), c.wanted, c.data), c.threads) << c.what;
    }
}

TEST(ThreadsThatFit, ArenasAndHugeCostsCount) {
    MemoryLimits m = machine(16 * GiB);
    m.address_limit = 1000 * MiB;
    m.address_used = 300 * MiB;
    ThreadCost c = openblas_thread();
    // With a 64 MiB arena each: (t - 1) * 200 + 16 <= 700 holds up to t = 4.
    c.arena = 64 * MiB;
    EXPECT_EQ(threads_that_fit(m, c, 15, 0), 4);
    // Sums that would overflow fit nothing beyond the caller.
    c.blas = kNoLimit - MiB;
    EXPECT_EQ(threads_that_fit(m, c, 15, 0), 1);
    // An estimate of the data that no room can hold still leaves the caller's own thread, so the
    // result is 1 and not 0.
    EXPECT_EQ(threads_that_fit(m, openblas_thread(), 15, kNoLimit), 1);
}

TEST(SlotBudget, SmallerOfAQuarterAndHalfTheRoomLessTheSharedArrays) {
    const ThreadCost c = openblas_thread();
    MemoryLimits m = machine(16 * GiB);
    EXPECT_EQ(slot_budget(m, c, 15, 0), 4 * GiB);
    // With no limit set, the shared arrays take nothing from the quarter of physical memory.
    EXPECT_EQ(slot_budget(m, c, 15, 10 * GiB), 4 * GiB);
    // 548 MiB of room under the address-space limit.
    m.address_limit = 2 * GiB;
    m.address_used = 1500 * MiB;
    EXPECT_EQ(slot_budget(m, c, 15, 0), 274 * MiB);
    // The shared arrays come off before the halving: (548 - 200) / 2 = 174. Halving first would
    // give 74.
    EXPECT_EQ(slot_budget(m, c, 15, 200 * MiB), 174 * MiB);
    // Shared arrays larger than the room give zero; an unsigned subtraction without a check would
    // wrap.
    EXPECT_EQ(slot_budget(m, c, 15, 1 * GiB), 0u);
    // The cgroup's room less what the threads will touch: 1024 - 100 - 4 * 32
    // with 4 threads, 1024 - 100 - 32 with one; the address space binds first.
    m.cgroup_limit = 1 * GiB;
    m.cgroup_used = 100 * MiB;
    EXPECT_EQ(slot_budget(m, c, 4, 0), 274 * MiB);
    EXPECT_EQ(slot_budget(m, c, 1, 0), 274 * MiB);
    m.address_limit = kNoLimit;
    // With the address space unbounded the cgroup decides: (1024 - 100 - 128) / 2 = 398.
    EXPECT_EQ(slot_budget(m, c, 4, 0), 398 * MiB);
    EXPECT_EQ(slot_budget(m, c, 1, 0), 446 * MiB);
    EXPECT_EQ(slot_budget(m, c, 4, 700 * MiB), 48 * MiB);
    // Forty threads would touch 1280 MiB, more than the 924 MiB left.
    EXPECT_EQ(slot_budget(m, c, 40, 0), 0u);
    // Room beyond a quarter of the memory gives a quarter.
    m.cgroup_limit = 15 * GiB;
    EXPECT_EQ(slot_budget(m, c, 4, 1 * GiB), 4 * GiB);
    // Without a known size of physical memory there is no quarter to cap the budget, so it stays
    // unlimited.
    EXPECT_EQ(slot_budget(machine(kNoLimit), c, 15, 5 * GiB), kNoLimit);
}

// The quotient is rounded down, then held between 1 and the thread count: 548 / 100 gives 5, 548 /
// 10 gives 54 and so 15, 5 / 10 gives 0 and so 1. A slot of size zero costs nothing and must not
// be divided by, so every thread gets one.
TEST(SlotBudget, SlotsBetweenOneAndTheThreads) {
    EXPECT_EQ(slots_in_budget(548 * MiB, 100 * MiB, 15), 5);
    EXPECT_EQ(slots_in_budget(548 * MiB, 10 * MiB, 15), 15);
    EXPECT_EQ(slots_in_budget(0, 10 * MiB, 15), 1);
    EXPECT_EQ(slots_in_budget(5 * MiB, 10 * MiB, 15), 1);
    EXPECT_EQ(slots_in_budget(0, 0, 15), 15);
    EXPECT_EQ(slots_in_budget(kNoLimit, 10 * GiB, 15), 15);
    EXPECT_EQ(slots_in_budget(0, 10 * MiB, 1), 1);
}

// The first entry of a comma-separated list counts, with blanks around it allowed. Zero means no
// usable setting, and trailing text spoils the whole entry: "3x" is not read as 3. A number too
// large for an int becomes INT_MAX.
TEST(ThreadSettings, ThreadCountAsOpenMPReadsIt) {
    const struct {
        const char* text;
        int threads;
    } cases[] = {{"8", 8},       {" 12 ", 12}, {"4,2", 4},  {"3 ,1", 3},   {"70000", 70000}, {"99999999999999999999", INT_MAX},
                 {"", 0},        {"  ", 0},    {"0", 0},    {"-2", 0},     {"abc", 0},       {"3x", 0},
                 {"+4", 4},      {"4.5", 0}};
    for (const auto& c : cases) EXPECT_EQ(requested_threads(c.text), c.threads) << '"' << c.text << '"';
    EXPECT_EQ(requested_threads(nullptr), 0);
}

// A bare number is in KiB, so "512" gives 524288 bytes; B, K, M or G in either case changes the
// unit. Unlike the thread count, a number too large is rejected as 0 and not clamped.
TEST(ThreadSettings, StackSizeAsOpenMPReadsIt) {
    const struct {
        const char* text;
        std::size_t bytes;
    } cases[] = {{"512", 512 * 1024}, {"1G", GiB},       {"16 M", 16 * MiB}, {" 4k ", 4096}, {"100B", 100},
                 {"2g", 2 * GiB},     {"", 0},           {"0", 0},           {"M", 0},       {"5T", 0},
                 {"1MB", 0},          {"99999999999999999999", 0}};
    for (const auto& c : cases) EXPECT_EQ(stack_size_setting(c.text), c.bytes) << '"' << c.text << '"';
    EXPECT_EQ(stack_size_setting(nullptr), 0u);
}

}  // namespace

namespace {

// The two texts have the form of /proc/self/cgroup and /proc/self/mountinfo. The flag picks the v1
// memory hierarchy or the v2 one, and the folders are expected deepest first.
struct FolderCase {
    const char* what;
    const char* proc_cgroup;
    const char* mountinfo;
    bool memory_v1;
    std::vector<std::string> folders;
};

}  // namespace

// The mount's root is cut from the process's path and the rest is appended to the mount point:
// /user.slice/job/step under root /user.slice gives /job/step. The cut must end at a slash, or
// /user.slices/job would match too. An escaped \040 in a mount point is a blank, and a missing
// hierarchy gives an empty list.
TEST(CgroupFolders, FromTheProcessUpToTheMount) {
    // The hybrid layout of a v1 machine with a cgroup2 mount beside it.
    const char* hybrid_cgroup = "9:name=systemd:/\n4:memory:/jobs/abc\n3:cpuset:/\n0::/\n";
    // The memory line carries an optional field, shared:9, that the others lack, so the file
    // system type has to be found after the lone dash, not at a fixed position.
    const char* hybrid_mounts =
        "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
        "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const FolderCase cases[] = {
        {"v1 memory", hybrid_cgroup, hybrid_mounts, true,
         {"/sys/fs/cgroup/memory/jobs/abc", "/sys/fs/cgroup/memory/jobs", "/sys/fs/cgroup/memory"}},
        {"v2 beside v1", hybrid_cgroup, hybrid_mounts, false, {"/sys/fs/cgroup/unified"}},
        {"v2 in a container", "0::/\n", "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n", false,
         {"/sys/fs/cgroup"}},
        {"v2 mounted from inside the tree", "0::/user.slice/job/step\n",
         "30 25 0:26 /user.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", false,
         {"/sys/fs/cgroup/job/step", "/sys/fs/cgroup/job", "/sys/fs/cgroup"}},
        {"v2 outside the mounted part", "0::/user.slices/job\n",
         "30 25 0:26 /user.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", false, {}},
        {"v1 with controllers together", "5:cpuacct,memory:/x/\n",
         "41 36 0:37 / /cg/cpu\\040mem rw - cgroup cgroup rw,cpuacct,memory\n", true,
         {"/cg/cpu mem/x", "/cg/cpu mem"}},
        {"v1 not mounted", "4:memory:/x\n", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", true, {}},
        {"v2 absent", "4:memory:/x\n", hybrid_mounts, false, {}},
    };
    for (const FolderCase& c : cases)
        EXPECT_EQ(cgroup_folders(c.proc_cgroup, c.mountinfo, c.memory_v1), c.folders) << c.what;
}
