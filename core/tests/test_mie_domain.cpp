// Input checks, default truncation and the validated domain of the Mie solver.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "mie/domain.hpp"

namespace {

using velkor::error::Error;
using velkor::mie::check_inputs;
using velkor::mie::default_n_max;
using velkor::mie::MieOptions;
using velkor::mie::domain::VALIDATED_DOMAIN;
using Complex = std::complex<double>;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");
// Largest uint64 value, which default_n_max returns for x beyond 2^53, infinite or NaN, as the
// last three cases of the next test require.
constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();

// Each case fixes the exact term count. Negative x is not refused here: -0.0 gives 3 and -1000
// clamps to 0, so refusing negative x is left to check_inputs.
TEST(MieDomain, DefaultNumberOfTerms) {
    const struct {
        double x;
        std::uint64_t n;
        const char* why;
    } cases[] = {
        {1.0, 10, "6 + 1 + 3 exactly"},
        {1.5, 12, "fractional"},
        {0.01, 5, "small"},
        {1e-30, 4, "smallest accepted x"},
        {1e6, 1000603, "largest accepted x"},
        {2e4, 20166, "validated limit"},
        {-0.0, 3, "negative zero"},
        {-1000.0, 0, "negative saturates at 0"},
        {1e300, saturated, "beyond 2^53"},
        {inf, saturated, "infinity"},
        {nan, saturated, "not a number"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_n_max(c.x), c.n) << c.why;
}

TEST(MieDomain, Display) {
    // Compared verbatim because check_inputs embeds this text in every outside-validated-domain
    // message below, so changing a bound changes both tests.
    EXPECT_EQ(VALIDATED_DOMAIN.display(), "x in [1e-6, 2e4], 0 < Re m <= 10, 0 <= Im m <= 10, |m| >= 0.1");
}

// Bounds are probed with std::nextafter, the neighbouring double, so each case settles whether the
// limit itself is inside. The x limits, both upper limits on m and the lower limit on |m| are
// inclusive, while Re m = 0 is excluded and any NaN component fails. Im m = -0.0 is inside because
// -0.0 compares equal to 0.
TEST(MieDomain, Contains) {
    const struct {
        double x;
        Complex m;
        bool inside;
        const char* why;
    } cases[] = {
        {1e-6, {1.5, 0.0}, true, "lower x edge"},
        {2e4, {1.5, 0.0}, true, "upper x edge"},
        {std::nextafter(1e-6, 0.0), {1.5, 0.0}, false, "below x"},
        {std::nextafter(2e4, inf), {1.5, 0.0}, false, "above x"},
        {1.0, {10.0, 10.0}, true, "Re and Im at their limits"},
        {1.0, {std::nextafter(10.0, inf), 0.0}, false, "Re above"},
        {1.0, {1.5, std::nextafter(10.0, inf)}, false, "Im above"},
        {1.0, {0.0, 1.0}, false, "Re m must be strictly positive"},
        {1.0, {1.5, -0.0}, true, "negative zero Im"},
        {1.0, {0.1, 0.0}, true, "|m| at its limit"},
        {1.0, {std::nextafter(0.1, 0.0), 0.0}, false, "|m| below"},
        {nan, {1.5, 0.0}, false, "NaN x"},
        {1.0, {nan, 0.0}, false, "NaN Re m"},
        {1.0, {1.5, nan}, false, "NaN Im m"},
    };
    for (const auto& c : cases) EXPECT_EQ(VALIDATED_DOMAIN.contains(c.x, c.m), c.inside) << c.why;
}

// One refused call: an empty n_max means the default truncation, kind is the expected error
// category, and display is the full expected message, also used as the failure label.
struct Refusal {
    double x;
    Complex m;
    std::optional<std::uint64_t> n_max;
    bool allow_unvalidated;
    Error::Kind kind;
    const char* display;
};

TEST(MieDomain, Refusals) {
    using K = Error::Kind;
    const std::string outside = "outside validated domain: ";
    // Cases are grouped by the step that refuses them. For example, x = 0 with m = NaN - i reports
    // x, so x is checked before m is touched. m = 0 + 1i passes steps 3 and 4 (Re m >= 0, |m| = 1)
    // yet fails step 8, because the validated domain needs Re m > 0. allow_unvalidated = true
    // lifts none of steps 1 to 6.
    const Refusal cases[] = {
        // step 1, before m is looked at
        {0.0, {nan, -1.0}, {}, true, K::InvalidInput,
         "invalid input: the size parameter x must be in [1e-30, 1e6], got 0e0"},
        {-1.0, {1.5, 0.0}, {}, false, K::InvalidInput,
         "invalid input: the size parameter x must be in [1e-30, 1e6], got -1e0"},
        {inf, {1.5, 0.0}, {}, false, K::InvalidInput,
         "invalid input: the size parameter x must be in [1e-30, 1e6], got inf"},
        {nan, {1.5, 0.0}, {}, false, K::InvalidInput,
         "invalid input: the size parameter x must be in [1e-30, 1e6], got NaN"},
        {std::nextafter(1e6, inf), {1.5, 0.0}, {}, true, K::InvalidInput,
         "invalid input: the size parameter x must be in [1e-30, 1e6], got 1.0000000000000001e6"},
        // step 2
        {1.0, {inf, 0.0}, {}, false, K::InvalidInput, "invalid input: the refractive index must be finite, got inf + 0e0i"},
        {1.0, {1.5, nan}, {}, false, K::InvalidInput, "invalid input: the refractive index must be finite, got 1.5e0 + NaNi"},
        // step 3
        {1.0, {-1.0, 0.0}, {}, false, K::InvalidInput,
         "invalid input: the refractive index must have Re m >= 0 and Im m >= 0 (Im m < 0 is a gain medium), got "
         "-1e0 + 0e0i"},
        {1.0, {1.5, -0.01}, {}, true, K::InvalidInput,
         "invalid input: the refractive index must have Re m >= 0 and Im m >= 0 (Im m < 0 is a gain medium), got "
         "1.5e0 + -1e-2i"},
        // step 4; negative zero passes step 3
        {1.0, {0.0, 0.0}, {}, false, K::InvalidInput, "invalid input: |m| must be in [1e-6, 1e3], got 0e0"},
        {1.0, {-0.0, 0.0}, {}, false, K::InvalidInput, "invalid input: |m| must be in [1e-6, 1e3], got 0e0"},
        {1.0, {1000.5, 0.0}, {}, true, K::InvalidInput, "invalid input: |m| must be in [1e-6, 1e3], got 1.0005e3"},
        // step 6, whatever allow_unvalidated says
        {1.0, {1.5, 0.0}, 0, true, K::InvalidInput, "invalid input: the number of terms must be in [1, 1048576], got 0"},
        {1.0, {1.5, 0.0}, 1048577, true, K::InvalidInput,
         "invalid input: the number of terms must be in [1, 1048576], got 1048577"},
        // step 8
        {3e4, {1.33, 0.01}, {}, false, K::OutsideValidatedDomain,
         "outside validated domain: x = 3e4, m = 1.33e0 + 1e-2i is outside the validated domain x in [1e-6, 2e4], "
         "0 < Re m <= 10, 0 <= Im m <= 10, |m| >= 0.1"},
        {1e-30, {1.5, 0.0}, {}, false, K::OutsideValidatedDomain,
         "outside validated domain: x = 1e-30, m = 1.5e0 + 0e0i is outside the validated domain x in [1e-6, 2e4], "
         "0 < Re m <= 10, 0 <= Im m <= 10, |m| >= 0.1"},
        {1.0, {0.0, 1.0}, {}, false, K::OutsideValidatedDomain,
         "outside validated domain: x = 1e0, m = 0e0 + 1e0i is outside the validated domain x in [1e-6, 2e4], "
         "0 < Re m <= 10, 0 <= Im m <= 10, |m| >= 0.1"},
        // step 9
        {1.5, {1.33, 0.01}, 5, false, K::OutsideValidatedDomain,
         "outside validated domain: n_max = 5 is below the default truncation 12 for x = 1.5e0"},
    };
    for (const auto& c : cases) {
        // The expected messages fix the number format: shortest round-trip digits in scientific
        // form, with inf and NaN spelled out.
        const auto result = check_inputs(c.x, c.m, MieOptions{c.n_max, c.allow_unvalidated});
        ASSERT_FALSE(result.ok()) << c.display;
        EXPECT_EQ(result.error().kind(), c.kind) << c.display;
        EXPECT_EQ(result.error().display(), c.display);
    }
}

// A call returns the default_n_max count when n_max is empty, otherwise n_max itself. An n_max
// above the default passes without allow_unvalidated. One below it (5 < 12 at x = 1.5) needs that
// option, as do points outside the domain such as x = 3e4.
TEST(MieDomain, Accepted) {
    const struct {
        double x;
        Complex m;
        std::optional<std::uint64_t> n_max;
        bool allow_unvalidated;
        std::uint64_t n;
        const char* why;
    } cases[] = {
        {1.0, {1.5, 0.0}, {}, false, 10, "default"},
        {1.5, {1.33, 0.01}, 20, false, 20, "n_max above the default"},
        {1.5, {1.33, 0.01}, 5, true, 5, "n_max below the default, allowed"},
        {1.0, {1.5, 0.0}, 1048576, true, 1048576, "largest number of terms"},
        {3e4, {1.33, 0.01}, {}, true, default_n_max(3e4), "outside the domain, allowed"},
        {1e-30, {1.5, 0.0}, {}, true, 4, "smallest x"},
        {1e6, {1e3, 0.0}, {}, true, 1000603, "largest x and |m|"},
        {1.0, {1e-6, 0.0}, {}, true, 10, "smallest |m|"},
        {1.0, {1.5, -0.0}, {}, false, 10, "negative zero Im m"},
        {2e4, {10.0, 10.0}, {}, false, 20166, "corner of the domain"},
    };
    for (const auto& c : cases) {
        const auto result = check_inputs(c.x, c.m, MieOptions{c.n_max, c.allow_unvalidated});
        // gtest evaluates the streamed message only when the assertion fails, so error() is read
        // only from a refused result.
        ASSERT_TRUE(result.ok()) << c.why << ": " << result.error().display();
        EXPECT_EQ(*result, c.n) << c.why;
    }
}

}  // namespace
