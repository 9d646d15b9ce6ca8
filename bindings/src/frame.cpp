/*
 * Handles arguments for the module's functions. It binds vectorcall positionals and keywords onto
 * a Signature, raising TypeErrors worded like the interpreter's, and converts bound objects into
 * C++ values. Errors unwind as PythonError with a Python exception pending. Helpers that must call
 * into Python while one is pending, such as `add_note` and `array_mismatch`, fetch it first and
 * restore it afterwards. The file also reports internal faults as a lazily created InternalFault
 * and adds functions to a module, keeping `__all__` in step.
 */
#include "frame.hpp"

#include <pthread.h>

#include <cstdio>
#include <string>

#include "error/format.hpp"
#include "numpy_api.hpp"

namespace velkor::bindings {
namespace {

// The length comes from the interpreter, not a terminator, so embedded NULs are kept.
std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw PythonError{};
    return std::string(data, static_cast<std::size_t>(size));
}

[[noreturn]] void type_error(const std::string& text) { raise(PyExc_TypeError, text.c_str()); }

const char* plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// Example: 12 parameters, all required, given 13 reads "takes 12 positional arguments but 13 were
// given"; with 2 of 3 required it reads "from 2 to 3 positional arguments".
[[noreturn]] void too_many_positional(const Signature& s, std::size_t given) {
    const std::size_t total = s.parameters.size();
    std::string takes = s.required == total
                            ? format::format("{} positional {}", total, plural(total, "argument", "arguments"))
                            : format::format("from {} to {} positional arguments", s.required, total);
    type_error(format::format("{}() takes {} but {} {} given", s.name, takes, given, plural(given, "was", "were")));
}

[[noreturn]] void missing(const Signature& s, PyObject** bound) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < s.required; ++i)
        if (!bound[i]) names.push_back(std::string("'") + s.parameters[i] + "'");
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names are joined by " and "; three or more by ", " with ", and " before the last, as
        // in 'a', 'b', and 'c'.
        if (i > 0) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        list += names[i];
    }
    type_error(format::format("{}() missing {} required positional {}: {}", s.name, names.size(),
                              plural(names.size(), "argument", "arguments"), list));
}

// The name stays a str: a NUL or a lone surrogate in it has no place in a
// C string, and the interpreter shows such a name as it is.
[[noreturn]] void unexpected_keyword(const Signature& s, PyObject* key) {
    // %S inserts str(key), so the name appears exactly as the interpreter would show it.
    Ref text = owned(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'", s.name, key));
    PyErr_SetObject(PyExc_TypeError, text.get());
    throw PythonError{};
}

// Made on the first fault and kept for the life of the process.
PyObject* fault_class = nullptr;

std::string thread_name() {
    char name[64] = {};
    // Falls back when the lookup fails or the thread has no name.
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
    return name;
}

std::string qualified_type_name(PyObject* object) {
    // PyType_GetQualName returns a new reference to the qualified name, such as "Outer.Inner" for
    // a nested class.
    Ref name(PyType_GetQualName(Py_TYPE(object)));
    if (!name) throw PythonError{};
    return utf8(name.get());
}

}  // namespace

// `bound` must hold one entry per parameter, all null on entry, because a non-null entry counts as
// already given. Keyword values follow the positionals in args, at args[nargs + k]. Example: for
// parameters (a, b), f(1, b=2) binds bound[0] = args[0] and bound[1] = args[1]. Order of checks:
// too many positionals, then each keyword (unknown, then duplicate), and missing required ones
// last.
void bind(const Signature& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** bound) {
    const std::size_t total = s.parameters.size();
    const auto positional = static_cast<std::size_t>(nargs);
    if (positional > total) too_many_positional(s, positional);
    for (std::size_t i = 0; i < positional; ++i) bound[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        std::size_t index = total;
        for (std::size_t i = 0; i < total; ++i)
            if (PyUnicode_CompareWithASCIIString(key, s.parameters[i]) == 0) index = i;
        if (index == total) unexpected_keyword(s, key);
        if (bound[index])
            type_error(format::format("{}() got multiple values for argument '{}'", s.name, s.parameters[index]));
        bound[index] = args[nargs + k];
    }
    for (std::size_t i = 0; i < s.required; ++i)
        if (!bound[i]) missing(s, bound);
}

// The pending exception stays the same object, now normalised, with the note added through its
// add_note method.
void add_note(const std::string& note) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) {
        PyObject* result = PyObject_CallMethod(value, "add_note", "s", note.c_str());
        if (result) Py_DECREF(result);
        else PyErr_Clear();  // the conversion's own exception matters more
    }
    PyErr_Restore(type, value, traceback);
}

void add_processing_note(const char* name) { add_note(format::format("while processing '{}'", name)); }

namespace {

// "expected a complex128 array, got float64 with shape (1,)": what the
// type-check message cannot say of an ndarray of the wrong dtype or rank.
std::string array_mismatch(PyObject* array, ArrayKind kind) {
    // The pending TypeError is set aside so the dtype lookup and str() can run; any failure of
    // theirs is cleared, leaving "an unknown dtype".
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    std::string dtype = "an unknown dtype";
    if (Ref d{PyObject_GetAttrString(array, "dtype")}) {
        if (Ref text{PyObject_Str(d.get())}) {
            Py_ssize_t size = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) dtype.assign(utf8, static_cast<std::size_t>(size));
        }
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    const numpy::ArrayFields* f = numpy::fields(array);
    // Tuple form as the interpreter prints it: "(3,)" for one axis, "(2, 3)" for two, "()" for
    // none.
    std::string shape = "(";
    for (int axis = 0; axis < f->nd; ++axis) {
        if (axis > 0) shape += ", ";
        shape += std::to_string(f->dimensions[axis]);
    }
    shape += f->nd == 1 ? ",)" : ")";
    const char* expected = kind == ArrayKind::Complex128 ? "a complex128 array"
                           : kind == ArrayKind::Float64 ? "a float64 array"
                                                        : "a one-dimensional float64 array";
    return format::format("expected {}, got {} with shape {}", std::string_view(expected), dtype, shape);
}

}  // namespace

// Prints first, so the fault is recorded on stderr even if the class cannot be made. The class
// derives from BaseException, so `except Exception` handlers do not catch it.
void set_fault(const error::Fault& fault) {
    std::fprintf(stderr, "velkor: internal fault in thread %s at %s:%u (%s): %s\n", thread_name().c_str(),
                 fault.where.file_name(), static_cast<unsigned>(fault.where.line()), fault.where.function_name(),
                 fault.message.c_str());
    if (!fault_class) {
        fault_class = PyErr_NewExceptionWithDoc(
            "velkor._velkor.InternalFault",
            "A violated internal invariant of velkor; never caused by input. Please report it.",
            PyExc_BaseException, nullptr);
        if (!fault_class) return;  // the failure to create it is what is raised
    }
    const char* text = fault.message.empty() ? "internal fault without a message" : fault.message.c_str();
    PyErr_SetString(fault_class, text);
}

void add_attribute(PyObject* module, const char* name, Ref value) {
    // A module without `__all__` gets a new empty list; any other lookup failure propagates. The
    // name is appended to the list before the attribute is set.
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = owned(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
    }
    if (!PyList_Check(all.get())) raise(PyExc_TypeError, "the module's __all__ is not a list");
    Ref key = owned(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), key.get()) < 0) throw PythonError{};
    if (PyObject_SetAttr(module, key.get(), value.get()) < 0) throw PythonError{};
}

void add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = owned(PyModule_GetNameObject(module));
    // The module is bound as the function's self and its name is used as __module__.
    Ref function = owned(PyCMethod_New(def, module, module_name.get(), nullptr));
    add_attribute(module, def->ml_name, std::move(function));
}

// None gets its own wording; otherwise the message reads, for example, "'int' object is not an
// instance of 'ndarray'".
void raise_wrong_type(PyObject* object, const char* expected) {
    if (object == Py_None) type_error(format::format("'None' is not an instance of '{}'", expected));
    type_error(format::format("'{}' object is not an instance of '{}'", qualified_type_name(object), expected));
}

// Returns the same object, not a converted copy. Accepted: an ndarray whose type number is float64
// or complex128 with byte order '=', '<' or '|', and for Float64Vector one axis. `mismatch` is set
// only for an ndarray of the wrong kind, so only that case gets the dtype-and-shape note.
PyObject* to_array(PyObject* object, ArrayKind kind, const char* name) {
    bool mismatch = false;
    try {
        return converting(name, [&]() -> PyObject* {
            if (!numpy::api()) throw PythonError{};
            if (!numpy::is_array(object)) raise_wrong_type(object, "ndarray");
            const auto* descr = reinterpret_cast<const numpy::DescrFields*>(numpy::fields(object)->descr);
            const bool native = descr->byteorder == '=' || descr->byteorder == '<' || descr->byteorder == '|';
            const int wanted = kind == ArrayKind::Complex128 ? numpy::Complex128 : numpy::Float64;
            const bool one_axis = kind != ArrayKind::Float64Vector || numpy::fields(object)->nd == 1;
            if (descr->type_num != wanted || !native || !one_axis) {
                mismatch = true;
                raise_wrong_type(object, "ndarray");
            }
            return object;
        });
    } catch (const PythonError&) {
        if (mismatch) add_note(array_mismatch(object, kind));
        throw;
    }
}

std::uint64_t to_u64(PyObject* object, const char* name) {
    return converting(name, [&] {
        // PyNumber_Index accepts ints and objects with __index__ but not floats; negatives and
        // values above 2^64 - 1 raise OverflowError. Since 2^64 - 1 returns the same bits as the
        // -1 error marker, PyErr_Occurred decides which it is.
        Ref index = owned(PyNumber_Index(object));
        const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
        return static_cast<std::uint64_t>(value);
    });
}

std::optional<std::uint64_t> to_optional_u64(PyObject* object, const char* name) {
    // None means absent; anything else goes through to_u64 with its checks.
    if (object == Py_None) return std::nullopt;
    return to_u64(object, name);
}

std::int32_t to_i32(PyObject* object, const char* name) {
    return converting(name, [&] {
        Ref index = owned(PyNumber_Index(object));
        const long long value = PyLong_AsLongLong(index.get());
        if (value == -1 && PyErr_Occurred()) throw PythonError{};
        // Example: 2^31 passes PyLong_AsLongLong but is refused here as too large.
        if (value < INT32_MIN) raise(PyExc_OverflowError, "number too small to fit in target type");
        if (value > INT32_MAX) raise(PyExc_OverflowError, "number too large to fit in target type");
        return static_cast<std::int32_t>(value);
    });
}

double to_double(PyObject* object, const char* name) {
    return converting(name, [&] {
        // PyFloat_AsDouble also accepts objects with __float__ or __index__; a real -1.0 is told
        // apart from failure by PyErr_Occurred.
        const double value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
        return value;
    });
}

bool to_bool(PyObject* object, const char* name) {
    return converting(name, [&] {
        // Only True, False and NumPy bool scalars are accepted; 1 or a non-empty list raises
        // TypeError instead of being judged by truthiness.
        if (object == Py_True) return true;
        if (object == Py_False) return false;
        if (!numpy::api()) throw PythonError{};
        if (!PyObject_TypeCheck(object, numpy::bool_scalar_type())) raise_wrong_type(object, "bool");
        const int truth = PyObject_IsTrue(object);
        if (truth < 0) throw PythonError{};
        return truth == 1;
    });
}

std::string to_str(PyObject* object, const char* name) {
    return converting(name, [&] {
        // PyUnicode_Check also admits subclasses of str.
        if (!PyUnicode_Check(object)) raise_wrong_type(object, "str");
        return utf8(object);
    });
}

}  // namespace velkor::bindings
