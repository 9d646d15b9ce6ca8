// The runs of a request and the computation of one wavelength: pass 1 of
// every panel group, the row layout, pass 2 and the part averages, the rows,
// and the eleven outputs (with the phase matrix at the cosines) as
// linearised values, split at the very end into values, errors and
// derivative sets so that all of them come from the same arithmetic. The
// columns of the Greek bands go through the same averages and rows, a band
// and a block of its nodes at a time, straight into the projection.
#include "ensemble/engine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "ensemble/lin.hpp"
#include "ensemble/pass1.hpp"
#include "ensemble/pass2.hpp"
#include "error/format.hpp"
#include "parallel/pool.hpp"

namespace velkor::ensemble::engine {
namespace {

// Multiplies C_ext / C_back into the seventh scalar, the lidar ratio.
constexpr double FOUR_PI = 12.566370614359172;
// Scales L[7] into the eleventh scalar.
constexpr double FOUR_PI_THIRDS = 4.1887902047863905;

// One row's outputs as linearised values.
struct LinOutputs {
    // The eleven outputs, in the order outputs() assigns them. Each Lin carries a value, an error
    // and per-parameter derivatives and derivative errors.
    std::array<lin::Lin, 11> scalars;
    // The six Greek sequences of the row. They are present only when the wavelength has a Greek
    // cap, and are filled from the projection after outputs() returns.
    std::optional<std::array<std::vector<lin::Lin>, 6>> greek;
    // The cap of the wavelength. pick makes every Greek table exactly greek_order + 1 entries
    // long.
    std::uint64_t greek_order = 0;
    // Four phase-matrix elements, each holding one entry per cosine of options.mu. Present only
    // when mu is non-empty.
    std::optional<std::array<std::vector<lin::Lin>, 4>> phase;

    template <class F>
    Outputs pick(F&& f) const {
        Outputs out;
        for (std::size_t k = 0; k < 11; ++k) out.scalars[k] = f(scalars[k]);
        if (greek) {
            mie::greek::GreekCoefficients coefficients;
            // all() yields the six tables in the order of the greek array, so t indexes both
            // alike.
            auto tables = coefficients.all();
            for (std::size_t t = 0; t < 6; ++t) {
                for (const lin::Lin& x : (*greek)[t]) tables[t]->push_back(f(x));
                // Pads with zeros, or truncates, to greek_order + 1 orders. For example, with
                // greek_order 4 a three-entry sequence gains two trailing zeros.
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

// Reads the seven scalar averages of the row at indices 1 to 7 (L[0] is unused) and forms the
// eleven outputs and the phase matrix. C_ext, C_sca and C_back are checked first because each is a
// divisor below.
error::Result<LinOutputs> outputs(const RowAverages& row, const EnsembleOptions& options) {
    const std::uint64_t P = options.derivatives.size();
    std::array<lin::Lin, 8> L;
    // The phase-matrix entries of the row follow these seven, from index 8 on.
    for (std::uint64_t i = 1; i <= 7; ++i) L[i] = row.lin(i);
    // Each name is the output whose index follows it.
    const std::pair<const char*, std::uint64_t> checked[] = {{"<C_ext>", 1}, {"<C_sca>", 2}, {"<C_back>", 5}};
    for (const auto& [name, i] : checked)
        if (!usable(L[i].value))
            return error::Error::invalid_input(
                format::format("the ensemble's {} is {}, so its ratios (albedo, asymmetry parameter, lidar \\\n"
                               "                 ratio) are undefined (does m = 1?)",
                               std::string_view(name), L[i].value));
    LinOutputs out;
    // Albedo is C_sca / C_ext, the asymmetry parameter is L[3] / L[2], and the lidar ratio is 4 pi
    // C_ext / C_back. The eighth output is a constant zero sized for the P derivatives.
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
    // The entries are laid out element-major. With n_mu = 3, element e = 1 at cosine j = 2 is row
    // entry 8 + 3 + 2 = 13.
    if (n_mu > 0) {
        std::array<std::vector<lin::Lin>, 4> phase;
        for (std::size_t e = 0; e < 4; ++e) {
            phase[e].reserve(n_mu);
            for (std::size_t j = 0; j < n_mu; ++j) {
                lin::Lin x = row.lin(8 + e * n_mu + j);
                // Unless unnormalised output is requested, each phase entry is divided by C_sca
                // (L[2]).
                phase[e].push_back(options.unnormalized ? std::move(x) : lin::Lin::div(x, L[2]));
            }
        }
        out.phase = std::move(phase);
    }
    return out;
}

// Divides every Greek coefficient by alpha1[0], which becomes exactly 1.
void normalize(LinOutputs& out, const EnsembleOptions& options) {
    // With unnormalised output the Greek sequences keep their raw scale.
    if (options.unnormalized) return;
    auto& greek = *out.greek;
    VELKOR_ASSERT(!greek[0].empty(), "an alpha1 sequence to normalise by");
    // A copy is taken because the loop divides greek[0][0] itself. A reference would change
    // partway through the loop.
    const lin::Lin d = greek[0][0];
    for (auto& sequence : greek)
        for (lin::Lin& x : sequence) x = lin::Lin::div(x, d);
    // The quotient d / d could carry rounding, and derivatives and errors of its own. Replacing it
    // gives an exact 1 with zero derivatives.
    greek[0][0] = lin::Lin::constant(options.derivatives.size(), 1.0);
}

// Splits one row's linearised outputs into value, error and derivative sets. It then adds the
// pass-1 bookkeeping of the row's parts: a panel count, a convergence flag and one radius range
// per part.
EnsembleResult result(const LinOutputs& lin_outputs, const Unit& unit, std::span<const Pass1> pass1s,
                      std::span<const std::pair<std::size_t, std::size_t>> part_table,
                      const EnsembleOptions& options) {
    const std::size_t P = options.derivatives.size();
    EnsembleResult out;
    out.values = lin_outputs.pick([](const lin::Lin& x) { return x.value; });
    out.errors = lin_outputs.pick([](const lin::Lin& x) { return x.error; });
    for (std::size_t p = 0; p < P; ++p) {
        out.d.push_back(lin_outputs.pick([p](const lin::Lin& x) {
            // Every Lin must carry exactly the requested number of derivative slots.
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
    // Several parts of a unit can share one group. Deduplicating the group indices counts each
    // group's panels once.
    for (std::uint64_t part : unit.parts) groups.push_back(part_table[part].first);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    for (std::size_t g : groups) out.panels += pass1s[g].panels.size();
    out.converged = true;
    // The row has converged only if every one of its parts converged in its group's pass 1.
    for (std::uint64_t part : unit.parts) {
        const auto [group, position] = part_table[part];
        if (!pass1s[group].converged[position]) {
            out.converged = false;
            break;
        }
    }
    // One range per part, in the unit's part order. Parts of the same group report that group's
    // r_min and r_max.
    for (std::uint64_t part : unit.parts) {
        const Pass1& record = pass1s[part_table[part].first];
        out.ranges.emplace_back(record.r_min, record.r_max);
    }
    return out;
}

// Columns [begin, begin + width) of a part's averages.
PartAverages columns(const PartAverages& all, std::uint64_t begin, std::uint64_t width) {
    // Requires begin + width to lie within every vector. Each derivative entry keeps its request
    // index.
    auto cut = [&](const std::vector<double>& v) {
        return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(begin),
                                   v.begin() + static_cast<std::ptrdiff_t>(begin + width));
    };
    PartAverages out{cut(all.values), cut(all.errors), {}};
    for (const PartAverages::Derivative& entry : all.derivatives)
        out.derivatives.push_back({entry.request, cut(entry.values), cut(entry.errors)});
    return out;
}

// Zeros of either sign add nothing to a row, whose sums start at +0.
bool all_zero(const PartAverages& a) {
    // -0.0 == 0.0 holds, so blocks of negative zeros are dropped too. band_tables substitutes +0
    // for any dropped block.
    auto zero = [](const std::vector<double>& v) {
        return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
    };
    if (!zero(a.values) || !zero(a.errors)) return false;
    for (const PartAverages::Derivative& entry : a.derivatives)
        if (!zero(entry.values) || !zero(entry.errors)) return false;
    return true;
}

// Nodes [first, first + count) of each of the four tables of a band block of
// 4 K columns, side by side: 4 count columns.
std::vector<double> node_columns(const double* block, std::uint64_t rows, std::uint64_t K, std::uint64_t first,
                                 std::uint64_t count) {
    // Each source row holds four tables of K columns; each output row holds four tables of count
    // columns. With K = 10, first = 3 and count = 2, table 1 takes source columns 13 and 14 into
    // output columns 2 and 3.
    std::vector<double> out(rows * 4 * count);
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t t = 0; t < 4; ++t)
            for (std::uint64_t j = 0; j < count; ++j)
                out[r * 4 * count + t * count + j] = block[r * 4 * K + t * K + first + j];
    return out;
}

double epsilon(const Part& part, const EnsembleOptions& options) {
    // Unbounded parts average with a tolerance of a fifth of rtol; every other kind uses zero.
    return std::holds_alternative<Unbounded>(part.kind) ? 0.2 * options.rtol : 0.0;
}

// The averaged tables of one band, a block of nodes at a time: every part's
// sums or averages of those nodes' columns, averaged and combined into rows
// as the direct columns are, element by element.
fast::BandProjection::BlockSource band_tables(std::span<const Part> parts, std::span<const PanelGroup> groups,
                                              std::optional<std::size_t> streamed, std::span<const Unit> units,
                                              const Band& band, std::size_t b, const BandSums* streamed_sums,
                                              const std::vector<std::map<std::size_t, BandSums>>& stored_bands,
                                              const std::vector<std::map<std::size_t, PartAverages>>& single_bands,
                                              const EnsembleOptions& options) {
    // Where each integrated part's sums of the band are: its group's block
    // and its position in the group, or nowhere (zero sums).
    std::vector<std::pair<const BandSums*, std::size_t>> from(parts.size(), {nullptr, 0});
    // The streamed group takes the sums handed in; other groups look up their stored block for
    // band b. A group with neither leaves its parts at nullptr, which reads as zero sums.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const BandSums* sums = nullptr;
        if (streamed && g == *streamed) {
            sums = streamed_sums;
        } else {
            auto kept = stored_bands[g].find(b);
            if (kept != stored_bands[g].end()) sums = &kept->second;
        }
        for (std::size_t position = 0; position < groups[g].size(); ++position)
            from[groups[g][position]] = {sums, position};
    }
    // The returned source keeps pointers to the chosen BandSums and references to band,
    // single_bands, options and the span data. All of these must stay alive while it is called.
    return [=, &band, &single_bands, &options](Eigen::Index first, Eigen::Index count,
                                               std::array<fast::Matrix, 4>& values,
                                               std::array<fast::Matrix, 4>& errors) {
        const std::uint64_t K = band.node_count();
        const std::uint64_t n = static_cast<std::uint64_t>(count);
        const std::uint64_t i0 = static_cast<std::uint64_t>(first);
        // Each row of a block is W = 4n wide: the four tables of the band side by side, n nodes
        // each.
        const std::uint64_t W = 4 * n;
        std::vector<std::optional<PartAverages>> averages(parts.size());
        for (std::size_t q = 0; q < parts.size(); ++q) {
            const Part& part = parts[q];
            // One value row, one row per distribution request, and two m rows when either m
            // derivative is requested.
            const std::uint64_t rows = 1 + part.distribution_requests.size() +
                                       (part.m_real_request || part.m_imag_request ? 2 : 0);
            // A single radius stores its averages directly, one row wide. A band it never stored
            // gives zero columns of width W.
            if (std::holds_alternative<Single>(part.kind)) {
                auto kept = single_bands[q].find(b);
                PartAverages a;
                auto cut = [&](const std::vector<double>* v) {
                    return v ? node_columns(v->data(), 1, K, i0, n) : std::vector<double>(W, 0.0);
                };
                const PartAverages* all = kept == single_bands[q].end() ? nullptr : &kept->second;
                a.values = cut(all ? &all->values : nullptr);
                a.errors = cut(all ? &all->errors : nullptr);
                // The derivative entries of single_radius: distribution
                // parameters, then Re m, then Im m.
                std::vector<std::uint64_t> requests;
                for (const DistributionRequest& request : part.distribution_requests) requests.push_back(request.request);
                if (part.m_real_request) requests.push_back(*part.m_real_request);
                if (part.m_imag_request) requests.push_back(*part.m_imag_request);
                // The stored derivatives are assumed to be in the same order as this request list.
                for (std::size_t j = 0; j < requests.size(); ++j)
                    a.derivatives.push_back({requests[j], cut(all ? &all->derivatives[j].values : nullptr),
                                             cut(all ? &all->derivatives[j].errors : nullptr)});
                averages[q] = std::move(a);
                continue;
            }
            const auto [sums, position] = from[q];
            // Absent sums become zeros shaped like a real block, so every part enters rows with
            // the same width.
            Sums2 block{sums ? node_columns(sums->kronrod(position), rows, K, i0, n) : std::vector<double>(rows * W, 0.0),
                        sums ? node_columns(sums->error(position), rows, K, i0, n) : std::vector<double>(rows * W, 0.0),
                        rows};
            // Averaged with the same epsilon as the direct columns, so band and direct values are
            // consistent.
            averages[q] = average(part, block, W, epsilon(part, options), false);
        }
        // Combines the parts into one row per unit over the W block columns.
        const std::vector<RowAverages> rows = engine::rows(units, parts, averages, W, options);
        const std::size_t P = options.derivatives.size();
        // Each unit takes P + 1 matrix rows: its value, then its P derivatives. With 2 units and P
        // = 3, unit 1's second derivative is row 1 * 4 + 2 = 6.
        const Eigen::Index C = static_cast<Eigen::Index>(units.size() * (P + 1));
        for (int t = 0; t < 4; ++t) {
            fast::reshape(values[t], C, count);
            fast::reshape(errors[t], C, count);
        }
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t j = 0; j <= P; ++j) {
                const std::vector<double>& v = j == 0 ? rows[r].values : rows[r].derivatives[j - 1];
                const std::vector<double>& e = j == 0 ? rows[r].errors : rows[r].derivative_errors[j - 1];
                const Eigen::Index at = static_cast<Eigen::Index>(r * (P + 1) + j);
                for (int t = 0; t < 4; ++t)
                    for (std::uint64_t k = 0; k < n; ++k) {
                        // Row vectors are table-major: table t, node k sits at t * n + k.
                        values[t](at, static_cast<Eigen::Index>(k)) = v[t * n + k];
                        errors[t](at, static_cast<Eigen::Index>(k)) = e[t * n + k];
                    }
            }
    };
}

}  // namespace

// Computes every unit's result at one wavelength. The order is: pass 1 per group, then the layout,
// then pass 2 with direct averages and band projection, then the rows and the per-unit outputs.
// Any failing step returns its error at once.
error::Result<std::vector<EnsembleResult>> wavelength(std::span<const Part> parts, std::span<const PanelGroup> groups,
                                                      std::span<const Unit> units, double lambda, std::uint64_t index,
                                                      const EnsembleOptions& options, std::uint64_t greek_rows) {
    const mie::MieOptions mie_options{std::nullopt, options.allow_unvalidated};

    // The parts of every group in one list, group after group: a batch has
    // as many groups as single radii.
    std::vector<const Part*> listed;
    // starts holds the offset of each group in listed plus an end sentinel. Group sizes 1, 1 and 3
    // give 0, 1, 2, 5.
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
    // The spans are taken only after listed is complete, so no later reallocation can move their
    // data.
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

    // The first group whose pass 1 fails ends the wavelength with that error.
    std::vector<Pass1> pass1s;
    pass1s.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto record = pass1(members[g], lambda, index, options, mie_options);
        if (!record) return std::move(record).error();
        pass1s.push_back(std::move(*record));
    }

    // Maps each part to its group and its position in that group. SIZE_MAX marks a part that
    // belongs to no group.
    std::vector<std::pair<std::size_t, std::size_t>> part_table(parts.size(), {SIZE_MAX, SIZE_MAX});
    for (std::size_t g = 0; g < groups.size(); ++g)
        for (std::size_t position = 0; position < groups[g].size(); ++position)
            part_table[groups[g][position]] = {g, position};

    std::optional<std::uint64_t> cap;
    // For all orders, the cap is twice the largest max_terms of any group, saturating at
    // UINT64_MAX. A largest value of 150 gives 300.
    if (options.greek.kind() == GreekRequest::Kind::AllOrders) {
        std::uint64_t largest = 0;
        for (const Pass1& record : pass1s) largest = std::max(largest, record.max_terms);
        cap = largest > UINT64_MAX / 2 ? UINT64_MAX : 2 * largest;
    } else if (options.greek.kind() == GreekRequest::Kind::Order) {
        // Without either kind of request, cap stays empty and no Greek output or projection is
        // made.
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

    // Direct columns come first in every row of averages; band columns follow at each band's
    // offset.
    const std::uint64_t D = layout.direct_width();

    // Every part's averages over the direct columns; the band columns are
    // kept per part only for the bands the part has a non-zero value in
    // (single radii) or its group's panels reached (integrated parts), and
    // those of the last integrated group only one band at a time: they are
    // projected as they come, which bounds memory by what each
    // distribution needs rather than by the largest band of the call.
    std::vector<std::optional<PartAverages>> averages(parts.size());
    std::vector<std::map<std::size_t, PartAverages>> single_bands(parts.size());
    // Per group, the band sums of its parts.
    std::vector<std::map<std::size_t, BandSums>> stored_bands(groups.size());
    // The last group whose parts are integrated. Groups single, integrated, single give streamed =
    // 1.
    std::optional<std::size_t> streamed;
    for (std::size_t g = 0; g < groups.size(); ++g)
        if (!std::holds_alternative<Single>(parts[groups[g].front()].kind)) streamed = g;

    // Pass 2 of integrated group g and its parts' averages over the direct columns.
    auto integrate = [&](std::size_t g, const BandReady& band_ready) -> error::Status {
        const Part& first = *members[g].front();
        auto sums = pass2(members[g], pass1s[g].panels, layout, lambda, first.refractive_index[index], mie_options,
                          band_ready);
        if (!sums) return std::move(sums).error();
        for (std::size_t position = 0; position < groups[g].size(); ++position)
            averages[groups[g][position]] =
                average(*members[g][position], (*sums)[position], D, epsilon(*members[g][position], options));
        return error::ok();
    };

    for (std::size_t g = 0; g < groups.size(); ++g) {
        const Part& first = *members[g].front();
        if (std::holds_alternative<Single>(first.kind)) {
            // A single radius is evaluated once over all columns. Its result is then cut into the
            // direct block and one block per band.
            auto single = single_radius(first, layout, lambda, index, mie_options);
            if (!single) return std::move(single).error();
            const std::uint64_t part = groups[g].front();
            averages[part] = columns(*single, 0, D);
            for (std::size_t b = 0; b < layout.bands.size(); ++b) {
                const Band& band = layout.bands[b];
                PartAverages block = columns(*single, band.offset, 4 * band.node_count());
                // Bands where the single radius is zero throughout are not kept.
                if (!all_zero(block)) single_bands[part].emplace(b, std::move(block));
            }
            continue;
        }
        // The streamed group runs below, projecting its bands as they arrive instead of storing
        // them.
        if (streamed && g == *streamed) continue;
        VELKOR_TRY(integrate(g, [&](std::size_t band, BandSums* band_sums) -> error::Status {
            // A null band_sums stores nothing, and the band then reads as zero for this group.
            if (band_sums) stored_bands[g].emplace(band, std::move(*band_sums));
            return error::ok();
        }));
    }

    std::optional<Projection> projection;
    if (cap) projection.emplace(layout.bands, *cap, units.size(), options.derivatives.size());
    // Band b of every row, projected: the streamed group's sums of the band
    // (or none) beside what the other parts kept.
    auto project_band = [&](std::size_t b, BandSums* streamed_sums) -> error::Status {
        if (projection)
            projection->add(layout.bands[b], band_tables(parts, groups, streamed, units, layout.bands[b], b,
                                                         streamed_sums, stored_bands, single_bands, options));
        for (auto& kept : stored_bands) kept.erase(b);
        for (auto& kept : single_bands) kept.erase(b);
        return error::ok();
    };
    // With a streamed group, its pass 2 drives the projection band by band. Otherwise every band
    // is projected from what was stored.
    if (streamed) {
        VELKOR_TRY(integrate(*streamed, project_band));
    } else {
        for (std::size_t b = 0; b < layout.bands.size(); ++b) VELKOR_TRY(project_band(b, nullptr));
    }

    const std::vector<RowAverages> row_averages = rows(units, parts, averages, D, options);
    std::vector<std::array<std::vector<lin::Lin>, 6>> greek;
    // One set of six sequences per unit, indexed like units.
    if (projection) greek = std::move(projection->sequences());
    std::vector<EnsembleResult> results;
    results.reserve(units.size());
    for (std::size_t u = 0; u < units.size(); ++u) {
        auto lin_outputs = outputs(row_averages[u], options);
        if (!lin_outputs) return std::move(lin_outputs).error();
        // The Greek sequences are attached before normalisation, which divides them by alpha1[0].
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
    // greek_rows counts every unit at every wavelength, so the size check at each wavelength
    // covers the Greek output of the whole call.
    auto computed = parallel::map(lambdas.size(), [&](std::size_t k) {
        return wavelength(parts, groups, units, lambdas[k], k, options, lambdas.size() * units.size());
    });
    std::vector<std::vector<EnsembleResult>> out;
    out.reserve(computed.size());
    // Results are scanned in index order, so the returned error is the one at the lowest failing
    // wavelength, whatever order the pool finished in.
    for (auto& one : computed) {
        if (!one) return std::move(one).error();
        VELKOR_ASSERT(one->size() == units.size(), "one result per Unit");
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace

// A mixture: each part gets its own group, so no panels are shared, and one unit holds all parts
// weighted by the total component weight. The result has one entry per wavelength.
error::Result<std::vector<EnsembleResult>> run(std::span<const Component> components,
                                               std::span<const double> lambdas, const EnsembleOptions& options) {
    // The derivative parameters are resolved from the components before validation checks the
    // request against them.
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
        // Singleton groups always satisfy the panel-sharing assertion, m derivatives included.
        groups.push_back({i});
        unit.parts.push_back(i);
    }
    const Unit units[] = {std::move(unit)};

    auto computed = wavelengths(all, groups, units, lambdas, options);
    if (!computed) return std::move(computed).error();
    std::vector<EnsembleResult> out;
    out.reserve(lambdas.size());
    // Each wavelength has exactly one unit, so its front is that wavelength's result.
    for (auto& one : *computed) out.push_back(std::move(one.front()));
    return out;
}

// Computes values only, for many distributions sharing one m per wavelength. Each distribution
// becomes a component of weight 1, and its parts form one unit.
error::Result<std::vector<EnsembleResult>> run_batch(std::span<const distribution::SizeDistribution> distributions,
                                                     std::span<const std::complex<double>> refractive_index,
                                                     std::span<const double> lambdas,
                                                     const EnsembleOptions& options) {
    if (distributions.empty()) return error::Error::invalid_input("a batch needs a distribution");
    if (!options.derivatives.empty())
        return error::Error::invalid_input("a batch computes values only: request derivatives from compute");
    // One refractive index is required for each wavelength.
    if (refractive_index.size() != lambdas.size())
        return error::Error::invalid_input(format::format("{} refractive indices for {} wavelengths",
                                                          refractive_index.size(), lambdas.size()));
    for (std::size_t d = 0; d < distributions.size(); ++d) {
        auto valid = distributions[d].validate();
        // Each distribution is validated first, so a failure names the distribution's index.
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
        // Single radii get a group each. All integrated parts share one group, which the shared m
        // and the absence of derivatives permit.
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
    // The output is distribution-major. With 2 distributions and 3 wavelengths, distribution 1 at
    // wavelength 2 is entry 1 * 3 + 2 = 5.
    for (std::size_t d = 0; d < distributions.size(); ++d)
        for (auto& one : *computed) out.push_back(std::move(one[d]));
    return out;
}

}  // namespace velkor::ensemble::engine
