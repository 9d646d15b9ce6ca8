// mie_phase_matrix: F11, F12, F33, F34 of every sphere at every cosine.
#pragma once

#include <Python.h>

namespace velkor::bindings {

PyMethodDef* mie_phase_matrix_definition();

}  // namespace velkor::bindings
