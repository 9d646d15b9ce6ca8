// The one failure type of the computational core, and the Result that carries
// it. Errors are values: the core never throws for a refused input. A caller
// that passes an error on names the place of the failure either by prefixing
// (the variant is kept, NotConverged passes untouched) or by embedding (a new
// InvalidInput holding the inner error's whole display text).
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/fault.hpp"

namespace velkor::error {

class Error {
public:
    enum class Kind : int { InvalidInput = 0, NotConverged = 1, OutsideValidatedDomain = 2 };

    static Error invalid_input(std::string message);
    static Error not_converged(double achieved, double requested);
    static Error outside_validated_domain(std::string message);

    Kind kind() const noexcept { return kind_; }
    // The payload of InvalidInput and OutsideValidatedDomain; empty for NotConverged.
    const std::string& message() const noexcept { return message_; }
    double achieved() const noexcept { return achieved_; }
    double requested() const noexcept { return requested_; }

    // "invalid input: {}", "not converged: achieved {:e}, requested {:e}",
    // "outside validated domain: {}".
    std::string display() const;

    // Prefixing: the prefix goes before the inner message; the variant stays.
    Error prefixed(std::string_view prefix) &&;
    // Embedding: a new InvalidInput of the prefix and this error's display text.
    Error embedded(std::string_view prefix) const;

    bool operator==(const Error&) const = default;

private:
    Error(Kind kind, std::string message, double achieved, double requested)
        : kind_(kind), message_(std::move(message)), achieved_(achieved), requested_(requested) {}

    Kind kind_;
    std::string message_;
    double achieved_ = 0.0;
    double requested_ = 0.0;
};

// A computed value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { VELKOR_ASSERT(ok(), "value of a failed result"); return std::get<0>(state_); }
    const T& value() const& { VELKOR_ASSERT(ok(), "value of a failed result"); return std::get<0>(state_); }
    T&& value() && { VELKOR_ASSERT(ok(), "value of a failed result"); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    Error& error() & { VELKOR_ASSERT(!ok(), "error of a successful result"); return std::get<1>(state_); }
    const Error& error() const& { VELKOR_ASSERT(!ok(), "error of a successful result"); return std::get<1>(state_); }
    Error&& error() && { VELKOR_ASSERT(!ok(), "error of a successful result"); return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

// Success without a value.
struct Ok {};
using Status = Result<Ok>;
inline Status ok() { return Ok{}; }

}  // namespace velkor::error

// Propagates the error of a Result-valued expression out of the enclosing
// function, which must itself return a Result; otherwise yields nothing.
#define VELKOR_TRY(expr)                                                        \
    do {                                                                        \
        auto velkor_try_result_ = (expr);                                       \
        if (!velkor_try_result_.ok()) return std::move(velkor_try_result_).error(); \
    } while (false)
