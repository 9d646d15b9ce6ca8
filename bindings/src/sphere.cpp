/*
 * Implements the checks that sphere.hpp declares: one shape for x and m, the n_max bound, the
 * cosine range test, the largest term count over all elements, the slicing of four-row
 * phase-matrix buffers, and open, which borrows the inputs and checks them in a set order. Every
 * refusal raises or throws, so each function either returns checked data or unwinds to the call
 * frame.
 */
#include "sphere.hpp"

#include <limits>

#include "errors.hpp"

namespace velkor::bindings::mie {

MieOptions prepare(const Borrowed<double>& x, const Borrowed<Complex>& m, std::optional<std::uint64_t> n_max,
                   bool allow_unvalidated) {
    // The shapes are copied into int64 vectors only so that the message can print them.
    if (x.shape() != m.shape()) {
        const std::vector<std::int64_t> xs(x.shape().begin(), x.shape().end());
        const std::vector<std::int64_t> ms(m.shape().begin(), m.shape().end());
        raise(PyExc_ValueError,
              format::format("x and m must have one shape (broadcast them first), got {:?} and {:?}", xs, ms).c_str());
    }
    // n_max is checked only when given; when absent it passes on as nullopt.
    if (n_max)
        if (auto checked = velkor::mie::check_n_terms(*n_max); !checked) errors::raise(std::move(checked).error());
    return MieOptions{n_max, allow_unvalidated};
}

std::vector<double> cosines(const Borrowed<double>& mu) {
    return collected<double>(mu, "the cosines", [](std::size_t i, double value) {
        // Written as a negated range test so that a NaN is refused too.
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
    // Both iterators advance together with i, which relies on prepare having found one shape for x
    // and m.
    for (std::size_t i = 0; i < x.size(); ++i, xi.next(), mi.next()) {
        auto n = velkor::mie::check_inputs(*xi, *mi, options);
        // The first refused element ends the walk, its error prefixed with that element's flat
        // index.
        if (!n) return at(i, std::move(n).error());
        largest = std::max(largest, *n);
    }
    return largest;
}

std::array<std::span<double>, 4> phase_buffers(std::span<double> buffer, std::size_t row, std::size_t start,
                                               std::size_t end) {
    VELKOR_ASSERT(start <= end && end <= row && 3 * row + end <= buffer.size(), "phase-matrix slice out of range");
    std::array<std::span<double>, 4> slices;
    // Example: row = 10, start = 2, end = 5 gives [2, 5), [12, 15), [22, 25) and [32, 35); the
    // assertion needs 3 * 10 + 5 <= buffer.size().
    for (std::size_t k = 0; k < 4; ++k) slices[k] = buffer.subspan(k * row + start, end - start);
    return slices;
}

Spheres open(PyObject* x, PyObject* m, PyObject* mu, std::optional<std::uint64_t> n_max, bool derivatives,
             bool allow_unvalidated) {
    Spheres s;
    s.x = borrow<double>(x, "x");
    s.m = borrow<Complex>(m, "m");
    if (mu) s.mu = borrow<double>(mu, "mu");
    // prepare runs after x and m are borrowed and before the cosines are read, so a shape mismatch
    // or a bad n_max is reported ahead of a bad cosine.
    s.options = prepare(s.x, s.m, n_max, allow_unvalidated);
    if (mu) s.cosines = cosines(s.mu);
    s.derivatives = derivatives;
    return s;
}

}  // namespace velkor::bindings::mie
