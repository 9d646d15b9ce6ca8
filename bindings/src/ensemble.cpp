// ensemble_parameters, ensemble_compute and ensemble_compute_batch.
#include "module_functions.hpp"

namespace velkor::bindings {

std::vector<PyMethodDef*> ensemble_functions() { return {}; }

}  // namespace velkor::bindings
