/*
 * Builds the test submodule, which holds two functions. One raises the Python exception that a
 * chosen core error variant maps to. The other holds a writeable entry for an array in the borrow
 * table while it calls back into Python. register_submodule creates the module, adds both
 * functions, and makes it reachable both as an attribute of the parent and through sys.modules, so
 * it can also be imported by its dotted name.
 */
#include "testing.hpp"

#include <string>

#include "borrow.hpp"
#include "error/format.hpp"
#include "errors.hpp"
#include "frame.hpp"

namespace velkor::bindings::testing {
namespace {

constexpr const char* RAISE_PARAMETERS[] = {"variant", "message", "achieved", "requested"};
// Only variant is required; the other three arrive as null when omitted.
constexpr Signature RAISE{"raise_core_error", RAISE_PARAMETERS, 1};

PyObject* raise_core_error(PyObject*, PyObject** args) {
    const std::string variant = to_str(args[0], "variant");
    // Omitted optional arguments fall back to an empty message or to 0.0.
    const std::string message = args[1] ? to_str(args[1], "message") : std::string();
    const double achieved = args[2] ? to_double(args[2], "achieved") : 0.0;
    const double requested = args[3] ? to_double(args[3], "requested") : 0.0;
    // Each known variant raises and does not return, so only an unknown name reaches the
    // ValueError below.
    if (variant == "InvalidInput") errors::raise(error::Error::invalid_input(message));
    if (variant == "NotConverged") errors::raise(error::Error::not_converged(achieved, requested));
    if (variant == "OutsideValidatedDomain") errors::raise(error::Error::outside_validated_domain(message));
    raise(PyExc_ValueError, format::format("unknown velkor::Error variant {:?}", variant).c_str());
}

constexpr const char* BORROW_PARAMETERS[] = {"x", "f"};
constexpr Signature BORROW{"with_write_borrow", BORROW_PARAMETERS, 2};

PyObject* with_write_borrow(PyObject*, PyObject** args) {
    PyObject* x = to_array(args[0], ArrayKind::Float64Vector, "x");
    PyObject* f = args[1];
    // Released by the key taken here, so a callback that reshapes x cannot
    // make the release miss.
    const borrow_table::Key key = borrow_table::key_of(x, sizeof(double));
    switch (borrow_table::acquire_writeable(x, key)) {
        // Both refusals raise before f is called, so no borrow is then held.
        case borrow_table::Outcome::NotWriteable: raise(PyExc_TypeError, borrow_table::NOT_WRITEABLE);
        case borrow_table::Outcome::AlreadyBorrowed: raise(PyExc_TypeError, borrow_table::ALREADY_BORROWED);
        case borrow_table::Outcome::Taken: break;
    }
    // f's result is returned as is, including null with f's exception pending; the borrow is
    // released on both paths before returning.
    PyObject* result = PyObject_CallNoArgs(f);
    borrow_table::release_writeable(key);
    return result;
}

PyMethodDef definitions[] = {
    method<RAISE, raise_core_error>(
        "raise_core_error(variant, message=\"\", achieved=0.0, requested=0.0)\n--\n\n"
        "For tests only, not part of the velkor API: raises the exception that the\n"
        "core error `variant` (\"InvalidInput\", \"NotConverged\" or\n"
        "\"OutsideValidatedDomain\") maps to. `message` is the payload of the text\n"
        "variants, `achieved` and `requested` that of NotConverged."),
    method<BORROW, with_write_borrow>(
        "with_write_borrow(x, f)\n--\n\n"
        "For tests only, not part of the velkor API: calls f() while holding a\n"
        "writeable borrow of the 1-D float64 array x in the cross-extension borrow\n"
        "table, as another extension could, and returns its result. Changing the\n"
        "dtype, shape or strides of x, or resizing it, inside f is not supported."),
};

}  // namespace

void register_submodule(PyObject* parent) {
    // owned throws PythonError on failure, so each step either succeeds or unwinds to the caller,
    // with each Ref releasing what it holds.
    Ref submodule = owned(PyModule_New("velkor._velkor._testing"));
    for (auto& def : definitions) add_function(submodule.get(), &def);
    // SetAttrString takes its own reference, so the parent keeps the submodule alive after the
    // local Ref is gone.
    if (PyObject_SetAttrString(parent, "_testing", submodule.get()) < 0) throw PythonError{};
    Ref sys = owned(PyImport_ImportModule("sys"));
    Ref modules = owned(PyObject_GetAttrString(sys.get(), "modules"));
    // The key string is a temporary Ref that lives to the end of the full expression, so it is
    // released only after SetItem has used it.
    if (PyObject_SetItem(modules.get(), Ref(check(PyUnicode_FromString("velkor._velkor._testing"))).get(),
                         submodule.get()) < 0)
        throw PythonError{};
}

}  // namespace velkor::bindings::testing
