// Double-double arithmetic: a value is the unevaluated sum hi + lo of two
// float64 numbers, which carries about 106 bits. It exists for the
// Gauss-Legendre rules, whose Newton iteration and argument reductions need
// more than float64 to deliver nodes correct to the last bit.
//
// Every operation is built from float64 operations in round-to-nearest-even
// and the correctly rounded fma, after Dekker (1971), Knuth (TAOCP 4.2.2) and
// Joldes, Muller and Popescu (2017). The error terms are exact only when
// every line is rounded as written: the build forbids contraction, and
// nothing here may be reassociated or rewritten "more simply".
//
// Results are normalised (|lo| at most half an ulp of hi). A non-finite high
// part always comes with lo = 0, and an exact zero sum carries the sign of
// the first rounded result of the high parts, so infinities and signed
// zeros pass through the arithmetic the way they do through float64.
#pragma once

#include <cmath>
#include <tuple>
#include <utility>

namespace velkor::scalar::dd {

struct DoubleDouble {
    double hi = 0.0;
    double lo = 0.0;

    // Renormalisation after a rescaling by a power of two, where lo may have
    // lost its relation to hi; a zero hi keeps its sign and drops lo.
    static DoubleDouble renormalize_tiny(double hi, double lo);
    static DoubleDouble div_f64(DoubleDouble a, double d);
    static DoubleDouble div_dd(DoubleDouble a, DoubleDouble b);
};

// Knuth's TwoSum: s = fl(a + b) and e with s + e = a + b exactly, in any
// order of magnitude of the operands (while nothing overflows).
inline std::pair<double, double> two_sum(double a, double b) {
    const double s = a + b;
    const double t = s - a;
    const double e = (a - (s - t)) + (b - t);
    return {s, e};
}

// Dekker's fast two-sum with the operands put in order of magnitude first;
// the fallback of the additions when TwoSum's intermediate overflows.
std::pair<double, double> two_sum_ordered(double a, double b);

namespace detail {

inline bool finite(double x) { return std::isfinite(x); }

// Shared tail of the additions: zero sums carry the sign of s.
inline DoubleDouble signed_zero_or(double h, double l, double s) {
    if (h == 0.0) return {std::copysign(0.0, s), 0.0};
    return {h, l};
}

}  // namespace detail

inline DoubleDouble operator-(DoubleDouble a) { return {-a.hi, -a.lo}; }

inline DoubleDouble operator+(DoubleDouble a, DoubleDouble b) {
    auto [s, e] = two_sum(a.hi, b.hi);
    if (!detail::finite(e)) {
        if (!detail::finite(s)) return {s, 0.0};
        std::tie(s, e) = two_sum_ordered(a.hi, b.hi);
    }
    const auto [t, f] = two_sum(a.lo, b.lo);
    e = e + t;
    const double h = s + e;
    if (!detail::finite(h)) return {h, 0.0};
    double l = e - (h - s);
    l = l + f;
    const double h2 = h + l;
    const double l2 = detail::finite(h2) ? l - (h2 - h) : 0.0;
    return detail::signed_zero_or(h2, l2, s);
}

inline DoubleDouble operator-(DoubleDouble a, DoubleDouble b) { return a + (-b); }

// A float64 added to a double-double: one TwoSum and one fast renormalisation.
inline DoubleDouble operator+(DoubleDouble a, double b) {
    auto [s, e] = two_sum(a.hi, b);
    if (!detail::finite(e)) {
        if (!detail::finite(s)) return {s, 0.0};
        std::tie(s, e) = two_sum_ordered(a.hi, b);
    }
    e = a.lo + e;
    const double h = s + e;
    if (!detail::finite(h)) return {h, 0.0};
    const double l = e - (h - s);
    return detail::signed_zero_or(h, l, s);
}

// The exact product of the high parts comes from fma; the cross terms are
// accumulated by two more fma so that a.lo * b.lo is not lost below them.
inline DoubleDouble operator*(DoubleDouble a, DoubleDouble b) {
    const double p = a.hi * b.hi;
    if (!detail::finite(p)) return {p, 0.0};
    const double e = std::fma(a.hi, b.hi, -p);
    const double low = std::fma(a.lo, b.hi, std::fma(a.hi, b.lo, a.lo * b.lo)) + e;
    const double h = p + low;
    const double l = detail::finite(h) ? low - (h - p) : 0.0;
    return detail::signed_zero_or(h, l, p);
}

}  // namespace velkor::scalar::dd
