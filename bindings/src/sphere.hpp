// What the single-sphere functions share beyond the machinery of every call
// (call.hpp): the cheap checks of x, m and the cosines made with the
// interpreter lock held, the element prefix of core errors, and one driver
// that solves the elements and hands each solution to a function's writer.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "arrays.hpp"
#include "call.hpp"
#include "errors.hpp"
#include "error/error.hpp"
#include "error/format.hpp"
#include "frame.hpp"
#include "mie/domain.hpp"

namespace velkor::bindings::mie {

using velkor::mie::MieOptions;
// The call machinery under the names the single-sphere functions were
// written with.
using bindings::borrow;
using bindings::bounded;
using bindings::Failure;
using bindings::zeros;

// One shape for x and m, n_max in [1, MAX_MIE_ORDER]; raises.
MieOptions prepare(const Borrowed<double>& x, const Borrowed<Complex>& m, std::optional<std::uint64_t> n_max,
                   bool allow_unvalidated);

// The cosines in C order, each checked to lie in [-1, 1]; raises.
std::vector<double> cosines(const Borrowed<double>& mu);

// The element prefix of a per-element core error.
inline error::Error at(std::size_t index, error::Error error) {
    return std::move(error).prefixed(format::format("element {}: ", index));
}

// The largest number of terms over all elements (0 when empty), every
// element checked in C order.
error::Result<std::uint64_t> largest_n_terms(const Borrowed<double>& x, const Borrowed<Complex>& m,
                                             const MieOptions& options);

// Outputs sized by a first pass over the elements are guarded against x or
// m changed since (by another thread, behind the borrow table): an element
// now needing more than `width` terms is refused instead of overflowing them.
inline void unchanged(std::size_t index, std::uint64_t n_terms, std::uint64_t width) {
    if (n_terms > width)
        throw Failure{error::Error::invalid_input(format::format("element {}: x or m changed during the call", index))};
}

// Slice k (k = 0..3) of four rows of length `row`: [k row + start, k row + end).
std::array<std::span<double>, 4> phase_buffers(std::span<double> buffer, std::size_t row, std::size_t start,
                                               std::size_t end);

// The inputs every single-sphere function starts from, borrowed in the
// order x, m, mu and released in reverse.
struct Spheres {
    Borrowed<double> x;
    Borrowed<Complex> m;
    Borrowed<double> mu;  // empty for the functions without cosines
    std::vector<double> cosines;
    MieOptions options;
    bool derivatives = false;

    std::size_t len() const noexcept { return x.size(); }
};

// Arguments as converted by the function: steps 2 to 4 of the common order.
Spheres open(PyObject* x, PyObject* m, PyObject* mu, std::optional<std::uint64_t> n_max, bool derivatives,
             bool allow_unvalidated);

// Solves every element of `s` and calls visit(i, solution) with its flat
// index; the solution is valid during the call only. Elements are solved
// in lockstep groups of similar size, formed within blocks of consecutive
// elements; a lone element, and a remnant too small to fill a group, take
// the one-sphere path. The failure thrown is
// the one a walk in C order would meet first: the first element that the
// checks refuse, or an earlier element whose visit throws.
template <class Visit>
void solve_each(const Spheres& s, Visit&& visit);

}  // namespace velkor::bindings::mie

#include "sphere_impl.hpp"
