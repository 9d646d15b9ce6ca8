// mie_amplitudes: S1 and S2 of every sphere at every cosine.
#pragma once

#include <Python.h>

namespace velkor::bindings {

PyMethodDef* mie_amplitudes_definition();

}  // namespace velkor::bindings
