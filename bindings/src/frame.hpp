// The frame that every module function runs in: fast-call entry, binding of
// positional and keyword arguments with the interpreter's own TypeError
// wording, conversions with a "while processing" note naming the parameter,
// and the trap that turns internal faults into an exception outside the
// Exception hierarchy and memory exhaustion into MemoryError.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "error/fault.hpp"
#include "python.hpp"

namespace velkor::bindings {

inline constexpr std::size_t MAX_PARAMETERS = 16;

struct Signature {
    const char* name;
    std::span<const char* const> parameters;
    std::size_t required;  // the leading parameters without a default
};

// Fills bound[i] with a borrowed reference for each given parameter and
// nullptr for an omitted optional one.
void bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** bound);

// Reports a fault on standard error and sets the fault exception.
void set_fault(const error::Fault& fault);

// Runs `body` and turns every way out of it into a Python result.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const error::Fault& fault) {
        set_fault(fault);
        return nullptr;
    } catch (const std::bad_alloc&) {
        // Memory ran out outside the fallible reservations, on this thread or
        // in a worker whose exception was carried back. A released stretch
        // takes the lock back as it unwinds (ReleasedLock), so it is held
        // here; what was built is freed on the way, nothing is returned.
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        set_fault(error::Fault{e.what(), std::source_location::current()});
        return nullptr;
    }
}

using Body = PyObject* (*)(PyObject* self, PyObject** bound);

template <const Signature& S, Body F>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    static_assert(S.parameters.size() <= MAX_PARAMETERS);
    return guarded([&] {
        PyObject* bound[MAX_PARAMETERS] = {};
        bind(S, args, nargs, kwnames, bound);
        return F(self, bound);
    });
}

template <const Signature& S, Body F>
PyMethodDef method(const char* doc) {
    return PyMethodDef{S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<S, F>)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}

// Appends `name` to the module's __all__ (creating the list) and sets the attribute.
void add_attribute(PyObject* module, const char* name, Ref value);
// Creates a built-in function bound to `module` and adds it under its name.
void add_function(PyObject* module, PyMethodDef* def);

// Adds a note to the pending exception, if it can.
void add_note(const std::string& note);
// Adds "while processing '<name>'" to the pending exception, if it can.
void add_processing_note(const char* name);

// Conversions. Each runs inside `converting(name, ...)`, which attaches the
// note "while processing '<name>'" to a failure.
template <class Convert>
auto converting(const char* name, Convert&& convert) -> decltype(convert()) {
    try {
        return convert();
    } catch (const PythonError&) {
        add_processing_note(name);
        throw;
    }
}

enum class ArrayKind { Float64, Complex128, Float64Vector };

// A borrowed reference to an ndarray of the kind asked for.
PyObject* to_array(PyObject* object, ArrayKind kind, const char* name);
std::uint64_t to_u64(PyObject* object, const char* name);
std::optional<std::uint64_t> to_optional_u64(PyObject* object, const char* name);
std::int32_t to_i32(PyObject* object, const char* name);
double to_double(PyObject* object, const char* name);
bool to_bool(PyObject* object, const char* name);
std::string to_str(PyObject* object, const char* name);

// "'{}' object is not an instance of '{}'" for `object` and the expected type.
[[noreturn]] void raise_wrong_type(PyObject* object, const char* expected);

}  // namespace velkor::bindings
