// The runs of a request and the computation of one wavelength: pass 1 of
// every panel group, the row layout, pass 2 and the part averages, the rows,
// and the eleven outputs (with the phase matrix at the cosines) as
// linearised values, split at the very end into values, errors and
// derivative sets so that all of them come from the same arithmetic.
#include "ensemble/engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "ensemble/lin.hpp"
#include "ensemble/pass1.hpp"
#include "ensemble/pass2.hpp"
#include "error/format.hpp"
#include "parallel/pool.hpp"

namespace velkor::ensemble::engine {
namespace {

constexpr double FOUR_PI = 12.566370614359172;
constexpr double FOUR_PI_THIRDS = 4.1887902047863905;

// One row's outputs as linearised values.
struct LinOutputs {
    std::array<lin::Lin, 11> scalars;
    std::optional<std::array<std::vector<lin::Lin>, 6>> greek;
    std::uint64_t greek_order = 0;
    std::optional<std::array<std::vector<lin::Lin>, 4>> phase;

    template <class F>
    Outputs pick(F&& f) const {
        Outputs out;
        for (std::size_t k = 0; k < 11; ++k) out.scalars[k] = f(scalars[k]);
        if (greek) {
            mie::greek::GreekCoefficients coefficients;
            auto tables = coefficients.all();
            for (std::size_t t = 0; t < 6; ++t) {
                for (const lin::Lin& x : (*greek)[t]) tables[t]->push_back(f(x));
                tables[t]->resize(greek_order + 1, 0.0);
            }
            out.greek = std::move(coefficients);
        }
        if (phase) {
            std::array<std::vector<double>, 4> rows;
            for (std::size_t e = 0; e < 4; ++e)
                for (const lin::Lin& x : (*phase)[e]) rows[e].push_back(f(x));
            out.phase = std::move(rows);
        }
        return out;
    }
};

// Anything but a normal or subnormal number leaves the ratios undefined.
bool usable(double value) { return std::isfinite(value) && value != 0.0; }

error::Result<LinOutputs> outputs(const RowAverages& row, const EnsembleOptions& options) {
    const std::uint64_t P = options.derivatives.size();
    std::array<lin::Lin, 8> L;
    for (std::uint64_t i = 1; i <= 7; ++i) L[i] = row.lin(i);
    const std::pair<const char*, std::uint64_t> checked[] = {{"<C_ext>", 1}, {"<C_sca>", 2}, {"<C_back>", 5}};
    for (const auto& [name, i] : checked)
        if (!usable(L[i].value))
            return error::Error::invalid_input(
                format::format("the ensemble's {} is {}, so its ratios (albedo, asymmetry parameter, lidar \\\n"
                               "                 ratio) are undefined (does m = 1?)",
                               std::string_view(name), L[i].value));
    LinOutputs out;
    out.scalars = {L[1],
                   L[2],
                   L[4],
                   L[5],
                   lin::Lin::div(L[2], L[1]),
                   lin::Lin::div(L[3], L[2]),
                   lin::Lin::scale(lin::Lin::div(L[1], L[5]), FOUR_PI),
                   lin::Lin::constant(P, 0.0),
                   lin::Lin::div(L[7], L[6]),
                   lin::Lin::scale(L[6], PI),
                   lin::Lin::scale(L[7], FOUR_PI_THIRDS)};
    const std::size_t n_mu = options.mu.size();
    if (n_mu > 0) {
        std::array<std::vector<lin::Lin>, 4> phase;
        for (std::size_t e = 0; e < 4; ++e) {
            phase[e].reserve(n_mu);
            for (std::size_t j = 0; j < n_mu; ++j) {
                lin::Lin x = row.lin(8 + e * n_mu + j);
                phase[e].push_back(options.unnormalized ? std::move(x) : lin::Lin::div(x, L[2]));
            }
        }
        out.phase = std::move(phase);
    }
    return out;
}

// Divides every Greek coefficient by alpha1[0], which becomes exactly 1.
void normalize(LinOutputs& out, const EnsembleOptions& options) {
    if (options.unnormalized) return;
    auto& greek = *out.greek;
    VELKOR_ASSERT(!greek[0].empty(), "an alpha1 sequence to normalise by");
    const lin::Lin d = greek[0][0];
    for (auto& sequence : greek)
        for (lin::Lin& x : sequence) x = lin::Lin::div(x, d);
    greek[0][0] = lin::Lin::constant(options.derivatives.size(), 1.0);
}

EnsembleResult result(const LinOutputs& lin_outputs, const Unit& unit, std::span<const Pass1> pass1s,
                      std::span<const std::pair<std::size_t, std::size_t>> part_table,
                      const EnsembleOptions& options) {
    const std::size_t P = options.derivatives.size();
    EnsembleResult out;
    out.values = lin_outputs.pick([](const lin::Lin& x) { return x.value; });
    out.errors = lin_outputs.pick([](const lin::Lin& x) { return x.error; });
    for (std::size_t p = 0; p < P; ++p) {
        out.d.push_back(lin_outputs.pick([p](const lin::Lin& x) {
            VELKOR_ASSERT(p < x.derivatives.size(), "a derivative per requested parameter");
            return x.derivatives[p];
        }));
        out.d_errors.push_back(lin_outputs.pick([p](const lin::Lin& x) {
            VELKOR_ASSERT(p < x.derivative_errors.size(), "a derivative per requested parameter");
            return x.derivative_errors[p];
        }));
    }
    out.parameters = options.derivatives;
    std::vector<std::size_t> groups;
    for (std::uint64_t part : unit.parts) groups.push_back(part_table[part].first);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    for (std::size_t g : groups) out.panels += pass1s[g].panels.size();
    out.converged = true;
    for (std::uint64_t part : unit.parts) {
        const auto [group, position] = part_table[part];
        if (!pass1s[group].converged[position]) {
            out.converged = false;
            break;
        }
    }
    for (std::uint64_t part : unit.parts) {
        const Pass1& record = pass1s[part_table[part].first];
        out.ranges.emplace_back(record.r_min, record.r_max);
    }
    return out;
}

}  // namespace

error::Result<std::vector<EnsembleResult>> wavelength(std::span<const Part> parts, std::span<const PanelGroup> groups,
                                                      std::span<const Unit> units, double lambda, std::uint64_t index,
                                                      const EnsembleOptions& options, std::uint64_t greek_rows) {
    const mie::MieOptions mie_options{std::nullopt, options.allow_unvalidated};

    // The parts of every group in one list, group after group: a batch has
    // as many groups as single radii.
    std::vector<const Part*> listed;
    std::vector<std::size_t> starts;
    listed.reserve(parts.size());
    starts.reserve(groups.size() + 1);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        VELKOR_ASSERT(!groups[g].empty(), "a panel group is never empty");
        starts.push_back(listed.size());
        for (std::uint64_t i : groups[g]) {
            VELKOR_ASSERT(i < parts.size(), "a part of the request");
            VELKOR_ASSERT(index < parts[i].refractive_index.size(), "a refractive index per wavelength");
            listed.push_back(&parts[i]);
        }
    }
    starts.push_back(listed.size());
    std::vector<std::span<const Part* const>> members;
    members.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        members.push_back(std::span<const Part* const>(listed).subspan(starts[g], starts[g + 1] - starts[g]));
        // Parts share panels only where they share m and no m derivative
        // asks for the group's first part alone.
        if (members[g].size() > 1)
            for (const Part* part : members[g])
                VELKOR_ASSERT(part->refractive_index[index] == members[g].front()->refractive_index[index] &&
                                  !part->m_real_request && !part->m_imag_request,
                              "parts that share panels share m and request no m derivatives");
    }

    std::vector<Pass1> pass1s;
    pass1s.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto record = pass1(members[g], lambda, index, options, mie_options);
        if (!record) return std::move(record).error();
        pass1s.push_back(std::move(*record));
    }

    std::vector<std::pair<std::size_t, std::size_t>> part_table(parts.size(), {SIZE_MAX, SIZE_MAX});
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::size_t position = 0; position < groups[g].size(); ++position)
            part_table[groups[g][position]] = {g, position};

    std::optional<std::uint64_t> cap;
    if (options.greek.kind() == GreekRequest::Kind::AllOrders) {
        std::uint64_t largest = 0;
        for (const Pass1& record : pass1s) largest = std::max(largest, record.max_terms);
        cap = largest > UINT64_MAX / 2 ? UINT64_MAX : 2 * largest;
    } else if (options.greek.kind() == GreekRequest::Kind::Order) {
        cap = options.greek.order();
    }
    // The Greek output of the whole call holds at least this wavelength's
    // cap + 1 orders per row: refuse an oversized one now, before the bands
    // and pass 2 allocate, with the text the result arrays would give.
    if (cap && greek_rows > 0)
        VELKOR_TRY(check_greek_size(greek_rows, *cap == UINT64_MAX ? UINT64_MAX : *cap + 1,
                                    options.derivatives.size()));
    auto built = layout(parts, groups, pass1s, cap, options, lambda, index, mie_options);
    if (!built) return std::move(built).error();
    const Layout& layout = *built;
    const std::uint64_t W = layout.row_length;

    std::vector<std::optional<PartAverages>> averages(parts.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const Part& first = *members[g].front();
        if (std::holds_alternative<Single>(first.kind)) {
            auto single = single_radius(first, layout, lambda, index, mie_options);
            if (!single) return std::move(single).error();
            averages[groups[g].front()] = std::move(*single);
            continue;
        }
        auto sums = pass2(members[g], pass1s[g].panels, layout, lambda, first.refractive_index[index], mie_options);
        if (!sums) return std::move(sums).error();
        for (std::size_t position = 0; position < groups[g].size(); ++position) {
            const Part& part = *members[g][position];
            const double epsilon = std::holds_alternative<Unbounded>(part.kind) ? 0.2 * options.rtol : 0.0;
            averages[groups[g][position]] = average(part, (*sums)[position], W, epsilon);
        }
    }

    const std::vector<RowAverages> row_averages = rows(units, parts, averages, W, options);
    std::vector<std::array<std::vector<lin::Lin>, 6>> greek;
    if (cap) greek = project(layout.bands, *cap, row_averages);
    std::vector<EnsembleResult> results;
    results.reserve(units.size());
    for (std::size_t u = 0; u < units.size(); ++u) {
        auto lin_outputs = outputs(row_averages[u], options);
        if (!lin_outputs) return std::move(lin_outputs).error();
        if (cap) {
            lin_outputs->greek = std::move(greek[u]);
            lin_outputs->greek_order = *cap;
            normalize(*lin_outputs, options);
        }
        results.push_back(result(*lin_outputs, units[u], pass1s, part_table, options));
    }
    return results;
}

namespace {

// Every wavelength on the pool; the lowest failing index is the error.
error::Result<std::vector<std::vector<EnsembleResult>>> wavelengths(std::span<const Part> parts,
                                                                    std::span<const PanelGroup> groups,
                                                                    std::span<const Unit> units,
                                                                    std::span<const double> lambdas,
                                                                    const EnsembleOptions& options) {
    auto computed = parallel::map(lambdas.size(), [&](std::size_t k) {
        return wavelength(parts, groups, units, lambdas[k], k, options, lambdas.size() * units.size());
    });
    std::vector<std::vector<EnsembleResult>> out;
    out.reserve(computed.size());
    for (auto& one : computed) {
        if (!one) return std::move(one).error();
        VELKOR_ASSERT(one->size() == units.size(), "one result per Unit");
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace

error::Result<std::vector<EnsembleResult>> run(std::span<const Component> components,
                                               std::span<const double> lambdas, const EnsembleOptions& options) {
    if (components.empty()) return error::Error::invalid_input("a mixture needs a component");
    const std::vector<EnsembleParam> parameters = mixture_parameters(components);
    VELKOR_TRY(validate(components, lambdas, options, parameters));
    auto made = parts(components, options.derivatives, options.rtol);
    if (!made) return std::move(made).error();
    const std::vector<Part>& all = *made;

    double W = 0.0;
    for (const Component& component : components) W += component.weight;
    std::vector<PanelGroup> groups;
    Unit unit{{}, W};
    for (std::uint64_t i = 0; i < all.size(); ++i) {
        groups.push_back({i});
        unit.parts.push_back(i);
    }
    const Unit units[] = {std::move(unit)};

    auto computed = wavelengths(all, groups, units, lambdas, options);
    if (!computed) return std::move(computed).error();
    std::vector<EnsembleResult> out;
    out.reserve(lambdas.size());
    for (auto& one : *computed) out.push_back(std::move(one.front()));
    return out;
}

error::Result<std::vector<EnsembleResult>> run_batch(std::span<const distribution::SizeDistribution> distributions,
                                                     std::span<const std::complex<double>> refractive_index,
                                                     std::span<const double> lambdas,
                                                     const EnsembleOptions& options) {
    if (distributions.empty()) return error::Error::invalid_input("a batch needs a distribution");
    if (!options.derivatives.empty())
        return error::Error::invalid_input("a batch computes values only: request derivatives from compute");
    if (refractive_index.size() != lambdas.size())
        return error::Error::invalid_input(format::format("{} refractive indices for {} wavelengths",
                                                          refractive_index.size(), lambdas.size()));
    for (std::size_t d = 0; d < distributions.size(); ++d) {
        auto valid = distributions[d].validate();
        if (!valid) return valid.error().embedded(format::format("distribution {}: ", d));
    }
    std::vector<Component> components;
    components.reserve(distributions.size());
    for (const auto& distribution : distributions)
        components.push_back(
            {std::vector<std::complex<double>>(refractive_index.begin(), refractive_index.end()), distribution.clone(), 1.0});
    VELKOR_TRY(validate(components, lambdas, options, {}));
    auto made = parts(components, {}, options.rtol);
    if (!made) return std::move(made).error();
    const std::vector<Part>& all = *made;

    std::vector<PanelGroup> groups;
    groups.reserve(all.size());
    PanelGroup shared;
    for (std::uint64_t i = 0; i < all.size(); ++i) {
        if (std::holds_alternative<Single>(all[i].kind)) groups.push_back({i});
        else shared.push_back(i);
    }
    if (!shared.empty()) groups.push_back(std::move(shared));
    // One pass over the parts: visited in ascending order, each Unit's
    // indices come out ascending.
    std::vector<Unit> units;
    units.reserve(distributions.size());
    for (const Component& component : components) units.push_back({{}, component.weight});
    for (std::uint64_t i = 0; i < all.size(); ++i) {
        VELKOR_ASSERT(all[i].component < units.size(), "a part of one of the distributions");
        units[all[i].component].parts.push_back(i);
    }

    auto computed = wavelengths(all, groups, units, lambdas, options);
    if (!computed) return std::move(computed).error();
    // One wavelength is already in distribution order.
    if (computed->size() == 1) return std::move(computed->front());
    std::vector<EnsembleResult> out;
    out.reserve(distributions.size() * lambdas.size());
    for (std::size_t d = 0; d < distributions.size(); ++d)
        for (auto& one : *computed) out.push_back(std::move(one[d]));
    return out;
}

}  // namespace velkor::ensemble::engine
