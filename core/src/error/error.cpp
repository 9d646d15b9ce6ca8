/*
 * Builds and transforms the core's error values. Each factory fills only the fields its kind uses
 * and zeroes the rest. display renders the text by kind. prefixed and embedded wrap an inner
 * error's text when a caller passes it on.
 */
#include "error/error.hpp"

#include "error/format.hpp"

namespace velkor::error {

Error Error::invalid_input(std::string message) {
    return Error(Kind::InvalidInput, std::move(message), 0.0, 0.0);
}

Error Error::not_converged(double achieved, double requested) {
    return Error(Kind::NotConverged, std::string(), achieved, requested);
}

Error Error::outside_validated_domain(std::string message) {
    return Error(Kind::OutsideValidatedDomain, std::move(message), 0.0, 0.0);
}

std::string Error::display() const {
    switch (kind_) {
        case Kind::InvalidInput: return "invalid input: " + message_;
        case Kind::NotConverged:
            return format::format("not converged: achieved {:e}, requested {:e}", achieved_, requested_);
        case Kind::OutsideValidatedDomain: return "outside validated domain: " + message_;
    }
    // Reached only when kind_ holds a value outside the three enumerators; every listed case
    // returns.
    VELKOR_FAULT("unknown error variant");
}

Error Error::prefixed(std::string_view prefix) && {
    // A NotConverged error carries no message, so it passes unchanged with its achieved and
    // requested values.
    if (kind_ == Kind::NotConverged) return std::move(*this);
    std::string message;
    message.reserve(prefix.size() + message_.size());
    message.append(prefix).append(message_);
    // Non-NotConverged kinds always hold zero achieved and requested, so zeros keep them equal
    // under operator==.
    return Error(kind_, std::move(message), 0.0, 0.0);
}

Error Error::embedded(std::string_view prefix) const {
    std::string message(prefix);
    message += display();
    // The result is always InvalidInput, whatever this error's kind was.
    return invalid_input(std::move(message));
}

}  // namespace velkor::error
