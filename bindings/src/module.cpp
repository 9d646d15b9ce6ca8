// Module definition and start-up: multi-phase initialisation with one
// execution slot, which creates the attributes in a fixed order (each also
// listed in __all__) and attaches the test submodule.
#include <Python.h>

#include "frame.hpp"
#include "mie/domain.hpp"
#include "mie/greek.hpp"
#include "special/gauss_legendre.hpp"
#include "module_functions.hpp"
#include "call.hpp"
#include "testing.hpp"

namespace velkor::bindings {
namespace {

// owned throws PythonError when the integer object cannot be created, so start-up unwinds instead
// of adding a null attribute.
void add_int(PyObject* module, const char* name, long long value) {
    add_attribute(module, name, owned(PyLong_FromLongLong(value)));
}

// The lambda returns a new reference to None on success; a null result from guarded is reported to
// the interpreter as a failed exec with -1, and otherwise that reference is dropped before
// returning 0.
int exec_module(PyObject* module) noexcept {
    PyObject* result = guarded([&]() -> PyObject* {
        add_attribute(module, "__version__", owned(PyUnicode_FromString(VELKOR_VERSION)));
        add_int(module, "MAX_GAUSS_LEGENDRE_POINTS", special::gauss_legendre::MAX_GAUSS_LEGENDRE_POINTS);
        add_int(module, "MAX_WIGNER_D_VALUES", MAX_WIGNER_D_VALUES);
        // Each group's constants are added just before its functions, so the attribute order
        // follows the groups of module_functions.hpp.
        for (PyMethodDef* def : special_functions()) add_function(module, def);
        add_int(module, "MAX_MIE_ORDER", velkor::mie::MAX_MIE_ORDER);
        add_int(module, "MAX_MIE_VALUES", MAX_MIE_VALUES);
        for (PyMethodDef* def : mie_functions()) add_function(module, def);
        add_int(module, "MAX_GREEK_ORDER", velkor::mie::greek::MAX_GREEK_ORDER);
        for (PyMethodDef* def : mie_matrix_functions()) add_function(module, def);
        for (PyMethodDef* def : ensemble_functions()) add_function(module, def);
        testing::register_submodule(module);
        Py_INCREF(Py_None);
        return Py_None;
    });
    if (!result) return -1;
    Py_DECREF(result);
    return 0;
}

// Only an exec slot is given, so the interpreter creates the module object itself and then runs
// exec_module on it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// A size of 0 asks for no per-module state; the null method table leaves every function to
// exec_module.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_velkor", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velkor::bindings

// Returns the definition, not a module, which selects multi-phase initialisation; the name after
// PyInit_ must match "_velkor".
extern "C" PyMODINIT_FUNC PyInit__velkor() { return PyModuleDef_Init(&velkor::bindings::definition); }
