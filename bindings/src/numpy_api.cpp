/*
 * Locates NumPy's C function table at first use through the _ARRAY_API capsule of the multiarray
 * module, refusing it unless the ABI version, feature version and byte order all pass. The table
 * and the module are cached in file-level pointers that only api() fills. Every other function
 * here indexes that table directly, so api() must have returned non-null before any of them is
 * called. new_array wraps storage owned by another object as a C-contiguous NumPy array, with the
 * owner set as the array's base.
 */
#include "numpy_api.hpp"

#include "python.hpp"

namespace velkor::bindings::numpy {
namespace {

// Stays null until a load succeeds; load returns null on any failure, so the next api() call tries
// again from the start.
void** table = nullptr;
PyObject* multiarray_module = nullptr;

// numpy._core.multiarray is NumPy 2's home of the table; numpy.core is
// tried only when that module does not exist (NumPy 1.x).
PyObject* import_multiarray() {
    PyObject* module = PyImport_ImportModule("numpy._core.multiarray");
    // Any failure of the first import other than ImportError is passed on unchanged, with its
    // exception still set.
    if (module || !PyErr_ExceptionMatches(PyExc_ImportError)) return module;
    PyErr_Clear();
    return PyImport_ImportModule("numpy.core.multiarray");
}

void** load() {
    Ref module(import_multiarray());
    if (!module) return nullptr;
    Ref capsule(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
    if (!capsule) return nullptr;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "numpy's _ARRAY_API is not a capsule");
        return nullptr;
    }
    auto** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (!api) return nullptr;

    using VersionFn = unsigned (*)();
    using EndianFn = int (*)();
    // Each slot is cast to its C signature before it is called; an ABI newer than ABI_VERSION_MAX
    // is refused, since the slot layout declared in the header is only known up to it.
    const unsigned abi = reinterpret_cast<VersionFn>(api[GetNDArrayCVersion])();
    if (abi > ABI_VERSION_MAX) {
        PyErr_Format(PyExc_RuntimeError, "numpy ABI version 0x%x is newer than the supported 0x%x", abi,
                     ABI_VERSION_MAX);
        return nullptr;
    }
    const unsigned feature = reinterpret_cast<VersionFn>(api[GetNDArrayCFeatureVersion])();
    if (feature < FEATURE_VERSION_MIN) {
        PyErr_Format(PyExc_RuntimeError, "numpy API version 0x%x is older than the required 0x%x (numpy 1.15)",
                     feature, FEATURE_VERSION_MIN);
        return nullptr;
    }
    if (reinterpret_cast<EndianFn>(api[GetEndianness])() != CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError, "numpy reports a byte order other than little-endian");
        return nullptr;
    }
    // The module is kept for the process only once every check has passed; on each earlier return
    // the Ref drops it.
    multiarray_module = module.release();
    return api;
}

}  // namespace

void** api() {
    // The interpreter lock serialises first use; a failed import is retried
    // at the next call.
    if (!table) table = load();
    return table;
}

PyObject* multiarray() { return multiarray_module; }

// Reads the cached table without loading it, so api() must already have succeeded.
PyTypeObject* array_type() { return static_cast<PyTypeObject*>(table[ArrayType]); }
PyTypeObject* bool_scalar_type() { return static_cast<PyTypeObject*>(table[BoolScalarType]); }

bool is_array(PyObject* object) {
    return PyObject_TypeCheck(object, array_type());
}

PyObject* new_array(int type, int nd, const npy_intp* dims, void* data, PyObject* owner) {
    using DescrFromTypeFn = PyObject* (*)(int);
    using NewFromDescrFn = PyObject* (*)(PyTypeObject*, PyObject*, int, const npy_intp*, const npy_intp*, void*,
                                         int, PyObject*);
    using SetBaseFn = int (*)(PyObject*, PyObject*);
    // owner is given up on every failure path: by hand when the descriptor or the array cannot be
    // made, and through SetBaseObject, which takes it over, in the last case.
    PyObject* descr = reinterpret_cast<DescrFromTypeFn>(table[DescrFromType])(type);
    if (!descr) {
        Py_DECREF(owner);
        return nullptr;
    }
    // NewFromDescr steals the descriptor.
    PyObject* array = reinterpret_cast<NewFromDescrFn>(table[NewFromDescr])(
        array_type(), descr, nd, dims, nullptr, data, C_CONTIGUOUS | ALIGNED | WRITEABLE, nullptr);
    if (!array) {
        Py_DECREF(owner);
        return nullptr;
    }
    if (reinterpret_cast<SetBaseFn>(table[SetBaseObject])(array, owner) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace velkor::bindings::numpy
