// The subprocess side of the pool tests (test_pool.cpp): the pool's size is
// fixed when it is first used, so every scenario that needs a given size, a
// fresh process or a fork runs here, one process per run, chosen by argv[1].
// Prints its findings on standard output; exits 0 when its own checks pass.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "parallel/pool.hpp"
#include "parallel/pool_detail.hpp"

namespace {

namespace parallel = velkor::parallel;

#define CHECK(condition)                                                                          \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);  \
            std::fflush(stderr);                                                                  \
            _exit(1);                                                                             \
        }                                                                                         \
    } while (0)

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

std::uint64_t leaf(std::size_t i, std::size_t j, std::size_t k) { return mix((i << 40) ^ (j << 20) ^ k); }

// Three nested maps of a x b x c items.
std::uint64_t nested(std::size_t a, std::size_t b, std::size_t c) {
    auto outer = parallel::map(a, [&](std::size_t i) {
        auto middle = parallel::map(b, [&](std::size_t j) {
            auto inner = parallel::map(c, [&](std::size_t k) { return leaf(i, j, k); });
            std::uint64_t sum = 0;
            for (auto v : inner) sum = sum * 31 + v;
            return sum;
        });
        std::uint64_t sum = 0;
        for (auto v : middle) sum = sum * 37 + v;
        return sum;
    });
    std::uint64_t sum = 0;
    for (auto v : outer) sum = sum * 41 + v;
    return sum;
}

std::uint64_t nested_expected(std::size_t a, std::size_t b, std::size_t c) {
    std::uint64_t outer = 0;
    for (std::size_t i = 0; i < a; ++i) {
        std::uint64_t middle = 0;
        for (std::size_t j = 0; j < b; ++j) {
            std::uint64_t inner = 0;
            for (std::size_t k = 0; k < c; ++k) inner = inner * 31 + leaf(i, j, k);
            middle = middle * 37 + inner;
        }
        outer = outer * 41 + middle;
    }
    return outer;
}

std::size_t process_threads() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

// The pool's size, its threads' stack size and, before first use, that no
// pool exists and the process has a single thread.
int workers() {
    const std::size_t before = process_threads();
    CHECK(parallel::detail::pool_serial() == 0);
    const std::size_t n = parallel::workers();
    CHECK(parallel::detail::pool_serial() == 1);
    CHECK(parallel::detail::pool_threads() == n - 1);
    // Wait until every pool thread exists (they start asynchronously).
    for (int k = 0; k < 2000 && process_threads() < before + n - 1; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::size_t stack = 0;
    std::mutex mutex;
    if (n > 1) {
        // Items that sleep a little end up on pool threads too.
        for (int attempt = 0; attempt < 100 && stack == 0; ++attempt) {
            auto body = [&](std::size_t, std::size_t) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (!parallel::detail::on_pool_thread()) return;
                pthread_attr_t attr;
                CHECK(pthread_getattr_np(pthread_self(), &attr) == 0);
                std::size_t size = 0;
                CHECK(pthread_attr_getstacksize(&attr, &size) == 0);
                pthread_attr_destroy(&attr);
                std::lock_guard lock(mutex);
                stack = size;
            };
            parallel::for_splits(64, body);
        }
        CHECK(stack != 0);
    }
    std::printf("threads_before=%zu workers=%zu process_threads=%zu stack=%zu\n", before, n, process_threads(), stack);
    return 0;
}

// Like `workers`, with the affinity mask cut to its first two processors.
int affinity2() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CHECK(sched_getaffinity(0, sizeof set, &set) == 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    }
    CHECK(sched_setaffinity(0, sizeof two, &two) == 0);
    std::printf("cpus=%d workers=%zu\n", kept, parallel::workers());
    return 0;
}

// A map whose items use per-split scratch, reset by every item; prints every
// value's bits.
int determinism() {
    constexpr std::size_t n = 10000;
    std::atomic<int> splits{0};
    auto values = parallel::map_with(
        n,
        [&] {
            // Garbage that differs from split to split: items must not see it.
            const int id = splits.fetch_add(1) + 1;
            return std::vector<double>(97, 1e300 * id);
        },
        [&](std::vector<double>& scratch, std::size_t i) {
            std::fill(scratch.begin(), scratch.end(), 0.0);
            scratch[0] = 1.0 + 1e-3 * static_cast<double>(i);
            for (std::size_t k = 1; k < scratch.size(); ++k)
                scratch[k] = scratch[k - 1] * 0.999 + std::sin(static_cast<double>(i * 7 + k));
            double sum = 0.0;
            for (double v : scratch) sum += v / (1.0 + std::fabs(v));
            return sum;
        });
    CHECK(values.size() == n);
    std::fprintf(stderr, "workers=%zu splits=%d\n", parallel::workers(), splits.load());
    for (double v : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        std::printf("%016" PRIx64 "\n", bits);
    }
    return 0;
}

// 64 x 64 x 4 nested maps.
int nested_run() {
    CHECK(nested(64, 64, 4) == nested_expected(64, 64, 4));
    std::printf("workers=%zu ok\n", parallel::workers());
    return 0;
}

// Several threads that are not pool threads run their own nested maps and
// joins at once, repeatedly.
int callers() {
    const std::uint64_t expected = nested_expected(16, 16, 4);
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    const int count = std::atoi(std::getenv("CALLERS") ? std::getenv("CALLERS") : "2");
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                if (nested(16, 16, 4) != expected) ok = false;
                std::uint64_t a = 0, b = 0;
                auto left = [&] { a = nested(4, 8, 2); };
                auto right = [&] { b = nested(8, 4, 2); };
                parallel::join(left, right);
                if (a != nested_expected(4, 8, 2) || b != nested_expected(8, 4, 2)) ok = false;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    CHECK(ok);
    std::printf("callers=%d workers=%zu ok\n", count, parallel::workers());
    return 0;
}

// Waits for `pid` at most `seconds`; kills it and returns -1 when it hangs.
int wait_child(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        CHECK(r == 0);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The child side of a fork: a new pool, a nested map on it; the exit code
// tells the outcome (0: right result on a new pool using several threads
// when there are several workers).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZER_ALLOCATOR = true;
#else
constexpr bool SANITIZER_ALLOCATOR = false;
#endif

[[noreturn]] void forked_child(std::uint64_t parent_serial) {
    if (parallel::detail::pool_serial() != 0) _exit(10);
    if (nested(64, 16, 4) != nested_expected(64, 16, 4)) _exit(11);
    if (parallel::detail::pool_serial() != parent_serial + 1) _exit(12);
    // The child's pool really has threads that run items. Not under a
    // sanitizer: its thread start-up allocates under a lock of its own
    // allocator, which a thread of the parent may have held at the fork, so
    // the child's threads can block before their first item (seen under load
    // with GCC 12's AddressSanitizer; glibc's malloc is fork-safe). The plain
    // build checks it.
    if (parallel::workers() > 1 && !SANITIZER_ALLOCATOR) {
        std::mutex mutex;
        std::set<bool> seen;
        for (int attempt = 0; attempt < 200 && seen.size() < 2; ++attempt) {
            auto body = [&](std::size_t, std::size_t) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                std::lock_guard lock(mutex);
                seen.insert(parallel::detail::on_pool_thread());
            };
            parallel::for_splits(32, body);
        }
        if (seen.size() < 2) _exit(13);
    }
    _exit(0);
}

// The parent uses the pool, then forks; the child builds its own pool.
int fork_after_use() {
    CHECK(nested(16, 16, 4) == nested_expected(16, 16, 4));
    const std::uint64_t serial = parallel::detail::pool_serial();
    for (int round = 0; round < 3; ++round) {
        pid_t pid = fork();
        CHECK(pid >= 0);
        if (pid == 0) forked_child(serial);
        int status = wait_child(pid, 120);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::fprintf(stderr, "child status %d\n", status);
            return 1;
        }
        // And the parent's pool still works.
        CHECK(nested(16, 16, 4) == nested_expected(16, 16, 4));
    }
    std::printf("workers=%zu ok\n", parallel::workers());
    return 0;
}

// Forks while another thread is in the middle of maps (its items and the
// pool's locks in every state); no child may hang.
int fork_during_map() {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> progress{0};
    std::thread busy([&] {
        while (!stop.load()) {
            parallel::map(2000, [&](std::size_t i) {
                progress.fetch_add(1, std::memory_order_relaxed);
                return parallel::map(8, [&](std::size_t j) { return leaf(i, j, 0); }).size();
            });
        }
    });
    while (progress.load() < 1000) std::this_thread::yield();
    const std::uint64_t serial = parallel::detail::pool_serial();
    int forks = std::atoi(std::getenv("FORKS") ? std::getenv("FORKS") : "40");
    int failures = 0;
    for (int round = 0; round < forks; ++round) {
        const std::uint64_t seen = progress.load();
        while (progress.load() < seen + 50) std::this_thread::yield();  // mid-map
        pid_t pid = fork();
        CHECK(pid >= 0);
        if (pid == 0) forked_child(serial);
        int status = wait_child(pid, 120);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            std::fprintf(stderr, "fork %d: child status %d\n", round, status);
            ++failures;
        }
    }
    stop = true;
    busy.join();
    CHECK(failures == 0);
    std::printf("forks=%d workers=%zu ok\n", forks, parallel::workers());
    return 0;
}

// A throw on a pool thread outside any item must end the process.
int fault() {
    std::printf("workers=%zu\n", parallel::workers());
    std::fflush(stdout);
    parallel::detail::fault_outside_item();
    return 3;  // only with a single worker
}

// The pool under a cap on the address space, ROOM_MIB MiB above what the
// process maps now, asked for the most workers: the threads it starts (2 MiB
// stacks, and a 64 MiB malloc arena for each of the first NEW_ARENAS, which
// they have not mapped yet) must leave 64 MiB of that room free and as much
// as their stacks and arenas take (all of it when it is less than 64 MiB),
// and maps must give their results on them.
int capped() {
    std::size_t mapped_kib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::strncmp(line, "VmSize:", 7) == 0) mapped_kib = std::strtoull(line + 7, nullptr, 10);
        std::fclose(status);
    }
    CHECK(mapped_kib > 0);
    const std::uint64_t expected = nested_expected(64, 16, 4);
    const std::size_t before = process_threads();
    const std::size_t room_mib = std::strtoull(std::getenv("ROOM_MIB"), nullptr, 10);
    const rlim_t cap = (static_cast<rlim_t>(mapped_kib) << 10) + (static_cast<rlim_t>(room_mib) << 20);
    const rlimit limit{cap, cap};
    CHECK(setrlimit(RLIMIT_AS, &limit) == 0);
    const std::size_t n = parallel::workers();
    CHECK(process_threads() == before + n - 1);
    // What must be left, but for a little that the process itself may have taken.
    const std::size_t arenas = std::min<std::size_t>(n - 1, std::strtoull(std::getenv("NEW_ARENAS"), nullptr, 10));
    const std::size_t left = (room_mib < 64 ? room_mib - 2 : 62 + 2 * (n - 1) + 2 * 64 * arenas) << 20;
    void* room = mmap(nullptr, left, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(room != MAP_FAILED);
    munmap(room, left);
    for (int round = 0; round < 3; ++round) CHECK(nested(64, 16, 4) == expected);
    std::printf("workers=%zu ok\n", n);
    return 0;
}

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// After a map, idle pool threads sleep: the process burns (almost) no CPU.
int idle() {
    CHECK(nested(64, 64, 4) == nested_expected(64, 64, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the brief spinning
    const double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double used = cpu_seconds() - before;
    std::printf("workers=%zu idle_cpu_seconds=%.6f\n", parallel::workers(), used);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODE\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "workers") return workers();
    if (mode == "affinity2") return affinity2();
    if (mode == "determinism") return determinism();
    if (mode == "nested") return nested_run();
    if (mode == "callers") return callers();
    if (mode == "fork") return fork_after_use();
    if (mode == "fork-during-map") return fork_during_map();
    if (mode == "fault") return fault();
    if (mode == "idle") return idle();
    if (mode == "capped") return capped();
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
