#include "arrays.hpp"

#include "error/format.hpp"

namespace velkor::bindings {
namespace {

// The base of every result array: frees the storage when the array dies.
struct Storage {
    PyObject_HEAD
    void* data;
    void (*release)(void*);
};

void storage_dealloc(PyObject* self) {
    auto* storage = reinterpret_cast<Storage*>(self);
    // An owner that was never filled holds nothing to free.
    if (storage->release) storage->release(storage->data);
    PyTypeObject* type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyType_Slot storage_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&storage_dealloc)},
    {Py_tp_doc, const_cast<char*>("Storage of a velkor result array.")},
    {0, nullptr},
};

// Only result_array makes one: an instance made from Python would own nothing.
PyType_Spec storage_spec = {"velkor._velkor.ResultStorage", sizeof(Storage), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, storage_slots};

PyObject* storage_type = nullptr;

// An empty array still needs a valid, aligned address that NumPy never reads.
alignas(16) unsigned char empty_storage[16];

void free_block(void* data) { std::free(data); }

}  // namespace

PyObject* result_array(void* data, std::size_t count, int type, std::span<const Py_ssize_t> shape) {
    return result_array(data, free_block, data, count, type, shape);
}

PyObject* result_array(void* owned, void (*release)(void*), void* data, std::size_t count, int type,
                       std::span<const Py_ssize_t> shape) {
    std::size_t product = 1;
    for (auto extent : shape) product *= static_cast<std::size_t>(extent);
    if (product != count) {
        release(owned);
        raise(PyExc_RuntimeError,
              format::format("output shape: {} values cannot take the shape {:?}", count,
                             std::vector<std::int64_t>(shape.begin(), shape.end()))
                  .c_str());
    }
    if (!numpy::api()) {
        release(owned);
        throw PythonError{};
    }
    if (!storage_type) {
        storage_type = PyType_FromSpec(&storage_spec);
        if (!storage_type) {
            release(owned);
            throw PythonError{};
        }
    }
    auto* owner = PyObject_New(Storage, reinterpret_cast<PyTypeObject*>(storage_type));
    if (!owner) {
        release(owned);
        throw PythonError{};
    }
    owner->data = owned;
    owner->release = release;
    void* address = data ? data : static_cast<void*>(empty_storage);
    return check(numpy::new_array(type, static_cast<int>(shape.size()), shape.data(), address,
                                  reinterpret_cast<PyObject*>(owner)));
}

}  // namespace velkor::bindings
