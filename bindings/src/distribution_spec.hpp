// Size distributions and mixture members as Python callers write them,
// turned into the core's SizeDistribution and Component.
//
// A distribution spec is a tagged tuple:
//   ("lognormal", median_radius, width)
//   ("gamma", effective_radius, effective_variance)
//   ("modified_gamma", alpha, b, gamma)
//   ("power_law", exponent, min_radius, max_radius)
//   ("monodisperse", radius)
//   ("tabulated", radii, densities)             two sequences of numbers
//   ("multimodal", [(weight, spec), ...])       a mode may be any spec
// Items after the last one a tag uses are ignored. Only the shape of the
// Python data is checked here: the values (signs, ranges, matching counts)
// are the engine's to validate, so a spec that converts may still be refused
// with InvalidInput later.
//
// An item of the ensemble functions is a tuple (spec, m, weight) with m a
// complex128 array holding one refractive index per wavelength in C order.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "ensemble/distribution.hpp"
#include "ensemble/ensemble.hpp"
#include "python.hpp"

namespace velkor::bindings::ensemble {

// An item after argument conversion. The references are strong: converting
// a later item may run Python code (a __float__, an __iter__) that drops the
// objects from the caller's containers.
struct Item {
    Ref spec;  // not yet converted
    Ref m;     // a complex128 ndarray
    double weight;
};

namespace detail {
// Refuses a str and an object that is no sequence, then returns an iterator
// over the object and, in `hint`, how many elements to make room for.
Ref open_sequence(PyObject* object, const char* name, std::size_t& hint);
// The next element (a new reference), or an empty Ref after the last.
Ref next_element(PyObject* iterator, const char* name);
}  // namespace detail

// Converts a sequence argument element by element, in iteration order;
// `convert` takes each element (held for the duration of the call) and
// returns a T. Failures of the sequence itself carry the note naming the
// parameter `name` (none when null); `convert` attaches its own.
template <class T, class Convert>
std::vector<T> sequence(PyObject* object, const char* name, Convert&& convert) {
    std::size_t hint = 0;
    Ref iterator = detail::open_sequence(object, name, hint);
    std::vector<T> out;
    out.reserve(hint);
    while (Ref element = detail::next_element(iterator.get(), name)) out.push_back(convert(element.get()));
    return out;
}

// The argument `items`: a sequence of (spec, m, weight) tuples; the distribution spec is
// kept as it is, m must be a complex128 array and weight a float.
std::vector<Item> items(PyObject* object, const char* name);

// One spec; raises TypeError, IndexError or ValueError for a malformed one.
velkor::ensemble::distribution::SizeDistribution distribution(PyObject* spec);

// The components of the items in order. Each item's m is borrowed only while
// that item converts: copied in C order and released, also when its spec fails.
std::vector<velkor::ensemble::Component> components(std::span<const Item> items);

}  // namespace velkor::bindings::ensemble
