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
    // The mode's index within its multimodal distribution, absent for a whole distribution;
    // select_requests compares it with each request's mode, so an absent mode matches only
    // requests without a mode.
    std::optional<std::uint64_t> mode;
    // The mode's own weight, or 1.0 for a whole distribution; parts sums these per component into
    // mode_weight_sum.
    double weight;
    // Points into the component's distribution or one of its modes, so a Piece is only usable
    // while that component lives.
    const SizeDistribution* distribution;
};

// Gives one piece per mode, in mode order, each carrying its mode index and weight; any other
// distribution gives a single piece of weight 1 with no mode. A multimodal distribution with no
// modes gives no pieces, and so no parts.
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

// The slot is the name's position in parameter_names, which indexes the derivative output that the
// density's eval fills: names (a, b, c) and "b" give slot 1. A name not in the list fails the
// assertion.
std::uint64_t slot_of(const SizeDistribution& distribution, std::string_view name) {
    const auto names = distribution.parameter_names();
    const auto found = std::find(names.begin(), names.end(), name);
    VELKOR_ASSERT(found != names.end(), "a requested distribution parameter of the part's kind");
    return static_cast<std::uint64_t>(found - names.begin());
}

// The requested parameters that act on a part of component i: its
// distribution parameters (matched by mode), and the component's Re m and
// Im m whatever the mode; weights act on rows, not parts.
void select_requests(Part& part, std::uint64_t i, std::span<const EnsembleParam> derivatives) {
    const SizeDistribution& d = part.density.distribution();
    for (std::size_t k = 0; k < derivatives.size(); ++k) {
        const EnsembleParam& parameter = derivatives[k];
        // Requests on other components act on other parts.
        if (parameter.component != i) continue;
        switch (parameter.kind.tag()) {
            case ParamKind::Tag::Distribution:
                // Comparing optionals means a plain part takes only requests with no mode, and a
                // mode part only requests naming its own index.
                if (parameter.mode == part.mode)
                    part.distribution_requests.push_back({k, slot_of(d, parameter.kind.name())});
                break;
            // If Re m or Im m is requested more than once, the later index is the one kept.
            case ParamKind::Tag::MReal: part.m_real_request = k; break;
            case ParamKind::Tag::MImag: part.m_imag_request = k; break;
            // Weight derivatives are applied where rows combine parts, so a part records nothing
            // for them.
            case ParamKind::Tag::Weight: break;
        }
    }
}

// Where the size moments of a part are integrated.
struct MomentRange {
    // Bounds of the moments' integral in radius; for unbounded densities these come from the wide
    // cutoffs, not the optical ones.
    double lo;
    double hi;
    // Radii where the density has kinks; moments puts panel edges only at those strictly inside
    // (lo, hi).
    std::span<const double> breakpoints;
    // Relative widening of each average's error bar: 0 where the range is the distribution's own,
    // 0.2 rtol where tails are cut off.
    double eps;
};

// The part's kind and optical range, and the range of its moments (absent
// for a single radius). Unbounded densities take both from the tail cutoffs,
// the moments' range at the tighter tolerance.
error::Result<std::optional<MomentRange>> choose_range(Part& part, double rtol) {
    const SizeDistribution& d = part.density.distribution();
    switch (d.kind()) {
        case Kind::PowerLaw: {
            const auto& power_law = *d.get<distribution::PowerLaw>();
            part.kind = Bounded{power_law.min_radius, power_law.max_radius};
            part.r_min = power_law.min_radius;
            part.r_max = power_law.max_radius;
            // A power law is integrated over exactly its own range with no breakpoints, so nothing
            // lies outside and eps is 0.
            return std::optional<MomentRange>(MomentRange{part.r_min, part.r_max, {}, 0.0});
        }
        case Kind::Tabulated: {
            const auto& table = *d.get<distribution::Tabulated>();
            part.kind = Bounded{table.radii.front(), table.radii.back()};
            part.r_min = table.radii.front();
            part.r_max = table.radii.back();
            // The whole radius table serves as breakpoints, since the density has kinks at the
            // table's radii.
            return std::optional<MomentRange>(MomentRange{part.r_min, part.r_max, table.radii, 0.0});
        }
        case Kind::Monodisperse: {
            const double radius = d.get<distribution::Monodisperse>()->radius;
            part.kind = Single{radius};
            part.r_min = radius;
            part.r_max = radius;
            // No range: parts then leaves size_averages empty, as a single radius needs no
            // averaging.
            return std::optional<MomentRange>();
        }
        case Kind::Lognormal:
        case Kind::Gamma:
        case Kind::ModifiedGamma: {
            // Power 2 weights the density like a cross-section; powers 0, 2 and 3 are those of N,
            // A and V.
            static constexpr std::int32_t optical_powers[] = {2};
            static constexpr std::int32_t moment_powers[] = {0, 2, 3};
            double start = 0.0;
            // The cutoff walk starts from the median radius, the effective radius, or the modified
            // gamma's peak radius.
            if (const auto* lognormal = d.get<distribution::Lognormal>()) start = lognormal->median_radius;
            else if (const auto* gamma = d.get<distribution::Gamma>()) start = gamma->effective_radius;
            else start = distribution::peak_radius(*d.get<distribution::ModifiedGamma>());
            part.kind = Unbounded{start};
            const distribution::Density& density = part.density;
            const double x0 = density.reference_radius();
            const double w = density.log_width();
            // With rtol 1e-3 the optical cutoffs use 1e-4 and the moment cutoffs 1e-6; with rtol
            // 1e-14 the moment tolerance 1e-17 is raised to 1e-16.
            auto optical = range::cutoffs(density, x0, w, optical_powers, start, rtol / 10.0);
            if (!optical.ok()) return std::move(optical).error();
            auto wide = range::cutoffs(density, x0, w, moment_powers, start, std::max(0.001 * rtol, 1e-16));
            if (!wide.ok()) return std::move(wide).error();
            part.r_min = optical->first;
            part.r_max = optical->second;
            // The error bars of the averages are widened by 0.2 rtol to cover the tails left
            // beyond the wide cutoffs.
            return std::optional<MomentRange>(MomentRange{wide->first, wide->second, {}, 0.2 * rtol});
        }
        // Modes were already split off by pieces and asserted not multimodal, so this case ends in
        // VELKOR_FAULT.
        case Kind::Multimodal: break;
    }
    VELKOR_FAULT("the modes of a validated distribution are not multimodal");
}

}  // namespace

error::Result<std::vector<Part>> parts(std::span<const Component> components,
                                       std::span<const EnsembleParam> derivatives, double rtol) {
    std::vector<Part> result;
    result.reserve(components.size());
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
            // kind, r_min and r_max are placeholders that choose_range overwrites.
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
            // Requests are chosen before the moments: their slots, in request order, become the
            // derivative slots passed to moments, so the derivative arrays of SizeAverages line up
            // with distribution_requests.
            select_requests(part, i, derivatives);
            auto range = choose_range(part, rtol);
            // Cutoff failures return without a prefix, unlike moment failures below.
            if (!range.ok()) return std::move(range).error();
            if (*range) {
                std::vector<std::uint64_t> slots;
                for (const DistributionRequest& request : part.distribution_requests) slots.push_back(request.slot);
                const MomentRange& m = **range;
                auto averages = moments::moments(part.density, slots, m.breakpoints, m.lo, m.hi, rtol, m.eps);
                if (!averages.ok())
                    return std::move(averages).error().prefixed(format::format("component {}: ", i));
                part.size_averages = std::move(averages).value();
            }
            result.push_back(std::move(part));
        }
    }
    return result;
}

}  // namespace velkor::ensemble::engine
