// Template definitions of sphere.hpp.
#pragma once

#include <new>
#include <stdexcept>
#include <vector>

#include "error/format.hpp"

namespace velkor::bindings::mie {

template <class T>
Borrowed<T> borrow(PyObject* array, const char* name) {
    if (!(numpy::fields(array)->flags & numpy::ALIGNED))
        raise(PyExc_TypeError, format::format("{} must be an aligned array", name).c_str());
    const borrow::Key key = borrow::key_of(array, sizeof(T));
    if (borrow::acquire_shared(key) != borrow::Outcome::Taken)
        raise(PyExc_BufferError, format::format("{} cannot be read: {}", name, borrow::ALREADY_BORROWED).c_str());
    return Borrowed<T>(array, key);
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

template <class T>
Buffer<T> zeros(std::size_t count, const char* what) {
    Refusal refusal;
    Buffer<T> buffer = Buffer<T>::zeros(count, refusal);
    if (refusal != Refusal::None) throw Failure{MemoryRefusal{refusal_text(count, what, refusal)}};
    return buffer;
}

}  // namespace velkor::bindings::mie
