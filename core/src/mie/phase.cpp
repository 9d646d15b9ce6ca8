// The phase matrix of a solved sphere at caller-given cosines, and its
// derivatives with respect to x, Re m and Im m, written into the caller's
// rows. The amplitudes go to scratch first, so a refused call (wrong
// lengths, a bad cosine) leaves every row as it was.
//
// The derivatives follow from the products: d|S|^2/2 = Re(S* S'), and the
// scale k = 4/x^2 (or 2/S = 4/(x^2 Q_sca) normalised) contributes B dk/dp.
// The normalised dk/dp takes dQ_sca/dp from the efficiencies' Jacobian, so
// the derivatives agree with those of the efficiencies to the bit.
#include "mie/phase.hpp"

#include <vector>

#include "error/format.hpp"
#include "mie/mie.hpp"

namespace velkor::mie {
namespace {

using Complex = std::complex<double>;

error::Status four_per_cosine(const char* what, std::size_t count, const MieSolution::PhaseRows& rows) {
    if (rows[0].size() == count && rows[1].size() == count && rows[2].size() == count && rows[3].size() == count)
        return error::ok();
    const std::vector<std::uint64_t> lengths{rows[0].size(), rows[1].size(), rows[2].size(), rows[3].size()};
    return error::Error::invalid_input(
        format::format("the {} buffers must have one value per cosine ({}), got {}", what, count, lengths));
}

// 4/x^2, or 4/(x^2 Q_sca) = 2/S in the normalised form.
double scale(const MieSolution& solution, bool unnormalized) {
    const double x = solution.x();
    const double efficiency_units = 4 / (x * x);
    if (unnormalized) return efficiency_units;
    const double inverse_x = 1 / x;
    const double scattering = efficiencies::value_sums(solution.a(), solution.b()).scattering;
    return efficiency_units / (scattering * (2 * (inverse_x * inverse_x)));
}

void write(const MieSolution::PhaseRows& rows, std::size_t j, const phase::Products<double>& b, double k) {
    rows[0][j] = b.b11 * k;
    rows[1][j] = b.b12 * k;
    rows[2][j] = b.b33 * k;
    rows[3][j] = b.b34 * k;
}

}  // namespace

error::Status MieSolution::phase_matrix(std::span<const double> mu, bool unnormalized, PhaseRows values) const {
    VELKOR_TRY(four_per_cosine("phase-matrix", mu.size(), values));
    std::vector<Complex> s1(mu.size()), s2(mu.size());
    VELKOR_TRY(amplitudes(mu, {s1, s2}));
    const double k = scale(*this, unnormalized);
    for (std::size_t j = 0; j < mu.size(); ++j) write(values, j, phase::products(s1[j], s2[j]), k);
    return error::ok();
}

error::Status MieSolution::phase_matrix_with_derivatives(std::span<const double> mu, bool unnormalized,
                                                         PhaseRows values,
                                                         const PhaseDerivatives& derivatives) const {
    const std::optional<EfficienciesJacobian> jacobian = efficiencies_jacobian();
    if (!jacobian)
        return error::Error::invalid_input(
            "phase-matrix derivatives need a solution from Mie::compute_with_derivatives");
    VELKOR_TRY(four_per_cosine("phase-matrix", mu.size(), values));
    for (const PhaseRows& group : derivatives) VELKOR_TRY(four_per_cosine("derivative", mu.size(), group));
    const std::size_t count = mu.size();
    std::vector<Complex> s1(count), s2(count), ds1_dx(count), ds2_dx(count), ds1_dm(count), ds2_dm(count);
    VELKOR_TRY(amplitudes_with_derivatives(mu, {s1, s2}, {ds1_dx, ds2_dx}, {ds1_dm, ds2_dm}));

    const double x = this->x();
    const double k = scale(*this, unnormalized);
    std::array<double, 3> dk{};
    if (unnormalized) {
        dk[0] = (-2 * k) / x;
    } else {
        const double q_sca = efficiencies()[1];
        dk[0] = -k * ((*jacobian)[0][1] / q_sca + 2 / x);
        dk[1] = -k * (*jacobian)[1][1] / q_sca;
        dk[2] = -k * (*jacobian)[2][1] / q_sca;
    }
    const Complex i{0.0, 1.0};
    for (std::size_t j = 0; j < count; ++j) {
        const Complex a1 = s1[j], a2 = s2[j];
        const phase::Products<double> b = phase::products(a1, a2);
        write(values, j, b, k);
        for (std::size_t p = 0; p < 3; ++p) {
            const Complex d1 = p == 0 ? ds1_dx[j] : p == 1 ? ds1_dm[j] : i * ds1_dm[j];
            const Complex d2 = p == 0 ? ds2_dx[j] : p == 1 ? ds2_dm[j] : i * ds2_dm[j];
            const double r1 = a1.real() * d1.real() + a1.imag() * d1.imag();
            const double r2 = a2.real() * d2.real() + a2.imag() * d2.imag();
            const PhaseRows& rows = derivatives[p];
            rows[0][j] = b.b11 * dk[p] + (r1 + r2) * k;
            rows[1][j] = b.b12 * dk[p] + (r2 - r1) * k;
            rows[2][j] = b.b33 * dk[p] + ((d1.real() * a2.real() + d1.imag() * a2.imag()) +
                                          (a1.real() * d2.real() + a1.imag() * d2.imag())) *
                                             k;
            rows[3][j] = b.b34 * dk[p] + (d1.real() * a2.imag() + a1.real() * d2.imag() - d1.imag() * a2.real() -
                                          a1.imag() * d2.real()) *
                                             k;
        }
    }
    return error::ok();
}

}  // namespace velkor::mie
