// The one number formatter behind every message. Three slots:
//   {}    integers in decimal; floats as the shortest digits that read back
//         exactly, placed in fixed notation (1e-6 -> 0.000001, 1e23 ->
//         100000000000000000000000), never with an exponent;
//   {:e}  the same digits in exponent form, lower-case e, no plus sign and no
//         leading zeros in the exponent (2e4, 1.5e-3);
//   {:?}  floats like {} but with at least one fractional digit (1.0), in the
//         {:e} form when the magnitude is below 1e-4 (zero aside) or at least
//         1e16; strings in double quotes; shapes and lists in brackets.
// Not-a-number prints NaN and infinities inf and -inf in every slot; negative
// zero prints -0, -0e0 and -0.0. Digits come from std::to_chars, which gives
// the shortest round-trip representation.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velkor::format {

enum class Slot { Plain, Exponent, Debug };

std::string plain(double value);
std::string exponent(double value);
std::string debug(double value);

void render(std::string& out, Slot slot, double value);
void render(std::string& out, Slot slot, std::int64_t value);
void render(std::string& out, Slot slot, std::uint64_t value);
void render(std::string& out, Slot slot, std::string_view value);
// Shapes and index lists: [2, 3] in every slot.
void render(std::string& out, Slot slot, std::span<const std::int64_t> values);
void render(std::string& out, Slot slot, std::span<const std::uint64_t> values);

namespace detail {

template <class T>
void render_any(std::string& out, Slot slot, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        render(out, slot, std::string_view(value ? "true" : "false"));
    } else if constexpr (std::is_floating_point_v<U>) {
        render(out, slot, static_cast<double>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        render(out, slot, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_integral_v<U>) {
        render(out, slot, static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        render(out, slot, std::string_view(value));
    } else {
        using E = std::remove_cv_t<typename U::value_type>;
        if constexpr (std::is_signed_v<E>) {
            std::vector<std::int64_t> items(value.begin(), value.end());
            render(out, slot, std::span<const std::int64_t>(items));
        } else {
            std::vector<std::uint64_t> items(value.begin(), value.end());
            render(out, slot, std::span<const std::uint64_t>(items));
        }
    }
}

// Copies the template up to its next slot and returns that slot; false when
// the template has no further slot (the rest has then been copied).
bool next_slot(std::string& out, std::string_view& rest, Slot& slot);
[[noreturn]] void too_many_arguments();
[[noreturn]] void too_few_arguments();

}  // namespace detail

// Fills the slots of a message template in order. The template is always a
// literal of the program; a mismatch between slots and arguments is a fault.
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * sizeof...(Args));
    std::string_view rest = tmpl;
    Slot slot;
    [[maybe_unused]] auto one = [&](const auto& arg) {
        if (!detail::next_slot(out, rest, slot)) detail::too_many_arguments();
        detail::render_any(out, slot, arg);
    };
    (one(args), ...);
    if (detail::next_slot(out, rest, slot)) detail::too_few_arguments();
    return out;
}

}  // namespace velkor::format
