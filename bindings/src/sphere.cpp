#include "sphere.hpp"

#include <cstdlib>
#include <limits>

#include "errors.hpp"

namespace velkor::bindings::mie {

void raise_failure(Failure failure) {
    if (auto* core = std::get_if<error::Error>(&failure.what)) errors::raise(std::move(*core));
    raise(PyExc_MemoryError, std::get<MemoryRefusal>(failure.what).text.c_str());
}

std::string refusal_text(std::size_t count, const char* what, Refusal refusal) {
    const char* reason = refusal == Refusal::CapacityExceeded
                             ? "memory allocation failed because the computed capacity exceeded the collection's maximum"
                             : "memory allocation failed because the memory allocator returned an error";
    return format::format("cannot allocate {} values for {}: {}", count, what, reason);
}

bool grantable(std::size_t bytes) {
    // Through a volatile pointer, so that the block is really asked for and
    // not folded away with its free.
    void* volatile block = std::malloc(bytes);
    const bool granted = block != nullptr;
    std::free(block);
    return granted;
}

error::Result<std::uint64_t> bounded(const char* what, std::optional<std::uint64_t> count, const char* unit,
                                     bool derivatives, std::uint64_t limit, const char* limit_name) {
    if (count && *count <= limit) return *count;
    const std::string shown = count ? format::format("{}", *count) : std::string("more than 18446744073709551615");
    return error::Error::invalid_input(format::format("{} would hold {} {}{}, more than {} = {}", what, shown, unit,
                                                      derivatives ? " (counting derivatives)" : "", limit_name,
                                                      limit));
}

std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t result = 1;
    for (std::uint64_t factor : factors)
        if (__builtin_mul_overflow(result, factor, &result)) return std::nullopt;
    return result;
}

MieOptions prepare(const Borrowed<double>& x, const Borrowed<Complex>& m, std::optional<std::uint64_t> n_max,
                   bool allow_unvalidated) {
    if (x.shape() != m.shape()) {
        const std::vector<std::int64_t> xs(x.shape().begin(), x.shape().end());
        const std::vector<std::int64_t> ms(m.shape().begin(), m.shape().end());
        raise(PyExc_ValueError,
              format::format("x and m must have one shape (broadcast them first), got {:?} and {:?}", xs, ms).c_str());
    }
    if (n_max)
        if (auto checked = velkor::mie::check_n_terms(*n_max); !checked) errors::raise(std::move(checked).error());
    return MieOptions{n_max, allow_unvalidated};
}

std::vector<double> cosines(const Borrowed<double>& mu) {
    return collected<double>(mu, "the cosines", [](std::size_t i, double value) {
        if (!(value >= -1.0 && value <= 1.0))
            errors::raise(error::Error::invalid_input(format::format(
                "element {} of mu: a cosine of the scattering angle must be in [-1, 1], got {}", i, value)));
        return value;
    });
}

error::Result<std::uint64_t> largest_n_terms(const Borrowed<double>& x, const Borrowed<Complex>& m,
                                             const MieOptions& options) {
    std::uint64_t largest = 0;
    auto xi = x.view().begin();
    auto mi = m.view().begin();
    for (std::size_t i = 0; i < x.size(); ++i, xi.next(), mi.next()) {
        auto n = velkor::mie::check_inputs(*xi, *mi, options);
        if (!n) return at(i, std::move(n).error());
        largest = std::max(largest, *n);
    }
    return largest;
}

std::array<std::span<double>, 4> phase_buffers(std::span<double> buffer, std::size_t row, std::size_t start,
                                               std::size_t end) {
    VELKOR_ASSERT(start <= end && end <= row && 3 * row + end <= buffer.size(), "phase-matrix slice out of range");
    std::array<std::span<double>, 4> slices;
    for (std::size_t k = 0; k < 4; ++k) slices[k] = buffer.subspan(k * row + start, end - start);
    return slices;
}

Spheres open(PyObject* x, PyObject* m, PyObject* mu, std::optional<std::uint64_t> n_max, bool derivatives,
             bool allow_unvalidated) {
    Spheres s;
    s.x = borrow<double>(x, "x");
    s.m = borrow<Complex>(m, "m");
    if (mu) s.mu = borrow<double>(mu, "mu");
    s.options = prepare(s.x, s.m, n_max, allow_unvalidated);
    if (mu) s.cosines = cosines(s.mu);
    s.derivatives = derivatives;
    return s;
}

PyObject* tuple(std::initializer_list<Ref*> items) {
    Ref result = owned(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items) {
        PyObject* value = item && *item ? item->release() : (Py_INCREF(Py_None), Py_None);
        PyTuple_SetItem(result.get(), i++, value);  // steals value
    }
    return result.release();
}

}  // namespace velkor::bindings::mie
