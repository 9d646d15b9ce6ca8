// Small tools for the Python side: an owning reference, the C++ exception by
// which a set Python error unwinds to the call frame, and the guard that
// releases the interpreter lock around a computation.
#pragma once

#include <Python.h>

#include <utility>

namespace velkor::bindings {

// An owned (strong) reference, released when it goes out of scope.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    static Ref borrowed(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// Thrown after a Python exception has been set; the call frame returns NULL.
struct PythonError {};

// Throws PythonError when `object` is null (an exception is then pending).
inline PyObject* check(PyObject* object) {
    if (!object) throw PythonError{};
    return object;
}
inline Ref owned(PyObject* object) { return Ref(check(object)); }

[[noreturn]] inline void raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw PythonError{};
}

// Releases the interpreter lock for its lifetime. No Python object may be
// touched meanwhile; the destructor takes the lock back, also when a fault
// unwinds through it.
class ReleasedLock {
public:
    ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    ~ReleasedLock() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// Runs `work` with the interpreter lock released and returns its result.
template <class Work>
auto without_lock(Work&& work) {
    ReleasedLock released;
    return std::forward<Work>(work)();
}

}  // namespace velkor::bindings
