// The series recurrences of one homogeneous sphere; see kernel.hpp for the
// conventions and the method.
#include "mie/kernel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error/fault.hpp"

namespace velkor::mie::kernel {

namespace {

// The squared modulus as the sum of squared parts, with no square root; it feeds |alpha|^2 and
// |beta|^2 in the absorption sum.
template <class Real>
Real abs2(std::complex<Real> w) {
    return w.real() * w.real() + w.imag() * w.imag();
}

// i w, exactly.
template <class Real>
std::complex<Real> times_i(std::complex<Real> w) {
    // Multiplying by i only swaps the parts and negates one, so no rounding occurs.
    return {-w.imag(), w.real()};
}

// ceil(1.5 |y|) as a count; saturates instead of overflowing.
template <class Real>
std::uint64_t start_count(Real magnitude) {
    // For example, a magnitude of 10 gives ceil(15) = 15, and with N = 12 continued_fraction_start
    // returns max(13, 15) + 30 = 45.
    const Real c = std::ceil(Real(1.5) * magnitude);
    // The negated test also catches NaN. At 2^53 or above, the count is capped at half the uint64
    // range, so the later max with N + 1 and the added 30 cannot wrap.
    if (!(c < Real(9007199254740992.0))) return std::numeric_limits<std::uint64_t>::max() / 2;
    return static_cast<std::uint64_t>(c);
}

}  // namespace

template <class Real>
std::uint64_t continued_fraction_start(std::uint64_t n_terms, Real magnitude) {
    // The 30 extra orders let the fraction, which starts from zero, settle before it reaches the
    // orders that are kept.
    return std::max(n_terms + 1, start_count(magnitude)) + 30;
}

template <class Real>
void BasicState<Real>::ratios_real(std::vector<Real>& buffer, std::uint64_t from, std::uint64_t n_terms, Real y) {
    // With from = 0 the unsigned loop test n >= from could never fail.
    VELKOR_ASSERT(from >= 1, "continued fraction must start at order 1 or above");
    const std::uint64_t n_start = continued_fraction_start(n_terms, std::abs(y));
    // Every one of the N + 2 slots starts at zero, so element 0 and the orders below `from` read
    // as 0.
    buffer.assign(n_terms + 2, Real(0));
    // A start below `from` takes no step at all, and the zeroed buffer is the result; the lockstep
    // fraction skips such lanes the same way.
    if (from > n_start) return;
    const Real tiny = std::numeric_limits<Real>::epsilon();
    const Real y_inv = Real(1) / y;
    Real h = 0;  // r_{n_start + 1}, negligible that far above the turning point
    // Since j_{n-1} + j_{n+1} = (2n+1)/y j_n, each step uses r_n = 1 / ((2n+1)/y - r_{n+1}), with
    // h carrying the previous ratio downward.
    for (std::uint64_t n = n_start; n >= from; --n) {
        const Real g = Real(2 * n + 1) * y_inv;
        Real d = g - h;
        // A zero denominator is replaced by a tiny value scaled to the operands, so h stays finite
        // and the chain continues.
        if (d == Real(0)) d = (std::abs(h) + std::abs(g)) * tiny;
        h = Real(1) / d;
        // Orders above N + 1 only serve convergence and are never stored.
        if (n <= n_terms + 1) buffer[n] = h;
    }
}

template <class Real>
void BasicState<Real>::ratios_complex(std::vector<std::complex<Real>>& buffer, std::uint64_t n_terms,
                                      std::complex<Real> z) {
    using Complex = std::complex<Real>;
    // The reciprocal of z is taken once, so each step needs one product (2n+1) * z_inv and one
    // Smith reciprocal.
    const Complex z_inv = reciprocal(z);
    const Real modulus = std::hypot(z.real(), z.imag());
    const std::uint64_t n_start = continued_fraction_start(n_terms, modulus);
    buffer.assign(n_terms + 2, Complex(0));
    const Real tiny = std::numeric_limits<Real>::epsilon();
    Complex h = 0;
    // This is the same downward chain as ratios_real, always run down to order 1.
    for (std::uint64_t n = n_start; n >= 1; --n) {
        const Complex g = Real(2 * n + 1) * z_inv;
        Complex d = g - h;
        // Only an exact zero in both parts triggers the tiny real replacement.
        if (d.real() == Real(0) && d.imag() == Real(0)) {
            d = Complex((std::hypot(h.real(), h.imag()) + std::hypot(g.real(), g.imag())) * tiny, Real(0));
        }
        h = reciprocal(d);
        if (n <= n_terms + 1) buffer[n] = h;
    }
}

template <class Real>
AbsorptionSums<Real> solve(BasicState<Real>& state, Series<Real>& series, std::uint64_t n_terms, Real x,
                           std::complex<Real> m, bool derivatives) {
    using Complex = std::complex<Real>;
    const std::uint64_t N = n_terms;
    // z = m x is built part by part, as a real factor scales both parts.
    const Complex z(x * m.real(), x * m.imag());

    // For real m the real fraction is used, and each ratio is widened with a +0 imaginary part, so
    // D_n and T_a, T_b carry an exact zero imaginary part.
    if (m.imag() == Real(0)) {
        BasicState<Real>::ratios_real(state.ratios_mx_real, 1, N, z.real());
        state.ratios_mx.resize(N + 2);
        for (std::uint64_t k = 0; k < N + 2; ++k) state.ratios_mx[k] = Complex(state.ratios_mx_real[k], Real(0));
    } else {
        BasicState<Real>::ratios_complex(state.ratios_mx, N, z);
    }

    // For example, x = 3.7 and N = 10 give n_up = 3: orders 1..3 use the upward psi and chi, and
    // orders 4..10 use the carried ratios. With x < 1, every order is in region 2.
    const std::uint64_t n_up = x >= Real(1) ? std::min<std::uint64_t>(N, static_cast<std::uint64_t>(std::floor(x))) : 0;
    // Region 2 reads ratios_x[n] and ratios_x[n + 1] only for n > n_up, so the fraction starts at
    // n_up + 1; when n_up = N it is not needed.
    if (n_up < N) BasicState<Real>::ratios_real(state.ratios_x, n_up + 1, N, x);

    // All six sequences are cleared, so without derivatives the last four stay empty rather than
    // keeping an earlier call's values.
    for (auto& sequence : series) sequence.clear();
    series[A].reserve(N);
    series[B].reserve(N);
    if (derivatives) {
        for (std::size_t k = DA_DX; k <= DB_DM; ++k) series[k].reserve(N);
    }

    const Complex z_inv = reciprocal(z);
    const Complex m_inv = reciprocal(m);
    const Real x_inv = Real(1) / x;
    const Real sin_x = std::sin(x);
    const Real cos_x = std::cos(x);
    const Complex m_inv2 = m_inv * m_inv;
    const Complex one_minus_m_inv2 = Real(1) - m_inv2;  // (m^2 - 1)/m^2
    const Complex m2 = m * m;
    const Complex m2_minus_one = m2 - Real(1);
    const Complex z_inv2 = z_inv * z_inv;
    const Real x_inv2 = x_inv * x_inv;
    const std::vector<Complex>& ratios_mx = state.ratios_mx;
    const std::vector<Real>& ratios_x = state.ratios_x;

    // Region 1: psi and chi of orders n-1 and n-2.
    Real psi_1 = sin_x, psi_2 = cos_x;
    // These seed orders 0 and -1: psi_0 = sin x, psi_{-1} = cos x, chi_0 = cos x, chi_{-1} = -sin
    // x. The first step then yields psi_1 = sin x / x - cos x.
    Real chi_1 = cos_x, chi_2 = -sin_x;
    // Region 2: eta = xi_{n-1}/xi_n, zeta = 1/xi_n, q = psi_n/xi_n.
    Complex eta, zeta, q;
    // Region 2 starts at n = 1 from order 0. Here xi_0 = sin x - i cos x, and xi_{-1} = cos x + i
    // sin x = i xi_0, so eta = i exactly and q = psi_0 / xi_0.
    if (n_up == 0) {
        zeta = reciprocal(Complex(sin_x, -cos_x));
        eta = Complex(0, 1);
        q = sin_x * zeta;
    }

    AbsorptionSums<Real> sums;
    for (std::uint64_t n = 1; n <= N; ++n) {
        const Real nr = Real(n);
        const Real two_n_plus_1 = Real(2 * n + 1);
        // D_n(mx) = (n+1)/(mx) - psi_{n+1}/psi_n, and that ratio is r_{n+1}(mx); this is why the
        // buffer runs to order N + 1.
        const Complex r = ratios_mx[n + 1];
        const Complex D = Real(n + 1) * z_inv - r;
        const Complex D_over_m = D * m_inv;
        const Complex m_D = m * D;
        const Complex T_a = D_over_m + nr * x_inv;
        const Complex T_b = m_D + nr * x_inv;

        Complex a, b, alpha, beta;
        // rho = xi_n/den and eta_rho = xi_{n-1}/den, for the absorption derivatives.
        Complex rho_a, rho_b, eta_rho_a, eta_rho_b;
        if (n <= n_up) {
            // Both psi and chi obey f_n = (2n-1)/x f_{n-1} - f_{n-2}.
            const Real g = Real(2 * n - 1) * x_inv;
            const Real psi = g * psi_1 - psi_2;
            const Real chi = g * chi_1 - chi_2;
            const Complex xi(psi, -chi);
            const Complex xi_1(psi_1, -chi_1);
            // alpha and beta are the reciprocals of the a_n and b_n denominators; the absorption
            // sum weights their squared moduli.
            alpha = reciprocal(T_a * xi - xi_1);
            beta = reciprocal(T_b * xi - xi_1);
            a = (T_a * psi - psi_1) * alpha;
            b = (T_b * psi - psi_1) * beta;
            if (derivatives) {
                rho_a = xi * alpha;
                rho_b = xi * beta;
                eta_rho_a = xi_1 * alpha;
                eta_rho_b = xi_1 * beta;
            }
            // At the last upward order, the ratios that region 2 advances are formed from the
            // final xi and psi.
            if (n == n_up) {
                zeta = reciprocal(xi);
                eta = xi_1 * zeta;
                q = psi * zeta;
            }
            psi_2 = psi_1;
            psi_1 = psi;
            chi_2 = chi_1;
            chi_1 = chi;
        } else {
            const Real g = Real(2 * n - 1) * x_inv;
            // From xi_n = g xi_{n-1} - xi_{n-2} it follows that xi_n / xi_{n-1} = g - eta_{n-1},
            // and its reciprocal is the new eta.
            eta = reciprocal(Complex(g - eta.real(), -eta.imag()));
            // 1/xi_n = (1/xi_{n-1}) * (xi_{n-1}/xi_n).
            zeta = zeta * eta;
            // psi_n / psi_{n-1} = r_n(x), so q_n = r_n(x) * q_{n-1} * eta_n.
            q = (ratios_x[n] * q) * eta;
            const Real r_x = ratios_x[n + 1];
            // T - psi_{n-1}/psi_n, with the large n/x parts cancelled by hand.
            const Complex numerator_a = r_x - one_minus_m_inv2 * (Real(n + 1) * x_inv) - r * m_inv;
            // In the same way, m D_n(mx) + n/x - psi_{n-1}/psi_n reduces to r_x - m r, because the
            // (n+1)/x terms cancel.
            const Complex numerator_b = r_x - m * r;
            // The denominator divided by xi_n is T - eta, so rho = xi_n / den. This gives a_n = q
            // * (T - psi_{n-1}/psi_n) * rho.
            rho_a = reciprocal(T_a - eta);
            rho_b = reciprocal(T_b - eta);
            a = q * numerator_a * rho_a;
            b = q * numerator_b * rho_b;
            alpha = zeta * rho_a;
            beta = zeta * rho_b;
            if (derivatives) {
                eta_rho_a = eta * rho_a;
                eta_rho_b = eta * rho_b;
            }
        }

        const Real alpha2 = abs2(alpha);
        const Real beta2 = abs2(beta);
        // Each order adds -(2n+1)(Im(D/m)|alpha|^2 + Im(mD)|beta|^2). For real m both imaginary
        // parts are zero, so the sum is zero.
        sums.absorption += two_n_plus_1 * (-D_over_m.imag() * alpha2 - m_D.imag() * beta2);
        series[A].push_back(a);
        series[B].push_back(b);
        // Without derivatives, each order stops here, after the coefficients and the absorption
        // term.
        if (!derivatives) continue;

        const Complex one_plus_r2 = Real(1) + r * r;
        // dD_n/dz, from psi'' = (n(n+1)/z^2 - 1) psi.
        const Complex D_prime = Real(n + 1) * (Real(2) * r * z_inv - z_inv2) - one_plus_r2;
        const Complex X = two_n_plus_1 * r - z * one_plus_r2;  // dT_b/dm
        const Complex W = (X - Real(2) * D) * m_inv2;          // dT_a/dm
        const Complex alpha_sq = alpha * alpha;
        const Complex beta_sq = beta * beta;
        const Real n_n1_x2 = (nr * Real(n + 1)) * x_inv2;
        series[DA_DX].push_back(times_i(one_minus_m_inv2 * (n_n1_x2 + D * D) * alpha_sq));
        series[DA_DM].push_back(times_i(alpha_sq * m_inv2 * (Real(2) * D - X)));
        series[DB_DX].push_back(times_i(m2_minus_one * beta_sq));
        series[DB_DM].push_back(-times_i(beta_sq * X));

        // d|1/den|^2/dp = -2 |1/den|^2 Re(d den/dp / den).
        const Real n_x = nr * x_inv;
        const Real n_x2 = nr * x_inv2;
        const Complex dT_a_dx = D_prime - n_x2;
        const Complex dT_b_dx = m2 * D_prime - n_x2;
        const Complex G_a = rho_a * (dT_a_dx - n_x * T_a + Real(1)) + D_over_m * eta_rho_a;
        const Complex G_b = rho_b * (dT_b_dx - n_x * T_b + Real(1)) + m_D * eta_rho_b;
        const Complex rho_W = rho_a * W;
        const Complex rho_X = rho_b * X;
        const Real im_a = D_over_m.imag();
        const Real im_b = m_D.imag();
        const Real A_x = D_prime.imag() - Real(2) * im_a * G_a.real();
        const Real B_x = (m2 * D_prime).imag() - Real(2) * im_b * G_b.real();
        const Real A_re = W.imag() - Real(2) * im_a * rho_W.real();
        const Real B_re = X.imag() - Real(2) * im_b * rho_X.real();
        const Real A_im = W.real() + Real(2) * im_a * rho_W.imag();
        const Real B_im = X.real() + Real(2) * im_b * rho_X.imag();
        sums.derivatives[0] += two_n_plus_1 * (-alpha2 * A_x - beta2 * B_x);
        sums.derivatives[1] += two_n_plus_1 * (-alpha2 * A_re - beta2 * B_re);
        sums.derivatives[2] += two_n_plus_1 * (-alpha2 * A_im - beta2 * B_im);
    }
    return sums;
}

// The templates are instantiated for double only, the Real of the State alias and of the lockstep
// path.
template std::uint64_t continued_fraction_start<double>(std::uint64_t, double);
template struct BasicState<double>;
template AbsorptionSums<double> solve<double>(BasicState<double>&, Series<double>&, std::uint64_t, double,
                                              std::complex<double>, bool);

}  // namespace velkor::mie::kernel
