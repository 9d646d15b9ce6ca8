// gauss_legendre and wigner_d.
#include "module_functions.hpp"

namespace velkor::bindings {

std::vector<PyMethodDef*> special_functions() { return {}; }

}  // namespace velkor::bindings
