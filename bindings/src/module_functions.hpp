// The functions of the module, grouped by the place they take among its
// attributes; each group lists only what is built.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace velkor::bindings {

// The most values one wigner_d call returns.
inline constexpr std::uint64_t MAX_WIGNER_D_VALUES = 268435456;

// gauss_legendre, wigner_d
std::vector<PyMethodDef*> special_functions();
// mie_default_n_max, mie_efficiencies, mie_coefficients, mie_amplitudes
std::vector<PyMethodDef*> mie_functions();
// mie_phase_matrix, mie_greek
std::vector<PyMethodDef*> mie_matrix_functions();
// ensemble_parameters, ensemble_compute, ensemble_compute_batch
std::vector<PyMethodDef*> ensemble_functions();

}  // namespace velkor::bindings
