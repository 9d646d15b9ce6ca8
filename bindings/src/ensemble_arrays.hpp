// The result of the ensemble functions: the engine's rows laid out as
// row-major arrays, then handed to NumPy as a dict.
//
// Laying out runs right after the engine, with the interpreter lock still
// released, and touches no Python object; only `into_dict` needs the lock.
// With n rows, P derivative parameters, G Greek orders and n_mu cosines:
//   values, errors              (11, n)        the eleven outputs
//   d, d_errors                 (P, 11, n)
//   greek, greek_errors         (6, n, G)      alpha1..alpha4, beta1, beta2;
//   greek_d, greek_d_errors     (P, 6, n, G)   only when requested
//   phase, phase_errors         (4, n, n_mu)   F11, F12, F33, F34;
//   phase_d, phase_d_errors     (P, 4, n, n_mu) only with cosines
//   converged                   (n) bool
//   panels                      (n) uint64
// Rows with fewer Greek orders than G (all orders, several wavelengths) are
// zero-padded.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ensemble/ensemble.hpp"
#include "error/error.hpp"

namespace velkor::bindings::ensemble {

// The values, the errors, the derivatives and their errors of one kind of output.
struct Block {
    std::vector<double> values, errors, d, d_errors;
};

struct Arrays {
    std::uint64_t n = 0, P = 0, greek_len = 0, n_mu = 0;
    Block scalars;
    std::optional<Block> greek;
    std::optional<Block> phase;
    std::vector<std::uint8_t> converged;  // NumPy booleans: 0 or 1
    std::vector<std::uint64_t> panels;
};

// The number of Greek orders of the output: L + 1 for an order L; with all
// orders the longest alpha1 of the rows' values (1 without rows).
std::uint64_t greek_length(const velkor::ensemble::GreekRequest& request,
                           std::span<const velkor::ensemble::EnsembleResult> rows);

// Needs no interpreter lock. Fails only when the Greek coefficients would
// exceed 2 * MAX_MIE_VALUES real values, which only all orders can reach.
error::Result<Arrays> arrays(std::span<const velkor::ensemble::EnsembleResult> rows, std::uint64_t P,
                             bool has_greek, std::uint64_t greek_len, std::uint64_t n_mu);

// A new dict holding the arrays as NumPy arrays that take over their storage;
// raises the interpreter's exception (MemoryError when it runs out) when the
// dict, a key or an array cannot be made or the dict refuses an item. Needs
// the interpreter lock.
PyObject* into_dict(Arrays&& arrays);

}  // namespace velkor::bindings::ensemble
