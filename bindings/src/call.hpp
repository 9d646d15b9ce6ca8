// The machinery of one call that every module function shares: borrowing
// its arrays, copying or collecting their elements, fallible reservations,
// the checked products of the output-size guards, and the stretch that runs
// without the interpreter lock.
//
// Inside that stretch no Python object may be made, so a failure there is
// thrown as a `Failure` value (a core error, or the record of a refused
// reservation) and becomes an exception only after the lock is back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "arrays.hpp"
#include "error/error.hpp"
#include "error/format.hpp"
#include "errors.hpp"
#include "frame.hpp"

namespace velkor::bindings {

// The module's limit on the values of one output array, and on the real
// values of all outputs of a call.
inline constexpr std::uint64_t MAX_MIE_VALUES = 134217728;
inline constexpr std::uint64_t MAX_REAL_VALUES = 2 * MAX_MIE_VALUES;

// A reservation refused with the lock released; becomes MemoryError.
struct MemoryRefusal {
    std::string text;
};

// The failure of a lock-released body: a core error, or a ready Python
// exception (kept as its text until the lock is back).
struct Failure {
    std::variant<error::Error, MemoryRefusal> what;
};

// With the lock held: raises the exception of a failure.
[[noreturn]] void raise_failure(Failure failure);

// Why a reservation was refused, as the MemoryError texts say it.
const char* refusal_reason(Refusal refusal);
// "cannot allocate {count} values for {what}: {reason}".
std::string refusal_text(std::size_t count, const char* what, Refusal refusal);

// A shared borrow of `array` as it is now; BufferError "{name} cannot be
// read: ..." when another extension holds a writeable one.
template <class T>
Borrowed<T> take_shared(PyObject* array, const char* name) {
    const borrow_table::Key key = borrow_table::key_of(array, sizeof(T));
    StridedView<T> view(array);
    if (borrow_table::acquire_shared(key) != borrow_table::Outcome::Taken)
        raise(PyExc_BufferError, format::format("{} cannot be read: {}", name, borrow_table::ALREADY_BORROWED).c_str());
    return Borrowed<T>(array, key, std::move(view));
}

// The conversion's dtype check again (its TypeError noted with `parameter`,
// by default `name`), the alignment check, then a shared borrow; TypeError
// or BufferError.
template <class T>
Borrowed<T> borrow(PyObject* array, const char* name, const char* parameter = nullptr) {
    // Python code run since the conversion (an __index__, a __float__) may
    // have changed the dtype or resized the array, so the conversion's check
    // is made again here and the layout read right after it.
    to_array(array, std::is_same_v<T, Complex> ? ArrayKind::Complex128 : ArrayKind::Float64,
             parameter ? parameter : name);
    if (!(numpy::fields(array)->flags & numpy::ALIGNED))
        raise(PyExc_TypeError, format::format("{} must be an aligned array", name).c_str());
    return take_shared<T>(array, name);
}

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

// `count` zeros, or a Failure thrown with MemoryError's text.
template <class T>
Buffer<T> zeros(std::size_t count, const char* what) {
    Refusal refusal;
    Buffer<T> buffer = Buffer<T>::zeros(count, refusal);
    if (refusal != Refusal::None) throw Failure{MemoryRefusal{refusal_text(count, what, refusal)}};
    return buffer;
}

// The count when it is present and at most `limit`; else an InvalidInput error.
error::Result<std::uint64_t> bounded(const char* what, std::optional<std::uint64_t> count, const char* unit,
                                     bool derivatives, std::uint64_t limit, const char* limit_name);

// Checked products for the output-size guards: absent on overflow.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors);

// Throws the core error of a Result as a Failure; yields its value.
template <class T>
T expect(error::Result<T> result) {
    if (!result) throw Failure{std::move(result).error()};
    return std::move(result).value();
}

// Raises a core error that arose with the lock held.
template <class T>
T expect_now(error::Result<T> result) {
    if (!result) errors::raise(std::move(result).error());
    return std::move(result).value();
}

// Runs `compute` without the interpreter lock; a Failure it throws is
// raised once the lock is back.
template <class Compute>
auto compute_released(Compute&& compute) {
    try {
        return without_lock(std::forward<Compute>(compute));
    } catch (Failure& failure) {
        raise_failure(std::move(failure));
    }
}

// A tuple of owned items; `None` where an item is empty.
PyObject* tuple(std::initializer_list<Ref*> items);

}  // namespace velkor::bindings
