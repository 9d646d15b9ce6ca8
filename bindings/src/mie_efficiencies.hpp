// mie_efficiencies: the five efficiencies of each sphere and their Jacobian.
#pragma once

#include <Python.h>

namespace velkor::bindings {

// The method definition of mie_efficiencies.
PyMethodDef* mie_efficiencies_definition();

}  // namespace velkor::bindings
