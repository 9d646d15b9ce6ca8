// The process-wide worker pool of the ensemble engine: an indexed parallel
// map whose results come back in index order, the same with per-split state,
// and fork-join of two tasks.
//
// Results never depend on the number of workers or on scheduling: every item
// writes its own slot, slots are collected in index order, and per-split
// state is handed to items by reference but must be reset by its user, never
// seeded from an earlier item. Every item runs to its end; callers pick the
// lowest failing index themselves. A C++ exception thrown by an item reaches
// the joining thread after every item of that map has finished.
//
// Scheduling. A work-stealing pool: for_splits halves its range recursively
// (each right half a stealable task on the splitting thread's deque; about
// 8 N, and at least 64, splits at first, a stolen half cut again; never
// more splits than items), and a thread waiting for a
// stolen half runs other pending tasks meanwhile, so maps nest to any depth
// without deadlock. Which split runs which items varies with timing; the
// results do not.
//
// Workers. workers() = N means that N threads run the items of one map: the
// calling thread and N - 1 pool threads. A thread that is not a pool thread
// (the Python caller, interpreter lock released) takes part in its own maps
// and joins: it runs items while it waits, so with N = 1 there is no pool
// thread at all and everything runs on the caller. Several such threads may
// run maps at once; they share the N - 1 pool threads. N is fixed when the
// pool is built, lazily at the first parallel operation (no thread exists
// before); the pool is never shut down. Idle pool threads look for work for
// up to 50 microseconds, then sleep on a condition variable. Pool threads
// are unnamed and block every asynchronous signal (signals go to the
// application's threads). Since a waiting thread may run any pending item,
// an item must not hold a lock across a nested map or join that another
// item could also take.
//   N = VELKOR_NUM_THREADS if it holds a positive integer; if it holds 0, the
//   default; if it is unset or unreadable (anything but blanks around
//   decimal digits, e.g. "4,2"), OMP_NUM_THREADS read the same way; then the
//   default: the processors of the affinity mask (sched_getaffinity),
//   limited by the control-group CPU quota (cgroup v2 cpu.max, else v1
//   cpu.cfs_quota_us / cpu.cfs_period_us, ceil(quota / period), at least 1).
//   N is at most 65535. Pool threads have 2 MiB stacks, or VELKOR_STACK_SIZE
//   bytes if that is more. Should the system refuse to start a pool thread,
//   or the address space left after it hold less than 64 MiB plus as much
//   as the pool's stacks and, under a cap on the address space, the malloc
//   arenas its threads may create (64 MiB each, up to glibc's arena_max),
//   the pool keeps the threads it got and workers() counts those (plus the
//   caller). A pool thread allocates nothing before its first task.
//
// Fork. A pthread_atfork child handler forgets the parent's pool (leaked on
// purpose: its threads do not exist in the child) so that the child's first
// parallel operation builds a new one; fork may happen while other threads
// run maps. Forking from inside an item is not supported.
//
// Faults. An exception thrown by an item is caught; the other items of the
// split still run, then the exception of the split's lowest failing index
// propagates to the joiner, which rethrows it (with its dynamic type, e.g.
// std::bad_alloc) once every split of the map has finished; when several
// splits fail, the lowest one's wins, so the exception rethrown is always
// the one of the lowest failing index. A pool thread never dies of an item's
// exception; an exception escaping a pool thread outside any item ends the
// process (std::terminate).
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkor::parallel {

// A callable reference without ownership, cheap to pass across the pool.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
    FunctionRef(F& f) noexcept
        : object_(static_cast<void*>(&f)),
          call_([](void* object, Args... args) -> R { return (*static_cast<F*>(object))(std::forward<Args>(args)...); }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

// The number of workers of the pool, building it on first use.
std::size_t workers();

// Runs body(begin, end) on disjoint contiguous splits that cover [0, n),
// adaptively, and returns when every split has finished. A thread waiting
// here runs other pending work meanwhile, so maps may nest. If body throws,
// the exception of the lowest throwing split is rethrown once every split
// has finished.
void for_splits(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);

// Runs a and b, possibly in parallel, and returns when both have finished;
// if either throws, the other still runs, then a's exception (else b's) is
// rethrown.
void join(FunctionRef<void()> a, FunctionRef<void()> b);

namespace detail {

// g(i) for every i in [begin, end), each to its end even when an earlier one
// throws; then rethrows the exception of the lowest failing index.
template <class G>
void run_items(std::size_t begin, std::size_t end, G&& g) {
    std::exception_ptr first;
    for (std::size_t i = begin; i < end; ++i) {
        try {
            g(i);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace detail

// f(i) for i in [0, n), results in index order.
template <class F>
auto map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using R = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    auto body = [&](std::size_t begin, std::size_t end) {
        detail::run_items(begin, end, [&](std::size_t i) { slots[i].emplace(f(i)); });
    };
    for_splits(n, body);
    std::vector<R> out;
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

// f(state, i) for i in [0, n), with one state = make() per split, handed by
// reference to every item of that split; results in index order.
template <class Make, class F>
auto map_with(std::size_t n, Make&& make, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::invoke_result_t<Make&>&, std::size_t>> {
    using State = std::invoke_result_t<Make&>;
    using R = std::invoke_result_t<F&, State&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    auto body = [&](std::size_t begin, std::size_t end) {
        State state = make();
        detail::run_items(begin, end, [&](std::size_t i) { slots[i].emplace(f(state, i)); });
    };
    for_splits(n, body);
    std::vector<R> out;
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

}  // namespace velkor::parallel
