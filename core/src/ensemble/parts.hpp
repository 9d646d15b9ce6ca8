// Integration parts: the engine integrates over radius one density at a
// time, so a request's components are split into parts, one per component or
// one per mode of a multimodal component. A part records how its radius range
// is found, the range, its size moments, which requested derivative
// parameters act on it, and the weight factors that combine the parts of an
// output row: component_weight / (total weight) * mode_weight /
// mode_weight_sum.
//
// Densities that extend over all radii get two ranges from the tail cutoffs:
// the optical range (power 2, tolerance rtol / 10), which the passes may still
// widen, and a wider range for the size moments (powers 0, 2, 3, a
// thousandth of rtol but at least 1e-16), since every average is divided by N
// and its errors must stay well inside rtol.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ensemble/distribution.hpp"
#include "ensemble/ensemble.hpp"
#include "ensemble/moments.hpp"
#include "error/error.hpp"

namespace velkor::ensemble::engine {

// A power law or a table: the distribution's own closed range.
struct Bounded {
    double lo;
    double hi;
};

// A lognormal, gamma or modified-gamma density; the tail cutoffs walk
// outward from start (median_radius, effective_radius, or the peak radius
// (max(alpha, 1) / (b gamma))^(1/gamma) of the modified gamma).
struct Unbounded {
    double start;
};

// A monodisperse distribution: nothing is integrated.
struct Single {
    double radius;
};

using PartKind = std::variant<Bounded, Unbounded, Single>;

// A requested distribution parameter acting on a part: its index in the
// request's derivatives, and its slot in the density's derivative output.
struct DistributionRequest {
    std::uint64_t request;
    std::uint64_t slot;

    bool operator==(const DistributionRequest&) const = default;
};

struct Part {
    // The mode of a multimodal distribution that the part was made from.
    std::optional<std::uint64_t> mode;
    // Request indices of the component's Re m and Im m, when requested; every
    // mode of a component carries the same two.
    std::optional<std::uint64_t> m_real_request;
    std::optional<std::uint64_t> m_imag_request;
    PartKind kind;
    // In request order.
    std::vector<DistributionRequest> distribution_requests;
    // Absent for Single parts.
    std::optional<moments::SizeAverages> size_averages;
    // The component's distribution or the mode's; the components outlive the parts.
    distribution::Density density;
    std::span<const std::complex<double>> refractive_index;
    std::uint64_t component;
    double component_weight;
    // 1.0 and 1.0 for a part that is not a mode; otherwise the mode's weight
    // and the sum of the component's mode weights.
    double mode_weight;
    double mode_weight_sum;
    // The radius range integrated: Bounded's own, the optical cutoffs of an
    // Unbounded density, the radius twice for Single.
    double r_min;
    double r_max;
};

// The parts of a validated request, in component order and mode order within
// a component. A cutoff failure passes unchanged; a failure of the moments
// is prefixed with "component {}: ".
error::Result<std::vector<Part>> parts(std::span<const Component> components,
                                       std::span<const EnsembleParam> derivatives, double rtol);

}  // namespace velkor::ensemble::engine
