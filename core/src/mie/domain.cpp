// Input checks of one sphere; see domain.hpp for the two kinds of refusal.
#include "mie/domain.hpp"

#include <cmath>
#include <limits>

#include "error/format.hpp"

namespace velkor::mie {

namespace {

constexpr double ABS_MIN = 1e-6;
constexpr double ABS_MAX = 1e3;

}  // namespace

std::uint64_t default_n_max(double x) {
    double t = 6.0 * std::cbrt(x);
    t = t + x;
    t = t + 3.0;
    const double n = std::ceil(t);
    // Written so that NaN lands in the saturating branch.
    if (!(n < 9007199254740992.0)) return std::numeric_limits<std::uint64_t>::max();
    // A negative x can make the sum negative: x = -1 gives -6 - 1 + 3 = -4, which returns 0, and
    // check_n_terms then refuses it.
    if (n < 0.0) return 0;
    return static_cast<std::uint64_t>(n);
}

error::Status check_size_parameter(double x) {
    // Written as a range test so that NaN compares false and is refused.
    if (X_MIN <= x && x <= X_MAX) return error::ok();
    return error::Error::invalid_input(
        format::format("the size parameter x must be in [{:e}, {:e}], got {:e}", X_MIN, X_MAX, x));
}

error::Status check_n_terms(std::uint64_t n) {
    // 0 is refused here whether it came from default_n_max or from an explicit n_max.
    if (n >= 1 && n <= MAX_MIE_ORDER) return error::ok();
    return error::Error::invalid_input(
        format::format("the number of terms must be in [1, {}], got {}", MAX_MIE_ORDER, n));
}

error::Result<std::uint64_t> check_inputs(double x, std::complex<double> m, const MieOptions& options) {
    using error::Error;
    using format::format;
    const double re = m.real();
    const double im = m.imag();

    // The order of the checks fixes which refusal is reported first: x, a finite m, the signs of
    // m, |m|, N, and then the two validated-domain checks.
    VELKOR_TRY(check_size_parameter(x));
    if (!std::isfinite(re) || !std::isfinite(im)) {
        return Error::invalid_input(format("the refractive index must be finite, got {:e} + {:e}i", re, im));
    }
    // Comparisons, not sign bits: -0.0 is a valid non-absorbing index.
    if (re < 0.0 || im < 0.0) {
        return Error::invalid_input(format(
            "the refractive index must have Re m >= 0 and Im m >= 0 (Im m < 0 is a gain medium), "
            "got {:e} + {:e}i",
            re, im));
    }
    const double modulus = std::hypot(re, im);
    if (!(ABS_MIN <= modulus && modulus <= ABS_MAX)) {
        return Error::invalid_input(format("|m| must be in [{:e}, {:e}], got {:e}", ABS_MIN, ABS_MAX, modulus));
    }
    // Example: x = 8 gives 6 * 2 + 8 + 3 = 23 terms. x = X_MAX gives 600 + 1e6 + 3 = 1000603,
    // which is still within MAX_MIE_ORDER.
    const std::uint64_t n_default = default_n_max(x);
    // An explicit n_max replaces the default but still has to pass the hard limit on N.
    const std::uint64_t n = options.n_max.value_or(n_default);
    VELKOR_TRY(check_n_terms(n));
    // With allow_unvalidated only the hard limits apply, so an n_max below the default truncation
    // is accepted.
    if (options.allow_unvalidated) return n;
    if (!domain::VALIDATED_DOMAIN.contains(x, m)) {
        return Error::outside_validated_domain(format("x = {:e}, m = {:e} + {:e}i is outside the validated domain {}",
                                                      x, re, im, domain::VALIDATED_DOMAIN.display()));
    }
    // On the validated path a caller-chosen N may exceed the default truncation but may not fall
    // below it.
    if (n < n_default) {
        return Error::outside_validated_domain(
            format("n_max = {} is below the default truncation {} for x = {:e}", n, n_default, x));
    }
    return n;
}

namespace domain {

bool ValidatedDomain::contains(double x, std::complex<double> m) const {
    const double re = m.real();
    const double im = m.imag();
    // Re m must be strictly positive here, while the hard check accepts Re m = 0, so such an index
    // passes only with allow_unvalidated. The same holds for 1e-6 <= |m| < 0.1.
    return x_min <= x && x <= x_max && re > 0.0 && re <= re_max && im >= 0.0 && im <= im_max &&
           std::hypot(re, im) >= abs_min;
}

std::string ValidatedDomain::display() const {
    return format::format("x in [{:e}, {:e}], 0 < Re m <= {}, 0 <= Im m <= {}, |m| >= {}", x_min, x_max, re_max,
                          im_max, abs_min);
}

}  // namespace domain

}  // namespace velkor::mie
