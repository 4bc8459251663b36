// SPDX-License-Identifier: MIT
#include "console/address.h"

#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>

namespace tiltcal::console {

namespace {

// Only space and tab are trimmed; other white space, such as a line break, makes the text no
// address.
bool isBlank(char32_t c) {
    return c == U' ' || c == U'\t';
}
bool isDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

}  // namespace

std::optional<std::uint8_t> addressFromText(TextView text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }

    // Digits with at most one point, and at least one digit.
    std::string number;
    std::size_t digits = 0;
    bool point = false;
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = text[i];
        if (isDigit(c)) {
            ++digits;
        } else if (c == U'.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
        number.push_back(static_cast<char>(c));
    }
    // Turns away an empty text, blanks alone and a lone ".".
    if (digits == 0) {
        return std::nullopt;
    }

    // Read exactly, whatever the locale, so that a half is a half.
    double value = 0;
    const auto [last, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number too large for a double is reported as an error here, so an overlong row of digits
    // is refused.
    if (error != std::errc() || last != number.data() + number.size()) {
        return std::nullopt;
    }
    value = roundHalfEven(value);
    // Tested after rounding: 255.5 goes to the even 256 and is refused, while 255.4 becomes 255.
    // This also keeps the cast below within a uint8_t.
    if (!(value >= 0 && value <= 255)) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace tiltcal::console
