// Greek projection of tabulated phase matrices, and the Greek coefficients
// of one solved sphere with their normalisation and derivatives.
//
// The projection accumulates, node by node in ascending order, the weighted
// elements against d^l_00, d^l_22, d^l_{2,-2} and d^l_02; alpha2 and alpha3
// first hold the sums over F11 + F33 and F11 - F33 and are split at the
// end. The normalised form divides by the projected alpha1_0 and then sets
// it to exactly 1; efficiency units multiply by Q_sca of the series sum, so
// alpha1_0 agrees with the efficiencies to the bit rather than with the
// quadrature of F11.
#include "mie/greek.hpp"

#include <algorithm>

#include "error/fault.hpp"
#include "error/format.hpp"
#include "mie/mie.hpp"
#include "special/gauss_legendre.hpp"
#include "special/wigner_block.hpp"

namespace velkor::mie {
namespace greek {

void GreekCoefficients::pad(std::size_t length) {
    // resize keeps the existing values up to `length` and fills new slots with 0.0, so a fresh
    // table becomes all zeros.
    for (std::vector<double>* table : all()) table->resize(length, 0.0);
}

error::Status check_order(std::uint64_t order) {
    // There is only an upper bound: order 0 is accepted and gives the single degree l = 0.
    if (order > MAX_GREEK_ORDER)
        return error::Error::invalid_input(
            format::format("the Greek order must be at most {}, got {}", MAX_GREEK_ORDER, order));
    return error::ok();
}

error::Result<GreekProjector> GreekProjector::create(std::uint64_t order, std::uint64_t n_nodes) {
    // The order is checked before the quadrature rule is built. A refusal from gauss_legendre is
    // passed on unchanged.
    VELKOR_TRY(check_order(order));
    auto rule = special::gauss_legendre::gauss_legendre(n_nodes);
    if (!rule) return std::move(rule).error();
    return GreekProjector(std::move(rule->nodes), std::move(rule->weights), order);
}

error::Result<std::vector<GreekCoefficients>> GreekProjector::project(std::span<const TableSet> sets) const {
    VELKOR_ASSERT(!sets.empty() && sets.size() <= 4, "a Greek projection takes one to four table sets");
    const std::size_t k_nodes = nodes_.size();
    // Every table of every set must have one value per node. The first mismatched set is reported
    // with all four lengths before any sum starts.
    for (const TableSet& set : sets)
        if (set[0].size() != k_nodes || set[1].size() != k_nodes || set[2].size() != k_nodes ||
            set[3].size() != k_nodes) {
            const std::vector<std::uint64_t> lengths{set[0].size(), set[1].size(), set[2].size(), set[3].size()};
            return error::Error::invalid_input(
                format::format("phase-matrix tables must have one value per node ({}), got {}", k_nodes, lengths));
        }

    // Degrees 0..order give order + 1 coefficients. Each result starts at zero because the loops
    // below only add to it.
    const std::size_t length = order_ + 1;
    std::vector<GreekCoefficients> result(sets.size());
    for (GreekCoefficients& c : result) c.pad(length);

    // Nodes go in blocks and degrees in tiles, so that the four rows of a
    // block stay in the first-level cache while every set takes them in.
    // Each coefficient still adds its nodes' terms in ascending node order.
    constexpr std::size_t block = special::wigner::WignerBlock::width;
    constexpr std::size_t tile_degrees = 48;
    // One tile holds tile_degrees degrees times block nodes of one Wigner row. The four row tiles
    // sit back to back in `tiles`.
    constexpr std::size_t tile_size = tile_degrees * block;
    std::array<special::wigner::WignerBlock, 4> rows{special::wigner::WignerBlock(0, 0, length),
                                                     special::wigner::WignerBlock(2, 2, length),
                                                     special::wigner::WignerBlock(2, -2, length),
                                                     special::wigner::WignerBlock(0, 2, length)};
    std::vector<double> tiles(4 * tile_size);
    const double* d00 = tiles.data();
    const double* d22 = d00 + tile_size;
    const double* d2m2 = d22 + tile_size;
    const double* d02 = d2m2 + tile_size;
    // Per set and node of the block: F11 w, F33 w, their sum and difference, F12 w, F34 w.
    std::vector<std::array<std::array<double, block>, 6>> weighted(sets.size());

    for (std::size_t i0 = 0; i0 < k_nodes; i0 += block) {
        // count is the block width except in the final block, which takes the nodes that remain.
        const std::size_t count = std::min(block, k_nodes - i0);
        const std::span<const double> x = std::span<const double>(nodes_).subspan(i0, count);
        // Each row is started at the block's nodes before advance fills its tiles. A failure ends
        // the projection with that error, and no result is returned.
        for (special::wigner::WignerBlock& row : rows) VELKOR_TRY(row.start(x));
        for (std::size_t s = 0; s < sets.size(); ++s)
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t i = i0 + j;
                const double w = weights_[i];
                // The quadrature weight is applied once per node here, so the inner degree loop
                // only multiplies by the d values.
                const double f11 = sets[s][0][i] * w, f12 = sets[s][1][i] * w, f33 = sets[s][2][i] * w,
                             f34 = sets[s][3][i] * w;
                weighted[s][0][j] = f11;
                weighted[s][1][j] = f33;
                weighted[s][2][j] = f11 + f33;
                weighted[s][3][j] = f11 - f33;
                weighted[s][4][j] = f12;
                weighted[s][5][j] = f34;
            }
        for (std::size_t begin = 0; begin < length; begin += tile_degrees) {
            const std::size_t end = std::min(length, begin + tile_degrees);
            // For degree l, the row values at the block's nodes are read from offset (l - begin) *
            // block of each tile.
            for (std::size_t r = 0; r < 4; ++r) rows[r].advance(begin, end, tiles.data() + r * tile_size);
            for (std::size_t s = 0; s < sets.size(); ++s) {
                const auto& [f11, f33, sum, difference, f12, f34] = weighted[s];
                GreekCoefficients& c = result[s];
                for (std::size_t l = begin; l < end; ++l) {
                    const std::size_t at = (l - begin) * block;
                    // The running sums are loaded into locals and stored back once per degree.
                    // Because blocks ascend and j ascends, every coefficient adds its node terms
                    // in ascending node order whatever the block width.
                    double alpha1 = c.alpha1[l], alpha4 = c.alpha4[l], r = c.alpha2[l], t = c.alpha3[l],
                           beta1 = c.beta1[l], beta2 = c.beta2[l];
                    for (std::size_t j = 0; j < count; ++j) {
                        alpha1 += d00[at + j] * f11[j];
                        alpha4 += d00[at + j] * f33[j];
                        // r accumulates d22 against F11 + F33, and t accumulates d2,-2 against F11
                        // - F33. These are the two sums that are split into alpha2 and alpha3
                        // after the loop.
                        r += d22[at + j] * sum[j];
                        t += d2m2[at + j] * difference[j];
                        beta1 += f12[j] * d02[at + j];
                        beta2 += f34[j] * d02[at + j];
                    }
                    c.alpha1[l] = alpha1;
                    c.alpha4[l] = alpha4;
                    c.alpha2[l] = r;
                    c.alpha3[l] = t;
                    c.beta1[l] = beta1;
                    c.beta2[l] = beta2;
                }
            }
        }
    }
    for (GreekCoefficients& c : result)
        for (std::size_t l = 0; l < length; ++l) {
            // The factor is (2l + 1) / 2, so l = 2 gives 2.5.
            const double f = static_cast<double>(2 * l + 1) * 0.5;
            c.alpha1[l] = c.alpha1[l] * f;
            c.alpha4[l] = c.alpha4[l] * f;
            c.beta1[l] = c.beta1[l] * f;
            c.beta2[l] = f * c.beta2[l];
            // Both splits read the two sums before either is overwritten.
            const double r = c.alpha2[l], t = c.alpha3[l];
            // alpha2 = (f / 2)(r + t) and alpha3 = (f / 2)(r - t). With f = 2.5, r = 1 and t =
            // 0.2, this gives 1.5 and 1.0.
            c.alpha2[l] = (r + t) * (f * 0.5);
            c.alpha3[l] = (f * 0.5) * (r - t);
        }
    return result;
}

}  // namespace greek

namespace {

// Q_sca = 2 S / x^2 from the series sum, as the efficiencies form it.
double scattering_efficiency(const MieSolution& solution) {
    const double inverse_x = 1 / solution.x();
    // The factor 2 / x^2 is built from the same operands as in from_sums, so this Q_sca matches
    // the efficiencies bit for bit.
    return ((inverse_x * inverse_x) * 2) * efficiencies::value_sums(solution.a(), solution.b()).scattering;
}

void scale_all(greek::GreekCoefficients& c, double factor) {
    for (std::vector<double>* table : c.all())
        for (double& v : *table) v = v * factor;
}

}  // namespace

error::Result<std::pair<std::uint64_t, greek::GreekProjector>> MieSolution::greek_projector(
    std::uint64_t order) const {
    VELKOR_TRY(greek::check_order(order));
    const std::uint64_t n = n_terms();
    // The order is capped at 2N. For N = 10 and order 50, effective is 20 and k_nodes is 10 + 10 +
    // 1 = 21.
    const std::uint64_t effective = std::min(order, 2 * n);
    const std::uint64_t k_nodes = n + effective / 2 + 1;
    const std::uint64_t limit = special::gauss_legendre::MAX_GAUSS_LEGENDRE_POINTS;
    // A node count above the rule's limit is refused as InvalidInput before any rule is built.
    if (k_nodes > limit)
        return error::Error::invalid_input(format::format(
            "the Greek coefficients of a sphere with {} terms up to order {} need {} quadrature nodes, more than {}", n,
            effective, k_nodes, limit));
    auto rule = special::gauss_legendre::gauss_legendre(k_nodes);
    if (!rule) return std::move(rule).error();
    // The pair carries the requested order, while the projector works to the capped order.
    return std::pair{order, greek::GreekProjector(std::move(rule->nodes), std::move(rule->weights), effective)};
}

void MieSolution::normalize(greek::GreekCoefficients& c, bool unnormalized) const {
    VELKOR_ASSERT(!c.alpha1.empty(), "Greek coefficients without alpha1_0");
    // alpha1_0 is read once because the loop overwrites c.alpha1[0]. Setting it to 1.0 afterwards
    // removes any rounding left by the self-division.
    const double alpha1_0 = c.alpha1[0];
    for (std::vector<double>* table : c.all())
        for (double& v : *table) v = v / alpha1_0;
    c.alpha1[0] = 1.0;
    // In efficiency units every table, alpha1_0 included, is then multiplied by the series Q_sca.
    if (unnormalized) scale_all(c, scattering_efficiency(*this));
}

error::Result<greek::GreekCoefficients> MieSolution::greek(std::uint64_t order, bool unnormalized) const {
    auto projector = greek_projector(order);
    if (!projector) return std::move(projector).error();
    const greek::GreekProjector& rule = projector->second;
    const std::size_t k_nodes = rule.nodes().size();
    // These are four zero-filled tables of node length, which phase_matrix fills in the order F11,
    // F12, F33, F34 that project reads.
    std::array<std::vector<double>, 4> f;
    for (auto& row : f) row.assign(k_nodes, 0.0);
    VELKOR_TRY(phase_matrix(rule.nodes(), true, {f[0], f[1], f[2], f[3]}));
    const std::array<greek::TableSet, 1> sets{{{f[0], f[1], f[2], f[3]}}};
    auto projected = rule.project(sets);
    if (!projected) return std::move(projected).error();
    greek::GreekCoefficients c = std::move(projected->front());
    normalize(c, unnormalized);
    return c;
}

error::Result<GreekWithDerivatives> MieSolution::greek_with_derivatives(std::uint64_t order,
                                                                        bool unnormalized) const {
    // The Jacobian is formed first. Its absence is the same refusal that amplitude derivatives
    // give.
    const std::optional<EfficienciesJacobian> jacobian = efficiencies_jacobian();
    if (!jacobian)
        return error::Error::invalid_input("Greek derivatives need a solution from Mie::compute_with_derivatives");
    // Column 1 of each Jacobian row is d Q_sca along x, Re m and Im m.
    const std::array<double, 3> d_q_sca{(*jacobian)[0][1], (*jacobian)[1][1], (*jacobian)[2][1]};
    auto projector = greek_projector(order);
    if (!projector) return std::move(projector).error();
    const greek::GreekProjector& rule = projector->second;
    const std::size_t k_nodes = rule.nodes().size();
    // f[0..3] hold the values and f[4..15] the three derivative sets, each in the same four-table
    // order.
    std::array<std::vector<double>, 16> f;
    for (auto& row : f) row.assign(k_nodes, 0.0);
    VELKOR_TRY(phase_matrix_with_derivatives(rule.nodes(), true, {f[0], f[1], f[2], f[3]},
                                             {PhaseRows{f[4], f[5], f[6], f[7]}, PhaseRows{f[8], f[9], f[10], f[11]},
                                              PhaseRows{f[12], f[13], f[14], f[15]}}));
    std::array<greek::TableSet, 4> sets;
    for (std::size_t s = 0; s < 4; ++s) sets[s] = {f[4 * s], f[4 * s + 1], f[4 * s + 2], f[4 * s + 3]};
    auto projected = rule.project(sets);
    if (!projected) return std::move(projected).error();
    VELKOR_ASSERT(projected->size() == 4, "a projection of four sets gives four results");

    GreekWithDerivatives out;
    out.values = std::move((*projected)[0]);
    greek::GreekCoefficients& g = out.values;
    // A0 is captured before normalize overwrites alpha1[0] with 1.
    const double a0 = g.alpha1[0];
    normalize(g, false);
    const double q = scattering_efficiency(*this);
    for (std::size_t p = 0; p < 3; ++p) {
        greek::GreekCoefficients& d = out.derivatives[p];
        d = std::move((*projected)[p + 1]);
        // c_p is the projected derivative of alpha1_0 along parameter p.
        const double c_p = d.alpha1[0];
        const auto d_tables = d.all();
        const auto g_tables = std::as_const(g).all();
        for (std::size_t k = 0; k < 6; ++k) {
            std::vector<double>& dk = *d_tables[k];
            const std::vector<double>& gk = *g_tables[k];
            // Every table was padded to the same length, so shared covers all degrees.
            const std::size_t shared = std::min(dk.size(), gk.size());
            // The quotient rule for G = V / A0, with dA0/dp = c_p.
            for (std::size_t l = 0; l < shared; ++l) dk[l] = (dk[l] - gk[l] * c_p) / a0;
            if (unnormalized)
                for (std::size_t l = 0; l < shared; ++l) dk[l] = dk[l] * q + gk[l] * d_q_sca[p];
        }
    }
    // G is scaled only after every derivative has used it unscaled.
    if (unnormalized) scale_all(g, q);
    return out;
}

}  // namespace velkor::mie
