// What the single-sphere functions share: borrowing their arrays, the cheap
// checks made with the interpreter lock held, the output-size guard, fallible
// reservation of the outputs, the element prefix of core errors, and one
// driver for the order of those steps.
//
// Inside the stretch that runs without the interpreter lock no Python object
// may be made, so a failure there is thrown as a `Failure` value (a core
// error, or the record of a refused reservation) and becomes an exception
// only after the lock is back.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "arrays.hpp"
#include "errors.hpp"
#include "error/error.hpp"
#include "error/format.hpp"
#include "frame.hpp"
#include "mie/domain.hpp"

namespace velkor::bindings::mie {

using velkor::mie::MieOptions;

inline constexpr std::uint64_t MAX_MIE_VALUES = 134217728;
inline constexpr std::uint64_t MAX_REAL_VALUES = 2 * MAX_MIE_VALUES;

// A reservation refused with the lock released; becomes MemoryError.
struct MemoryRefusal {
    std::string text;
};

// The failure of a lock-released body: a core error, or a ready Python
// exception (kept as its text until the lock is back).
struct Failure {
    std::variant<error::Error, MemoryRefusal> what;
};

// With the lock held: raises the exception of a failure.
[[noreturn]] void raise_failure(Failure failure);

// The conversion's dtype check again (its TypeError noted with `parameter`,
// by default `name`), the alignment check, then a shared borrow; TypeError
// or BufferError.
template <class T>
Borrowed<T> borrow(PyObject* array, const char* name, const char* parameter = nullptr);

// `count` zeros, or a Failure thrown with MemoryError's text.
template <class T>
Buffer<T> zeros(std::size_t count, const char* what);

// The count when it is present and at most `limit`; else an InvalidInput error.
error::Result<std::uint64_t> bounded(const char* what, std::optional<std::uint64_t> count, const char* unit,
                                     bool derivatives, std::uint64_t limit, const char* limit_name);

// Checked products for the output-size guards: absent on overflow.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors);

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

// Throws the core error of a Result as a Failure; yields its value.
template <class T>
T expect(error::Result<T> result) {
    if (!result) throw Failure{std::move(result).error()};
    return std::move(result).value();
}

// Raises a core error that arose with the lock held.
template <class T>
T expect_now(error::Result<T> result) {
    if (!result) errors::raise(std::move(result).error());
    return std::move(result).value();
}

// Runs `compute` without the interpreter lock; a Failure it throws is
// raised once the lock is back.
template <class Compute>
auto compute_released(Compute&& compute) {
    try {
        return without_lock(std::forward<Compute>(compute));
    } catch (Failure& failure) {
        raise_failure(std::move(failure));
    }
}

// Solves every element of `s` and calls visit(i, solution) with its flat
// index; the solution is valid during the call only. Elements are solved
// in lockstep groups of similar size, formed within blocks of consecutive
// elements; a lone element, and a remnant too small to fill a group, take
// the one-sphere path. The failure thrown is
// the one a walk in C order would meet first: the first element that the
// checks refuse, or an earlier element whose visit throws.
template <class Visit>
void solve_each(const Spheres& s, Visit&& visit);

// A tuple of owned items; `None` where an item is empty.
PyObject* tuple(std::initializer_list<Ref*> items);

}  // namespace velkor::bindings::mie

#include "sphere_impl.hpp"
