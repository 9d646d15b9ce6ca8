// Splitting a request into integration parts (see parts.hpp).
#include "ensemble/parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include "ensemble/range.hpp"
#include "error/fault.hpp"
#include "error/format.hpp"

namespace velkor::ensemble::engine {

namespace {

using distribution::SizeDistribution;
using Kind = SizeDistribution::Kind;

// One density to integrate: a whole distribution, or one mode of one.
struct Piece {
    std::optional<std::uint64_t> mode;
    double weight;
    const SizeDistribution* distribution;
};

std::vector<Piece> pieces(const SizeDistribution& distribution) {
    std::vector<Piece> result;
    if (const auto* multimodal = distribution.get<distribution::Multimodal>()) {
        for (std::size_t j = 0; j < multimodal->modes.size(); ++j) {
            const auto& mode = multimodal->modes[j];
            result.push_back({j, mode.weight, &mode.distribution});
        }
    } else {
        result.push_back({std::nullopt, 1.0, &distribution});
    }
    return result;
}

std::uint64_t slot_of(const SizeDistribution& distribution, std::string_view name) {
    const auto names = distribution.parameter_names();
    const auto found = std::find(names.begin(), names.end(), name);
    VELKOR_ASSERT(found != names.end(), "a requested distribution parameter of the part's kind");
    return static_cast<std::uint64_t>(found - names.begin());
}

}  // namespace

error::Result<std::vector<Part>> parts(std::span<const Component> components,
                                       std::span<const EnsembleParam> derivatives, double rtol) {
    const double tol_optical = rtol / 10.0;
    const double tol_moments = std::max(0.001 * rtol, 1e-16);
    const double eps = 0.2 * rtol;
    static constexpr std::int32_t optical_powers[] = {2};
    static constexpr std::int32_t moment_powers[] = {0, 2, 3};

    std::vector<Part> result;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const Component& component = components[i];
        const std::vector<Piece> pieces_of_component = pieces(component.distribution);
        // Even a single mode divides by its own weight: a mode of weight 3
        // alone is the same ensemble as the plain distribution.
        double mode_weight_sum = -0.0;
        for (const Piece& piece : pieces_of_component) mode_weight_sum += piece.weight;

        for (const Piece& piece : pieces_of_component) {
            const SizeDistribution& d = *piece.distribution;
            VELKOR_ASSERT(d.kind() != Kind::Multimodal, "the modes of a validated distribution are not multimodal");

            Part part{
                .mode = piece.mode,
                .m_real_request = std::nullopt,
                .m_imag_request = std::nullopt,
                .kind = Single{0.0},
                .distribution_requests = {},
                .size_averages = std::nullopt,
                .density = distribution::Density(d),
                .refractive_index = component.refractive_index,
                .component = i,
                .component_weight = component.weight,
                .mode_weight = piece.weight,
                .mode_weight_sum = mode_weight_sum,
                .r_min = 0.0,
                .r_max = 0.0,
            };
            for (std::size_t k = 0; k < derivatives.size(); ++k) {
                const EnsembleParam& parameter = derivatives[k];
                if (parameter.component != i) continue;
                switch (parameter.kind.tag()) {
                    case ParamKind::Tag::Distribution:
                        if (parameter.mode == piece.mode) {
                            part.distribution_requests.push_back({k, slot_of(d, parameter.kind.name())});
                        }
                        break;
                    case ParamKind::Tag::MReal: part.m_real_request = k; break;
                    case ParamKind::Tag::MImag: part.m_imag_request = k; break;
                    case ParamKind::Tag::Weight: break;
                }
            }
            std::vector<std::uint64_t> slots;
            for (const DistributionRequest& request : part.distribution_requests) slots.push_back(request.slot);

            const distribution::Density& density = part.density;
            std::span<const double> breakpoints;
            double lo = 0.0;
            double hi = 0.0;
            double moments_eps = 0.0;
            switch (d.kind()) {
                case Kind::PowerLaw: {
                    const auto& power_law = *d.get<distribution::PowerLaw>();
                    lo = power_law.min_radius;
                    hi = power_law.max_radius;
                    part.kind = Bounded{lo, hi};
                    break;
                }
                case Kind::Tabulated: {
                    const auto& table = *d.get<distribution::Tabulated>();
                    lo = table.radii.front();
                    hi = table.radii.back();
                    breakpoints = table.radii;
                    part.kind = Bounded{lo, hi};
                    break;
                }
                case Kind::Monodisperse: {
                    const double radius = d.get<distribution::Monodisperse>()->radius;
                    part.kind = Single{radius};
                    part.r_min = radius;
                    part.r_max = radius;
                    result.push_back(std::move(part));
                    continue;
                }
                case Kind::Lognormal:
                case Kind::Gamma:
                case Kind::ModifiedGamma: {
                    double start = 0.0;
                    if (const auto* lognormal = d.get<distribution::Lognormal>()) {
                        start = lognormal->median_radius;
                    } else if (const auto* gamma = d.get<distribution::Gamma>()) {
                        start = gamma->effective_radius;
                    } else {
                        const auto& m = *d.get<distribution::ModifiedGamma>();
                        start = std::pow(std::max(m.alpha, 1.0) / (m.b * m.gamma), 1.0 / m.gamma);
                    }
                    part.kind = Unbounded{start};
                    const double x0 = density.reference_radius();
                    const double w = density.log_width();
                    auto optical = range::cutoffs(density, x0, w, optical_powers, start, tol_optical);
                    if (!optical.ok()) return std::move(optical).error();
                    auto wide = range::cutoffs(density, x0, w, moment_powers, start, tol_moments);
                    if (!wide.ok()) return std::move(wide).error();
                    part.r_min = optical->first;
                    part.r_max = optical->second;
                    lo = wide->first;
                    hi = wide->second;
                    moments_eps = eps;
                    break;
                }
                case Kind::Multimodal: VELKOR_FAULT("the modes of a validated distribution are not multimodal");
            }
            if (std::holds_alternative<Bounded>(part.kind)) {
                part.r_min = lo;
                part.r_max = hi;
            }
            auto averages = moments::moments(density, slots, breakpoints, lo, hi, rtol, moments_eps);
            if (!averages.ok()) return std::move(averages).error().prefixed(format::format("component {}: ", i));
            part.size_averages = std::move(averages).value();
            result.push_back(std::move(part));
        }
    }
    return result;
}

}  // namespace velkor::ensemble::engine
