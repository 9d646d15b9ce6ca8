// The size of the worker pool and the stack size of its workers, read from
// the process's environment, affinity mask and control-group CPU quota when
// the pool is built, and the bound on glibc's malloc arenas that the pool
// counts under an address-space cap. Internal to the pool; exposed for its
// tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::parallel::detail {

inline constexpr std::size_t MAX_WORKERS = 65535;
inline constexpr std::size_t DEFAULT_STACK_BYTES = std::size_t{2} << 20;

// A non-negative decimal integer with optional surrounding blanks; larger
// values saturate at SIZE_MAX. Anything else (empty, a sign, "4,2", "2x")
// is unreadable: nullopt. A null pointer (unset variable) is unreadable.
std::optional<std::size_t> parse_count(const char* text);

// The worker count from the two environment values: the first readable one
// of `velkor` (VELKOR_NUM_THREADS) and `omp` (OMP_NUM_THREADS) decides; a
// readable 0 means `default_count`, and neither readable means
// `default_count` too. The result is in [1, MAX_WORKERS].
std::size_t worker_count(const char* velkor, const char* omp, std::size_t default_count);

// The stack size of a worker from VELKOR_STACK_SIZE (bytes): the larger of
// DEFAULT_STACK_BYTES and a readable value, rounded up to whole pages.
std::size_t stack_bytes(const char* text);

// The number of processors in this thread's affinity mask (at least 1).
std::size_t affinity_cpus();

// ceil(quota / period) of the tightest CPU quota on the control-group path
// of this process (cgroup v2 cpu.max; if the v2 hierarchy carries no quota
// file, cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us), at least 1;
// nullopt when no quota applies or none can be read. `root` prefixes every
// path read (/proc/self/cgroup, /proc/self/mountinfo and the mount points it
// lists), so that tests can point it at a fake tree; "" is the real system.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& root = "");

// The default worker count: affinity_cpus() limited by cgroup_cpu_limit(),
// in [1, MAX_WORKERS].
std::size_t default_workers();

// glibc gives a thread its own malloc arena at its first allocation while
// the process has fewer than arena_max arenas (the main one included), and
// then shares them. arena_max is glibc.malloc.arena_max in GLIBC_TUNABLES or
// MALLOC_ARENA_MAX, as the process was started; unset (or 0), it is 8 per
// processor on 64-bit, 2 on 32-bit, and never less than arena_test + 1
// (glibc.malloc.arena_test, MALLOC_ARENA_TEST; 8 and 2 by default), since
// glibc looks at the processors only once that many arenas exist.
//
// An upper bound on the arenas of a process started with `environment`
// (its NUL-separated NAME=value entries, as in /proc/self/environ) on
// `cpus` processors; nullopt when a value set there is neither empty (read
// as 0) nor plain decimal digits, so that any thread may take an arena. Where glibc's choice among
// several settings is not followed here, the largest is taken; a decimal
// reading is never below glibc's (which reads a leading 0 as octal).
std::optional<std::size_t> malloc_arena_limit(std::string_view environment, std::size_t cpus);

// The same for this process: the environment it was started with
// (/proc/self/environ) and its current one, none for a set-user-ID program,
// whose malloc settings glibc ignores; and the larger of the online
// processors and those of the affinity mask (glibc versions count one or
// the other). nullopt also when /proc/self/environ cannot be read. An
// arena_max set by mallopt is not seen.
std::optional<std::size_t> malloc_arena_limit();

// The address space that one arena reserves when glibc creates it.
inline constexpr std::size_t ARENA_BYTES = sizeof(long) == 8 ? std::size_t{64} << 20 : std::size_t{1} << 20;

struct Config {
    std::size_t workers;      // threads that run the items of one map, the caller included
    std::size_t stack_bytes;  // of every pool thread
};

// The configuration from the environment (VELKOR_NUM_THREADS,
// OMP_NUM_THREADS, VELKOR_STACK_SIZE) and the system.
Config read_config();

}  // namespace velkor::parallel::detail
