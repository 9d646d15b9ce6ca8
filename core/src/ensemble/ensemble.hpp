// The ensemble request: mixture components, the parameters that outputs can be
// differentiated with respect to, the options of a request, and the one
// validation that every request passes before anything is built or solved.
//
// The canonical parameter list of a mixture (component by component: the
// distribution's parameters, mode by mode with each mode's weight, then Re m,
// Im m and the component weight) fixes the index by which callers select
// derivatives. Display names are dotted: "c{}." for the component when
// qualified, "mode{}." for a mode, then the base name.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ensemble/distribution.hpp"
#include "error/error.hpp"
#include "mie/greek.hpp"

namespace velkor::ensemble {

// One member of a mixture.
struct Component {
    // One refractive index per wavelength of the request, in wavelength order.
    std::vector<std::complex<double>> refractive_index;
    distribution::SizeDistribution distribution;
    // Relative share of the mixture; finite and >= 0 once validated.
    double weight;
};

// What a derivative parameter acts on.
class ParamKind {
public:
    enum class Tag : int { Distribution = 0, MReal = 1, MImag = 2, Weight = 3 };

    // A parameter of the distribution's (or mode's) kind; the name must be
    // one of the static names of distribution::parameter_names.
    static ParamKind distribution(std::string_view name) noexcept { return {Tag::Distribution, name}; }
    static ParamKind m_real() noexcept { return {Tag::MReal, {}}; }
    static ParamKind m_imag() noexcept { return {Tag::MImag, {}}; }
    // The component weight, or a mode's weight when the parameter has a mode.
    static ParamKind weight() noexcept { return {Tag::Weight, {}}; }

    Tag tag() const noexcept { return tag_; }
    // The distribution parameter's name; empty for the other tags.
    std::string_view name() const noexcept { return name_; }
    // The last part of the display name: the parameter's name, "m_real",
    // "m_imag" or "weight".
    std::string_view base_name() const noexcept;

    // Same tag, and for Distribution the same name text.
    bool operator==(const ParamKind& other) const noexcept { return tag_ == other.tag_ && name_ == other.name_; }

private:
    ParamKind(Tag tag, std::string_view name) noexcept : tag_(tag), name_(name) {}

    Tag tag_;
    std::string_view name_;
};

// A parameter that outputs can be differentiated with respect to.
struct EnsembleParam {
    // The mode of a multimodal distribution; absent for the component as a whole.
    std::optional<std::uint64_t> mode;
    ParamKind kind;
    std::uint64_t component;

    // "c{}." when qualified, "mode{}." for a mode, then the base name.
    std::string name(bool qualified) const;

    bool operator==(const EnsembleParam&) const = default;
};

// The parameters of component i with distribution d: the distribution's
// parameters (per mode, followed by the mode's weight), Re m, Im m, and the
// component weight when with_weight.
std::vector<EnsembleParam> component_parameters(std::uint64_t component,
                                                const distribution::SizeDistribution& distribution,
                                                bool with_weight);

// The canonical parameter list of a mixture: every component's parameters,
// weights included, in component order.
std::vector<EnsembleParam> mixture_parameters(std::span<const Component> components);

// The display names of a parameter list, in its order.
std::vector<std::string> names(std::span<const EnsembleParam> parameters, bool qualified);

// Which Greek coefficients the outputs carry.
class GreekRequest {
public:
    enum class Kind : int { AllOrders = 0, Order = 1, Off = 2 };

    // Up to twice the largest number of Mie terms of each wavelength.
    static GreekRequest all_orders() noexcept { return {Kind::AllOrders, 0}; }
    // Orders 0 to L.
    static GreekRequest order(std::uint64_t L) noexcept { return {Kind::Order, L}; }
    static GreekRequest off() noexcept { return {Kind::Off, 0}; }

    Kind kind() const noexcept { return kind_; }
    // L of an Order request; 0 otherwise.
    std::uint64_t order() const noexcept { return order_; }

    bool operator==(const GreekRequest&) const = default;

private:
    GreekRequest(Kind kind, std::uint64_t order) noexcept : kind_(kind), order_(order) {}

    Kind kind_;
    std::uint64_t order_;
};

// The options of one ensemble request; written by the Python module only.
struct EnsembleOptions {
    // Pass 1 also integrates, and refines on, the Greek coefficients up to
    // this order; at most 1024.
    std::optional<std::uint64_t> refine_order;
    GreekRequest greek = GreekRequest::off();
    // Cosines of the scattering angles of the averaged phase matrix; may be empty.
    std::vector<double> mu;
    // The requested derivative parameters; every derivative output follows this order.
    std::vector<EnsembleParam> derivatives;
    // Relative tolerance of the integration, in [1e-13, 0.1].
    double rtol = 0.0;
    // Largest number of panels of one panel group in pass 1, at least 1.
    std::uint64_t max_panels = 0;
    // Greek coefficients and phase matrix in cross-section units when true.
    bool unnormalized = false;
    bool allow_unvalidated = false;
    // The backscattering cross section joins the convergence test of pass 1.
    bool refine_backscatter = false;
};

// The most real values the Greek coefficients of one call may hold (twice the
// module's MAX_MIE_VALUES): rows x length orders x 12 tables and error bars x
// (P + 1) sets. InvalidInput when an output would exceed it; a product that
// overflows exceeds it.
inline constexpr std::uint64_t MAX_GREEK_VALUES = 268435456;
error::Status check_greek_size(std::uint64_t rows, std::uint64_t length, std::uint64_t P);

// Checks a whole request before anything is built, reporting the first
// violation as InvalidInput. parameters is the full parameter list of the
// request against which options.derivatives are checked (empty in a batch).
error::Status validate(std::span<const Component> components,
                       std::span<const double> wavelengths,
                       const EnsembleOptions& options,
                       std::span<const EnsembleParam> parameters);

// One set of plain outputs of a row: its values, its error bars, or one
// derivative set. The eleven scalars are, in order: <C_ext>, <C_sca>,
// <C_abs>, <C_back>, the albedo, g, the lidar ratio, a zero, the effective
// radius, <G> and <V>.
struct Outputs {
    // greek_order + 1 orders per table, when requested.
    std::optional<mie::greek::GreekCoefficients> greek;
    // F11, F12, F33, F34 at the requested cosines, when there are any.
    std::optional<std::array<std::vector<double>, 4>> phase;
    std::array<double, 11> scalars{};
};

// One output row at one wavelength.
struct EnsembleResult {
    // One set per requested parameter, in request order, and their error bars.
    std::vector<Outputs> d;
    std::vector<Outputs> d_errors;
    std::vector<EnsembleParam> parameters;
    // (r_min, r_max) integrated for each part of the row.
    std::vector<std::pair<double, double>> ranges;
    Outputs values;
    Outputs errors;
    // Panels of the distinct panel groups of the row's parts.
    std::uint64_t panels = 0;
    // Every part of the row met rtol in pass 1.
    bool converged = false;
};

}  // namespace velkor::ensemble
