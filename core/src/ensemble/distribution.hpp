// Size distributions of an ensemble and their number densities in radius.
//
// A SizeDistribution is one of seven kinds with float64 parameters; radii are
// in the caller's length unit, never converted. The engine integrates each
// non-multimodal distribution (each mode of a multimodal one) through a
// Density: an UNNORMALISED number density rho(r) relative to a reference
// radius x0, together with its derivatives with respect to the kind's
// parameters. Every average divides by the integral of the same density, so
// constant factors, the choice of x0 included, cancel; x0 is therefore held
// fixed when differentiating. Working with log rho relative to x0 keeps the
// densities of very small or very large particles representable.
//
// The reference radius x0 and the log-width w (the scale of the density in
// ln r, +inf for densities with a closed range) are computed from the density
// wherever they are needed; nothing stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace velkor::ensemble::distribution {

// Lognormal in r: ln r is normal about ln median_radius with standard
// deviation ln width (width is the geometric standard deviation).
struct Lognormal {
    double median_radius;
    double width;
};

// Hansen's gamma distribution, n(r) ~ r^((1-3b)/b) exp(-r/(a b)), with the
// effective radius a and effective variance b (Hansen and Travis 1974).
struct Gamma {
    double effective_radius;
    double effective_variance;
};

// Deirmendjian's (1969) modified gamma distribution, n(r) ~ r^alpha exp(-b r^gamma).
struct ModifiedGamma {
    double alpha;
    double b;
    double gamma;
};

// n(r) ~ r^-exponent on [min_radius, max_radius], zero outside.
struct PowerLaw {
    double exponent;
    double min_radius;
    double max_radius;
};

// Every particle of one radius.
struct Monodisperse {
    double radius;
};

// Linear interpolation in r between table points, zero outside the table.
struct Tabulated {
    std::vector<double> radii;
    std::vector<double> densities;
};

struct Mode;

// A weighted sum of distributions, each of which the engine integrates alone.
struct Multimodal {
    std::vector<Mode> modes;
};

class SizeDistribution {
public:
    // Declaration order of the kinds, which is also the order of the variant.
    enum class Kind : int {
        Lognormal = 0,
        Gamma = 1,
        ModifiedGamma = 2,
        PowerLaw = 3,
        Monodisperse = 4,
        Tabulated = 5,
        Multimodal = 6,
    };
    using Value = std::variant<Lognormal, Gamma, ModifiedGamma, PowerLaw, Monodisperse, Tabulated, Multimodal>;

    SizeDistribution(Lognormal value) : value_(std::move(value)) {}
    SizeDistribution(Gamma value) : value_(std::move(value)) {}
    SizeDistribution(ModifiedGamma value) : value_(std::move(value)) {}
    SizeDistribution(PowerLaw value) : value_(std::move(value)) {}
    SizeDistribution(Monodisperse value) : value_(std::move(value)) {}
    SizeDistribution(Tabulated value) : value_(std::move(value)) {}
    SizeDistribution(Multimodal value) : value_(std::move(value)) {}

    // Modes may nest as deep as a caller builds them, and the thread that
    // copies or destroys a distribution may have a small stack: copying,
    // destroying and validating walk the nesting without recursion.
    SizeDistribution(const SizeDistribution& other);
    SizeDistribution(SizeDistribution&&) noexcept = default;
    SizeDistribution& operator=(const SizeDistribution& other);
    SizeDistribution& operator=(SizeDistribution&&) noexcept = default;
    ~SizeDistribution();

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    const Value& value() const noexcept { return value_; }
    // The fields of one kind, or null when the distribution is of another.
    template <class T>
    const T* get() const noexcept { return std::get_if<T>(&value_); }

    // The names of the kind's derivative parameters, in the order of the
    // derivative slots of Density::eval; empty for Tabulated and Multimodal.
    std::span<const std::string_view> parameter_names() const noexcept;

    // The first failing check as InvalidInput; modes are checked recursively.
    error::Status validate() const;

    // An independent deep copy (table vectors and modes included).
    SizeDistribution clone() const { return *this; }

private:
    Value value_;
};

// One mode of a multimodal distribution: its relative weight, then its shape.
struct Mode {
    double weight;
    SizeDistribution distribution;
};

// (max(alpha, 1) / (b gamma))^(1/gamma): the peak of r^alpha exp(-b r^gamma)
// (of r exp(-b r^gamma) when alpha < 1), where the modified gamma density is
// referred to and where its tail cutoffs start.
double peak_radius(const ModifiedGamma& m);

// The parameter names of a kind (see SizeDistribution::parameter_names).
std::span<const std::string_view> parameter_names(SizeDistribution::Kind kind) noexcept;

// The evaluation view of one non-multimodal distribution. It refers to the
// distribution, which must outlive it; copying a Density copies the reference.
class Density {
public:
    explicit Density(const SizeDistribution& distribution) noexcept : distribution_(&distribution) {}

    const SizeDistribution& distribution() const noexcept { return *distribution_; }
    SizeDistribution::Kind kind() const noexcept { return distribution_->kind(); }
    std::span<const std::string_view> parameter_names() const noexcept { return distribution_->parameter_names(); }
    // The length of the derivative output: 2, 2, 3, 1, 1, 0 by kind.
    std::size_t parameter_count() const noexcept { return parameter_names().size(); }

    // x0: the radius at which the density is referred to (near its peak for
    // the unbounded kinds, the end of the range where a power law is largest).
    double reference_radius() const;
    // w: the scale of the density in ln r; +inf for kinds without one.
    double log_width() const;

    // rho(r) relative to x0. Slots 0, 1, 2 of out, as far as out reaches,
    // receive d rho / d(k-th parameter), or 0 past the kind's parameter count;
    // later entries are left alone, except that Tabulated, and PowerLaw
    // outside its range, zero the whole of out. x0 is held fixed. Relies on
    // a validated distribution; a Multimodal one is a fault.
    double eval(double x0, double r, std::span<double> out) const;

private:
    const SizeDistribution* distribution_;
};

}  // namespace velkor::ensemble::distribution
