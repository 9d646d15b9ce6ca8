// The test submodule: hooks that exist only for the package's own tests.
#pragma once

#include <Python.h>

namespace velkor::bindings::testing {

// Creates "velkor._velkor._testing", attaches it to `parent` and enters it in sys.modules.
void register_submodule(PyObject* parent);

}  // namespace velkor::bindings::testing
