#include "scalar/dd.hpp"

namespace velkor::scalar::dd {

namespace {

// Below 2^-968 the low part of a halved or rescaled value may have become
// subnormal and inexact, so the pair is renormalised.
const double TINY = std::ldexp(1.0, -968);
const double HUGE_DIVISOR = std::ldexp(1.0, 960);
const double SCALE_UP = std::ldexp(1.0, 106);
const double SCALE_DOWN = std::ldexp(1.0, -106);

// a / 2, kept normalised near the underflow threshold.
DoubleDouble halved(DoubleDouble a) {
    const double hi = a.hi * 0.5;
    if (!std::isfinite(hi)) return {hi, 0.0};
    const double lo = a.lo * 0.5;
    if (std::abs(hi) < TINY) return DoubleDouble::renormalize_tiny(hi, lo);
    return {hi, lo};
}

DoubleDouble doubled(DoubleDouble q) {
    const double hi = q.hi * 2.0;
    return {hi, std::isfinite(hi) ? q.lo * 2.0 : 0.0};
}

// Multiplies both parts by a power of two; the low part is dropped when the
// high part left the finite range, and renormalised when it became tiny.
DoubleDouble scaled(DoubleDouble a, double factor) {
    const double hi = a.hi * factor;
    const double lo = std::isfinite(hi) ? a.lo * factor : 0.0;
    if (factor < 1.0 && std::abs(hi) < TINY) return DoubleDouble::renormalize_tiny(hi, lo);
    return {hi, lo};
}

}  // namespace

std::pair<double, double> two_sum_ordered(double a, double b) {
    const bool b_bigger = std::abs(b) > std::abs(a) || std::isnan(a) || std::isnan(b);
    const double big = b_bigger ? b : a;
    const double small = b_bigger ? a : b;
    const double s = a + b;
    const double e = small - (s - big);
    return {s, e};
}

DoubleDouble DoubleDouble::renormalize_tiny(double hi, double lo) {
    if (hi == 0.0) return {hi, 0.0};
    const double s = hi + lo;
    return {s, lo - (s - hi)};
}

DoubleDouble DoubleDouble::div_f64(DoubleDouble a, double d) {
    const double q = a.hi / d;
    if (!std::isfinite(q) || !std::isfinite(d)) return {q, 0.0};
    const double p = d * q;
    // Near the overflow limit d * q itself overflows: divide half the
    // dividend, which is exact, and double the quotient.
    if (!std::isfinite(p)) return doubled(div_f64(halved(a), d));
    const double r = std::fma(q, d, -p);
    const double c = (a.lo + ((a.hi - p) - r)) / d;
    const double h = q + c;
    if (!std::isfinite(h)) return {h, 0.0};
    const double l = c - (h - q);
    return detail::signed_zero_or(h, l, q);
}

DoubleDouble DoubleDouble::div_dd(DoubleDouble a, DoubleDouble b) {
    double q = a.hi / b.hi;
    if (!std::isfinite(q) || !std::isfinite(b.hi)) return {q, 0.0};

    // The reciprocal below must be finite and not so large that its
    // correction underflows: bring the divisor into range by powers of two,
    // which change neither quotient nor rounding.
    double y = 1.0 / b.hi;
    for (;;) {
        if (!std::isfinite(y)) {
            a = scaled(a, SCALE_UP);
            b = scaled(b, SCALE_UP);
        } else if (std::abs(b.hi) > HUGE_DIVISOR) {
            a = scaled(a, SCALE_DOWN);
            b = scaled(b, SCALE_DOWN);
        } else {
            break;
        }
        q = a.hi / b.hi;
        if (std::isinf(b.hi) || !std::isfinite(q)) return {q, 0.0};
        y = 1.0 / b.hi;
    }

    // One Newton correction of y = 1/b.hi against the whole divisor:
    // R = y + y (1 - b y), with the residual formed exactly by fma.
    const double e = std::fma(-b.hi, y, 1.0);
    const double minus_lo_y = -b.lo * y;
    const double e1 = e + minus_lo_y;
    const double g = minus_lo_y - (e1 - e);
    const double c = y * e1;
    DoubleDouble correction{c, 0.0};
    if (std::isfinite(c)) {
        const double low = std::fma(g, y, std::fma(e1, y, -c));
        const double h = c + low;
        const double l = std::isfinite(h) ? low - (h - c) : 0.0;
        correction = detail::signed_zero_or(h, l, c);
    }
    const DoubleDouble reciprocal = correction + y;

    const DoubleDouble quotient = a * reciprocal;
    if (std::isinf(quotient.hi)) return doubled(div_dd(halved(a), b));
    return quotient;
}

}  // namespace velkor::scalar::dd
