// Template definitions of sphere.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "error/format.hpp"
#include "mie/kernel.hpp"
#include "mie/lockstep.hpp"
#include "mie/mie.hpp"

namespace velkor::bindings::mie {

template <class T>
Borrowed<T> borrow(PyObject* array, const char* name, const char* parameter) {
    // Python code run since the conversion (an __index__, a __float__) may
    // have changed the dtype or resized the array, so the conversion's check
    // is made again here and the layout read right after it.
    to_array(array, std::is_same_v<T, Complex> ? ArrayKind::Complex128 : ArrayKind::Float64,
             parameter ? parameter : name);
    if (!(numpy::fields(array)->flags & numpy::ALIGNED))
        raise(PyExc_TypeError, format::format("{} must be an aligned array", name).c_str());
    const borrow::Key key = borrow::key_of(array, sizeof(T));
    StridedView<T> view(array);
    if (borrow::acquire_shared(key) != borrow::Outcome::Taken)
        raise(PyExc_BufferError, format::format("{} cannot be read: {}", name, borrow::ALREADY_BORROWED).c_str());
    return Borrowed<T>(array, key, std::move(view));
}

std::string refusal_text(std::size_t count, const char* what, Refusal refusal);

// An empty vector with room for `count` values, reserved with the lock held.
// A broadcast view can claim more elements than memory holds: a refused
// reservation raises MemoryError instead of ending the process.
template <class T>
std::vector<T> reserved(std::size_t count, const char* what) {
    std::vector<T> values;
    try {
        values.reserve(count);
    } catch (const std::length_error&) {
        raise(PyExc_MemoryError, refusal_text(count, what, Refusal::CapacityExceeded).c_str());
    } catch (const std::bad_alloc&) {
        raise(PyExc_MemoryError, refusal_text(count, what, Refusal::AllocatorFailed).c_str());
    }
    return values;
}

// The elements of a borrowed array in C order, copied; MemoryError as above.
template <class T>
std::vector<T> copied(const Borrowed<T>& array, const char* what) {
    std::vector<T> values = reserved<T>(array.size(), what);
    auto cursor = array.view().begin();
    for (std::size_t i = 0; i < array.size(); ++i, cursor.next()) values.push_back(*cursor);
    return values;
}

// Whether the allocator would grant a block of `bytes` now.
bool grantable(std::size_t bytes);

// The elements of a borrowed array in C order, each passed through
// `convert(index, value)`, which raises for a bad element. When the whole
// result cannot be reserved the call ends in MemoryError, but a bad element
// comes first. The values of a broadcast view are then checked once each
// (the first bad one in C order has every repeated axis at index 0), and
// only for as long as a vector growing with the walk would still be
// granted, so that no huge view is walked to its end.
template <class Out, class T, class Convert>
std::vector<Out> collected(const Borrowed<T>& array, const char* what, Convert&& convert) {
    const std::size_t count = array.size();
    std::vector<Out> values;
    Refusal refusal = Refusal::None;
    try {
        values.reserve(count);
    } catch (const std::length_error&) {
        refusal = Refusal::CapacityExceeded;
    } catch (const std::bad_alloc&) {
        refusal = Refusal::AllocatorFailed;
    }
    if (refusal == Refusal::None) {
        auto cursor = array.view().begin();
        for (std::size_t i = 0; i < count; ++i, cursor.next()) values.push_back(convert(i, *cursor));
        return values;
    }
    const std::vector<Py_ssize_t>& shape = array.shape();
    std::vector<std::size_t> step(shape.size(), 1);  // of the flat C-order index, per axis
    for (std::size_t axis = shape.size(); axis-- > 1;)
        step[axis - 1] = step[axis] * static_cast<std::size_t>(shape[axis]);
    const StridedView<T> distinct = array.view().without_repeats();
    auto cursor = distinct.begin();
    std::size_t room = 0;
    for (std::size_t i = 0; i < distinct.size(); ++i, cursor.next()) {
        if (i == room) {
            room = std::min(distinct.size(), std::max<std::size_t>(2 * room, 4096));
            if (room > values.max_size() || !grantable(room * sizeof(Out))) break;
        }
        std::size_t index = 0;
        for (std::size_t axis = 0; axis < shape.size(); ++axis)
            index += static_cast<std::size_t>(cursor.position()[axis]) * step[axis];
        convert(index, *cursor);
    }
    raise(PyExc_MemoryError, refusal_text(count, what, refusal).c_str());
}

template <class T>
Buffer<T> zeros(std::size_t count, const char* what) {
    Refusal refusal;
    Buffer<T> buffer = Buffer<T>::zeros(count, refusal);
    if (refusal != Refusal::None) throw Failure{MemoryRefusal{refusal_text(count, what, refusal)}};
    return buffer;
}

// Spheres per block: enough for neighbours of similar size after sorting,
// few enough that a refused element is found soon after the ones before it.
inline constexpr std::size_t SOLVE_BLOCK = 256;

template <class Visit>
void solve_each(const Spheres& s, Visit&& visit) {
    using velkor::mie::Lockstep;
    const std::size_t len = s.len();
    auto xi = s.x.view().begin();
    auto mi = s.m.view().begin();
    velkor::mie::Mie workspace;
    if (len < 2) {
        for (std::size_t i = 0; i < len; ++i, xi.next(), mi.next()) {
            auto solved = workspace.solve(s.options, s.derivatives, *xi, *mi);
            if (!solved) throw Failure{at(i, std::move(solved).error())};
            visit(i, *solved);
        }
        return;
    }

    // Lanes of one group run to the longest continued fraction and the
    // largest N among them, so a group gathers spheres of like real-ness,
    // fraction start and N: sorted by these within the block.
    using Key = std::tuple<bool, std::uint64_t, std::uint64_t>;
    std::vector<velkor::mie::Sphere> spheres;
    std::vector<Key> keys;
    std::vector<std::size_t> order;
    Lockstep lockstep;
    for (std::size_t begin = 0; begin < len; begin += SOLVE_BLOCK) {
        const std::size_t end = std::min(len, begin + SOLVE_BLOCK);
        std::optional<Failure> refused;
        spheres.clear();
        keys.clear();
        for (std::size_t i = begin; i < end; ++i, xi.next(), mi.next()) {
            const double x = *xi;
            const Complex m = *mi;
            auto n = velkor::mie::check_inputs(x, m, s.options);
            if (!n) {
                refused = Failure{at(i, std::move(n).error())};
                break;
            }
            spheres.push_back({x, m, *n});
            const double modulus = std::hypot(x * m.real(), x * m.imag());
            keys.emplace_back(m.imag() == 0.0, velkor::mie::kernel::continued_fraction_start(*n, modulus), *n);
        }
        order.resize(spheres.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::ranges::stable_sort(order, {}, [&](std::size_t k) { return keys[k]; });

        std::optional<std::pair<std::size_t, Failure>> failed;
        const auto visit_one = [&](std::size_t k, const velkor::mie::MieSolution& solution) {
            const std::size_t i = begin + k;
            try {
                visit(i, solution);
            } catch (Failure& failure) {
                if (!failed || i < failed->first) failed.emplace(i, std::move(failure));
            }
        };
        for (std::size_t g = 0; g < order.size(); g += lockstep.lanes()) {
            const std::size_t count = std::min(lockstep.lanes(), order.size() - g);
            // A group costs about as much as two or three spheres alone, so a
            // remnant of a quarter of the lanes or less is solved one by one.
            if (4 * count <= lockstep.lanes()) {
                for (std::size_t k = 0; k < count; ++k) {
                    const velkor::mie::Sphere& lone = spheres[order[g + k]];
                    visit_one(order[g + k], *workspace.solve(s.options, s.derivatives, lone.x, lone.m));
                }
                continue;
            }
            std::array<velkor::mie::Sphere, velkor::mie::kernel::MAX_LANES> group;
            for (std::size_t k = 0; k < count; ++k) group[k] = spheres[order[g + k]];
            lockstep.solve(std::span(group).first(count), s.derivatives);
            for (std::size_t k = 0; k < count; ++k) visit_one(order[g + k], lockstep.solution(k));
        }
        if (failed) throw std::move(failed->second);
        if (refused) throw std::move(*refused);
    }
}

}  // namespace velkor::bindings::mie
