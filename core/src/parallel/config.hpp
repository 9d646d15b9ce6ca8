// The size of the worker pool and the stack size of its workers, read from
// the process's environment, affinity mask and control-group CPU quota when
// the pool is built. Internal to the pool; exposed for its tests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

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

struct Config {
    std::size_t workers;      // threads that run the items of one map, the caller included
    std::size_t stack_bytes;  // of every pool thread
};

// The configuration from the environment (VELKOR_NUM_THREADS,
// OMP_NUM_THREADS, VELKOR_STACK_SIZE) and the system.
Config read_config();

}  // namespace velkor::parallel::detail
