// Template definitions of sphere.hpp.
#pragma once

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

template <class T>
Buffer<T> zeros(std::size_t count, const char* what) {
    Refusal refusal;
    Buffer<T> buffer = Buffer<T>::zeros(count, refusal);
    if (refusal != Refusal::None) throw Failure{MemoryRefusal{refusal_text(count, what, refusal)}};
    return buffer;
}

}  // namespace velkor::bindings::mie
