// Parameter lists, display names and validation of an ensemble request.
//
// Validation runs its checks in a fixed order and reports the first failure;
// everything downstream (parts, cutoffs, moments, passes 1 and 2) relies on
// what it checked. Every comparison is written so that a not-a-number fails.
#include "ensemble/ensemble.hpp"

#include <algorithm>
#include <cmath>

#include "error/format.hpp"

namespace velkor::ensemble {

namespace {

using distribution::SizeDistribution;
using error::Error;
using format::format;

// The Greek order limit shared with the single-sphere functions.
constexpr std::uint64_t max_greek_order = 2097152;
// The largest Greek order on which pass 1 may refine.
constexpr std::uint64_t max_refine_order = 1024;

// Adds one Distribution parameter for each name the distribution reports, in the order it reports
// them, all tagged with the same component and mode. That order becomes part of the canonical
// parameter index.
void append_distribution_parameters(std::vector<EnsembleParam>& out, std::uint64_t component,
                                    std::optional<std::uint64_t> mode, const SizeDistribution& distribution) {
    for (const std::string_view name : distribution.parameter_names()) {
        out.push_back({mode, ParamKind::distribution(name), component});
    }
}

// Used both for an empty component list, which is reported as a sum of 0, and for a total that is
// not finite or not positive.
Error no_positive_sum(double total) {
    return Error::invalid_input(format("the mixture weights must have a finite, positive sum, got {}", total));
}

// A list of names as the debug slot renders a list of strings:
// ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The separator is written only before the second and later items, so an empty list
        // renders as "[]".
        if (i > 0) out += ", ";
        out += format("{:?}", items[i]);
    }
    out += "]";
    return out;
}

// Checks one component in a fixed order: the distribution's own validation first, with its message
// prefixed by "component i: ", then nested multimodal modes, then the count of refractive indices,
// the weight, and finally the mode weights.
error::Status validate_component(const Component& component, std::size_t i, std::size_t wavelength_count) {
    auto inner = component.distribution.validate();
    if (!inner.ok()) return inner.error().embedded(format("component {}: ", i));

    const auto* multimodal = component.distribution.get<distribution::Multimodal>();
    if (multimodal) {
        for (const auto& mode : multimodal->modes) {
            if (mode.distribution.kind() == SizeDistribution::Kind::Multimodal) {
                return Error::invalid_input(
                    format("component {}: the modes of a multimodal distribution cannot be multimodal", i));
            }
        }
    }
    if (component.refractive_index.size() != wavelength_count) {
        return Error::invalid_input(format("component {} has {} refractive indices for {} wavelengths", i,
                                           component.refractive_index.size(), wavelength_count));
    }
    if (!(std::isfinite(component.weight) && component.weight >= 0.0)) {
        return Error::invalid_input(
            format("the weight of component {} must be finite and >= 0, got {}", i, component.weight));
    }
    if (multimodal && !multimodal->modes.empty()) {
        double sum = -0.0;
        // Any NaN or infinite mode weight makes the sum non-finite. So does overflow: two weights
        // of 1e308 add up to infinity and are refused.
        for (const auto& mode : multimodal->modes) sum += mode.weight;
        if (!std::isfinite(sum)) {
            return Error::invalid_input(format("component {}: the mode weights must have a finite sum", i));
        }
    }
    return error::ok();
}

}  // namespace

std::string_view ParamKind::base_name() const noexcept {
    switch (tag_) {
        case Tag::Distribution: return name_;
        case Tag::MReal: return "m_real";
        case Tag::MImag: return "m_imag";
        case Tag::Weight: return "weight";
    }
    // Reached only for a tag outside the four enumerators.
    return {};
}

// For example, component 1, mode 0, a weight parameter, qualified, gives "c1.mode0.weight". The
// unqualified m_real of a whole component is just "m_real".
std::string EnsembleParam::name(bool qualified) const {
    std::string out;
    if (qualified) out += format("c{}.", component);
    if (mode) out += format("mode{}.", *mode);
    out += kind.base_name();
    return out;
}

// For a bimodal distribution whose modes have two parameters each, with_weight gives 2+1+2+1 mode
// entries plus m_real, m_imag and the component weight, 9 in all.
std::vector<EnsembleParam> component_parameters(std::uint64_t component, const SizeDistribution& distribution,
                                                bool with_weight) {
    std::vector<EnsembleParam> out;
    if (const auto* multimodal = distribution.get<distribution::Multimodal>()) {
        for (std::uint64_t j = 0; j < multimodal->modes.size(); ++j) {
            append_distribution_parameters(out, component, j, multimodal->modes[j].distribution);
            out.push_back({j, ParamKind::weight(), component});
        }
    } else {
        append_distribution_parameters(out, component, std::nullopt, distribution);
    }
    out.push_back({std::nullopt, ParamKind::m_real(), component});
    out.push_back({std::nullopt, ParamKind::m_imag(), component});
    if (with_weight) out.push_back({std::nullopt, ParamKind::weight(), component});
    return out;
}

std::vector<EnsembleParam> mixture_parameters(std::span<const Component> components) {
    std::vector<EnsembleParam> out;
    for (std::uint64_t i = 0; i < components.size(); ++i) {
        // with_weight is always true here. A component's parameters therefore start at the sum of
        // the earlier components' counts.
        auto one = component_parameters(i, components[i].distribution, true);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

std::vector<std::string> names(std::span<const EnsembleParam> parameters, bool qualified) {
    std::vector<std::string> out;
    out.reserve(parameters.size());
    for (const auto& parameter : parameters) out.push_back(parameter.name(qualified));
    return out;
}

error::Status check_greek_size(std::uint64_t rows, std::uint64_t length, std::uint64_t P) {
    // rows x length saturates; only the second product's overflow refuses.
    std::uint64_t count = 0;
    // A saturated UINT64_MAX always overflows when multiplied by 12, so an overflowing rows x
    // length is still refused. Because of short-circuiting, count stops changing once an overflow
    // is seen.
    if (__builtin_mul_overflow(rows, length, &count)) count = UINT64_MAX;
    // Example: rows 1000, length 4097, P 5 gives 4,097,000 x 12 = 49,164,000, then x 6 =
    // 294,984,000. That exceeds 268,435,456, so the request is refused.
    const bool over = __builtin_mul_overflow(count, 12, &count) || __builtin_mul_overflow(count, P + 1, &count) ||
                      count > MAX_GREEK_VALUES;
    if (!over) return error::ok();
    return error::Error::invalid_input(format(
        "the Greek coefficients would exceed 2 * MAX_MIE_VALUES = {} real values", MAX_GREEK_VALUES));
}

error::Status validate(std::span<const Component> components, std::span<const double> wavelengths,
                       const EnsembleOptions& options, std::span<const EnsembleParam> parameters) {
    // The negated range test also fails on a NaN rtol, since both comparisons are false for NaN.
    // All option and wavelength checks run before any component is looked at.
    if (!(options.rtol >= 1e-13 && options.rtol <= 0.1)) {
        return Error::invalid_input(format("rtol must be in [1e-13, 0.1], got {}", options.rtol));
    }
    if (options.max_panels < 1) return Error::invalid_input("max_panels must be at least 1");
    if (options.greek.kind() == GreekRequest::Kind::Order && options.greek.order() > max_greek_order) {
        return Error::invalid_input(
            format("the Greek order must be at most {}, got {}", max_greek_order, options.greek.order()));
    }
    if (options.refine_order && *options.refine_order > max_refine_order) {
        return Error::invalid_input(
            format("refine_order must be at most {}, got {}", max_refine_order, *options.refine_order));
    }
    for (std::size_t i = 0; i < options.mu.size(); ++i) {
        // fabs of NaN compares false, so a NaN cosine is refused. Exactly -1 and 1 are accepted.
        if (!(std::fabs(options.mu[i]) <= 1.0)) {
            return Error::invalid_input(format("cosine {} must be in [-1, 1], got {}", i, options.mu[i]));
        }
    }
    for (std::size_t i = 0; i < wavelengths.size(); ++i) {
        if (!(std::isfinite(wavelengths[i]) && wavelengths[i] > 0.0)) {
            return Error::invalid_input(format("wavelength {} must be finite and > 0, got {}", i, wavelengths[i]));
        }
    }
    // An empty mixture is reported as a zero sum, but only after every option and wavelength check
    // has passed.
    if (components.empty()) return no_positive_sum(0.0);

    double total = 0.0;
    for (std::size_t i = 0; i < components.size(); ++i) {
        // VELKOR_TRY returns the first failing component's error, so later components are not
        // checked at all.
        VELKOR_TRY(validate_component(components[i], i, wavelengths.size()));
        total += components[i].weight;
    }
    // Each weight is finite and at least 0 by now, but the total can still be 0, as with weights
    // {0, 0}. It can also overflow to infinity. Both are refused.
    if (!(std::isfinite(total) && total > 0.0)) return no_positive_sum(total);

    // Component prefixes are needed as soon as names could be ambiguous or
    // the list already speaks of component weights.
    const bool qualified =
        components.size() != 1 || std::any_of(parameters.begin(), parameters.end(), [](const EnsembleParam& p) {
            // A Weight parameter without a mode is a component weight. A list built by
            // mixture_parameters always has one, so its names are always qualified. An empty
            // parameter list with one component gives unqualified names.
            return p.kind.tag() == ParamKind::Tag::Weight && !p.mode;
        });
    const auto& derivatives = options.derivatives;
    for (std::size_t k = 0; k < derivatives.size(); ++k) {
        const EnsembleParam& requested = derivatives[k];
        // Only earlier entries are searched, so the error names the second occurrence. Equality
        // compares mode, tag, name text and component.
        if (std::find(derivatives.begin(), derivatives.begin() + k, requested) != derivatives.begin() + k) {
            return Error::invalid_input(format("parameter {} requested twice", requested.name(qualified)));
        }
        // A requested parameter must match an entry of parameters exactly. The error lists every
        // display name, using the same qualification as above.
        if (std::find(parameters.begin(), parameters.end(), requested) == parameters.end()) {
            return Error::invalid_input(format("no parameter {} here; the parameters are {}",
                                               requested.name(qualified),
                                               quoted_list(names(parameters, qualified))));
        }
    }
    return error::ok();
}

}  // namespace velkor::ensemble
