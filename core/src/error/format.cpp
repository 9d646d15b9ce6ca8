/*
 * Renders numbers, strings and integer lists into message text, and fills message templates slot
 * by slot. std::to_chars gives the shortest round-trip digits and exponent, which fixed or
 * scientific then lays out. next_slot copies the literal text up to each slot. A malformed
 * template or a wrong argument count is a fault.
 */
#include "error/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "error/fault.hpp"

namespace velkor::format {
namespace {

// Shortest round-trip digits of a finite, nonzero magnitude: value = 0.d1d2...dk * 10^(point).
struct Digits {
    std::string digits;  // no leading or trailing zeros
    int exponent;        // decimal exponent of the first digit: d1.d2... * 10^exponent
};

// For example, 0.0015 prints as "1.5e-03", which gives digits "15" and exponent -3; atoi accepts
// the sign and leading zeros of the exponent.
Digits shortest(double magnitude) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    VELKOR_ASSERT(ec == std::errc(), "to_chars failed");
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::size_t e = text.find('e');
    Digits d;
    for (std::size_t i = 0; i < e; ++i)
        if (text[i] != '.') d.digits.push_back(text[i]);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return d;
}

// NaN, the infinities and zero; true when handled.
bool special(std::string& out, double value, Slot slot) {
    if (std::isnan(value)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return true;
    }
    if (value == 0.0) {
        if (std::signbit(value)) out += '-';
        // Zero skips digit extraction; the sign is kept, so -0.0 prints "-0", "-0e0" or "-0.0".
        out += slot == Slot::Plain ? "0" : slot == Slot::Exponent ? "0e0" : "0.0";
        return true;
    }
    return false;
}

// Example with digits "15": exponent 3 pads to "1500", exponent 0 splits to "1.5", and exponent -3
// gives "0." followed by two zeros and then "0.0015".
void fixed(std::string& out, const Digits& d) {
    const int k = static_cast<int>(d.digits.size());
    if (d.exponent >= k - 1) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exponent - (k - 1)), '0');
    } else if (d.exponent >= 0) {
        out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
    }
}

void scientific(std::string& out, const Digits& d) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += 'e';
    // Exponent has no plus sign and no padding, e.g. "1.5e-3".
    out += std::to_string(d.exponent);
}

}  // namespace

void render(std::string& out, Slot slot, double value) {
    if (special(out, value, slot)) return;
    // The sign is written here because the digit helpers see only the magnitude.
    if (std::signbit(value)) out += '-';
    const double magnitude = std::fabs(value);
    const Digits d = shortest(magnitude);
    switch (slot) {
        case Slot::Plain: fixed(out, d); return;
        case Slot::Exponent: scientific(out, d); return;
        case Slot::Debug:
            if (magnitude < 1e-4 || magnitude >= 1e16) {
                scientific(out, d);
            } else {
                const std::size_t start = out.size();
                fixed(out, d);
                // Fixed output without a point gains ".0", e.g. 1500 becomes "1500.0". The search
                // starts at `start` so earlier text is ignored.
                if (out.find('.', start) == std::string::npos) out += ".0";
            }
            return;
    }
}

void render(std::string& out, Slot slot, std::uint64_t value) {
    char buffer[32] = {};
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (slot != Slot::Exponent) {
        out += text;
        return;
    }
    // Exponent form of an integer: its digits without trailing zeros.
    std::string_view digits = text;
    while (digits.size() > 1 && digits.back() == '0') digits.remove_suffix(1);
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(text.size() - 1);
}

void render(std::string& out, Slot slot, std::int64_t value) {
    if (value < 0) {
        out += '-';
        // Unsigned subtraction negates even the minimum int64 without overflow, yielding 2^63.
        render(out, slot, std::uint64_t(0) - static_cast<std::uint64_t>(value));
    } else {
        render(out, slot, static_cast<std::uint64_t>(value));
    }
}

void render(std::string& out, Slot slot, std::string_view value) {
    if (slot != Slot::Debug) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

template <class T>
static void render_list(std::string& out, Slot slot, std::span<const T> values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        // List items keep the exponent slot; a Debug list prints its items like Plain.
        render(out, slot == Slot::Exponent ? Slot::Exponent : Slot::Plain, values[i]);
    }
    out += ']';
}

void render(std::string& out, Slot slot, std::span<const std::int64_t> values) { render_list(out, slot, values); }
void render(std::string& out, Slot slot, std::span<const std::uint64_t> values) { render_list(out, slot, values); }

std::string plain(double value) {
    std::string out;
    render(out, Slot::Plain, value);
    return out;
}

std::string exponent(double value) {
    std::string out;
    render(out, Slot::Exponent, value);
    return out;
}

std::string debug(double value) {
    std::string out;
    render(out, Slot::Debug, value);
    return out;
}

namespace detail {

bool next_slot(std::string& out, std::string_view& rest, Slot& slot) {
    while (!rest.empty()) {
        const std::size_t open = rest.find_first_of("{}");
        if (open == std::string_view::npos) {
            out += rest;
            rest = {};
            return false;
        }
        out += rest.substr(0, open);
        rest.remove_prefix(open);
        // Doubled braces are literal braces. Any other brace, such as a lone "}" or "{:x}",
        // reaches the fault below.
        if (rest.starts_with("{{")) { out += '{'; rest.remove_prefix(2); continue; }
        if (rest.starts_with("}}")) { out += '}'; rest.remove_prefix(2); continue; }
        if (rest.starts_with("{}")) { slot = Slot::Plain; rest.remove_prefix(2); return true; }
        if (rest.starts_with("{:e}")) { slot = Slot::Exponent; rest.remove_prefix(4); return true; }
        if (rest.starts_with("{:?}")) { slot = Slot::Debug; rest.remove_prefix(4); return true; }
        VELKOR_FAULT("malformed message template");
    }
    return false;
}

// Called by format when arguments remain after the template's last slot.
void too_many_arguments() { VELKOR_FAULT("message template has fewer slots than arguments"); }
void too_few_arguments() { VELKOR_FAULT("message template has more slots than arguments"); }

}  // namespace detail
}  // namespace velkor::format
