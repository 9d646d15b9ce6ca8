// Wigner small d-functions d^l_{mn}(x), x = cos(beta), for every degree
// l = 0..L at one argument, by recurrence in l.
//
// Convention (Edmonds 1957, ch. 4; Varshalovich, Moskalev and Khersonskii
// 1988, ch. 4): the first index m is the row index,
// d^1_{10}(x) = -sqrt((1 - x^2)/2), d^1_{11}(x) = (1 + x)/2 and
// d^l_{00} = P_l. Entries below l = max(|m|, |n|) are zero. With the Jacobi
// polynomials P_k^(a,b) (DLMF 18.3),
//   d^l_{mn}(x) = xi * sqrt(k! (k+a+b)! / ((k+a)! (k+b)!))
//                 * ((1-x)/2)^(a/2) ((1+x)/2)^(b/2) P_k^(a,b)(x),
// a = |m-n|, b = |m+n|, k = l - max(|m|,|n|), and xi = -1 exactly when
// m > n and m - n is odd.
//
// Method. The row starts at l = max(|m|, |n|) from the closed form above
// (k = 0) and climbs in l. Near x = 1 the three-term recurrence subtracts
// nearly equal terms, so there it is rewritten for the differences
// d_l - d_{l-1}, which stay small where d_l varies slowly; for x < 0 the
// symmetry d^l_{mn}(-x) = (-1)^(l+m) d^l_{m,-n}(x) brings the argument to
// the side where the difference forms hold. Every coefficient is formed in
// floating point: integer products of the degrees overflow 64 bits from l
// near 55,000.
//
// Values below the float64 range (large indices, above all near x = +-1)
// are carried as a mantissa with a separate 64-bit binary exponent until
// they grow back into range; entries written meanwhile are rounded once
// into subnormals or zero. The thresholds of that scaling (2^256, 2^-900) are tied to the
// binary64 exponent range, which is why the kernel is written for double
// only.
#pragma once

#include <cstdint>
#include <span>

#include "error/error.hpp"

namespace velkor::special::wigner {

// mantissa * 2^exponent; exponent 0 means the mantissa is the plain value.
struct ScaledValue {
    double mantissa = 0.0;
    std::int64_t exponent = 0;

    // One correctly rounded scaling: values below the float64 range become
    // subnormal numbers or zero.
    double to_double() const noexcept;
};

// State of the difference recurrence: delta = d_l - d_{l-1}, value = d_l.
// Both share one binary exponent, kept beside the pair by the caller.
struct Difference {
    double delta = 0.0;
    double value = 0.0;
};

// floor(log2 |y|) for finite non-zero y, subnormals included; 0 for zero,
// infinities and not-a-number, which are never rescaled.
std::int64_t binary_exponent(double y) noexcept;

// mantissa * 2^exponent with a single rounding, for any 64-bit exponent.
double scale(double mantissa, std::int64_t exponent) noexcept;

// out[l] = d^l_{mn}(x) for l = 0..out.size()-1; every element is written.
// Fails with InvalidInput unless -1 <= x <= 1 (not-a-number fails), before
// anything is written. Reserves no memory and imposes no size limit.
error::Status wigner_d(std::int32_t m, std::int32_t n, double x, std::span<double> out);

// sqrt(C(p+q, p)) * ((1-x)/2)^(p/2) * ((1+x)/2)^(q/2), scaled when it lies
// below 2^-900.
ScaledValue start_value(std::uint64_t p, std::uint64_t q, double x);

// Where a row of d^l_{mn}(x) starts, shared by wigner_d and its block form
// so that both take the same reflection, region and start value: the
// argument reflected to x >= 0 where that helps (then n -> -n and the row's
// signs alternate), the recurrence used from there, and the signed value at
// degree max(|m|, |n|).
enum class Region { equal, difference, three_term };

struct RowStart {
    bool flip;
    double x;
    std::int64_t n;
    Region region;
    ScaledValue value;
};

// For -1 <= x <= 1.
RowStart row_start(std::int64_t m, std::int64_t n, double x);

// The difference recurrence of d^l_{mm} from the state at degree l0 (whose
// shared binary exponent is `exponent`): writes out[l0..out.size()), with
// c = x - 1 and m the index as a double. On return `state` and `exponent`
// describe the last degree written.
void run(std::uint64_t l0, Difference& state, std::int64_t& exponent, std::span<double> out,
         double c, double m);

}  // namespace velkor::special::wigner
