// ensemble_parameters, ensemble_compute and ensemble_compute_batch.
//
// The parameter list of a request fixes the index by which derivatives are
// asked for: a mixture lists every component with its weight and names the
// parameters "c{i}."-qualified; a single distribution lists its one
// component without weight and unqualified.
#include "module_functions.hpp"

#include <string>
#include <vector>

#include "distribution_spec.hpp"
#include "ensemble/ensemble.hpp"
#include "error/error.hpp"
#include "error/format.hpp"
#include "errors.hpp"
#include "frame.hpp"

namespace velkor::bindings::ensemble {
namespace {

using velkor::ensemble::Component;
using velkor::ensemble::EnsembleParam;

// The full parameter list of a non-empty list of components; raises when a
// single distribution is asked for with more than one.
std::vector<EnsembleParam> parameter_list(const std::vector<Component>& components, bool mixture) {
    if (mixture) return velkor::ensemble::mixture_parameters(components);
    if (components.size() != 1)
        errors::raise(error::Error::invalid_input(
            format::format("a single distribution needs exactly one component, got {}", components.size())));
    return velkor::ensemble::component_parameters(0, components[0].distribution, false);
}

// ---- ensemble_parameters ----------------------------------------------------

constexpr const char* PARAMETERS_PARAMETERS[] = {"items", "mixture"};
constexpr Signature PARAMETERS{"ensemble_parameters", PARAMETERS_PARAMETERS, 2};

// Cheap enough to keep the interpreter lock throughout.
PyObject* ensemble_parameters(PyObject*, PyObject** args) {
    const std::vector<Item> converted = items(args[0], "items");
    const bool mixture = to_bool(args[1], "mixture");
    const std::vector<Component> mixed = components(converted);
    std::vector<EnsembleParam> parameters;
    if (!mixed.empty()) parameters = parameter_list(mixed, mixture);
    Ref list = owned(PyList_New(0));
    for (const std::string& name : velkor::ensemble::names(parameters, mixture)) {
        Ref text = owned(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        if (PyList_Append(list.get(), text.get()) < 0) throw PythonError{};
    }
    return list.release();
}

PyMethodDef definitions[] = {
    method<PARAMETERS, ensemble_parameters>(
        "ensemble_parameters(items, mixture)\n--\n\n"
        "The names of the parameters of the components (a single distribution unless `mixture`),\n"
        "in the order `ensemble_compute` indexes them."),
};

}  // namespace
}  // namespace velkor::bindings::ensemble

namespace velkor::bindings {

std::vector<PyMethodDef*> ensemble_functions() {
    // ensemble_parameters, ensemble_compute, ensemble_compute_batch
    return {&ensemble::definitions[0]};
}

}  // namespace velkor::bindings
