#include "distribution_spec.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/format.hpp"
#include "frame.hpp"
#include "call.hpp"

namespace velkor::bindings::ensemble {

namespace dist = velkor::ensemble::distribution;

namespace {

// A length only sizes the first reservation; an object's __len__ may claim
// anything, and the vector grows past this when the elements really come.
constexpr std::size_t MAX_RESERVED = 4096;

// Runs `step`, adding the note of parameter `name` to a failure when there is one.
template <class Step>
auto noted(const char* name, Step&& step) -> decltype(step()) {
    if (name) return converting(name, std::forward<Step>(step));
    return step();
}

// Item i of a tuple (borrowed: the tuple keeps it alive); IndexError past the end.
PyObject* item(PyObject* tuple, Py_ssize_t i) { return check(PyTuple_GetItem(tuple, i)); }

// "'{}' object is not an instance of '{}'" with the type's name, which for
// None is NoneType (the array conversions alone call None by its value).
[[noreturn]] void not_an_instance(PyObject* object, const char* expected) {
    if (object == Py_None)
        raise(PyExc_TypeError, format::format("'NoneType' object is not an instance of '{}'", expected).c_str());
    raise_wrong_type(object, expected);
}

// A tuple of exactly `length` items.
void expect_tuple(PyObject* object, Py_ssize_t length) {
    if (!PyTuple_Check(object)) not_an_instance(object, "tuple");
    const Py_ssize_t found = PyTuple_Size(object);
    if (found != length)
        raise(PyExc_ValueError,
              format::format("expected tuple of length {}, but got tuple of length {}", length, found).c_str());
}

// The interpreter's float conversion, without a parameter note: inside a
// spec the failure speaks for itself.
double number(PyObject* object) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
    return value;
}

std::vector<double> numbers(PyObject* object) {
    return sequence<double>(object, nullptr, number);
}

std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) throw PythonError{};
    return std::string(data, static_cast<std::size_t>(size));
}

enum class Tag { Lognormal, Gamma, ModifiedGamma, PowerLaw, Monodisperse, Tabulated, Multimodal };

Tag tag_of(std::string_view text) {
    constexpr std::pair<std::string_view, Tag> tags[] = {
        {"lognormal", Tag::Lognormal},       {"gamma", Tag::Gamma},
        {"modified_gamma", Tag::ModifiedGamma}, {"power_law", Tag::PowerLaw},
        {"monodisperse", Tag::Monodisperse}, {"tabulated", Tag::Tabulated},
        {"multimodal", Tag::Multimodal},
    };
    for (const auto& [name, tag] : tags)
        if (text == name) return tag;
    raise(PyExc_TypeError, format::format("unknown distribution kind {:?}", text).c_str());
}

struct Pair {
    double weight;
    Ref spec;
};

// The modes of a multimodal spec: every pair is converted before any mode's
// spec is looked at, so a failing pair is reported first.
std::vector<Pair> pairs_of(PyObject* modes) {
    return sequence<Pair>(modes, nullptr, [](PyObject* element) {
        expect_tuple(element, 2);
        const double weight = number(item(element, 0));
        return Pair{weight, Ref::borrowed(item(element, 1))};
    });
}

// A spec converted down to its modes: a whole distribution, or for
// "multimodal" the pairs whose specs are still to be converted.
std::variant<dist::SizeDistribution, std::vector<Pair>> shallow(PyObject* spec) {
    if (!PyTuple_Check(spec)) raise(PyExc_TypeError, "a distribution spec must be a tuple");
    PyObject* tag_object = item(spec, 0);
    if (!PyUnicode_Check(tag_object)) raise_wrong_type(tag_object, "str");
    const Tag tag = tag_of(utf8(tag_object));
    // The reads below are sequenced: a spec with several bad items reports
    // the first one.
    switch (tag) {
        case Tag::Lognormal: {
            const double median_radius = number(item(spec, 1));
            const double width = number(item(spec, 2));
            return dist::Lognormal{median_radius, width};
        }
        case Tag::Gamma: {
            const double effective_radius = number(item(spec, 1));
            const double effective_variance = number(item(spec, 2));
            return dist::Gamma{effective_radius, effective_variance};
        }
        case Tag::ModifiedGamma: {
            const double alpha = number(item(spec, 1));
            const double b = number(item(spec, 2));
            const double gamma = number(item(spec, 3));
            return dist::ModifiedGamma{alpha, b, gamma};
        }
        case Tag::PowerLaw: {
            const double exponent = number(item(spec, 1));
            const double min_radius = number(item(spec, 2));
            const double max_radius = number(item(spec, 3));
            return dist::PowerLaw{exponent, min_radius, max_radius};
        }
        case Tag::Monodisperse: return dist::Monodisperse{number(item(spec, 1))};
        case Tag::Tabulated: {
            std::vector<double> radii = numbers(item(spec, 1));
            std::vector<double> densities = numbers(item(spec, 2));
            return dist::Tabulated{std::move(radii), std::move(densities)};
        }
        case Tag::Multimodal: return pairs_of(item(spec, 1));
    }
    VELKOR_FAULT("unknown distribution tag");
}

// The interpreter's recursion limit, entered once for every mode being
// converted and left when it is done, or all at once on a failure.
class Depth {
public:
    Depth() = default;
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    ~Depth() {
        while (entered_ > 0) leave();
    }

    void enter() {
        if (Py_EnterRecursiveCall(" while converting a distribution spec")) throw PythonError{};
        ++entered_;
    }
    void leave() noexcept {
        Py_LeaveRecursiveCall();
        --entered_;
    }

private:
    std::size_t entered_ = 0;
};

// A multimodal spec under conversion: its pairs and the modes done so far.
struct Open {
    std::vector<Pair> pairs;
    dist::Multimodal built;
};

}  // namespace

namespace detail {

Ref open_sequence(PyObject* object, const char* name, std::size_t& hint) {
    return noted(name, [&] {
        if (PyUnicode_Check(object)) raise(PyExc_TypeError, "a str cannot be converted to a sequence");
        if (!PySequence_Check(object)) not_an_instance(object, "Sequence");
        const Py_ssize_t length = PyObject_Size(object);
        if (length < 0) PyErr_Clear();
        hint = length < 0 ? 0 : std::min(static_cast<std::size_t>(length), MAX_RESERVED);
        return owned(PyObject_GetIter(object));
    });
}

Ref next_element(PyObject* iterator, const char* name) {
    return noted(name, [&] {
        Ref element(PyIter_Next(iterator));
        if (!element && PyErr_Occurred()) throw PythonError{};
        return element;
    });
}

}  // namespace detail

std::vector<Item> items(PyObject* object, const char* name) {
    return sequence<Item>(object, name, [name](PyObject* element) {
        converting(name, [&] { expect_tuple(element, 3); });
        // The tuple is immutable and held, so its items live while this runs.
        PyObject* m = to_array(item(element, 1), ArrayKind::Complex128, name);
        const double weight = to_double(item(element, 2), name);
        return Item{Ref::borrowed(item(element, 0)), Ref::borrowed(m), weight};
    });
}

// Modes may nest as deep as the interpreter's recursion limit lets them,
// and a thread's stack may be small: the nesting is walked with a stack of
// open specs on the heap, never by recursion on the C stack.
dist::SizeDistribution distribution(PyObject* spec) {
    std::vector<Open> open;
    Depth depth;
    PyObject* next = spec;
    for (;;) {
        std::variant<dist::SizeDistribution, std::vector<Pair>> converted = shallow(next);
        std::optional<dist::SizeDistribution> finished;
        if (auto* pairs = std::get_if<std::vector<Pair>>(&converted)) {
            open.push_back(Open{std::move(*pairs), {}});
            open.back().built.modes.reserve(open.back().pairs.size());
        } else {
            finished.emplace(std::move(std::get<dist::SizeDistribution>(converted)));
        }
        // A finished distribution becomes the next mode of the multimodal
        // one that holds it, which is finished in turn once its last mode is.
        for (;;) {
            if (open.empty()) return std::move(*finished);
            Open& innermost = open.back();
            if (finished) {
                const double weight = innermost.pairs[innermost.built.modes.size()].weight;
                innermost.built.modes.push_back(dist::Mode{weight, std::move(*finished)});
                finished.reset();
                depth.leave();
            }
            if (innermost.built.modes.size() < innermost.pairs.size()) break;
            finished.emplace(std::move(innermost.built));
            open.pop_back();
        }
        Open& innermost = open.back();
        depth.enter();
        next = innermost.pairs[innermost.built.modes.size()].spec.get();
    }
}

std::vector<velkor::ensemble::Component> components(std::span<const Item> items) {
    std::vector<velkor::ensemble::Component> out;
    out.reserve(items.size());
    for (const Item& it : items) {
        Borrowed<Complex> m = borrow<Complex>(it.m.get(), "refractive_index", "items");
        dist::SizeDistribution distribution_of_item = distribution(it.spec.get());
        // Converting the distribution's numbers may have run Python code that
        // changed m's dtype or resized it: the copy reads a view taken after.
        Borrowed<Complex> now = borrow<Complex>(it.m.get(), "refractive_index", "items");
        std::vector<Complex> refractive_index = copied(now, "the refractive indices");
        now.reset();
        m.reset();
        out.push_back(velkor::ensemble::Component{std::move(refractive_index), std::move(distribution_of_item),
                                                  it.weight});
    }
    return out;
}

}  // namespace velkor::bindings::ensemble
