// The part of NumPy's C interface that the module uses, declared here rather
// than taken from NumPy's headers so that one build serves NumPy 1.x and 2.x
// under the limited Python API. Slot indices of the `_ARRAY_API` table and
// the struct prefixes below are the same in both major versions; a test
// compares them with the headers of the installed NumPy.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velkor::bindings::numpy {

using npy_intp = Py_ssize_t;

enum Slot : int {
    GetNDArrayCVersion = 0,
    ArrayType = 2,
    BoolScalarType = 8,
    DescrFromType = 45,
    NewFromDescr = 94,
    GetEndianness = 210,
    GetNDArrayCFeatureVersion = 211,
    SetBaseObject = 282,
};

enum TypeNum : int { Bool = 0, UInt64 = 8, Float64 = 12, Complex128 = 15 };

enum Flag : int {
    C_CONTIGUOUS = 0x0001,
    F_CONTIGUOUS = 0x0002,
    ALIGNED = 0x0100,
    WRITEABLE = 0x0400,
};

// NumPy 1.15 introduced the last interface feature we rely on; NumPy 2.0 is
// the newest ABI this module knows.
inline constexpr unsigned FEATURE_VERSION_MIN = 0xc;
inline constexpr unsigned ABI_VERSION_MAX = 0x02000000;
inline constexpr int CPU_LITTLE = 1;

// Prefix of PyArrayObject (identical in NumPy 1.x and 2.x).
struct ArrayFields {
    PyObject ob_base;
    char* data;
    int nd;
    npy_intp* dimensions;
    npy_intp* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

// Prefix of PyArray_Descr up to type_num (identical in NumPy 1.x and 2.x).
struct DescrFields {
    PyObject ob_base;
    PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char flags_or_former_flags;
    int type_num;
};

// The table, imported at first use under the interpreter lock; the import
// error is set and nullptr returned when NumPy is unusable.
void** api();

// The multiarray module whose table is in use (borrowed; kept for the process).
PyObject* multiarray();

inline ArrayFields* fields(PyObject* array) { return reinterpret_cast<ArrayFields*>(array); }

// Requires api() to have succeeded.
PyTypeObject* array_type();
PyTypeObject* bool_scalar_type();
bool is_array(PyObject* object);

// A new C-contiguous, writeable array of `type` over `data`, whose storage
// belongs to `owner` (reference stolen, also on failure).
PyObject* new_array(int type, int nd, const npy_intp* dims, void* data, PyObject* owner);

}  // namespace velkor::bindings::numpy
