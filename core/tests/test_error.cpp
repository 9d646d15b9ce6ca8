/*
 * Pins the text produced by the velkor::format helpers and by the Error and Result types. Numbers
 * print in three styles: plain fixed notation, a shortest-digit exponent form, and a debug form
 * that switches between the two. Error carries a kind and a message: prefixed extends the message
 * and keeps the kind, while embedded wraps the whole display into a new invalid-input error.
 * Result holds either a value or an Error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error/error.hpp"
#include "error/format.hpp"

namespace {

using velkor::error::Error;
using velkor::format::format;

// Expected texts of one value in each style; a null plain skips the plain check, since the extreme
// values would need hundreds of digits.
struct FloatCase {
    double value;
    const char* plain;
    const char* exponent;
    const char* debug;
    const char* why;
};

// All styles use the shortest digits that round-trip, so 0.1 + 0.2 shows 0.30000000000000004, and
// 1e23 shows a 1 padded with zeros rather than its exact binary value. Debug output is fixed
// notation, with .0 on integral values, from 1e-4 up to below 1e16, and exponent form outside that
// range.
TEST(Format, FloatSlots) {
    const double inf = std::numeric_limits<double>::infinity();
    const FloatCase cases[] = {
        {1.0, "1", "1e0", "1.0", "integral"},
        {1e-6, "0.000001", "1e-6", "1e-6", "small"},
        {2e4, "20000", "2e4", "20000.0", "large integral"},
        {0.0015, "0.0015", "1.5e-3", "0.0015", "fraction"},
        {1e-4, "0.0001", "1e-4", "0.0001", "debug threshold below"},
        {9.999999999999999e-5, "0.00009999999999999999", "9.999999999999999e-5", "9.999999999999999e-5", "just under 1e-4"},
        {1e16, "10000000000000000", "1e16", "1e16", "debug threshold above"},
        {1e23, "100000000000000000000000", "1e23", "1e23", "padded shortest digits"},
        {-2.5, "-2.5", "-2.5e0", "-2.5", "negative"},
        {0.1 + 0.2, "0.30000000000000004", "3.0000000000000004e-1", "0.30000000000000004", "round trip"},
        {0.0, "0", "0e0", "0.0", "zero"},
        {-0.0, "-0", "-0e0", "-0.0", "negative zero"},
        {inf, "inf", "inf", "inf", "infinity"},
        {-inf, "-inf", "-inf", "-inf", "negative infinity"},
        {std::nan(""), "NaN", "NaN", "NaN", "not a number"},
        {std::ldexp(1.0, -90), "0.0000000000000000000000000008077935669463161",
         "8.077935669463161e-28", "8.077935669463161e-28", "2^-90"},
        {5e-324, nullptr, "5e-324", "5e-324", "smallest subnormal"},
        {1.7976931348623157e308, nullptr, "1.7976931348623157e308", "1.7976931348623157e308", "largest"},
    };
    for (const auto& c : cases) {
        if (c.plain) {
            EXPECT_EQ(velkor::format::plain(c.value), c.plain) << c.why;
        }
        EXPECT_EQ(velkor::format::exponent(c.value), c.exponent) << c.why;
        EXPECT_EQ(velkor::format::debug(c.value), c.debug) << c.why;
    }
}

TEST(Format, TemplatesAndOtherTypes) {
    EXPECT_EQ(format("element {}: {}", 3, "bad"), "element 3: bad");
    // {:?} prints vectors as bracketed, comma-separated lists.
    EXPECT_EQ(format("got {:?} and {:?}", std::vector<std::int64_t>{2, 3}, std::vector<std::uint64_t>{3, 2}),
              "got [2, 3] and [3, 2]");
    // Debug strings are quoted, with inner quotes escaped by a backslash.
    EXPECT_EQ(format("{:?}", std::string_view("a\"b")), "\"a\\\"b\"");
    // {:e} also applies to integers, turning 1500 into 1.5e3, and {:?} prints the largest unsigned
    // 64-bit value in full.
    EXPECT_EQ(format("{} {:e} {:?}", -7, std::uint64_t(1500), 18446744073709551615ull),
              "-7 1.5e3 18446744073709551615");
    EXPECT_EQ(format("range ({}, {}]", 0.0, 0.5), "range (0, 0.5]");
    EXPECT_EQ(format("no slots"), "no slots");
}

// Too few arguments, an extra argument and an unknown spec each throw Fault instead of returning
// text.
TEST(Format, SlotMismatchIsAFault) {
    EXPECT_THROW((void)format("{}"), velkor::error::Fault);
    EXPECT_THROW((void)format("x", 1), velkor::error::Fault);
    EXPECT_THROW((void)format("{:x}", 1), velkor::error::Fault);
}

// display gives the kind's label, a colon and a space, then the message, even when the message is
// empty.
TEST(Error, Display) {
    EXPECT_EQ(Error::invalid_input("").display(), "invalid input: ");
    EXPECT_EQ(Error::invalid_input("x must be positive, got -1").display(), "invalid input: x must be positive, got -1");
    EXPECT_EQ(Error::outside_validated_domain("x above 20000").display(), "outside validated domain: x above 20000");
    EXPECT_EQ(Error::not_converged(1.0, std::ldexp(1.0, -90)).display(),
              "not converged: achieved 1e0, requested 8.077935669463161e-28");
    EXPECT_EQ(Error::not_converged(std::numeric_limits<double>::infinity(), std::ldexp(1.0, -90)).display(),
              "not converged: achieved inf, requested 8.077935669463161e-28");
}

// prefixed prepends its text to the message and keeps the kind.
TEST(Error, PrefixingKeepsTheVariant) {
    Error domain = Error::outside_validated_domain("m too large").prefixed("element 3: ");
    EXPECT_EQ(domain.kind(), Error::Kind::OutsideValidatedDomain);
    EXPECT_EQ(domain.display(), "outside validated domain: element 3: m too large");

    Error invalid = Error::invalid_input("bad").prefixed("component 1: ");
    EXPECT_EQ(invalid.kind(), Error::Kind::InvalidInput);
    EXPECT_EQ(invalid.message(), "component 1: bad");

    const Error original = Error::not_converged(1.5, 2.0);
    // Prefixing a not-converged error leaves it equal to the original.
    EXPECT_EQ(Error(original).prefixed("element 3: "), original);
}

// embedded turns the whole display, kind label included, into the message of a new invalid-input
// error, so every level adds its own label.
TEST(Error, EmbeddingNestsDisplayTexts) {
    Error mode = Error::invalid_input("width must be positive, got 0");
    Error nested = mode.embedded("mode 1: ").embedded("component 0: ");
    EXPECT_EQ(nested.kind(), Error::Kind::InvalidInput);
    EXPECT_EQ(nested.display(),
              "invalid input: component 0: invalid input: mode 1: invalid input: width must be positive, got 0");
    // Any kind becomes invalid input once embedded.
    EXPECT_EQ(Error::not_converged(1.0, 2.0).embedded("distribution 2: ").kind(), Error::Kind::InvalidInput);
    EXPECT_EQ(Error::outside_validated_domain("x").embedded("distribution 2: ").message(),
              "distribution 2: outside validated domain: x");
}

TEST(Result, CarriesValueOrError) {
    // Result converts from either an Error or a value, and tests false when it holds an error.
    auto half = [](int n) -> velkor::error::Result<int> {
        if (n % 2) return Error::invalid_input(format("n must be even, got {}", n));
        return n / 2;
    };
    auto quarter = [&](int n) -> velkor::error::Result<int> {
        auto h = half(n);
        // Moving the error out passes the inner failure up unchanged, so quarter(6) reports the
        // message from half(3).
        if (!h) return std::move(h).error();
        return half(*h);
    };
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().message(), "n must be even, got 3");
    // Reading value() from a result that holds an error throws Fault.
    EXPECT_THROW((void)quarter(6).value(), velkor::error::Fault);
}

}  // namespace
