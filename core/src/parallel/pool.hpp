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
#pragma once

#include <cstddef>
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
// here runs other pending work meanwhile, so maps may nest.
void for_splits(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);

// Runs a and b, possibly in parallel, and returns when both have finished.
void join(FunctionRef<void()> a, FunctionRef<void()> b);

// f(i) for i in [0, n), results in index order.
template <class F>
auto map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using R = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<R>> slots(n);
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) slots[i].emplace(f(i));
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
        for (std::size_t i = begin; i < end; ++i) slots[i].emplace(f(state, i));
    };
    for_splits(n, body);
    std::vector<R> out;
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
}

}  // namespace velkor::parallel
