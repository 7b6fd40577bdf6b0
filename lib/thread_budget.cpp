/*
 * Works out how many threads and per-thread workspaces fit in memory. read_memory_limits gathers
 * physical memory, the address-space limit and the tightest cgroup limit into one MemoryLimits,
 * for which the parsing helpers turn the texts under /proc into cgroup folders. The budget
 * functions then do pure arithmetic on that snapshot and a ThreadCost, so they can be run on
 * made-up numbers. kNoLimit stands for "unlimited" throughout, and the sums saturate at it instead
 * of wrapping round. The only state kept between calls is the ThreadCost that set_thread_cost
 * stores.
 */
#include "thread_budget.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace skolvar::threads {

namespace {

// Stops at 0 because usage can exceed a limit; a wrapped difference would look like enormous room.
std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// The test subtracts from kNoLimit rather than adding, so it cannot overflow itself.
std::size_t plus(std::size_t a, std::size_t b) { return a > kNoLimit - b ? kNoLimit : a + b; }

// a * k + b, or kNoLimit where that overflows.
std::size_t cost_of(std::size_t a, std::size_t k, std::size_t b) {
    // The k != 0 test guards the division; with k = 0 the result is just b.
    if (k != 0 && a > (kNoLimit - b) / k) return kNoLimit;
    return a * k + b;
}

ThreadCost g_cost;

// ---- cgroups ------------------------------------------------------------

// The whole number in the file at path, kNoLimit for "max"; false when the
// file cannot be read.
bool read_bytes(const std::string& path, std::size_t& value) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return false;
    if (word == "max") {
        value = kNoLimit;
        return true;
    }
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    try {
        const unsigned long long v = std::stoull(word);
        // The clamp matters where size_t is narrower than unsigned long long.
        value = v >= kNoLimit ? kNoLimit : static_cast<std::size_t>(v);
    } catch (const std::exception&) {
        // Only digits reach stoull, so what it throws here means a number too large to hold, which
        // limits nothing.
        value = kNoLimit;
    }
    return true;
}

// mountinfo writes blanks and backslashes in paths as octal escapes.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto octal = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
        // A backslash without three octal digits after it is copied as it stands. For \040 the sum
        // is 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One mount of a cgroup tree: root is the folder within the tree that is mounted, point the
// directory where it appears.
struct Mount {
    std::string root, point;
};

// The mount of the cgroup2 hierarchy (memory_v1 false) or of the v1
// hierarchy with the memory controller, from the text of mountinfo.
bool find_mount(std::string_view mountinfo, bool memory_v1, Mount& found) {
    std::istringstream in{std::string(mountinfo)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, options, word;
        if (!(fields >> id >> parent >> dev >> root >> point >> options)) continue;
        // The number of optional fields varies, so they are skipped up to the lone "-"; the file
        // system type comes right after it.
        while (fields >> word && word != "-") {
        }
        std::string fstype, source, super;
        if (!(fields >> fstype >> source >> super)) continue;
        bool match = false;
        if (!memory_v1) {
            match = fstype == "cgroup2";
        } else if (fstype == "cgroup") {
            // A v1 mount names its controllers among the super options, as in "rw,memory". Whole
            // entries are compared, so a longer name containing "memory" does not match.
            std::istringstream opts(super);
            std::string opt;
            while (std::getline(opts, opt, ','))
                if (opt == "memory") match = true;
        }
        if (match) {
            found = {unescape(root), unescape(point)};
            return true;
        }
    }
    return false;
}

// The process's cgroup in the v2 hierarchy or the v1 memory one, from the
// text of /proc/self/cgroup.
bool own_cgroup(std::string_view proc_cgroup, bool memory_v1, std::string& path) {
    std::istringstream in{std::string(proc_cgroup)};
    std::string line;
    while (std::getline(in, line)) {
        // Only the first two colons split the line, so a path that itself contains a colon stays
        // whole.
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        bool match = false;
        if (!memory_v1) {
            // The v2 entry has the form "0::/path": hierarchy 0 and an empty controller list.
            match = line.compare(0, a, "0") == 0 && controllers.empty();
        } else {
            std::istringstream list(controllers);
            std::string c;
            while (std::getline(list, c, ','))
                if (c == "memory") match = true;
        }
        if (match) {
            path = line.substr(b + 1);
            return true;
        }
    }
    return false;
}

// A file that cannot be opened gives an empty text, in which find_mount and own_cgroup find
// nothing.
std::string whole_file(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The level of one hierarchy, from the process's cgroup up to the mount,
// with the least room under a limit below physical memory (best_limit
// stays kNoLimit where there is none).
void tightest_level(bool memory_v1, std::size_t physical, std::size_t& best_limit, std::size_t& best_used) {
    const char* limit_file = memory_v1 ? "/memory.limit_in_bytes" : "/memory.max";
    const char* used_file = memory_v1 ? "/memory.usage_in_bytes" : "/memory.current";
    for (const std::string& dir :
         cgroup_folders(whole_file("/proc/self/cgroup"), whole_file("/proc/self/mountinfo"), memory_v1)) {
        std::size_t limit = kNoLimit, used = 0;
        // Levels are compared by room, not by limit: 8 GiB with 7 used is tighter than 4 GiB with
        // 1 used. A level whose files cannot be read is passed over, and on a tie the level nearer
        // the process stays.
        if (read_bytes(dir + limit_file, limit) && limit < physical && read_bytes(dir + used_file, used) &&
            (best_limit == kNoLimit || minus(limit, used) < minus(best_limit, best_used))) {
            best_limit = limit;
            best_used = used;
        }
    }
}

}  // namespace

// With root "/", point "/sys/fs/cgroup" and the process in "/a/b", the result is
// /sys/fs/cgroup/a/b, /sys/fs/cgroup/a, /sys/fs/cgroup.
std::vector<std::string> cgroup_folders(std::string_view proc_cgroup, std::string_view mountinfo, bool memory_v1) {
    Mount mount;
    std::string rel;
    if (!find_mount(mountinfo, memory_v1, mount) || !own_cgroup(proc_cgroup, memory_v1, rel)) return {};
    // A cgroup outside the mounted part of the tree cannot be read here.
    if (mount.root != "/") {
        while (mount.root.size() > 1 && mount.root.back() == '/') mount.root.pop_back();
        // The prefix must end at a path component: root "/a" covers "/a/b" but not "/ab".
        if (rel.compare(0, mount.root.size(), mount.root) != 0 ||
            (rel.size() > mount.root.size() && rel[mount.root.size()] != '/'))
            return {};
        rel.erase(0, mount.root.size());
    }
    while (!mount.point.empty() && mount.point.back() == '/') mount.point.pop_back();
    std::vector<std::string> folders;
    for (;;) {
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        folders.push_back(mount.point + rel);
        if (rel.empty()) break;
        const std::size_t slash = rel.find_last_of('/');
        // Cuts the last component with its slash. Without a slash everything goes, so rel always
        // shrinks and the loop ends at the mount itself.
        rel.erase(slash == std::string::npos ? 0 : slash);
    }
    return folders;
}

std::size_t address_room(const MemoryLimits& m) {
    return m.address_limit == kNoLimit ? kNoLimit : minus(m.address_limit, m.address_used);
}

std::size_t cgroup_room(const MemoryLimits& m) {
    if (m.cgroup_limit == kNoLimit || m.cgroup_limit >= m.physical) return kNoLimit;
    return minus(m.cgroup_limit, m.cgroup_used);
}

// With 136 MiB of address space per further thread, 600 MiB of room and 100 MiB of data, four
// threads need 3 * 136 + 100 + 16 = 524 MiB and fit; five need 660 and do not.
int threads_that_fit(const MemoryLimits& m, const ThreadCost& cost, int wanted, std::size_t data_bytes) {
    const std::size_t as_room = address_room(m), cg_room = cgroup_room(m);
    const std::size_t each = plus(plus(cost.blas, cost.stack), cost.arena);
    const auto fits = [&](int t, std::size_t data) {
        const std::size_t k = static_cast<std::size_t>(t), spare = plus(data, kMinRun);
        // k - 1 here but k in the cgroup test: the caller's mappings are already in address_used,
        // while the memory it will touch may not yet be in cgroup_used.
        if (as_room != kNoLimit && cost_of(each, k - 1, spare) > as_room) return false;
        if (cg_room != kNoLimit && cost_of(cost.resident, k, spare) > cg_room) return false;
        return true;
    };
    // The caller is tested without the data, so a run whose data estimate is too large still gets
    // one thread.
    if (wanted < 1 || !fits(1, 0)) return 0;
    int fit = 1;
    while (fit < wanted && fits(fit + 1, data_bytes)) ++fit;
    return fit;
}

// With 8192 MiB of address room, 6144 of cgroup room, 4 threads touching 32 each, 1024 shared and
// 16384 physical: min(8192, 6144 - 128) = 6016, (6016 - 1024) / 2 = 2496, below the quarter of
// 4096, so 2496 MiB.
std::size_t slot_budget(const MemoryLimits& m, const ThreadCost& cost, int nthreads, std::size_t shared_bytes) {
    std::size_t room = address_room(m);
    const std::size_t cg_room = cgroup_room(m);
    if (cg_room != kNoLimit)
        room = std::min(room, minus(cg_room, cost_of(cost.resident, static_cast<std::size_t>(std::max(nthreads, 0)), 0)));
    // Half of what the limits leave: the rest of the run allocates too (a
    // search its candidates, as it goes).
    if (room != kNoLimit) room = minus(room, shared_bytes) / 2;
    return std::min(m.physical == kNoLimit ? kNoLimit : m.physical / 4, room);
}

int slots_in_budget(std::size_t budget, std::size_t bytes_each, int n) {
    if (n <= 1) return 1;
    if (bytes_each == 0 || budget == kNoLimit) return n;
    const std::size_t fit = budget / bytes_each;
    // Compared as size_t before the cast, so a huge quotient never reaches int. One slot is
    // granted even when it exceeds the budget.
    return fit >= static_cast<std::size_t>(n) ? n : std::max(1, static_cast<int>(fit));
}

int requested_threads(const char* text) {
    if (text == nullptr) return 0;
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const char* p = text;
    while (space(*p)) ++p;
    if (*p == '+') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    std::uint64_t v = 0;
    // Clamping after each digit keeps v * 10 + 9 far inside 64 bits however long the number is.
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) v = std::min<std::uint64_t>(v * 10 + (*p - '0'), INT_MAX);
    while (space(*p)) ++p;
    // A comma ends the first entry, so "4,2" gives 4, while "4x" gives 0.
    if (*p != '\0' && *p != ',') return 0;
    return static_cast<int>(v);
}

std::size_t stack_size_setting(const char* text) {
    if (text == nullptr) return 0;
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const char* p = text;
    while (space(*p)) ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    std::uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Ensures that v * 10 + 9 still fits; unlike a thread count, an oversized value is
        // rejected, not clamped.
        if (v > (UINT64_MAX - 9) / 10) return 0;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    while (space(*p)) ++p;
    std::uint64_t unit = 1024;
    switch (*p) {
        case 'b': case 'B': unit = 1; ++p; break;
        case 'k': case 'K': unit = 1024; ++p; break;
        case 'm': case 'M': unit = 1024 * 1024; ++p; break;
        case 'g': case 'G': unit = 1024 * 1024 * 1024; ++p; break;
        default: break;
    }
    while (space(*p)) ++p;
    // Checks the product by division before it is formed. "8M" passes and gives 8 * 1048576 =
    // 8388608; "512" takes the default unit and gives 524288.
    if (*p != '\0' || v == 0 || v > UINT64_MAX / unit) return 0;
    return static_cast<std::size_t>(v * unit);
}

std::size_t address_used() {
    // Plain system calls: the C library's streams may not be ready yet.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    std::size_t pages = 0;
    // The first field of statm is the total mapped size in pages. The loop is bounded by got, so
    // text needs no terminator.
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + static_cast<std::size_t>(text[i] - '0');
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? pages * static_cast<std::size_t>(page) : 0;
}

MemoryLimits read_memory_limits() {
    MemoryLimits m;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // Must be set before the cgroups are read, since tightest_level ignores limits that are not
    // below it.
    if (pages > 0 && page > 0) m.physical = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        m.address_limit = static_cast<std::size_t>(as.rlim_cur);
        m.address_used = address_used();
    }
    // Both hierarchies may be mounted side by side; the tighter one binds.
    for (const bool v1 : {false, true}) {
        std::size_t limit = kNoLimit, used = 0;
        tightest_level(v1, m.physical, limit, used);
        // cgroup_room(m) is the room under the hierarchy already recorded. Limit and usage are
        // replaced together so that they describe the same level.
        if (limit != kNoLimit && (m.cgroup_limit == kNoLimit || minus(limit, used) < cgroup_room(m))) {
            m.cgroup_limit = limit;
            m.cgroup_used = used;
        }
    }
    return m;
}

// Returns a reference to the stored value, so a later set_thread_cost shows through it; until the
// first one all costs are 0.
const ThreadCost& thread_cost() { return g_cost; }

void set_thread_cost(const ThreadCost& cost) { g_cost = cost; }

}  // namespace skolvar::threads
