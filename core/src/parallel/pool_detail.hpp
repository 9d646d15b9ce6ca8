// Inspection hooks of the worker pool, for its tests and benchmarks only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor::parallel::detail {

// The serial number of the current pool of this process (1 for the first
// one built, 2 for the one a forked child builds next, ...), 0 when none has
// been built yet (or, in a forked child, none since the fork). Builds nothing.
std::uint64_t pool_serial();

// The number of pool threads of the current pool (workers() - 1), building it.
std::size_t pool_threads();

// Whether the calling thread is a thread of the current pool.
bool on_pool_thread();

// Hands a pool thread a task that throws outside any item, which ends the
// process (std::terminate); returns only when the pool has no thread.
void fault_outside_item();

}  // namespace velkor::parallel::detail
