// The cross-extension borrow table: extensions that read NumPy arrays in
// place with the interpreter lock released register shared (read) and
// writeable borrows here, so that one cannot write what another is reading.
// The table lives in a versioned capsule stored on NumPy's multiarray module
// and is shared by every extension that speaks the same protocol.
//
// A borrow is keyed by the memory that owns the data, the byte range the view
// spans, the greatest common divisor of its strides and its item size: two
// views conflict only when they may touch a common byte, so x[::2] and
// x[1::2] coexist while x[::2] and x[2::2] do not.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velkor::bindings::borrow_table {

struct Key {
    std::uintptr_t owner;
    std::intptr_t start;
    std::intptr_t end;  // one past the last byte; start == end for an empty view
    std::intptr_t gcd;  // of the strides of axes longer than 1; 0 for a single element
    std::intptr_t itemsize;
};

// `itemsize` is that of the array's dtype, which the caller has checked.
Key key_of(PyObject* array, std::intptr_t itemsize);

enum class Outcome { Taken, AlreadyBorrowed, NotWriteable };

// With the interpreter lock held. Failing to reach the table is a fault.
Outcome acquire_shared(const Key& key);
Outcome acquire_writeable(PyObject* array, const Key& key);
void release_shared(const Key& key);
void release_writeable(const Key& key);

inline constexpr const char* ALREADY_BORROWED = "The given array is already borrowed";
inline constexpr const char* NOT_WRITEABLE = "The given array is not writeable";

}  // namespace velkor::bindings::borrow_table
