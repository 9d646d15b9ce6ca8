/*
 * Turns a core error into an instance of the matching exception class in velkor.errors and makes
 * it the pending Python exception. `construct` imports the module and calls the class chosen by
 * the error's kind. When that yields a non-instance or fails, `to_pyerr` produces what the
 * interpreter would raise instead, wrapping an ordinary failure in a RuntimeError. `set_pyerr`
 * makes the result pending, and `raise` also throws PythonError.
 */
#include "errors.hpp"

#include <string>

#include "python.hpp"

namespace velkor::bindings::errors {
namespace {

const char* class_name(error::Error::Kind kind) {
    switch (kind) {
        case error::Error::Kind::InvalidInput: return "InvalidInputError";
        case error::Error::Kind::NotConverged: return "NotConvergedError";
        case error::Error::Kind::OutsideValidatedDomain: return "OutsideValidatedDomainError";
    }
    VELKOR_FAULT("unknown error variant");
}

// The pending exception, normalised; clears it.
PyObject* take_pending() {
    // Normalising turns a lazily set type and value into an instance; the traceback is attached to
    // it before the fetched type and traceback references are dropped. Returns null when nothing
    // is pending.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

// Calls the class of `error` from velkor.errors; null with the failure pending.
PyObject* construct(const error::Error& error, const std::string& text) {
    Ref name(PyUnicode_FromString("velkor.errors"));
    if (!name) return nullptr;
    Ref module(PyImport_Import(name.get()));
    if (!module) return nullptr;
    Ref cls(PyObject_GetAttrString(module.get(), class_name(error.kind())));
    if (!cls) return nullptr;
    Ref message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) return nullptr;
    // NotConverged is constructed with the message plus the achieved and requested tolerances as
    // floats; the other kinds get the message alone.
    if (error.kind() == error::Error::Kind::NotConverged) {
        Ref achieved(PyFloat_FromDouble(error.achieved()));
        if (!achieved) return nullptr;
        Ref requested(PyFloat_FromDouble(error.requested()));
        if (!requested) return nullptr;
        return PyObject_CallFunctionObjArgs(cls.get(), message.get(), achieved.get(), requested.get(), nullptr);
    }
    return PyObject_CallFunctionObjArgs(cls.get(), message.get(), nullptr);
}

}  // namespace

PyObject* to_pyerr(error::Error error) {
    const std::string text = error.display();
    PyObject* made = construct(error, text);
    if (made) {
        if (PyExceptionInstance_Check(made)) return made;
        // What raising a non-instance gives: a class is raised bare, anything
        // else is a TypeError.
        if (PyExceptionClass_Check(made)) PyErr_SetNone(made);
        else PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        Py_DECREF(made);
        return take_pending();
    }
    PyObject* failure = take_pending();
    // Only Exception subclasses are wrapped; anything else, KeyboardInterrupt for one, is returned
    // as it is.
    if (!failure || !PyErr_GivenExceptionMatches(failure, PyExc_Exception)) return failure;
    PyObject* wrapped = PyObject_CallFunction(PyExc_RuntimeError, "s#", text.data(),
                                              static_cast<Py_ssize_t>(text.size()));
    // If the RuntimeError cannot be made, its own failure is returned and the original one is
    // dropped.
    if (!wrapped) {
        Py_DECREF(failure);
        return take_pending();
    }
    PyException_SetCause(wrapped, failure);  // steals failure
    return wrapped;
}

void set_pyerr(error::Error error) {
    PyObject* exception = to_pyerr(std::move(error));
    // PyErr_Restore steals all three references, so the type gets an extra one, the exception
    // passes on to_pyerr's, and PyException_GetTraceback supplies a new one or null.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
}

void raise(error::Error error) {
    set_pyerr(std::move(error));
    throw PythonError{};
}

}  // namespace velkor::bindings::errors
