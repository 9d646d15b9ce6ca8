// Wigner d-functions by recurrence in the degree. Three recurrences serve
// three regions of (m, n, x) after the reflection x -> -x:
//   A  m = n at x >= 0: the recurrence for d^l_{mm} (Jacobi P^(0,2|m|)) in
//      difference form; no square roots at all;
//   B  x >= 0.9 otherwise: the general three-term recurrence in difference
//      form, where d_{l+1} - d_l is much smaller than d_l;
//   C  |x| < 0.9: the plain three-term recurrence in the degree
//      (Varshalovich, Moskalev and Khersonskii 1988, ch. 4),
//        l A_{l+1} d_{l+1} = (2l+1)(l(l+1)x - mn) d_l - (l+1) A_l d_{l-1},
//        A_l = sqrt((l^2 - m^2)(l^2 - n^2)).
// Forward recurrence in l is stable for all three: below the turning degree
// the wanted solution is the growing one, above it both solutions oscillate.
#include "special/wigner.hpp"

#include <algorithm>
#include <cmath>

#include "error/format.hpp"

namespace velkor::special::wigner {

namespace {

// A start-value product leaves [2^-256, 2^256] before it is renormalised;
// a recurrence pair is renormalised when its larger member does.
constexpr double product_ceiling = 0x1p256;
constexpr double product_floor = 0x1p-256;
constexpr std::int64_t pair_exponent_limit = 256;
// Values from 2^-900 upwards are plain doubles again: far enough above the
// subnormal range that the recurrence's own products cannot underflow.
constexpr std::int64_t plain_threshold = -900;
// Beyond this exponent every finite mantissa scales to 0 or to infinity, so
// clamping changes nothing and keeps the exponent within an int.
constexpr std::int64_t exponent_clamp = 2200;

// Scaling step on a recurrence pair sharing the exponent E (non-zero).
void rescale(double& first, double& second, std::int64_t& E) {
    const std::int64_t e = binary_exponent(std::max(std::fabs(first), std::fabs(second)));
    if (E + e >= plain_threshold) {
        first = scale(first, E);
        second = scale(second, E);
        E = 0;
        return;
    }
    if (e > pair_exponent_limit || e < -pair_exponent_limit) {
        first = std::ldexp(first, static_cast<int>(-e));
        second = std::ldexp(second, static_cast<int>(-e));
        E += e;
    }
}

double plain(double mantissa, std::int64_t E) { return E == 0 ? mantissa : scale(mantissa, E); }

// General three-term recurrence in difference form, for x near 1. L_l is
// l(l+1) - mn - A_l; alpha_l equals l(l+1) - mn - A_{l+1}, formed as a
// quotient because that difference cancels badly when A_{l+1} ~ l(l+1).
void run_general_difference(std::uint64_t lmin, ScaledValue start, double x, double m, double n,
                            std::span<double> out) {
    Difference state{start.mantissa, start.mantissa};
    std::int64_t E = start.exponent;
    const double lmin_real = static_cast<double>(lmin);
    double A = 0.0;
    double L_aux = lmin_real * (lmin_real + 1.0) - m * n;
    const double c = x - 1.0;
    for (std::uint64_t l = lmin;; ++l) {
        out[l] = plain(state.value, E);
        if (l + 1 == out.size()) return;
        const double ll = static_cast<double>(l);
        const double k = ll + 1.0;
        const double A_next = std::sqrt((k + n) * (k - n) * (k + m) * (k - m));
        const double alpha = (2.0 * k * m * n + ((m - n) * (m - n) + 1.0 - 2.0 * k) * (k * k)) /
                             (k * ll - m * n + A_next);
        const double bracket = (ll * alpha + k * L_aux + (2.0 * ll + 1.0) * ll * k * c) * state.value +
                               k * A * state.delta;
        state.delta = (1.0 / (ll * A_next)) * bracket;
        state.value = state.value + state.delta;
        L_aux = 2.0 * k + alpha;
        A = A_next;
        if (E != 0) rescale(state.delta, state.value, E);
    }
}

// Plain three-term recurrence on the pair (d_{l-1}, d_l).
void run_three_term(std::uint64_t lmin, ScaledValue start, double x, double m, double n,
                    std::span<double> out) {
    double previous = 0.0;
    double current = start.mantissa;
    std::int64_t E = start.exponent;
    double A = 0.0;
    for (std::uint64_t l = lmin;; ++l) {
        out[l] = plain(current, E);
        if (l + 1 == out.size()) return;
        const double ll = static_cast<double>(l);
        const double k = ll + 1.0;
        const double A_next = std::sqrt((k + m) * (k - m)) * std::sqrt((k + n) * (k - n));
        const double next =
            ((2.0 * ll + 1.0) * (ll * k * x - m * n) * current - k * A * previous) / (ll * A_next);
        previous = current;
        current = next;
        A = A_next;
        if (E != 0) rescale(previous, current, E);
    }
}

}  // namespace

std::int64_t binary_exponent(double y) noexcept {
    // ilogb answers zero, infinity and NaN with out-of-band values.
    if (y == 0.0 || !std::isfinite(y)) return 0;
    return std::ilogb(y);
}

double scale(double mantissa, std::int64_t exponent) noexcept {
    const std::int64_t clamped = std::clamp(exponent, -exponent_clamp, exponent_clamp);
    return std::ldexp(mantissa, static_cast<int>(clamped));
}

double ScaledValue::to_double() const noexcept { return exponent == 0 ? mantissa : scale(mantissa, exponent); }

ScaledValue start_value(std::uint64_t p, std::uint64_t q, double x) {
    const double sin_half = std::sqrt((1.0 - x) * 0.5);
    const double cos_half = std::sqrt((x + 1.0) * 0.5);
    const std::uint64_t K = std::max(p, q);
    if (K == 0) return {1.0, 0};
    // sqrt(C(p+q, p)) = prod_{i<=p} sqrt((q+i)/i), interleaved with the powers
    // so that the running product stays near the size of the result.
    const double q_real = static_cast<double>(q);
    double d = 1.0;
    std::int64_t E = 0;
    for (std::uint64_t i = 1; i <= K; ++i) {
        const double i_real = static_cast<double>(i);
        if (i <= p) d = d * std::sqrt((q_real + i_real) / i_real) * sin_half;
        if (i <= q) d = d * cos_half;
        const double magnitude = std::fabs(d);
        if (magnitude == 0.0) break;  // x = +-1: nothing can revive it
        if (magnitude > product_ceiling || magnitude < product_floor) {
            const std::int64_t e = binary_exponent(d);
            d = std::ldexp(d, static_cast<int>(-e));
            E += e;
        }
    }
    if (d == 0.0 || E == 0) return {d, 0};
    if (E + binary_exponent(d) < plain_threshold) return {d, E};
    return {scale(d, E), 0};
}

void run(std::uint64_t l0, Difference& state, std::int64_t& exponent, std::span<double> out, double c,
         double m) {
    if (l0 >= out.size()) return;
    for (std::uint64_t l = l0;; ++l) {
        out[l] = plain(state.value, exponent);
        if (l + 1 == out.size()) return;
        const double ll = static_cast<double>(l);
        const double numerator = (2.0 * ll + 1.0) * ll * (ll + 1.0) * c * state.value +
                                 state.delta * (m + ll) * (ll - m) * (ll + 1.0);
        const double denominator = (ll + 1.0 - m) * (m + ll + 1.0) * ll;
        state.delta = (1.0 / denominator) * numerator;
        state.value = state.value + state.delta;
        if (exponent != 0) rescale(state.delta, state.value, exponent);
    }
}

RowStart row_start(std::int64_t m, std::int64_t n, double x) {
    // d^l_{mn}(-x) = (-1)^(l+m) d^l_{m,-n}(x). -0.0 is not negative here.
    const bool flip = x < 0.0 && (m == -n || x <= -0.9);
    const double x_flipped = flip ? -x : x;
    const std::int64_t n_flipped = flip ? -n : n;
    if (m == n_flipped && x_flipped >= 0.0)
        return {flip, x_flipped, n_flipped, Region::equal,
                start_value(0, 2 * static_cast<std::uint64_t>(std::abs(m)), x_flipped)};
    ScaledValue value = start_value(static_cast<std::uint64_t>(std::abs(m - n_flipped)),
                                    static_cast<std::uint64_t>(std::abs(m + n_flipped)), x_flipped);
    if (m > n_flipped && (m - n_flipped) % 2 != 0) value.mantissa = -value.mantissa;
    return {flip, x_flipped, n_flipped, x_flipped >= 0.9 ? Region::difference : Region::three_term, value};
}

error::Status wigner_d(std::int32_t m, std::int32_t n, double x, std::span<double> out) {
    // Written so that not-a-number fails as well.
    if (!(std::fabs(x) <= 1.0)) {
        return error::Error::invalid_input(format::format("wigner_d needs -1 <= x <= 1, got {:?}", x));
    }
    // |INT32_MIN| and m + n need 64 bits.
    const std::int64_t m64 = m;
    const std::int64_t n64 = n;
    const std::uint64_t lmin = static_cast<std::uint64_t>(std::max(std::abs(m64), std::abs(n64)));
    if (out.size() <= lmin) {
        std::fill(out.begin(), out.end(), 0.0);
        return error::ok();
    }
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lmin), 0.0);

    const RowStart start = row_start(m64, n64, x);
    const double m_real = static_cast<double>(m64);
    if (start.region == Region::equal) {
        Difference state{start.value.mantissa, start.value.mantissa};
        std::int64_t exponent = start.value.exponent;
        std::uint64_t l0 = lmin;
        if (lmin == 0) {
            out[0] = start.value.to_double();
            // d_1 = P_1 = x; the difference from d_0 = 1 is x - 1.
            state = {start.x - 1.0, start.x};
            exponent = 0;
            l0 = 1;
        }
        run(l0, state, exponent, out, start.x - 1.0, m_real);
    } else if (start.region == Region::difference) {
        run_general_difference(lmin, start.value, start.x, m_real, static_cast<double>(start.n), out);
    } else {
        run_three_term(lmin, start.value, start.x, m_real, static_cast<double>(start.n), out);
    }

    const bool flip = start.flip;
    if (flip) {
        for (std::uint64_t l = lmin; l < out.size(); ++l) {
            if ((static_cast<std::int64_t>(l) + m64) % 2 != 0) out[l] = -out[l];
        }
    }
    return error::ok();
}

}  // namespace velkor::special::wigner
