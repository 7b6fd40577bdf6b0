#include "thread_start.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "lapack.h"
#include "thread_budget.h"
#include "threads.h"

namespace skolvar::threads {

namespace {

// Address space of one OpenBLAS buffer on 64-bit x86: 128 MiB. Each thread
// that is inside a BLAS call while others are needs one of its own, and a
// buffer once mapped stays (measured with OpenBLAS 0.3.21: 131072 kB more
// VmSize for each thread in a call at the same time).
constexpr std::size_t kOpenBlasBuffer = std::size_t{128} << 20;

// Address space that glibc's malloc reserves for the arena of each thread
// that allocates (64 MiB on 64-bit systems; measured the same).
constexpr std::size_t kArena = std::size_t{64} << 20;

// Memory a thread touches of its own: OpenBLAS packs panels of about 2 kB per
// row of a product into its buffer (11 MB measured at order 5000, 17 MB at
// 8000), besides the pages of the stack it uses.
constexpr std::size_t kThreadResident = std::size_t{32} << 20;

// The products that make each thread's BLAS buffer: above the order below
// which OpenBLAS multiplies small matrices without a buffer.
constexpr int kProbeOrder = 128;
constexpr auto kProbeTime = std::chrono::milliseconds(200);
// Less growth than this from the first product is no buffer of the BLAS's.
constexpr std::size_t kLeastBuffer = std::size_t{1} << 20;

// The thread count asked for, carried across the new start below.
constexpr char kRequestVar[] = "SKOLVAR_OMP_NUM_THREADS";
constexpr char kOmpVar[] = "OMP_NUM_THREADS=";
constexpr char kNotEnough[] = "not enough memory for a run of this size\n";

bool has_prefix(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool openblas_loaded() { return dlsym(RTLD_DEFAULT, "openblas_get_config") != nullptr; }

// Processors this process may run on, 0 when the system does not say.
int affinity_count() {
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(static_cast<std::size_t>(n)),
                                                                   [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(n));
        if (sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
        if (errno != EINVAL) break;
    }
    return 0;
}

// OpenBLAS maps one buffer for each of OpenMP's threads (up to the
// processors) when it is loaded, before main, and retries a mapping that
// fails for ever: 15 buffers (1.9 GB) on 15 processors. Under an
// address-space limit the program is therefore started again at once with
// OMP_NUM_THREADS=1 (one buffer) and the user's setting in kRequestVar,
// which start() puts back. Where the buffers of the load and the caller's
// own would not fit, the run ends here, before the libraries hang. This
// runs from .preinit_array, before every library's initialiser and before
// the C library has its environment: system calls, malloc and the C locale.
void before_libraries(int, char** argv, char** envp) {
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return;
    if (argv == nullptr || envp == nullptr || !openblas_loaded()) return;
    std::size_t count = 0;
    const char* asked = nullptr;
    for (char** e = envp; *e != nullptr; ++e, ++count) {
        if (has_prefix(*e, kRequestVar) && (*e)[sizeof kRequestVar - 1] == '=') return;  // started again already
        if (has_prefix(*e, kOmpVar) && asked == nullptr) asked = *e + sizeof kOmpVar - 1;
    }
    const std::size_t used = address_used();
    const auto end_unless_fits = [&](int loaded) {
        if (used + (static_cast<std::size_t>(loaded) + 1) * kOpenBlasBuffer + kMinRun <= as.rlim_cur) return;
        if (write(STDOUT_FILENO, kNotEnough, sizeof kNotEnough - 1) < 0) _exit(1);
        _exit(1);
    };
    end_unless_fits(1);
    const std::size_t request_len = sizeof kRequestVar + (asked ? std::strlen(asked) : 0) + 1;
    auto* env = static_cast<char**>(std::malloc((count + 3) * sizeof(char*)));
    auto* request = static_cast<char*>(std::malloc(request_len));
    if (env != nullptr && request != nullptr) {
        std::snprintf(request, request_len, "%s=%s", kRequestVar, asked ? asked : "");
        std::size_t k = 0;
        for (char** e = envp; *e != nullptr; ++e)
            if (!has_prefix(*e, kOmpVar)) env[k++] = *e;
        static char one_thread[] = "OMP_NUM_THREADS=1";
        env[k++] = one_thread;
        env[k++] = request;
        env[k] = nullptr;
        execve("/proc/self/exe", argv, env);
    }
    std::free(env);
    std::free(request);
    // Not started again: OpenBLAS maps a buffer for each thread OpenMP will have.
    const int cpus = std::max(1, affinity_count()), n = requested_threads(asked);
    end_unless_fits(n > 0 ? std::min(n, cpus) : cpus);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const kBeforeLibraries)(int, char**, char**) = &before_libraries;

// Processors this process may run on.
int processors() {
    if (const int n = affinity_count(); n > 0) return n;
#ifdef _OPENMP
    return std::max(1, omp_get_num_procs());
#else
    return 1;
#endif
}

// The threads the user asks for, with OMP_NUM_THREADS put back as it was
// where before_libraries started the program again.
int requested(int cpus) {
    if (const char* carried = std::getenv(kRequestVar)) {
        const std::string asked = carried;
        if (asked.empty())
            unsetenv("OMP_NUM_THREADS");
        else
            setenv("OMP_NUM_THREADS", asked.c_str(), 1);
        unsetenv(kRequestVar);
        const int n = requested_threads(asked.c_str());
        return n > 0 ? n : cpus;
    }
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// The stack size of OpenMP's threads: OMP_STACKSIZE (or GOMP_STACKSIZE),
// else the default of new threads.
std::size_t omp_stack_size() {
    for (const char* var : {"OMP_STACKSIZE", "GOMP_STACKSIZE"})
        if (const std::size_t s = stack_size_setting(std::getenv(var))) return s;
    std::size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

// How many of wanted threads (the caller among them) can exist at once: the
// caller starts wanted - 1 with the stack size OpenMP uses, all waiting,
// until one cannot be started, then lets them end.
int threads_that_start(int wanted, std::size_t stack) {
    if (wanted <= 1) return 1;
    struct Gate {
        std::mutex mutex;
        std::condition_variable open_cv;
        bool open = false;
    } gate;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 1;
    if (stack > 0) pthread_attr_setstacksize(&attr, stack);
    std::vector<pthread_t> made;
    made.reserve(static_cast<std::size_t>(wanted - 1));
    const auto wait = [](void* arg) -> void* {
        Gate& g = *static_cast<Gate*>(arg);
        std::unique_lock<std::mutex> lock(g.mutex);
        g.open_cv.wait(lock, [&g] { return g.open; });
        return nullptr;
    };
    for (int k = 1; k < wanted; ++k) {
        pthread_t t;
        if (pthread_create(&t, &attr, +wait, &gate) != 0) break;
        made.push_back(t);
    }
    {
        const std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.open_cv.notify_all();
    for (const pthread_t t : made) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    return 1 + static_cast<int>(made.size());
}

// Set while OpenMP starts the team: a thread it cannot start ends the process
// through exit() with its message on standard error only.
std::atomic<int> g_starting{0};

void report_unstarted() {
    if (const int n = g_starting.load()) {
        std::printf("cannot start %d threads: set OMP_NUM_THREADS to fewer\n", n);
        std::fflush(stdout);
    }
}

// One product of order kProbeOrder on the calling thread.
void probe_product(std::span<const double> a, std::span<double> c) {
    lapack::gemm(false, false, kProbeOrder, kProbeOrder, kProbeOrder, 1.0, a, kProbeOrder, a, kProbeOrder, 0.0, c,
                 kProbeOrder);
}

// Has each of the nthreads threads of the team map its BLAS buffer (of
// `buffer` bytes; the caller's is mapped already): they multiply small
// matrices over and over until the address space shows one buffer for each,
// or for kProbeTime. Returns the threads that have a buffer, at least 1.
int map_blas_buffers(int nthreads, std::size_t buffer, std::span<const double> a) {
    const std::size_t kk = a.size();
    std::vector<double> c(kk * static_cast<std::size_t>(nthreads));
    const std::size_t base = address_used();
    const auto until = std::chrono::steady_clock::now() + kProbeTime;
    std::atomic<bool> done{false};
    int mapped = 1;
#ifdef _OPENMP
#pragma omp parallel num_threads(nthreads)
#endif
    {
        const int t = thread_index();
        const std::span<double> mine = std::span(c).subspan(static_cast<std::size_t>(t) * kk, kk);
        while (!done.load(std::memory_order_acquire)) {
            probe_product(a, mine);
            if (t != 0) continue;
            const std::size_t now = address_used();
            const int have = 1 + static_cast<int>((now > base ? now - base : 0) / buffer);
            if (have >= nthreads || std::chrono::steady_clock::now() >= until) {
                mapped = std::min(have, nthreads);
                done.store(true, std::memory_order_release);
            }
        }
    }
    return std::max(1, mapped);
}

int g_threads = 0;

}  // namespace

void start(std::size_t data_bytes) {
    if (g_threads > 0) return;
    const int cpus = processors();
    const int wanted = std::max(1, std::min(requested(cpus), cpus));
    MemoryLimits limits = read_memory_limits();
    const bool address_limited = limits.address_limit != kNoLimit;

    ThreadCost cost;
    cost.stack = omp_stack_size() + static_cast<std::size_t>(std::max(0L, sysconf(_SC_PAGESIZE)));
    cost.resident = kThreadResident;
    // Under an address-space limit all threads share one arena: it costs
    // nothing measurable here, and 64 MB per thread is a BLAS buffer's worth.
    if (address_limited)
        mallopt(M_ARENA_MAX, 1);
    else
        cost.arena = kArena;

    std::vector<double> a;
    if (address_limited) {
        // The caller's own BLAS buffer, measured: what every further thread costs.
        a.assign(static_cast<std::size_t>(kProbeOrder) * kProbeOrder, 0.5);
        std::vector<double> c(a.size());
        const std::size_t before = address_used();
        probe_product(a, c);
        const std::size_t after = address_used();
        cost.blas = after > before + kLeastBuffer ? after - before : 0;
        limits.address_used = after;
    }

    int nthreads = threads_that_fit(limits, cost, wanted, data_bytes);
    if (nthreads == 0) throw std::bad_alloc();
    nthreads = threads_that_start(nthreads, omp_stack_size());

#ifdef _OPENMP
    omp_set_num_threads(nthreads);
    static const bool guarded = std::atexit(report_unstarted) == 0;
    if (guarded) g_starting.store(nthreads);
    std::atomic<int> joined{0};
#pragma omp parallel num_threads(nthreads)
    joined.fetch_add(1, std::memory_order_relaxed);
    g_starting.store(0);
    if (cost.blas > 0 && nthreads > 1) {
        nthreads = map_blas_buffers(nthreads, cost.blas, a);
        omp_set_num_threads(nthreads);
    }
#endif
    set_thread_cost(cost);
    g_threads = nthreads;
}

}  // namespace skolvar::threads
