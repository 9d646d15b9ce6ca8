// ensemble_parameters, ensemble_compute and ensemble_compute_batch.
//
// The parameter list of a request fixes the index by which derivatives are
// asked for: a mixture lists every component with its weight and names the
// parameters "c{i}."-qualified; a single distribution lists its one
// component without weight and unqualified.
//
// Every input array is copied in C order and its borrow released before the
// interpreter lock is released: the engine runs on private copies, so a
// caller changing its arrays meanwhile cannot disturb it.
#include "module_functions.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "distribution_spec.hpp"
#include "ensemble/engine.hpp"
#include "ensemble/ensemble.hpp"
#include "ensemble_arrays.hpp"
#include "ensemble_settings.hpp"
#include "error/error.hpp"
#include "error/format.hpp"
#include "errors.hpp"
#include "frame.hpp"
#include "call.hpp"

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

// ---- ensemble_compute -------------------------------------------------------

constexpr const char* COMPUTE_PARAMETERS[] = {
    "items", "wavelengths", "mixture", "greek", "all_orders", "mu",
    "normalized", "derivatives", "rtol", "max_panels", "allow_unvalidated", "refine_backscatter",
};
constexpr Signature COMPUTE{"ensemble_compute", COMPUTE_PARAMETERS, 12};

// The elements of an array in C order, its borrow released on return.
template <class T = double>
std::vector<T> copy_of(PyObject* array, const char* name, const char* parameter, const char* what) {
    Borrowed<T> borrowed = borrow<T>(array, name, parameter);
    return copied(borrowed, what);
}

// The requested parameters in request order; raises for an index past the
// list and for a parameter asked for twice, the first offender first.
std::vector<EnsembleParam> pick_parameters(const std::vector<EnsembleParam>& parameters,
                                           const std::vector<std::uint64_t>& requested, bool mixture) {
    std::vector<EnsembleParam> selected;
    for (const std::uint64_t index : requested) {
        if (index >= parameters.size())
            errors::raise(error::Error::invalid_input(format::format("no parameter {}", index)));
        const EnsembleParam& parameter = parameters[index];
        if (std::find(selected.begin(), selected.end(), parameter) != selected.end())
            errors::raise(error::Error::invalid_input(
                format::format("parameter {} requested twice", parameter.name(mixture))));
        selected.push_back(parameter);
    }
    return selected;
}

PyObject* ensemble_compute(PyObject*, PyObject** args) {
    const std::vector<Item> converted = items(args[0], "items");
    PyObject* wavelength_array = to_array(args[1], ArrayKind::Float64, "wavelengths");
    const bool mixture = to_bool(args[2], "mixture");
    Settings settings;
    settings.greek = to_optional_u64(args[3], "greek");
    settings.all_orders = to_bool(args[4], "all_orders");
    PyObject* mu_array = to_array(args[5], ArrayKind::Float64, "mu");
    settings.normalized = to_bool(args[6], "normalized");
    const std::vector<std::uint64_t> requested = sequence<std::uint64_t>(
        args[7], "derivatives", [](PyObject* element) { return to_u64(element, "derivatives"); });
    settings.rtol = to_double(args[8], "rtol");
    settings.max_panels = to_u64(args[9], "max_panels");
    settings.allow_unvalidated = to_bool(args[10], "allow_unvalidated");
    settings.refine_backscatter = to_bool(args[11], "refine_backscatter");

    const std::vector<Component> mixed = components(converted);
    const std::vector<double> wavelengths = copy_of(wavelength_array, "wavelength", "wavelengths", "the wavelengths");
    std::vector<double> mu = copy_of(mu_array, "mu", "mu", "the cosines");
    if (mixed.empty()) errors::raise(error::Error::invalid_input("a mixture needs a component"));
    std::vector<EnsembleParam> selected = pick_parameters(parameter_list(mixed, mixture), requested, mixture);

    const std::uint64_t n_mu = mu.size();
    const std::uint64_t P = selected.size();
    const Request request =
        expect_now(settings.options(std::move(mu), std::move(selected), wavelengths.size(), P));
    const bool has_greek = request.greek.kind() != velkor::ensemble::GreekRequest::Kind::Off;

    Arrays result = compute_released([&] {
        const std::vector<velkor::ensemble::EnsembleResult> rows =
            expect(velkor::ensemble::engine::run(mixed, wavelengths, request.options));
        return expect(arrays(rows, P, has_greek, greek_length(request.greek, rows), n_mu));
    });
    return into_dict(std::move(result));
}

// ---- ensemble_compute_batch -------------------------------------------------

constexpr const char* BATCH_PARAMETERS[] = {
    "specs", "refractive_index", "wavelengths", "greek", "all_orders", "mu",
    "normalized", "rtol", "max_panels", "allow_unvalidated", "refine_backscatter",
};
constexpr Signature BATCH{"ensemble_compute_batch", BATCH_PARAMETERS, 11};

// Every spec converts before any array is borrowed, so a malformed spec is
// reported whatever state the arrays are in. The value checks, and the
// refusal of an empty batch, are the engine's: they come after the lock is
// released.
PyObject* ensemble_compute_batch(PyObject*, PyObject** args) {
    const std::vector<Ref> specs =
        sequence<Ref>(args[0], "specs", [](PyObject* element) { return Ref::borrowed(element); });
    PyObject* index_array = to_array(args[1], ArrayKind::Complex128, "refractive_index");
    PyObject* wavelength_array = to_array(args[2], ArrayKind::Float64, "wavelengths");
    Settings settings;
    settings.greek = to_optional_u64(args[3], "greek");
    settings.all_orders = to_bool(args[4], "all_orders");
    PyObject* mu_array = to_array(args[5], ArrayKind::Float64, "mu");
    settings.normalized = to_bool(args[6], "normalized");
    settings.rtol = to_double(args[7], "rtol");
    settings.max_panels = to_u64(args[8], "max_panels");
    settings.allow_unvalidated = to_bool(args[9], "allow_unvalidated");
    settings.refine_backscatter = to_bool(args[10], "refine_backscatter");

    std::vector<velkor::ensemble::distribution::SizeDistribution> distributions;
    distributions.reserve(specs.size());
    for (const Ref& spec : specs) distributions.push_back(distribution(spec.get()));
    const std::vector<Complex> refractive_index =
        copy_of<Complex>(index_array, "refractive_index", "refractive_index", "the refractive indices");
    const std::vector<double> wavelengths = copy_of(wavelength_array, "wavelength", "wavelengths", "the wavelengths");
    std::vector<double> mu = copy_of(mu_array, "mu", "mu", "the cosines");

    const std::uint64_t n_mu = mu.size();
    // An overflowing count saturates, and the output-size guard refuses it.
    const std::uint64_t rows = product({distributions.size(), wavelengths.size()}).value_or(UINT64_MAX);
    const Request request = expect_now(settings.options(std::move(mu), {}, rows, 0));
    const bool has_greek = request.greek.kind() != velkor::ensemble::GreekRequest::Kind::Off;

    Arrays result = compute_released([&] {
        const std::vector<velkor::ensemble::EnsembleResult> results = expect(
            velkor::ensemble::engine::run_batch(distributions, refractive_index, wavelengths, request.options));
        return expect(arrays(results, 0, has_greek, greek_length(request.greek, results), n_mu));
    });
    return into_dict(std::move(result));
}

PyMethodDef definitions[] = {
    method<PARAMETERS, ensemble_parameters>(
        "ensemble_parameters(items, mixture)\n--\n\n"
        "The names of the parameters of the components (a single distribution unless `mixture`),\n"
        "in the order `ensemble_compute` indexes them."),
    method<COMPUTE, ensemble_compute>(
        "ensemble_compute(items, wavelengths, mixture, greek, all_orders, mu, normalized, derivatives, rtol, "
        "max_panels, allow_unvalidated, refine_backscatter)\n--\n\n"
        "The ensemble outputs at each wavelength: a dict of arrays `values`/`errors` (11, n),\n"
        "`d`/`d_errors` (P, 11, n), with the Greek coefficients (`greek`\u2026 (6, n, L + 1), zero-padded\n"
        "to the longest) and the phase matrix (`phase`\u2026 (4, n, n_mu)) when requested, `converged`\n"
        "(n) and `panels` (n). The Greek coefficients go up to `greek`, or every order with\n"
        "`all_orders`, or are not computed."),
    method<BATCH, ensemble_compute_batch>(
        "ensemble_compute_batch(specs, refractive_index, wavelengths, greek, all_orders, mu, normalized, rtol, "
        "max_panels, allow_unvalidated, refine_backscatter)\n--\n\n"
        "The ensemble outputs of each distribution (tagged tuples `specs`) at each wavelength, sharing\n"
        "the size nodes: as `ensemble_compute` without derivatives, one row per (distribution,\n"
        "wavelength), distribution-major."),
};

}  // namespace
}  // namespace velkor::bindings::ensemble

namespace velkor::bindings {

std::vector<PyMethodDef*> ensemble_functions() {
    return {&ensemble::definitions[0], &ensemble::definitions[1], &ensemble::definitions[2]};
}

}  // namespace velkor::bindings
