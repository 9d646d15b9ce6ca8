// Validation and density evaluation of the size distributions.
//
// Densities are formed as rho = exp(L) with L = ln rho, written relative to x0
// so that neither r^p nor exp(-r/(ab)) overflows on its own for radii far from
// 1; the derivative factors d L / d theta are multiplied by rho only after
// exp(L) has been formed. Every check is written so that a not-a-number fails.
#include "ensemble/distribution.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error/fault.hpp"
#include "error/format.hpp"

namespace velkor::ensemble::distribution {

namespace {

using error::Error;
using error::Status;
using format::format;

constexpr std::string_view lognormal_names[] = {"median_radius", "width"};
constexpr std::string_view gamma_names[] = {"effective_radius", "effective_variance"};
constexpr std::string_view modified_gamma_names[] = {"alpha", "b", "gamma"};
constexpr std::string_view power_law_names[] = {"exponent"};
constexpr std::string_view monodisperse_names[] = {"radius"};

constexpr const char* multimodal_unreachable =
    "internal error: entered unreachable code: multimodal distributions are split";

constexpr double infinity = std::numeric_limits<double>::infinity();

bool positive(double value) { return std::isfinite(value) && value > 0.0; }

Error not_positive(std::string_view name, double value) {
    return Error::invalid_input(format("{} must be finite and > 0, got {}", name, value));
}

Status check_positive(std::string_view name, double value) {
    if (!positive(value)) return not_positive(name, value);
    return error::ok();
}

// Derivatives of one density: d rho / d theta_k = rho * dlog[k]. The slots
// that out reaches up to the third get the kind's derivatives and zeros past
// them. A density that underflowed to 0 has zero derivatives even where the
// logarithmic factor has overflowed.
template <class Real, std::size_t P>
void write_derivatives(std::span<Real> out, Real rho, const std::array<Real, P>& dlog) {
    const std::size_t reach = std::min<std::size_t>(out.size(), 3);
    for (std::size_t k = 0; k < reach; ++k) {
        out[k] = (k < P && rho != Real(0)) ? rho * dlog[k] : Real(0);
    }
}

template <class Real>
Real lognormal_density(const Lognormal& d, Real x0, Real r, std::span<Real> out) {
    using std::exp, std::log;
    const Real s = log(Real(d.width));
    const Real u = log(r) - log(Real(d.median_radius));
    const Real rho = exp(-(u * u) / (Real(2) * (s * s)) - log(s) - log(r / x0));
    const std::array<Real, 2> dlog = {
        u / ((s * s) * Real(d.median_radius)),
        ((u * u) / ((s * s) * s) - Real(1) / s) / Real(d.width),
    };
    write_derivatives(out, rho, dlog);
    return rho;
}

template <class Real>
Real gamma_density(const Gamma& d, Real x0, Real r, std::span<Real> out) {
    using std::exp, std::log;
    const Real a = d.effective_radius;
    const Real b = d.effective_variance;
    const Real ab = a * b;
    const Real log_ratio = log(r / x0);
    const Real rho = exp(((Real(1) - Real(3) * b) / b) * log_ratio - (r - x0) / ab);
    const std::array<Real, 2> dlog = {
        (r - x0) * b / (ab * ab),
        (r - x0) * a / (ab * ab) - log_ratio / (b * b),
    };
    write_derivatives(out, rho, dlog);
    return rho;
}

template <class Real>
Real modified_gamma_density(const ModifiedGamma& d, Real x0, Real r, std::span<Real> out) {
    using std::exp, std::log, std::pow;
    const Real alpha = d.alpha;
    const Real b = d.b;
    const Real gamma = d.gamma;
    const Real r_gamma = pow(r, gamma);
    const Real x0_gamma = pow(x0, gamma);
    const Real log_ratio = log(r / x0);
    const Real rho = exp(alpha * log_ratio - b * (r_gamma - x0_gamma));
    const std::array<Real, 3> dlog = {
        log_ratio,
        -(r_gamma - x0_gamma),
        -(b * (r_gamma * log(r) - x0_gamma * log(x0))),
    };
    write_derivatives(out, rho, dlog);
    return rho;
}

template <class Real>
Real power_law_density(const PowerLaw& d, Real x0, Real r, std::span<Real> out) {
    using std::exp, std::log;
    // Both ends belong to the range: the panels of a power-law part end on them.
    if (!(r >= Real(d.min_radius) && r <= Real(d.max_radius))) {
        std::fill(out.begin(), out.end(), Real(0));
        return Real(0);
    }
    const Real log_ratio = log(r / x0);
    const Real rho = exp(-Real(d.exponent) * log_ratio);
    const std::array<Real, 1> dlog = {-log_ratio};
    write_derivatives(out, rho, dlog);
    return rho;
}

template <class Real>
Real monodisperse_density(std::span<Real> out) {
    using std::exp;
    const Real rho = exp(Real(0));
    const std::array<Real, 1> dlog = {Real(0)};
    write_derivatives(out, rho, dlog);
    return rho;
}

template <class Real>
Real tabulated_density(const Tabulated& d, Real r, std::span<Real> out) {
    std::fill(out.begin(), out.end(), Real(0));
    const auto& radii = d.radii;
    const auto& densities = d.densities;
    const std::size_t n = radii.size();
    if (r < Real(radii.front()) || r > Real(radii.back())) return Real(0);
    // (d_k - d_{k-1}) + d_{k-1} need not give d_k back when the two densities
    // differ greatly in size; the last point must still read as its density.
    if (r == Real(radii.back())) return Real(densities.back());
    const auto c = static_cast<std::size_t>(std::upper_bound(radii.begin(), radii.end(), r) - radii.begin());
    const std::size_t k = std::clamp<std::size_t>(c, 1, n - 1);
    const Real t = (r - Real(radii[k - 1])) / (Real(radii[k]) - Real(radii[k - 1]));
    return (Real(densities[k]) - Real(densities[k - 1])) * t + Real(densities[k - 1]);
}

Status validate_tabulated(const Tabulated& d) {
    const std::size_t n = d.radii.size();
    if (n < 2 || d.densities.size() != n) {
        return Error::invalid_input(format(
            "a tabulated distribution needs at least 2 points and as many densities as radii, got {} radii and {} densities",
            n, d.densities.size()));
    }
    for (const double radius : d.radii) VELKOR_TRY(check_positive("radius", radius));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!(d.radii[i] < d.radii[i + 1])) return Error::invalid_input("tabulated radii must increase");
    }
    for (const double density : d.densities) {
        if (!(std::isfinite(density) && density >= 0.0)) {
            return Error::invalid_input("tabulated densities must be finite and >= 0");
        }
    }
    if (std::none_of(d.densities.begin(), d.densities.end(), [](double density) { return density != 0.0; })) {
        return Error::invalid_input("tabulated densities must not all be 0");
    }
    return error::ok();
}

// A copy of a distribution without its modes: a multimodal one comes out empty.
SizeDistribution without_modes(const SizeDistribution& d) {
    return std::visit(
        [](const auto& value) -> SizeDistribution {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Multimodal>) return Multimodal{};
            else return value;
        },
        d.value());
}

}  // namespace

std::span<const std::string_view> parameter_names(SizeDistribution::Kind kind) noexcept {
    using Kind = SizeDistribution::Kind;
    switch (kind) {
        case Kind::Lognormal: return lognormal_names;
        case Kind::Gamma: return gamma_names;
        case Kind::ModifiedGamma: return modified_gamma_names;
        case Kind::PowerLaw: return power_law_names;
        case Kind::Monodisperse: return monodisperse_names;
        case Kind::Tabulated:
        case Kind::Multimodal: return {};
    }
    return {};
}

std::span<const std::string_view> SizeDistribution::parameter_names() const noexcept {
    return distribution::parameter_names(kind());
}

namespace {

// The checks of one distribution, not of its modes: of a multimodal one only
// that it has a mode.
Status own_checks(const SizeDistribution& distribution) {
    using Kind = SizeDistribution::Kind;
    const SizeDistribution::Value& value = distribution.value();
    switch (distribution.kind()) {
        case Kind::Lognormal: {
            const auto& d = std::get<Lognormal>(value);
            VELKOR_TRY(check_positive("median_radius", d.median_radius));
            if (!(std::isfinite(d.width) && d.width > 1.0)) {
                return Error::invalid_input(format("the lognormal width must be finite and > 1, got {}", d.width));
            }
            return error::ok();
        }
        case Kind::Gamma: {
            const auto& d = std::get<Gamma>(value);
            VELKOR_TRY(check_positive("effective_radius", d.effective_radius));
            if (!(d.effective_variance > 0.0 && d.effective_variance < 0.5)) {
                return Error::invalid_input(
                    format("effective_variance must be in (0, 0.5), got {}", d.effective_variance));
            }
            return error::ok();
        }
        case Kind::ModifiedGamma: {
            const auto& d = std::get<ModifiedGamma>(value);
            if (!(std::isfinite(d.alpha) && d.alpha > -1.0)) {
                return Error::invalid_input(format("alpha must be finite and > -1, got {}", d.alpha));
            }
            VELKOR_TRY(check_positive("b", d.b));
            VELKOR_TRY(check_positive("gamma", d.gamma));
            return error::ok();
        }
        case Kind::PowerLaw: {
            const auto& d = std::get<PowerLaw>(value);
            if (!std::isfinite(d.exponent)) {
                return Error::invalid_input(format("exponent must be finite, got {}", d.exponent));
            }
            VELKOR_TRY(check_positive("min_radius", d.min_radius));
            VELKOR_TRY(check_positive("max_radius", d.max_radius));
            if (!(d.min_radius < d.max_radius)) {
                return Error::invalid_input(
                    format("min_radius must be < max_radius, got {} and {}", d.min_radius, d.max_radius));
            }
            return error::ok();
        }
        case Kind::Monodisperse:
            return check_positive("radius", std::get<Monodisperse>(value).radius);
        case Kind::Tabulated:
            return validate_tabulated(std::get<Tabulated>(value));
        case Kind::Multimodal:
            if (std::get<Multimodal>(value).modes.empty())
                return Error::invalid_input("a multimodal distribution needs a mode");
            return error::ok();
    }
    VELKOR_FAULT("size distribution of no known kind");
}

}  // namespace

SizeDistribution::SizeDistribution(const SizeDistribution& other) : SizeDistribution(without_modes(other)) {
    const auto* from = other.get<Multimodal>();
    if (!from) return;
    // Each copied multimodal distribution is a level still to fill.
    struct Pending {
        const Multimodal* from;
        Multimodal* to;
    };
    std::vector<Pending> pending{{from, std::get_if<Multimodal>(&value_)}};
    while (!pending.empty()) {
        const Pending level = pending.back();
        pending.pop_back();
        // Reserved whole, so that the addresses taken below stay valid.
        level.to->modes.reserve(level.from->modes.size());
        for (const Mode& mode : level.from->modes) {
            level.to->modes.push_back(Mode{mode.weight, without_modes(mode.distribution)});
            if (const auto* inner = mode.distribution.get<Multimodal>())
                pending.push_back({inner, std::get_if<Multimodal>(&level.to->modes.back().distribution.value_)});
        }
    }
}

SizeDistribution& SizeDistribution::operator=(const SizeDistribution& other) {
    if (this != &other) *this = SizeDistribution(other);
    return *this;
}

SizeDistribution::~SizeDistribution() {
    auto* top = std::get_if<Multimodal>(&value_);
    if (!top) return;
    // Every mode is destroyed once its own modes are gone, so no destructor
    // below this one recurses. Nothing is allocated: while the modes of a
    // mode are being destroyed, that mode (which is about to go) keeps in its
    // weight the address of the mode around it, null at the top.
    static_assert(sizeof(Mode*) == sizeof(double));
    std::vector<Mode>* level = &top->modes;
    Mode* holder = nullptr;
    for (;;) {
        if (level->empty()) {
            if (!holder) return;
            Mode* around = std::bit_cast<Mode*>(holder->weight);
            level = around ? &std::get_if<Multimodal>(&around->distribution.value_)->modes : &top->modes;
            holder = around;
            level->pop_back();  // the mode whose modes are gone
            continue;
        }
        Mode& last = level->back();
        auto* inner = std::get_if<Multimodal>(&last.distribution.value_);
        if (inner && !inner->modes.empty()) {
            last.weight = std::bit_cast<double>(holder);
            holder = &last;
            level = &inner->modes;
        } else {
            level->pop_back();
        }
    }
}

Status SizeDistribution::validate() const {
    VELKOR_TRY(own_checks(*this));
    const auto* top = get<Multimodal>();
    if (!top) return error::ok();
    // The modes in depth-first order, as far as the first failure. Its error
    // is embedded once per enclosing multimodal distribution, innermost
    // first: "mode {}: " with the index of the mode that leads to it.
    struct Level {
        const Multimodal* multimodal;
        std::size_t mode;
    };
    std::vector<Level> path{{top, 0}};
    const auto embedded = [&path](Error error, std::size_t levels) {
        for (std::size_t k = levels; k-- > 0;) error = error.embedded(format("mode {}: ", path[k].mode));
        return error;
    };
    while (!path.empty()) {
        Level& level = path.back();
        if (level.mode == level.multimodal->modes.size()) {
            path.pop_back();
            if (!path.empty()) ++path.back().mode;
            continue;
        }
        const Mode& mode = level.multimodal->modes[level.mode];
        if (!positive(mode.weight))
            return embedded(not_positive(format("the weight of mode {}", level.mode), mode.weight), path.size() - 1);
        Status own = own_checks(mode.distribution);
        if (!own.ok()) return embedded(std::move(own).error(), path.size());
        if (const auto* inner = mode.distribution.get<Multimodal>()) path.push_back({inner, 0});
        else ++level.mode;
    }
    return error::ok();
}


double peak_radius(const ModifiedGamma& m) {
    return std::pow(std::max(m.alpha, 1.0) / (m.b * m.gamma), 1.0 / m.gamma);
}

double Density::reference_radius() const {
    using Kind = SizeDistribution::Kind;
    const SizeDistribution& d = *distribution_;
    switch (d.kind()) {
        case Kind::Lognormal: return d.get<Lognormal>()->median_radius;
        case Kind::Gamma: {
            const auto& g = *d.get<Gamma>();
            const double a = g.effective_radius;
            const double b = g.effective_variance;
            // The mode of the gamma density, a (1 - 3b), where it has one.
            const double k = (1.0 - 3.0 * b) / b;
            return k > 0.0 ? (a * k) * b : a;
        }
        case Kind::ModifiedGamma: return peak_radius(*d.get<ModifiedGamma>());
        case Kind::PowerLaw: {
            const auto& p = *d.get<PowerLaw>();
            return p.exponent >= 0.0 ? p.min_radius : p.max_radius;
        }
        case Kind::Monodisperse:
        case Kind::Tabulated: return 1.0;
        case Kind::Multimodal: VELKOR_FAULT(multimodal_unreachable);
    }
    VELKOR_FAULT("size distribution of no known kind");
}

double Density::log_width() const {
    using Kind = SizeDistribution::Kind;
    const SizeDistribution& d = *distribution_;
    switch (d.kind()) {
        case Kind::Lognormal: return std::log(d.get<Lognormal>()->width);
        case Kind::Gamma: {
            const double b = d.get<Gamma>()->effective_variance;
            return std::sqrt(b / (1.0 - 2.0 * b));
        }
        case Kind::ModifiedGamma: {
            const auto& m = *d.get<ModifiedGamma>();
            return m.alpha > 0.0 ? 1.0 / std::sqrt(m.alpha * m.gamma) : 1.0 / m.gamma;
        }
        case Kind::PowerLaw:
        case Kind::Monodisperse:
        case Kind::Tabulated: return infinity;
        case Kind::Multimodal: VELKOR_FAULT(multimodal_unreachable);
    }
    VELKOR_FAULT("size distribution of no known kind");
}

double Density::eval(double x0, double r, std::span<double> out) const {
    using Kind = SizeDistribution::Kind;
    const SizeDistribution& d = *distribution_;
    switch (d.kind()) {
        case Kind::Lognormal: return lognormal_density(*d.get<Lognormal>(), x0, r, out);
        case Kind::Gamma: return gamma_density(*d.get<Gamma>(), x0, r, out);
        case Kind::ModifiedGamma: return modified_gamma_density(*d.get<ModifiedGamma>(), x0, r, out);
        case Kind::PowerLaw: return power_law_density(*d.get<PowerLaw>(), x0, r, out);
        case Kind::Monodisperse: return monodisperse_density(out);
        case Kind::Tabulated: return tabulated_density(*d.get<Tabulated>(), r, out);
        case Kind::Multimodal: VELKOR_FAULT(multimodal_unreachable);
    }
    VELKOR_FAULT("size distribution of no known kind");
}

}  // namespace velkor::ensemble::distribution
