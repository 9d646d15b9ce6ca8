// The worker pool (parallel/pool.hpp): splits, order of results, per-split
// state, join, nesting, faults, its configuration, and (in subprocesses of
// helpers/pool_child.cpp, since the pool's size is fixed at first use)
// determinism across worker counts, the environment variables, fork and
// idleness.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "parallel/config.hpp"
#include "parallel/pool.hpp"
#include "parallel/pool_detail.hpp"

// `run_child` walks this to copy the current environment into the helper's, minus the variables it
// replaces.
extern char** environ;

namespace {

namespace parallel = velkor::parallel;
namespace detail = velkor::parallel::detail;

#if defined(__SANITIZE_THREAD__)
// Allows one extra process thread in `WorkerCountFromTheEnvironment`, because ThreadSanitizer runs
// a thread of its own.
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// When true, the fork-during-map and address-space-cap tests are skipped.
constexpr bool SANITIZER_ALLOCATOR = true;
#else
constexpr bool SANITIZER_ALLOCATOR = false;
#endif

// ---- in this process, on the pool of whatever size the environment gives ----

std::vector<std::pair<std::size_t, std::size_t>> splits_of(std::size_t n) {
    // Split bodies may run on several threads at once, so appends to `splits` are serialized by
    // this mutex.
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::size_t>> splits;
    auto body = [&](std::size_t begin, std::size_t end) {
        std::lock_guard lock(mutex);
        splits.emplace_back(begin, end);
    };
    parallel::for_splits(n, body);
    // Splits complete in any order. Sorting by begin lets callers check coverage without depending
    // on scheduling.
    std::sort(splits.begin(), splits.end());
    return splits;
}

// Each split must start where the previous one ended and be non-empty, and the last must end at n.
// For n = 5, splits (0,2) and (2,5) pass, while (0,2) and (3,5) fail on the gap.
TEST(Pool, SplitsAreDisjointContiguousAndCoverTheRange) {
    for (std::size_t n : {0, 1, 2, 3, 5, 7, 64, 100, 1000, 4097, 100000}) {
        auto splits = splits_of(n);
        std::size_t next = 0;
        for (auto [begin, end] : splits) {
            EXPECT_EQ(begin, next) << "n = " << n;
            EXPECT_LT(begin, end) << "n = " << n;
            next = end;
        }
        EXPECT_EQ(next, n);
        if (n == 0) {
            EXPECT_TRUE(splits.empty());
        }
    }
}

TEST(Pool, MapReturnsResultsInIndexOrder) {
    for (std::size_t n : {0, 1, 2, 3, 17, 1000, 100000}) {
        auto out = parallel::map(n, [](std::size_t i) { return i * i + 1; });
        ASSERT_EQ(out.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * i + 1);
    }
}

// `unique_ptr` results cannot be copied, so `map` has to move each result into the output vector.
TEST(Pool, MapTakesMoveOnlyResults) {
    auto out = parallel::map(500, [](std::size_t i) { return std::make_unique<std::size_t>(i); });
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(*out[i], i);
}

// The returned counter value only gives the lambda a result type. Each count of exactly 1 shows
// that no index was skipped or run twice.
TEST(Pool, EveryItemRunsExactlyOnce) {
    constexpr std::size_t n = 50000;
    std::vector<std::atomic<int>> runs(n);
    parallel::map(n, [&](std::size_t i) { return runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

// Each state records its id and the last index it saw. Every item must follow its state's previous
// item by one, and the number of distinct ids must equal the number of states the factory made, so
// no state is left unused.
TEST(Pool, MapWithMakesOneStatePerSplit) {
    constexpr std::size_t n = 20000;
    std::atomic<std::size_t> made{0};
    struct State {
        std::size_t id;
        std::size_t last = SIZE_MAX;
    };
    auto out = parallel::map_with(
        n, [&] { return State{made.fetch_add(1)}; },
        [](State& state, std::size_t i) {
            // A split's items are consecutive and run in order on one state.
            bool consecutive = state.last == SIZE_MAX || state.last + 1 == i;
            state.last = i;
            return std::make_pair(state.id, consecutive);
        });
    ASSERT_EQ(out.size(), n);
    std::map<std::size_t, std::size_t> items_of_state;
    for (auto [id, consecutive] : out) {
        EXPECT_TRUE(consecutive);
        ++items_of_state[id];
    }
    EXPECT_EQ(items_of_state.size(), made.load());
    EXPECT_GE(made.load(), 1u);
}

// Every call above the base case makes a nested `join`, so fib(20) nests joins many levels deep.
// `a` and `b` are written through references and must be visible once `join` returns.
std::uint64_t fib(unsigned n) {
    if (n < 2) return n;
    std::uint64_t a = 0, b = 0;
    auto left = [&] { a = fib(n - 1); };
    auto right = [&] { b = fib(n - 2); };
    parallel::join(left, right);
    return a + b;
}

TEST(Pool, JoinRunsBothSidesAndNests) {
    EXPECT_EQ(fib(20), 6765u);
}

// Three levels of nested `map`. The expected sums are computed sequentially. For i = 0: the sum
// over j < 32 and k < 4 of 10j + k is 4·10·496 + 32·6 = 20032.
TEST(Pool, NestedMapsGiveTheSequentialResult) {
    auto out = parallel::map(32, [](std::size_t i) {
        auto inner = parallel::map(32, [i](std::size_t j) {
            auto leaf = parallel::map(4, [i, j](std::size_t k) { return i * 10000 + j * 10 + k; });
            std::size_t sum = 0;
            for (auto v : leaf) sum += v;
            return sum;
        });
        std::size_t sum = 0;
        for (auto v : inner) sum += v;
        return sum;
    });
    for (std::size_t i = 0; i < 32; ++i) {
        std::size_t expected = 0;
        for (std::size_t j = 0; j < 32; ++j)
            for (std::size_t k = 0; k < 4; ++k) expected += i * 10000 + j * 10 + k;
        ASSERT_EQ(out[i], expected);
    }
}

// Items 17, 5000 and 9999 throw. The caller must see the exception from index 17, and `ran` must
// still reach n, showing that no item is abandoned after a fault. Twenty rounds vary how the
// splits fall.
TEST(Pool, ItemExceptionReachesTheJoinerAfterEveryItemRan) {
    constexpr std::size_t n = 10000;
    for (int round = 0; round < 20; ++round) {
        std::atomic<std::size_t> ran{0};
        try {
            parallel::map(n, [&](std::size_t i) -> int {
                ran.fetch_add(1);
                if (i == 9999 || i == 5000 || i == 17) throw std::runtime_error(std::to_string(i));
                return 0;
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "17");  // the lowest failing index, whatever the splits
        }
        EXPECT_EQ(ran.load(), n);
    }
}

// `bad_alloc` reaches the caller as its own type, both from an item and from the first call of a
// `map_with` state factory.
TEST(Pool, BadAllocArrivesAsBadAlloc) {
    EXPECT_THROW(parallel::map(1000,
                               [](std::size_t i) -> int {
                                   if (i % 100 == 3) throw std::bad_alloc();
                                   return 0;
                               }),
                 std::bad_alloc);
    std::atomic<int> made{0};
    EXPECT_THROW(parallel::map_with(
                     1000,
                     [&] {
                         if (made.fetch_add(1) == 0) throw std::bad_alloc();
                         return 0;
                     },
                     [](int&, std::size_t) { return 0; }),
                 std::bad_alloc);
}

// An exception thrown in an inner map's item passes through the outer item and out of the outer
// map as `logic_error`.
TEST(Pool, NestedItemExceptionReachesTheOuterJoiner) {
    EXPECT_THROW(parallel::map(16,
                               [](std::size_t i) {
                                   return parallel::map(16, [i](std::size_t j) -> int {
                                       if (i == 7 && j == 11) throw std::logic_error("inner");
                                       return 0;
                                   });
                               }),
                 std::logic_error);
}

// Both sides run even when one throws, so `ran` reaches 2 and then 4. When both throw, the left
// side's exception is the one the caller gets.
TEST(Pool, JoinRunsBothSidesWhenOneThrows) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> ran{0};
        auto a = [&] {
            ran.fetch_add(1);
            throw std::runtime_error("a");
        };
        auto b = [&] {
            ran.fetch_add(1);
            throw std::logic_error("b");
        };
        EXPECT_THROW(parallel::join(a, b), std::runtime_error);  // a's wins
        EXPECT_EQ(ran.load(), 2);
        auto quiet = [&] { ran.fetch_add(1); };
        EXPECT_THROW(parallel::join(quiet, b), std::logic_error);
        EXPECT_EQ(ran.load(), 4);
    }
}

// After 100 maps in which every item throws, a large map must still return every index in order,
// so the pool keeps serving.
TEST(Pool, WorkersSurviveFaultsOfItems) {
    for (int round = 0; round < 100; ++round) {
        EXPECT_THROW(parallel::map(256,
                                   [](std::size_t) -> int {
                                       throw std::runtime_error("every item");
                                   }),
                     std::runtime_error);
    }
    auto out = parallel::map(100000, [](std::size_t i) { return i; });
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i);
}

// Twelve caller threads each run nested maps at the same time. Inner sum: 64·(64i + t) + (0 + … +
// 63), and 0 + … + 63 = 63·32 = 2016. Mismatches are counted into an atomic and checked once after
// all threads join.
TEST(Pool, SeveralCallerThreadsRunTheirOwnMapsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                auto out = parallel::map(64, [&](std::size_t i) {
                    auto inner = parallel::map(64, [&](std::size_t j) { return i * 64 + j + t; });
                    std::size_t sum = 0;
                    for (auto v : inner) sum += v;
                    return sum;
                });
                for (std::size_t i = 0; i < 64; ++i)
                    if (out[i] != 64 * (i * 64 + static_cast<std::size_t>(t)) + 63 * 32) failures.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// The caller counts as one worker, so the pool owns workers − 1 threads. The test body itself
// never runs on a pool thread.
TEST(Pool, WorkersIsAtLeastOne) {
    EXPECT_GE(parallel::workers(), 1u);
    EXPECT_LE(parallel::workers(), detail::MAX_WORKERS);
    EXPECT_EQ(detail::pool_threads(), parallel::workers() - 1);
    EXPECT_FALSE(detail::on_pool_thread());
}

// ---- configuration ----

TEST(PoolConfig, ParseCount) {
    // Accepts only decimal digits, optionally surrounded by whitespace. Overflow saturates to
    // SIZE_MAX. Empty or blank text, signs, separators, hexadecimal, fractions, words and null all
    // give nullopt.
    EXPECT_EQ(detail::parse_count("4"), 4u);
    EXPECT_EQ(detail::parse_count(" 12 \n"), 12u);
    EXPECT_EQ(detail::parse_count("0"), 0u);
    EXPECT_EQ(detail::parse_count("99999999999999999999999999"), SIZE_MAX);
    for (const char* bad : {"", "  ", "4,2", "-1", "+3", "2x", "0x10", "1.5", "four"})
        EXPECT_EQ(detail::parse_count(bad), std::nullopt) << '"' << bad << '"';
    EXPECT_EQ(detail::parse_count(nullptr), std::nullopt);
}

TEST(PoolConfig, WorkerCountPrecedence) {
    // The first source wins when it parses to a positive count. Unparsable or empty text falls
    // through to the second source. "0" in either source selects the default. Results are capped
    // at 65535, and a default of 0 becomes 1.
    EXPECT_EQ(detail::worker_count("3", "5", 8), 3u);
    EXPECT_EQ(detail::worker_count(nullptr, "5", 8), 5u);
    EXPECT_EQ(detail::worker_count("4,2", "5", 8), 5u);
    EXPECT_EQ(detail::worker_count("", "5", 8), 5u);
    EXPECT_EQ(detail::worker_count("0", "5", 8), 8u);  // 0: the default, not the fallback
    EXPECT_EQ(detail::worker_count(nullptr, "4,2", 8), 8u);
    EXPECT_EQ(detail::worker_count(nullptr, "0", 8), 8u);
    EXPECT_EQ(detail::worker_count(nullptr, nullptr, 8), 8u);
    EXPECT_EQ(detail::worker_count("100000", nullptr, 8), 65535u);
    EXPECT_EQ(detail::worker_count("99999999999999999999999", nullptr, 8), 65535u);
    EXPECT_EQ(detail::worker_count(nullptr, nullptr, 0), 1u);
}

// Unset or unparsable values give 2 MiB, and requests below 2 MiB are raised to it. Larger
// requests are rounded up to whole pages: 16 MiB + 1 byte becomes 16 MiB plus one page.
TEST(PoolConfig, StackBytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(detail::stack_bytes(nullptr), std::size_t{2} << 20);
    EXPECT_EQ(detail::stack_bytes("65536"), std::size_t{2} << 20);
    EXPECT_EQ(detail::stack_bytes("junk"), std::size_t{2} << 20);
    EXPECT_EQ(detail::stack_bytes("16777216"), std::size_t{16} << 20);
    EXPECT_EQ(detail::stack_bytes("16777217"), (std::size_t{16} << 20) + page);
}

TEST(PoolConfig, MallocArenaLimit) {
    // Builds an environment block in which each entry ends in a NUL. The last case is a bare
    // string whose final entry has no terminator.
    auto block = [](std::initializer_list<std::string> entries) {
        std::string out;
        for (const auto& e : entries) out += e + '\0';
        return out;
    };
    const std::size_t top = SIZE_MAX;
    struct Case {
        std::string environment;
        std::size_t cpus;
        std::optional<std::size_t> limit;
        const char* why;
    };
    // With nothing set, the limit follows the processor count: 8 gives 64, 4 gives 32, 1 gives 9.
    // Explicit settings override that. Values the function cannot read give nullopt, and overflow
    // gives `top`.
    const std::vector<Case> cases = {
        {block({}), 8, 64, "default"},
        {block({"HOME=/root", "PATH=/bin"}), 4, 32, "default"},
        {block({}), 1, 9, "arena_test + 1"},
        {block({"MALLOC_ARENA_TEST=100"}), 8, 101, "arena_test"},
        {block({"GLIBC_TUNABLES=glibc.malloc.arena_test=3"}), 1, 8, "processors"},
        {block({"MALLOC_ARENA_MAX=4"}), 8, 4, "alias"},
        {block({"GLIBC_TUNABLES=glibc.malloc.arena_max=2"}), 8, 2, "tunable"},
        {block({"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.arena_max=3"}), 8, 3, "list"},
        {block({"GLIBC_TUNABLES=junk:glibc.malloc.arena_max=4"}), 8, 4, "item without value"},
        {block({"GLIBC_TUNABLES=x=glibc.malloc.arena_max=4"}), 8, 64, "a value of x"},
        {block({"GLIBC_TUNABLES=glibc.malloc.arena_max=4:glibc.malloc.arena_test=100"}), 8, 4, "max wins"},
        {block({"GLIBC_TUNABLES=glibc.malloc.arena_max=0"}), 8, 64, "refused"},
        {block({"MALLOC_ARENA_MAX="}), 8, 64, "empty"},
        {block({"MALLOC_ARENA_MAX=3", "MALLOC_ARENA_MAX=0"}), 8, 64, "maybe default"},
        {block({"GLIBC_TUNABLES=glibc.malloc.arena_max=3", "MALLOC_ARENA_MAX=5"}), 8, 5, "largest"},
        {block({"GLIBC_TUNABLES=glibc.malloc.arena_max=010"}), 8, 10, "octal to glibc"},
        {block({"MALLOC_ARENA_MAX=99999999999999999999999"}), 8, top, "saturates"},
        {block({"MALLOC_ARENA_MAXX=2", "XMALLOC_ARENA_MAX=2", "glibc.malloc.arena_max=2"}), 8, 64, "other names"},
        {block({"GLIBC_TUNABLES=glibc.malloc.arena_max=0x10"}), 8, std::nullopt, "hexadecimal"},
        {block({"MALLOC_ARENA_MAX=-1"}), 8, std::nullopt, "sign"},
        {block({"MALLOC_ARENA_MAX= 4"}), 8, std::nullopt, "blank"},
        {block({"MALLOC_ARENA_TEST=many"}), 8, std::nullopt, "unreadable"},
        {"MALLOC_ARENA_MAX=6", 8, 6, "last entry unterminated"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::malloc_arena_limit(c.environment, c.cpus), c.limit) << c.why;
}

// A scratch root named by process id and a per-process counter, so instances never collide. It is
// removed with everything under it when the object is destroyed.
class FakeRoot {
public:
    FakeRoot() {
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("velkor-pool-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)));
        std::filesystem::create_directories(root_);
    }
    ~FakeRoot() { std::filesystem::remove_all(root_); }
    void write(const std::string& path, const std::string& text) const {
        // Drops the leading '/'. Joining an absolute path with `/` would replace `root_` instead
        // of nesting under it.
        auto full = root_ / path.substr(1);
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full) << text;
    }
    std::string path() const { return root_.string(); }

private:
    std::filesystem::path root_;
};

// Cgroup /a/b sits on a cgroup2 mount. The limit is quota/period rounded up and taken as the
// smallest over the cgroup and its ancestors. Parent a at 2.5 gives 3. Child b at 1.5 is tighter
// and gives 2. A child at 0.01 still gives 1.
TEST(PoolConfig, CgroupV2QuotaIsTheTightestOnThePath) {
    FakeRoot fs;
    fs.write("/proc/self/cgroup", "0::/a/b\n");
    fs.write("/proc/self/mountinfo",
             "24 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
    fs.write("/sys/fs/cgroup/a/b/cpu.max", "max 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), std::nullopt);
    fs.write("/sys/fs/cgroup/a/cpu.max", "250000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), 3u);  // ceil(2.5)
    fs.write("/sys/fs/cgroup/a/b/cpu.max", "150000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), 2u);
    fs.write("/sys/fs/cgroup/a/b/cpu.max", "1000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), 1u);  // at least 1
}

// In a namespace the process sees "/", so cpu.max is read at the mount point. When the mount's
// root is /docker/abc, that prefix is stripped from /docker/abc/inner. The quota there is 0.5,
// which rounds up to 1.
TEST(PoolConfig, CgroupV2InANamespaceOrUnderAMountRoot) {
    FakeRoot fs;
    // A cgroup namespace: the process sees itself at the root of the mount.
    fs.write("/proc/self/cgroup", "0::/\n");
    fs.write("/proc/self/mountinfo", "30 20 0:26 / /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
    fs.write("/sys/fs/cgroup/cpu.max", "400000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), 4u);
    // The mount shows a subtree: the path is relative to it.
    fs.write("/proc/self/cgroup", "0::/docker/abc/inner\n");
    fs.write("/proc/self/mountinfo", "30 20 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n");
    fs.write("/sys/fs/cgroup/inner/cpu.max", "50000 100000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), 1u);
}

// The v2 entry "/" on the unified mount has no cpu.max, so the v1 cpu controller's files under
// /job decide. A quota of -1 means no limit. 300000/100000 gives 3, and then the parent's 1.2,
// rounded up to 2, is tighter and wins.
TEST(PoolConfig, CgroupV1WhenV2HasNoQuota) {
    FakeRoot fs;
    fs.write("/proc/self/cgroup", "4:cpu,cpuacct:/job\n3:memory:/job\n0::/\n");
    fs.write("/proc/self/mountinfo",
             "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
             "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
             "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), std::nullopt);
    fs.write("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
    fs.write("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), std::nullopt);
    fs.write("/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), 3u);
    fs.write("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "120000\n");
    fs.write("/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), 2u);
}

// A missing /proc file, an unparsable cgroup line and an unreadable cpu.max all give nullopt
// rather than a guess.
TEST(PoolConfig, CgroupUnreadable) {
    FakeRoot fs;
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), std::nullopt);
    fs.write("/proc/self/cgroup", "garbage\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), std::nullopt);
    fs.write("/proc/self/cgroup", "0::/x\n");
    fs.write("/sys/fs/cgroup/x/cpu.max", "nonsense\n");
    EXPECT_EQ(detail::cgroup_cpu_limit(fs.path()), std::nullopt);
}

// The default is the processor count from the affinity mask, cut to the cgroup limit if there is
// one, then clamped to [1, 65535].
TEST(PoolConfig, DefaultIsTheAffinityLimitedByTheQuota) {
    std::size_t expected = detail::affinity_cpus();
    if (auto limit = detail::cgroup_cpu_limit()) expected = std::min(expected, *limit);
    EXPECT_EQ(detail::default_workers(), std::clamp<std::size_t>(expected, 1, 65535));
}

// ---- in subprocesses ----

struct Outcome {
    int status = -1;  // waitpid status; -1 after a timeout
    std::string out;
};

// Runs the helper with `mode`, with the pool's variables removed from the
// environment and `env` added (an entry without '=' only removes that
// variable); kills it after `seconds`.
Outcome run_child(const std::string& mode, const std::vector<std::string>& env = {}, int seconds = 300) {
    // The pool's variables are always stripped, along with any name the caller passes. The
    // trailing '=' means MALLOC_ARENA_MAX does not strip MALLOC_ARENA_MAXX.
    std::vector<std::string> replaced = {"VELKOR_NUM_THREADS=", "OMP_NUM_THREADS=", "VELKOR_STACK_SIZE="};
    for (const auto& entry : env) replaced.push_back(entry.substr(0, entry.find('=')) + "=");
    std::vector<std::string> strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool ours = false;
        for (const auto& name : replaced) ours = ours || entry.rfind(name, 0) == 0;
        if (!ours) strings.push_back(entry);
    }
    // Entries without '=' only served to remove a variable above. They are not added.
    for (const auto& entry : env)
        if (entry.find('=') != std::string::npos) strings.push_back(entry);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = VELKOR_POOL_CHILD;
    std::string mode_arg = mode;
    char* argv[] = {program.data(), mode_arg.data(), nullptr};

    // The child's stdout is moved onto the pipe's write end, and both original descriptors are
    // closed in the child.
    int fds[2];
    if (pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or `read` would never see end of file once the child
    // exits.
    close(fds[1]);
    Outcome outcome;
    if (spawned != 0) {
        close(fds[0]);
        return outcome;
    }
    // `poll` waits at most one second at a time, so the deadline is rechecked at least once a
    // second. EINTR and empty polls loop again. A read of 0 (end of file) or an error ends the
    // loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool timed_out = false;
    char buffer[65536];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        outcome.out.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    // A child that ran out of time is killed, then reaped either way. -1 marks the timeout in
    // place of a status.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = timed_out ? -1 : status;
    return outcome;
}

// True only for a normal exit with code 0 that finished before the deadline.
bool exited_ok(const Outcome& o) { return o.status != -1 && WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0; }

// The value of `key=` in the helper's output.
std::size_t field(const std::string& out, const std::string& key) {
    // Uses the first occurrence of `key=`. A missing key gives SIZE_MAX, which fails every bound
    // the tests check. `stoull` reads only the leading digits.
    auto at = out.find(key + "=");
    if (at == std::string::npos) return SIZE_MAX;
    return std::stoull(out.substr(at + key.size() + 1));
}

// The helper's 10000 output lines must match byte for byte across 1, 2, 3 and 8 workers. The first
// run's output is the reference.
TEST(PoolProcess, SameResultsWithOneTwoThreeAndEightWorkers) {
    std::optional<std::string> first;
    for (int n : {1, 2, 3, 8}) {
        auto o = run_child("determinism", {"VELKOR_NUM_THREADS=" + std::to_string(n)});
        ASSERT_TRUE(exited_ok(o)) << n << " workers: status " << o.status;
        ASSERT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 10000) << n;
        if (!first) first = o.out;
        EXPECT_TRUE(o.out == *first) << n << " workers differ from 1";
    }
}

TEST(PoolProcess, NestedMapsCompleteOnTwoWorkersAndOne) {
    for (int n : {2, 1}) {
        auto o = run_child("nested", {"VELKOR_NUM_THREADS=" + std::to_string(n)});
        EXPECT_TRUE(exited_ok(o)) << n << " workers: status " << o.status << "\n" << o.out;
        EXPECT_EQ(field(o.out, "workers"), static_cast<std::size_t>(n));
    }
}

TEST(PoolProcess, TwoCallerThreadsRunMapsAtOnceOnTwoWorkers) {
    auto o = run_child("callers", {"VELKOR_NUM_THREADS=2", "CALLERS=2"});
    EXPECT_TRUE(exited_ok(o)) << "status " << o.status << "\n" << o.out;
    o = run_child("callers", {"VELKOR_NUM_THREADS=3", "CALLERS=16"});
    EXPECT_TRUE(exited_ok(o)) << "status " << o.status << "\n" << o.out;
}

// The same precedence as `worker_count`, exercised through real variables. threads_before = 1
// shows the pool starts no thread before its first use.
TEST(PoolProcess, WorkerCountFromTheEnvironment) {
    const std::size_t fallback = detail::default_workers();
    struct Case {
        std::vector<std::string> env;
        std::size_t workers;
    };
    const std::vector<Case> cases = {
        {{}, fallback},
        {{"VELKOR_NUM_THREADS=3"}, 3},
        {{"VELKOR_NUM_THREADS=3", "OMP_NUM_THREADS=5"}, 3},
        {{"OMP_NUM_THREADS=5"}, 5},
        {{"VELKOR_NUM_THREADS=4,2", "OMP_NUM_THREADS=5"}, 5},
        {{"VELKOR_NUM_THREADS=0", "OMP_NUM_THREADS=5"}, fallback},
        {{"OMP_NUM_THREADS=4,2"}, fallback},
        {{"VELKOR_NUM_THREADS=", "OMP_NUM_THREADS=junk"}, fallback},
        {{"VELKOR_NUM_THREADS=1"}, 1},
    };
    for (const auto& c : cases) {
        auto o = run_child("workers", c.env);
        std::string env;
        for (const auto& e : c.env) env += e + " ";
        ASSERT_TRUE(exited_ok(o)) << env << "status " << o.status;
        EXPECT_EQ(field(o.out, "threads_before"), 1u) << env;  // no thread before the first use
        EXPECT_EQ(field(o.out, "workers"), c.workers) << env;
        // The caller and workers - 1 pool threads (ThreadSanitizer adds a thread of its own).
        EXPECT_GE(field(o.out, "process_threads"), c.workers) << env;
        EXPECT_LE(field(o.out, "process_threads"), c.workers + (THREAD_SANITIZER ? 1 : 0)) << env;
    }
}

// The expected count is the processor count the child reports, cut by this process's cgroup limit.
TEST(PoolProcess, DefaultFollowsTheAffinityMask) {
    auto o = run_child("affinity2");
    ASSERT_TRUE(exited_ok(o)) << o.status;
    std::size_t expected = field(o.out, "cpus");
    if (auto limit = detail::cgroup_cpu_limit()) expected = std::min(expected, *limit);
    EXPECT_EQ(field(o.out, "workers"), expected) << o.out;
}

// Default and undersized requests give stacks between 2 and 3 MiB. A 32 MiB request gives between
// 32 and 33 MiB.
TEST(PoolProcess, StackSizeOfPoolThreads) {
    const std::size_t mib = std::size_t{1} << 20;
    auto o = run_child("workers", {"VELKOR_NUM_THREADS=2"});
    ASSERT_TRUE(exited_ok(o)) << o.status;
    EXPECT_GE(field(o.out, "stack"), 2 * mib) << o.out;
    EXPECT_LT(field(o.out, "stack"), 3 * mib) << o.out;
    o = run_child("workers", {"VELKOR_NUM_THREADS=2", "VELKOR_STACK_SIZE=65536"});
    ASSERT_TRUE(exited_ok(o)) << o.status;
    EXPECT_GE(field(o.out, "stack"), 2 * mib) << o.out;
    EXPECT_LT(field(o.out, "stack"), 3 * mib) << o.out;
    o = run_child("workers", {"VELKOR_NUM_THREADS=2", "VELKOR_STACK_SIZE=33554432"});
    ASSERT_TRUE(exited_ok(o)) << o.status;
    EXPECT_GE(field(o.out, "stack"), 32 * mib) << o.out;
    EXPECT_LT(field(o.out, "stack"), 33 * mib) << o.out;
}

// ThreadSanitizer refuses threads in the child of a multi-threaded process
// unless told otherwise.
std::string tsan_options_for_fork() {
    // Appends die_after_fork=0 to any TSAN_OPTIONS already set, joined with ':'.
    const char* options = std::getenv("TSAN_OPTIONS");
    return std::string("TSAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") + "die_after_fork=0";
}

TEST(PoolProcess, ForkedChildBuildsItsOwnPool) {
    for (int n : {4, 1}) {
        auto o = run_child("fork", {"VELKOR_NUM_THREADS=" + std::to_string(n), tsan_options_for_fork()});
        EXPECT_TRUE(exited_ok(o)) << n << " workers: status " << o.status << "\n" << o.out;
    }
}

TEST(PoolProcess, ForkWhileAnotherThreadRunsAMap) {
    if (SANITIZER_ALLOCATOR) {
        // The child may hang on a lock of the sanitizer's own runtime held by
        // a thread of the parent at the fork (seen: the allocator of GCC 12's
        // AddressSanitizer, the stack-trace allocator of its
        // ThreadSanitizer), unlike glibc's malloc, which is fork-safe. The
        // plain build runs this test.
        GTEST_SKIP() << "the sanitizer's runtime is not fork-safe in a busy multi-threaded process";
    }
    auto o = run_child("fork-during-map", {"VELKOR_NUM_THREADS=4"});
    EXPECT_TRUE(exited_ok(o)) << "status " << o.status << "\n" << o.out;
}

TEST(PoolProcess, FaultOnAPoolThreadOutsideAnyItemEndsTheProcess) {
    auto o = run_child("fault", {"VELKOR_NUM_THREADS=2"});
    // The child must end before the deadline, killed by SIGABRT.
    ASSERT_NE(o.status, -1);
    EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT) << "status " << o.status;
}

TEST(PoolProcess, ThreadsThatWouldFillTheAddressSpaceAreNotStarted) {
    if (SANITIZER_ALLOCATOR) GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space cap";
    // 2 MiB stacks, and the 64 MiB malloc arenas that the threads may create,
    // take at most half of what is free beyond 64 MiB (the child checks what
    // they leave): 4 MiB a thread, 132 MiB while it may create an arena.
    struct Case {
        std::string setting;  // of glibc's malloc, "" for none
        // Passed to the child as NEW_ARENAS.
        std::size_t new_arenas;
        std::size_t room_mib;
        std::size_t most;  // workers
    };
    const std::vector<Case> cases = {
        {"", 65535, 500, 4},  // an arena for every thread
        {"", 65535, 260, 2},
        {"", 65535, 100, 1},  // not even one
        {"", 65535, 40, 1},   // less than the headroom
        {"GLIBC_TUNABLES=glibc.malloc.arena_max=1", 0, 200, 35},  // the main arena only: stacks alone
        {"GLIBC_TUNABLES=glibc.malloc.arena_max=3", 2, 400, 21},  // two arenas, then stacks alone
        {"MALLOC_ARENA_MAX=2", 1, 400, 53},
    };
    for (const auto& c : cases) {
        const std::string name = "'" + c.setting + "', " + std::to_string(c.room_mib) + " MiB";
        // The bare names remove any inherited malloc settings, so only the case's own setting
        // reaches the child.
        std::vector<std::string> env = {"VELKOR_NUM_THREADS=65535", "ROOM_MIB=" + std::to_string(c.room_mib),
                                        "NEW_ARENAS=" + std::to_string(c.new_arenas), "GLIBC_TUNABLES",
                                        "MALLOC_ARENA_MAX", "MALLOC_ARENA_TEST"};
        if (!c.setting.empty()) env.push_back(c.setting);
        auto o = run_child("capped", env);
        ASSERT_TRUE(exited_ok(o)) << name << ": status " << o.status << "\n" << o.out;
        EXPECT_LE(field(o.out, "workers"), c.most) << name;
        // The count may fall short of `most` by at most a quarter. For example, 35 allows as few
        // as 35 − 8 = 27.
        EXPECT_GE(field(o.out, "workers"), c.most - c.most / 4) << name;
    }
}

// With 8 workers the child reports the CPU time spent while idle. The offset 17 is the length of
// "idle_cpu_seconds=".
TEST(PoolProcess, IdleWorkersSleep) {
    auto o = run_child("idle", {"VELKOR_NUM_THREADS=8"});
    ASSERT_TRUE(exited_ok(o)) << o.status;
    auto at = o.out.find("idle_cpu_seconds=");
    ASSERT_NE(at, std::string::npos);
    // Eight spinning threads would burn about 4 s in the 0.5 s window.
    EXPECT_LT(std::stod(o.out.substr(at + 17)), 0.05) << o.out;
}

}  // namespace
