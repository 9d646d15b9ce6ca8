// Input arrays read in place and result arrays that own their storage.
//
// A borrowed array holds a shared borrow in the cross-extension table for as
// long as it lives; its strided view may then be read with the interpreter
// lock released. Elements are always visited in C order of the shape,
// whatever the strides (negative, zero, Fortran order).
//
// Result arrays are NumPy arrays over a buffer the computation filled; a small
// owner object set as their base frees it, so nothing is copied into NumPy.
#pragma once

#include <Python.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "borrow.hpp"
#include "numpy_api.hpp"
#include "python.hpp"

namespace velkor::bindings {

using Complex = std::complex<double>;

// A read-only strided view of float64 or complex128 elements.
template <class T>
class StridedView {
public:
    StridedView() = default;
    explicit StridedView(PyObject* array) {
        const numpy::ArrayFields* f = numpy::fields(array);
        data_ = f->data;
        shape_.assign(f->dimensions, f->dimensions + f->nd);
        strides_.assign(f->strides, f->strides + f->nd);
        size_ = 1;
        for (auto extent : shape_) size_ *= static_cast<std::size_t>(extent);
    }

    std::size_t size() const noexcept { return size_; }
    const std::vector<Py_ssize_t>& shape() const noexcept { return shape_; }

    // The view with every axis of stride 0 cut to its first index: the
    // values of a broadcast view, each once, in C order.
    StridedView without_repeats() const {
        StridedView distinct = *this;
        distinct.size_ = 1;
        for (std::size_t axis = 0; axis < shape_.size(); ++axis) {
            if (strides_[axis] == 0 && shape_[axis] > 1) distinct.shape_[axis] = 1;
            distinct.size_ *= static_cast<std::size_t>(distinct.shape_[axis]);
        }
        return distinct;
    }

    // Walks the elements in C order.
    class Cursor {
    public:
        explicit Cursor(const StridedView& view) : view_(&view), index_(view.shape_.size(), 0) {}
        T operator*() const {
            T value;
            std::memcpy(&value, view_->data_ + offset_, sizeof(T));
            return value;
        }
        // The indices of the current element along each axis.
        const std::vector<Py_ssize_t>& position() const noexcept { return index_; }
        void next() {
            for (std::size_t axis = index_.size(); axis-- > 0;) {
                offset_ += view_->strides_[axis];
                if (++index_[axis] < view_->shape_[axis]) return;
                offset_ -= view_->strides_[axis] * view_->shape_[axis];
                index_[axis] = 0;
            }
        }

    private:
        const StridedView* view_;
        std::vector<Py_ssize_t> index_;
        Py_ssize_t offset_ = 0;
    };

    Cursor begin() const { return Cursor(*this); }

    // The elements in C order, copied.
    std::vector<T> to_vector() const {
        std::vector<T> out;
        out.reserve(size_);
        Cursor cursor = begin();
        for (std::size_t i = 0; i < size_; ++i, cursor.next()) out.push_back(*cursor);
        return out;
    }

private:
    const char* data_ = nullptr;
    std::vector<Py_ssize_t> shape_;
    std::vector<Py_ssize_t> strides_;
    std::size_t size_ = 0;
};

// An input array with a shared borrow, released on destruction.
template <class T>
class Borrowed {
public:
    Borrowed() = default;
    // `array` has the dtype of T, checked just before its layout was read
    // (into `view`); the borrow is taken by the caller (take_shared).
    Borrowed(PyObject* array, const borrow_table::Key& key, StridedView<T> view)
        : array_(array), key_(key), view_(std::move(view)), held_(true) {}
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    Borrowed(Borrowed&& other) noexcept { *this = std::move(other); }
    Borrowed& operator=(Borrowed&& other) noexcept {
        if (this != &other) {
            reset();
            array_ = other.array_;
            key_ = other.key_;
            view_ = std::move(other.view_);
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ~Borrowed() { reset(); }

    PyObject* array() const noexcept { return array_; }
    const StridedView<T>& view() const noexcept { return view_; }
    std::size_t size() const noexcept { return view_.size(); }
    const std::vector<Py_ssize_t>& shape() const noexcept { return view_.shape(); }

    void reset() {
        if (held_) borrow_table::release_shared(key_);
        held_ = false;
    }

private:
    PyObject* array_ = nullptr;
    borrow_table::Key key_{};
    StridedView<T> view_;
    bool held_ = false;
};

// Why a fallible reservation was refused.
enum class Refusal { None, AllocatorFailed, CapacityExceeded };

// A zero-filled block of `count` values from a fallible reservation; handed
// to a result array, which frees it.
template <class T>
class Buffer {
public:
    Buffer() = default;
    static Buffer zeros(std::size_t count, Refusal& refusal) {
        refusal = Refusal::None;
        Buffer buffer;
        buffer.count_ = count;
        if (count == 0) return buffer;
        if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) {
            refusal = Refusal::CapacityExceeded;
            return Buffer();
        }
        buffer.data_.reset(static_cast<T*>(std::calloc(count, sizeof(T))));
        if (!buffer.data_) {
            refusal = Refusal::AllocatorFailed;
            return Buffer();
        }
        return buffer;
    }
    static Buffer adopt(std::vector<T>&& values, Refusal& refusal) {
        Buffer buffer = zeros(values.size(), refusal);
        if (refusal == Refusal::None && !values.empty())
            std::memcpy(buffer.data_.get(), values.data(), values.size() * sizeof(T));
        return buffer;
    }

    T* data() noexcept { return data_.get(); }
    const T* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return count_; }
    std::span<T> span() noexcept { return {data_.get(), count_}; }
    T& operator[](std::size_t i) noexcept { return data_.get()[i]; }
    T* release() noexcept { return data_.release(); }

private:
    struct Free {
        void operator()(T* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
    std::size_t count_ = 0;
};

template <class T>
constexpr int type_number() {
    if constexpr (std::is_same_v<T, double>) return numpy::Float64;
    else if constexpr (std::is_same_v<T, Complex>) return numpy::Complex128;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return numpy::UInt64;
    // NumPy's booleans are one byte holding 0 or 1.
    else if constexpr (std::is_same_v<T, std::uint8_t>) return numpy::Bool;
    else static_assert(sizeof(T) == 0, "no NumPy type for this element type");
}

// A new array of `shape` over the buffer (whose size must be the product of
// the shape); on failure the buffer is freed and PythonError thrown.
PyObject* result_array(void* data, std::size_t count, int type, std::span<const Py_ssize_t> shape);
// The same over `data`, which lives in `owned` and is freed by `release(owned)`.
PyObject* result_array(void* owned, void (*release)(void*), void* data, std::size_t count, int type,
                       std::span<const Py_ssize_t> shape);

// An array over the storage of a vector, without copying it.
template <class T>
Ref to_array(std::vector<T>&& values, std::span<const Py_ssize_t> shape) {
    auto* holder = new std::vector<T>(std::move(values));
    auto release = [](void* p) { delete static_cast<std::vector<T>*>(p); };
    return Ref(result_array(holder, release, holder->data(), holder->size(), type_number<T>(), shape));
}
template <class T>
Ref to_array(std::vector<T>&& values, std::initializer_list<Py_ssize_t> shape) {
    return to_array(std::move(values), std::span<const Py_ssize_t>(shape.begin(), shape.size()));
}

template <class T>
Ref to_array(Buffer<T>&& buffer, std::initializer_list<Py_ssize_t> shape) {
    const std::size_t count = buffer.size();
    return Ref(result_array(buffer.release(), count, type_number<T>(), {shape.begin(), shape.size()}));
}
template <class T>
Ref to_array(Buffer<T>&& buffer, std::span<const Py_ssize_t> shape) {
    const std::size_t count = buffer.size();
    return Ref(result_array(buffer.release(), count, type_number<T>(), shape));
}

}  // namespace velkor::bindings
