// The series sums of the efficiencies and their term-by-term derivatives.
// Each sum is one ascending pass over n with the weights written the same
// way in the values and the derivatives, so that callers repeating a sum
// reproduce it bit for bit. |p|^2 and Re(p q*) are spelled out as products
// of parts: std::norm may go through std::abs and round differently.
#include "mie/efficiencies.hpp"

#include "error/fault.hpp"
#include "mie/mie.hpp"

namespace velkor::mie {
namespace efficiencies {
namespace {

// Re(p q*)
template <class Real>
Real real_conj(std::complex<Real> p, std::complex<Real> q) {
    return p.real() * q.real() + p.imag() * q.imag();
}

template <class Real>
Real squared(std::complex<Real> p) {
    return p.real() * p.real() + p.imag() * p.imag();
}

// The weight n(n+2)/(n+1) of the neighbour products of the asymmetry sum.
template <class Real>
Real neighbour_weight(Real n) {
    return (n + 2) * n / (n + 1);
}

// The weight (2n+1)/(n(n+1)) of the a_n b_n* products of the asymmetry sum.
template <class Real>
Real cross_weight(Real n) {
    return (2 * n + 1) / ((n + 1) * n);
}

}  // namespace

template <class Real>
ValueSums<Real> value_sums(std::span<const std::complex<Real>> a, std::span<const std::complex<Real>> b) {
    VELKOR_ASSERT(b.size() >= a.size(), "value_sums needs as many b_n as a_n");
    const std::size_t n_terms = a.size();
    ValueSums<Real> sums;
    for (std::size_t k = 0; k < n_terms; ++k) {
        const Real n = static_cast<Real>(k + 1);
        const Real weight = 2 * n + 1;
        if (k + 1 < n_terms)
            sums.asymmetry += neighbour_weight(n) * (real_conj(b[k + 1], b[k]) + real_conj(a[k + 1], a[k]));
        if ((k + 1) % 2 == 0)
            sums.backscatter += weight * (a[k] - b[k]);
        else
            sums.backscatter -= weight * (a[k] - b[k]);
        sums.scattering += (squared(a[k]) + squared(b[k])) * weight;
        sums.asymmetry += real_conj(a[k], b[k]) * cross_weight(n);
    }
    return sums;
}

template ValueSums<double> value_sums<double>(std::span<const std::complex<double>>,
                                              std::span<const std::complex<double>>);

namespace {

// The derivatives of B, S and T along one parameter. For Im m the
// coefficient derivatives are i times the given d/dm sequences.
ValueSums<double> derivative_sums(MieSolution::Sequence a, MieSolution::Sequence b, MieSolution::Sequence da,
                                  MieSolution::Sequence db, bool imaginary) {
    const std::size_t n_terms = a.size();
    VELKOR_ASSERT(b.size() >= n_terms && da.size() >= n_terms && db.size() >= n_terms,
                  "a solution with derivatives has N derivative terms");
    const std::complex<double> i{0.0, 1.0};
    const auto da_at = [&](std::size_t k) { return imaginary ? i * da[k] : da[k]; };
    const auto db_at = [&](std::size_t k) { return imaginary ? i * db[k] : db[k]; };
    ValueSums<double> sums;
    std::complex<double> da_n = n_terms > 0 ? da_at(0) : std::complex<double>{};
    std::complex<double> db_n = n_terms > 0 ? db_at(0) : std::complex<double>{};
    for (std::size_t k = 0; k < n_terms; ++k) {
        const double n = static_cast<double>(k + 1);
        const double weight = 2 * n + 1;
        std::complex<double> da_next{}, db_next{};
        if (k + 1 < n_terms) {
            da_next = da_at(k + 1);
            db_next = db_at(k + 1);
            sums.asymmetry += neighbour_weight(n) * (real_conj(da_next, a[k]) + real_conj(a[k + 1], da_n) +
                                                     real_conj(db_next, b[k]) + real_conj(b[k + 1], db_n));
        }
        if ((k + 1) % 2 == 0)
            sums.backscatter += weight * (da_n - db_n);
        else
            sums.backscatter -= weight * (da_n - db_n);
        sums.scattering += weight * 2 * (real_conj(da_n, a[k]) + real_conj(db_n, b[k]));
        sums.asymmetry += cross_weight(n) * (real_conj(da_n, b[k]) + real_conj(a[k], db_n));
        da_n = da_next;
        db_n = db_next;
    }
    return sums;
}

Efficiencies from_sums(const ValueSums<double>& sums, double x, double absorption) {
    const double inverse_x = 1 / x;
    const double k = 2 * (inverse_x * inverse_x);
    const double q_sca = k * sums.scattering;
    const double q_abs = k * absorption;
    const double q_back = (inverse_x * inverse_x) * efficiencies::squared(sums.backscatter);
    // A not-a-number S keeps the quotient, so the failure stays visible.
    const double g = sums.scattering == 0 ? 0.0 : 2 * sums.asymmetry / sums.scattering;
    return {q_sca + q_abs, q_sca, q_abs, q_back, g};
}

}  // namespace
}  // namespace efficiencies

Efficiencies MieSolution::efficiencies() const {
    return efficiencies::from_sums(efficiencies::value_sums(a(), b()), x(), absorption());
}

std::optional<EfficienciesJacobian> MieSolution::efficiencies_jacobian() const {
    if (!derivatives()) return std::nullopt;
    const ValueSums sums = efficiencies::value_sums(a(), b());
    const Efficiencies q = efficiencies::from_sums(sums, x(), absorption());
    const double q_sca = q[1], q_abs = q[2], q_back = q[3], g = q[4];
    const double inverse_x = 1 / x();
    const double k = 2 * (inverse_x * inverse_x);
    const std::array<double, 3>& d_absorption = absorption_derivatives();

    EfficienciesJacobian jacobian{};
    for (std::size_t p = 0; p < 3; ++p) {
        const auto d = p == 0 ? efficiencies::derivative_sums(a(), b(), da_dx(), db_dx(), false)
                              : efficiencies::derivative_sums(a(), b(), da_dm(), db_dm(), p == 2);
        // Only x appears in the prefactor 1/x^2.
        const double delta = p == 0 ? 2 / x() : 0.0;
        const double d_sca = k * d.scattering - delta * q_sca;
        const double d_abs = k * d_absorption[p] - delta * q_abs;
        const double d_back =
            2 * (inverse_x * inverse_x) * efficiencies::real_conj(d.backscatter, sums.backscatter) - delta * q_back;
        const double d_g = sums.scattering == 0 ? 0.0 : (2 * d.asymmetry - g * d.scattering) / sums.scattering;
        jacobian[p] = {d_sca + d_abs, d_sca, d_abs, d_back, d_g};
    }
    return jacobian;
}

}  // namespace velkor::mie
