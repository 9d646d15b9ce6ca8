// mie_greek: the number of terms and the Greek coefficients of every sphere.
#pragma once

#include <Python.h>

namespace velkor::bindings {

PyMethodDef* mie_greek_definition();

}  // namespace velkor::bindings
