// The work-stealing pool behind pool.hpp.
//
// Every thread taking part in the pool's work owns a Slot: a deque of
// pending tasks (Job) and a wake-up flag. A pool thread owns one for its
// lifetime; a thread that is not a pool thread borrows one (from a list that
// only grows) for the duration of its outermost for_splits or join. join(a,
// b) pushes b on its own deque, runs a, then takes b back if nobody stole it,
// else runs other tasks (stolen from the other deques, oldest first) until b
// is done. Deques are short (one task per nested join) and guarded by a
// mutex each; their sizes are mirrored in atomics for lock-free scans.
//
// Sleeping: a thread that finds nothing to steal spins briefly, then
// registers in the idle list and sleeps on its Slot's condition variable.
// A push wakes one idle thread if any is registered; the completion of a
// task whose owner is asleep waiting for it wakes that owner. The lost
// wake-up races are closed by read-modify-writes of one atomic (pusher:
// publish the task, then read the idle count by a read-modify-write;
// sleeper: raise the idle count by a read-modify-write, then scan the
// deques), and by the per-task state PENDING -> SLEEPING -> DONE. Liveness
// never depends on a wake-up anyway: a task nobody steals is run by the
// thread that pushed it.
#include "parallel/pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "parallel/config.hpp"
#include "parallel/pool_detail.hpp"

namespace velkor::parallel {

namespace {

constexpr int PENDING = 0;   // not finished, owner not asleep on it
constexpr int SLEEPING = 1;  // not finished, owner may be asleep on it
constexpr int DONE = 2;

struct Pool;
struct Slot;

struct Job {
    // Runs the task on `executor` and completes it (complete()); catches the
    // exceptions of the task itself.
    void (*run)(Job& job, Slot& executor);
    Slot* owner;
    std::atomic<int> state{PENDING};
};

struct alignas(64) Slot {
    std::mutex deque_mutex;
    std::vector<Job*> ring = std::vector<Job*>(16);  // power-of-two capacity
    std::size_t head = 0;
    std::size_t count = 0;
    std::atomic<std::size_t> size{0};  // == count, readable without the mutex

    std::mutex sleep_mutex;
    std::condition_variable wake_cv;
    bool woken = false;

    std::uint64_t random = 0x9e3779b97f4a7c15ULL;
    Slot* next_external = nullptr;  // immutable once published
    Pool* pool = nullptr;           // of a pool thread's slot: its pool

    // Links of the idle list, guarded by the pool's idle_mutex: going to
    // sleep allocates nothing, so that it cannot fail.
    Slot* idle_below = nullptr;
    Slot* idle_above = nullptr;
    bool idle = false;
};

struct Pool {
    detail::Config config;
    std::uint64_t serial = 0;
    // Slots of the pool threads: the first thread_count are in use (their
    // threads started), and the array is never moved.
    std::unique_ptr<std::unique_ptr<Slot>[]> threads;
    std::atomic<std::size_t> thread_count{0};
    std::atomic<std::size_t> parallelism{1};     // started threads + 1

    std::mutex external_mutex;
    std::vector<Slot*> free_externals;  // capacity kept >= external_count
    std::size_t external_count = 0;
    std::atomic<Slot*> externals{nullptr};

    std::mutex idle_mutex;
    Slot* idle_top = nullptr;              // the idle list, newest on top
    std::atomic<std::size_t> sleepers{0};  // its length

    Pool* abandoned_next = nullptr;
};

std::mutex g_create_mutex;
std::atomic<Pool*> g_pool{nullptr};
std::uint64_t g_serial = 0;      // guarded by g_create_mutex
Pool* g_abandoned = nullptr;     // pools forgotten at fork, kept reachable

thread_local Pool* t_pool = nullptr;
thread_local Slot* t_slot = nullptr;

// ---- deques ---------------------------------------------------------------

void push(Slot& slot, Job* job) {
    std::lock_guard lock(slot.deque_mutex);
    if (slot.count == slot.ring.size()) {
        std::vector<Job*> bigger(slot.ring.size() * 2);
        for (std::size_t k = 0; k < slot.count; ++k) bigger[k] = slot.ring[(slot.head + k) & (slot.ring.size() - 1)];
        slot.ring.swap(bigger);
        slot.head = 0;
    }
    slot.ring[(slot.head + slot.count) & (slot.ring.size() - 1)] = job;
    slot.size.store(++slot.count, std::memory_order_relaxed);
}

// Takes `job` back if it is still the newest task of the owner's deque.
bool pop_if(Slot& slot, Job* job) {
    std::lock_guard lock(slot.deque_mutex);
    if (slot.count == 0 || slot.ring[(slot.head + slot.count - 1) & (slot.ring.size() - 1)] != job) return false;
    slot.size.store(--slot.count, std::memory_order_relaxed);
    return true;
}

// Takes the oldest task of another thread's deque; `more` tells whether
// tasks are left there.
Job* steal_from(Slot& slot, bool& more) {
    if (slot.size.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard lock(slot.deque_mutex);
    if (slot.count == 0) return nullptr;
    Job* job = slot.ring[slot.head];
    slot.head = (slot.head + 1) & (slot.ring.size() - 1);
    slot.size.store(--slot.count, std::memory_order_relaxed);
    more = slot.count != 0;
    return job;
}

std::uint64_t next_random(Slot& self) {
    std::uint64_t x = self.random;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return self.random = x;
}

void notify_work(Pool& pool);

// Takes the oldest task of some other thread's deque; wakes another thread
// if that deque holds more (so that wake-ups spread as a tree rather than
// all being paid by the thread that pushes).
Job* steal(Pool& pool, Slot& self) {
    bool more = false;
    Job* job = nullptr;
    const std::size_t n = pool.thread_count.load(std::memory_order_acquire);
    if (n > 0) {
        const std::size_t start = next_random(self) % n;
        for (std::size_t k = 0; k < n && job == nullptr; ++k) {
            Slot& victim = *pool.threads[(start + k) % n];
            if (&victim != &self) job = steal_from(victim, more);
        }
    }
    for (Slot* s = pool.externals.load(std::memory_order_acquire); s != nullptr && job == nullptr; s = s->next_external)
        if (s != &self) job = steal_from(*s, more);
    if (more) notify_work(pool);
    return job;
}

bool any_work(Pool& pool) {
    const std::size_t n = pool.thread_count.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < n; ++k)
        if (pool.threads[k]->size.load(std::memory_order_relaxed) != 0) return true;
    for (Slot* s = pool.externals.load(std::memory_order_acquire); s != nullptr; s = s->next_external)
        if (s->size.load(std::memory_order_relaxed) != 0) return true;
    return false;
}

// ---- sleeping and waking --------------------------------------------------

void wake(Slot& slot) {
    {
        std::lock_guard lock(slot.sleep_mutex);
        slot.woken = true;
    }
    slot.wake_cv.notify_one();  // slots live forever: safe after unlocking
}

// The idle list; the caller holds pool.idle_mutex.
void link_idle(Pool& pool, Slot& slot) {
    slot.idle_below = pool.idle_top;
    slot.idle_above = nullptr;
    if (pool.idle_top != nullptr) pool.idle_top->idle_above = &slot;
    pool.idle_top = &slot;
    slot.idle = true;
    pool.sleepers.fetch_add(1, std::memory_order_acq_rel);
}

void unlink_idle(Pool& pool, Slot& slot) {
    (slot.idle_above != nullptr ? slot.idle_above->idle_below : pool.idle_top) = slot.idle_below;
    if (slot.idle_below != nullptr) slot.idle_below->idle_above = slot.idle_above;
    slot.idle_below = slot.idle_above = nullptr;
    slot.idle = false;
    pool.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Wakes one idle thread, if any, after a task was pushed. The read-modify-
// write of `sleepers` pairs with the one of a thread going to sleep (see
// sleep()): either that thread then sees the task, or this one sees it idle.
void notify_work(Pool& pool) {
    if (pool.sleepers.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    Slot* sleeper = nullptr;
    {
        std::lock_guard lock(pool.idle_mutex);
        sleeper = pool.idle_top;
        if (sleeper != nullptr) unlink_idle(pool, *sleeper);
    }
    if (sleeper != nullptr) wake(*sleeper);
}

// Removes `self` from the idle list; false if a notify_work took it out
// (and so meant it to look for work).
bool unregister_idle(Pool& pool, Slot& self) {
    std::lock_guard lock(pool.idle_mutex);
    if (!self.idle) return false;
    unlink_idle(pool, self);
    return true;
}

// Sleeps until there may be work to steal or, if `awaited` is not null,
// until it is done (its state must be SLEEPING or DONE already).
void sleep(Pool& pool, Slot& self, Job* awaited) {
    {
        std::lock_guard lock(self.sleep_mutex);
        self.woken = false;
    }
    {
        std::lock_guard lock(pool.idle_mutex);
        link_idle(pool, self);
    }
    auto done = [&] { return awaited != nullptr && awaited->state.load(std::memory_order_acquire) == DONE; };
    if (!any_work(pool) && !done()) {
        std::unique_lock lock(self.sleep_mutex);
        self.wake_cv.wait(lock, [&] { return self.woken; });
    }
    // A wake-up meant for work that this thread will not look for is passed on.
    if (!unregister_idle(pool, self) && done()) notify_work(pool);
}

// Brief spinning before sleeping: a thread that found nothing to do keeps
// looking for SPIN_TIME (pausing between looks) before it sleeps, since a
// sleeping thread takes long to wake, all the more on a virtual machine.
constexpr auto SPIN_TIME = std::chrono::microseconds(50);

class Spinner {
public:
    // True while the caller should look again.
    bool spin() {
        using clock = std::chrono::steady_clock;
        if (round_ == 0) start_ = clock::now();
        if (round_ >= 8 && (round_ & 7) == 0 && clock::now() - start_ > SPIN_TIME) return false;
        const int pauses = 1 << std::min(round_, 7);
        for (int k = 0; k < pauses; ++k) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        ++round_;
        return true;
    }
    void reset() { round_ = 0; }

private:
    int round_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// ---- tasks ----------------------------------------------------------------

void complete(Job& job) {
    Slot* owner = job.owner;  // `job` may be gone once DONE is visible
    if (job.state.exchange(DONE, std::memory_order_acq_rel) == SLEEPING) wake(*owner);
}

// A task on the stack of the thread that joins it: f(executor).
template <class F>
struct StackJob : Job {
    F& f;
    std::exception_ptr error;

    StackJob(F& f, Slot& owner) : f(f) {
        this->run = &StackJob::trampoline;
        this->owner = &owner;
    }

    static void trampoline(Job& job, Slot& executor) {
        auto& self = static_cast<StackJob&>(job);
        try {
            self.f(executor);
        } catch (...) {
            self.error = std::current_exception();
        }
        complete(job);
    }
};

// Runs other tasks until `job` (stolen from `self`) is done.
void wait_for(Pool& pool, Slot& self, Job& job) {
    Spinner spinner;
    while (job.state.load(std::memory_order_acquire) != DONE) {
        if (Job* other = steal(pool, self)) {
            other->run(*other, self);
            spinner.reset();
            continue;
        }
        if (spinner.spin()) continue;
        int expected = PENDING;
        if (!job.state.compare_exchange_strong(expected, SLEEPING, std::memory_order_acq_rel) && expected == DONE) break;
        sleep(pool, self, &job);
        spinner.reset();
    }
}

// a() and b(executor) on `self`, b stealable; rethrows a's exception, else b's.
template <class A, class B>
void fork_join(Pool& pool, Slot& self, A& a, B& b) {
    StackJob<B> job(b, self);
    push(self, &job);
    notify_work(pool);
    std::exception_ptr error_a, error_b;
    try {
        a();
    } catch (...) {
        error_a = std::current_exception();
    }
    if (pop_if(self, &job)) {
        try {
            b(self);
        } catch (...) {
            error_b = std::current_exception();
        }
    } else {
        wait_for(pool, self, job);
        error_b = job.error;
    }
    if (error_a) std::rethrow_exception(error_a);
    if (error_b) std::rethrow_exception(error_b);
}

// ---- pool threads ---------------------------------------------------------

[[noreturn]] void worker_loop(Pool& pool, Slot& self) noexcept {
    t_pool = &pool;
    t_slot = &self;
    Spinner spinner;
    while (true) {
        if (Job* job = steal(pool, self)) {
            job->run(*job, self);  // a throw escaping here ends the process: noexcept
            spinner.reset();
            continue;
        }
        if (spinner.spin()) continue;
        sleep(pool, self, nullptr);
        spinner.reset();
    }
}

extern "C" void* worker_main(void* arg) {
    Slot& self = *static_cast<Slot*>(arg);
    worker_loop(*self.pool, self);
}

// Address space that starting the pool leaves free, besides as much as its
// threads take: a pool thread is started only while both could still be
// mapped. A thread count that the system cannot give then stops with room
// left for the computation and the rest of the process, not at its last
// byte (about a thousand 2 MiB stacks fill a 2 GiB address space).
constexpr std::size_t HEADROOM_BYTES = std::size_t{64} << 20;

// Address space held while the pool threads start, grown before each thread
// by as much as the thread will take (its stack, and the malloc arena it may
// create), so that the thread that would take the room fails to start.
// Untouched and not reserved in memory: it counts against a cap on the
// address space, and against the commit limit only when overcommit is off.
class Room {
public:
    Room() : base_(mmap(nullptr, HEADROOM_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0)) {}
    ~Room() {
        if (held()) munmap(base_, bytes_);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    bool held() const { return base_ != MAP_FAILED; }

    bool grow(std::size_t more) {
        if (!held() || more > SIZE_MAX - bytes_) return false;
        void* moved = mremap(base_, bytes_, bytes_ + more, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return false;
        base_ = moved;
        bytes_ += more;
        return true;
    }

private:
    void* base_;
    std::size_t bytes_ = HEADROOM_BYTES;
};

// How many of the pool threads may each create a malloc arena at their
// first allocation, counted only under a cap on the address space: an arena
// reserves ARENA_BYTES there, far more than a stack (glibc may briefly map
// twice that to align it, which the free half holds), but only inaccessible
// pages, which count against no commit limit. Without a known bound on the
// arenas, every thread may create one.
std::size_t arenas_to_count(std::size_t threads) {
#if defined(__GLIBC__)
    rlimit cap{};
    if (getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return 0;
    std::optional<std::size_t> limit;
    try {
        limit = detail::malloc_arena_limit();
    } catch (const std::bad_alloc&) {
    }
    if (!limit) return threads;
    return std::min(threads, *limit > 0 ? *limit - 1 : 0);  // the main arena always exists
#else
    (void)threads;
    return 0;
#endif
}

// Starts the pool threads (detached, never joined) with the configured
// stack size and every asynchronous signal blocked, so that signals go to
// the application's own threads; stops at the first thread the system
// refuses or that the room does not allow. A pool thread allocates nothing
// before its first task, and everything of its own that it uses,
// thread-local storage included, comes with its stack (the build gives the
// module and its C++ runtime initial-exec thread-local storage), so that a
// thread that exists is complete.
void start_threads(Pool& pool) {
    const std::size_t wanted = pool.config.workers - 1;
    if (wanted == 0) return;
    pool.threads = std::make_unique<std::unique_ptr<Slot>[]>(wanted);
    Room room;
    pthread_attr_t attr;
    if (!room.held() || pthread_attr_init(&attr) != 0) return;
    bool ok = pthread_attr_setstacksize(&attr, pool.config.stack_bytes) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    sigset_t all, old;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // A stack is mapped when its thread is created, an arena only at the
    // thread's first allocation: the room holds one share for the stack, two
    // for the arena.
    const std::size_t arenas = arenas_to_count(wanted);
    std::size_t started = 0;
    while (ok && started < wanted) {
        if (!room.grow(pool.config.stack_bytes + (started < arenas ? 2 * detail::ARENA_BYTES : 0))) break;
        std::unique_ptr<Slot> slot;
        try {
            slot = std::make_unique<Slot>();
        } catch (const std::bad_alloc&) {
            break;
        }
        slot->random += 0x2545f4914f6cdd1dULL * (started + 1);
        slot->pool = &pool;
        pthread_t thread;
        if (pthread_create(&thread, &attr, &worker_main, slot.get()) != 0) break;
        pool.threads[started] = std::move(slot);
        pool.thread_count.store(++started, std::memory_order_release);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    pool.parallelism.store(started + 1, std::memory_order_relaxed);
}

Pool& get_pool() {
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    std::lock_guard lock(g_create_mutex);
    if (Pool* pool = g_pool.load(std::memory_order_relaxed)) return *pool;
    // A failed allocation here leaves no pool and no thread: the next
    // operation tries again.
    auto pool = std::make_unique<Pool>();
    pool->config = detail::read_config();
    pool->serial = g_serial + 1;
    start_threads(*pool);
    ++g_serial;
    g_pool.store(pool.get(), std::memory_order_release);
    return *pool.release();
}

// ---- fork -----------------------------------------------------------------

void before_fork() { g_create_mutex.lock(); }
void after_fork_in_parent() { g_create_mutex.unlock(); }
void after_fork_in_child() {
    // The threads of the parent's pool do not exist here, and any of its
    // mutexes may be held by one of them: forget it entirely.
    if (Pool* old = g_pool.load(std::memory_order_relaxed)) {
        old->abandoned_next = g_abandoned;
        g_abandoned = old;
    }
    g_pool.store(nullptr, std::memory_order_relaxed);
    g_create_mutex.unlock();
}

// Registered when the library is loaded (this starts no thread), so that no
// registration can race with a fork.
[[maybe_unused]] const int g_atfork = [] {
    if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) {
        std::fputs("velkor: pthread_atfork failed\n", stderr);
        std::abort();
    }
    return 0;
}();

// ---- taking part ----------------------------------------------------------

// The calling thread's slot in `pool`: its own if it is a pool thread or
// already inside an operation, else one borrowed for this operation.
class Participation {
public:
    explicit Participation(Pool& pool) : pool_(pool) {
        if (t_pool == &pool && t_slot != nullptr) {
            slot_ = t_slot;
            return;
        }
        {
            std::lock_guard lock(pool.external_mutex);
            if (!pool.free_externals.empty()) {
                slot_ = pool.free_externals.back();
                pool.free_externals.pop_back();
            }
        }
        if (slot_ == nullptr) {
            auto slot = std::make_unique<Slot>();  // never freed once published: other threads may still scan it
            slot->random ^= reinterpret_cast<std::uintptr_t>(slot.get());
            std::lock_guard lock(pool.external_mutex);
            // Room to give it back, so that the destructor allocates nothing.
            pool.free_externals.reserve(pool.external_count + 1);
            ++pool.external_count;
            slot_ = slot.release();
            slot_->next_external = pool.externals.load(std::memory_order_relaxed);
            pool.externals.store(slot_, std::memory_order_release);
        }
        borrowed_ = true;
        saved_pool_ = t_pool;
        saved_slot_ = t_slot;
        t_pool = &pool;
        t_slot = slot_;
    }

    ~Participation() {
        if (!borrowed_) return;
        t_pool = saved_pool_;
        t_slot = saved_slot_;
        std::lock_guard lock(pool_.external_mutex);
        pool_.free_externals.push_back(slot_);
    }

    Participation(const Participation&) = delete;
    Participation& operator=(const Participation&) = delete;

    Slot& slot() const { return *slot_; }

private:
    Pool& pool_;
    Slot* slot_ = nullptr;
    bool borrowed_ = false;
    Pool* saved_pool_ = nullptr;
    Slot* saved_slot_ = nullptr;
};

// ---- adaptive splitting ---------------------------------------------------

struct Splitting {
    Pool& pool;
    FunctionRef<void(std::size_t, std::size_t)> body;
    std::size_t parallelism;
};

// body on [begin, end) or on its halves. `splits` is the budget of further
// halvings: at first max(4 P, 32) for a parallelism P (so about 8 P, and at
// least 64, splits: the split that finishes last holds little of the work
// even when a thread is slowed down by others running on the machine), then
// raised again to at least P for a half that was stolen (its thief was
// idle, so its share is cut finer): the adaptive splitter of Rayon, with a
// larger start.
std::size_t root_splits(std::size_t parallelism) { return std::max<std::size_t>(4 * parallelism, 32); }

void split(const Splitting& s, Slot& self, std::size_t begin, std::size_t end, std::size_t splits, bool stolen) {
    if (end - begin >= 2) {
        bool halve = true;
        if (stolen) {
            splits = std::max(splits / 2, s.parallelism);
        } else if (splits > 0) {
            splits /= 2;
        } else {
            halve = false;
        }
        if (halve) {
            const std::size_t mid = begin + (end - begin) / 2;
            auto left = [&] { split(s, self, begin, mid, splits, false); };
            auto right = [&](Slot& executor) { split(s, executor, mid, end, splits, &executor != &self); };
            fork_join(s.pool, self, left, right);
            return;
        }
    }
    s.body(begin, end);
}

}  // namespace

std::size_t workers() { return get_pool().parallelism.load(std::memory_order_relaxed); }

void for_splits(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
    if (n == 0) return;
    Pool& pool = get_pool();
    const std::size_t parallelism = pool.parallelism.load(std::memory_order_relaxed);
    if (n == 1 || parallelism == 1) {
        body(0, n);
        return;
    }
    Participation part(pool);
    split(Splitting{pool, body, parallelism}, part.slot(), 0, n, root_splits(parallelism), false);
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
    Pool& pool = get_pool();
    auto right = [&](Slot&) { b(); };
    if (pool.parallelism.load(std::memory_order_relaxed) == 1) {
        std::exception_ptr error_a;
        try {
            a();
        } catch (...) {
            error_a = std::current_exception();
        }
        try {
            b();
        } catch (...) {
            if (!error_a) throw;
        }
        if (error_a) std::rethrow_exception(error_a);
        return;
    }
    Participation part(pool);
    fork_join(pool, part.slot(), a, right);
}

namespace detail {

std::uint64_t pool_serial() {
    Pool* pool = g_pool.load(std::memory_order_acquire);
    return pool != nullptr ? pool->serial : 0;
}

std::size_t pool_threads() { return get_pool().parallelism.load(std::memory_order_relaxed) - 1; }

bool on_pool_thread() {
    Pool& pool = get_pool();
    if (t_pool != &pool || t_slot == nullptr) return false;
    const std::size_t n = pool.thread_count.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < n; ++k)
        if (pool.threads[k].get() == t_slot) return true;
    return false;
}

void fault_outside_item() {
    Pool& pool = get_pool();
    if (pool.parallelism.load(std::memory_order_relaxed) == 1) return;
    Participation part(pool);
    static Job job;
    job.run = [](Job&, Slot&) { throw std::runtime_error("a fault on a pool thread outside any item"); };
    job.owner = &part.slot();
    push(part.slot(), &job);
    notify_work(pool);
    while (true) sleep(pool, part.slot(), &job);  // never DONE: the process ends first
}

}  // namespace detail

}  // namespace velkor::parallel
