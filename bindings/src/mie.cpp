// The single-sphere functions.
#include "module_functions.hpp"

namespace velkor::bindings {

std::vector<PyMethodDef*> mie_functions() { return {}; }
std::vector<PyMethodDef*> mie_matrix_functions() { return {}; }

}  // namespace velkor::bindings
