// Conversion of core errors into the exceptions of the Python module
// velkor.errors, imported anew at every conversion so that the package (or a
// test) may replace it.
#pragma once

#include <Python.h>

#include "error/error.hpp"

namespace velkor::bindings::errors {

// Returns a new reference to the exception to raise; never fails otherwise.
PyObject* to_pyerr(error::Error error);

// Sets the converted exception as the pending one.
void set_pyerr(error::Error error);

// Sets the converted exception and unwinds to the call frame.
[[noreturn]] void raise(error::Error error);

}  // namespace velkor::bindings::errors
