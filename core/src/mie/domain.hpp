// Input checks of one sphere and the number of series terms.
//
// Two kinds of refusal: the hard limits (x in [1e-30, 1e6], |m| in
// [1e-6, 1e3], Re m >= 0, Im m >= 0, N in [1, MAX_MIE_ORDER]) report
// InvalidInput and hold for every caller; the validated domain, the box in
// which the solver's accuracy was measured against high-precision references,
// reports OutsideValidatedDomain and is lifted by `allow_unvalidated`.
// Absorption is Im m > 0. Every caller that sizes buffers before solving gets
// its N from `check_inputs`, the same function the solve calls first.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>

#include "error/error.hpp"

namespace velkor::mie {

// Largest number of series terms any sphere may use (2^20).
inline constexpr std::uint64_t MAX_MIE_ORDER = 1048576;

struct MieOptions {
    // Absent: the default truncation `default_n_max(x)`.
    std::optional<std::uint64_t> n_max;
    // Skips only the two OutsideValidatedDomain refusals.
    bool allow_unvalidated = false;
};

// ceil(x + 6 cbrt(x) + 3), the truncation of Wiscombe (1980) with its
// constant raised to 6; saturates to 2^64 - 1 for 2^53 or more and NaN.
std::uint64_t default_n_max(double x);

// The hard limits of the size parameter, shared by every caller that takes an x.
inline constexpr double X_MIN = 1e-30;
inline constexpr double X_MAX = 1e6;

// InvalidInput unless X_MIN <= x <= X_MAX (not-a-number fails).
error::Status check_size_parameter(double x);
// InvalidInput unless 1 <= n <= MAX_MIE_ORDER.
error::Status check_n_terms(std::uint64_t n);

// The number of terms N for (x, m), or the first refusal.
error::Result<std::uint64_t> check_inputs(double x, std::complex<double> m, const MieOptions& options);

namespace domain {

struct ValidatedDomain {
    double x_min;
    double x_max;
    double re_max;
    double im_max;
    double abs_min;

    // False for any not-a-number.
    bool contains(double x, std::complex<double> m) const;
    std::string display() const;
};

inline constexpr ValidatedDomain VALIDATED_DOMAIN{1e-6, 2e4, 10.0, 10.0, 0.1};

}  // namespace domain

}  // namespace velkor::mie
