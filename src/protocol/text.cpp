// SPDX-License-Identifier: MIT
#include "text.h"

#include <cmath>

namespace tiltcal {

// Supplies the text and number helpers used across the program: padding, rounding, decimal digits
// and UTF-8 conversion in both directions. toUtf8 encodes character by character through utf8Of,
// while fromUtf8 decodes by lead byte. Neither conversion reports an error; what they reject
// becomes U+FFFD in the output.
Text fixedText(TextView value, std::size_t width) {
    Text out(value.substr(0, width));
    out.resize(width, U' ');
    return out;
}

double roundHalfEven(double value) {
    if (!std::isfinite(value)) {
        return value;
    }
    // floor goes towards minus infinity, so diff lies between 0 and 1 for negatives too: -2.5
    // gives -3 and 0.5, and as -3 is odd the result is -2.
    const double floor = std::floor(value);
    const double diff = value - floor;
    if (diff < 0.5) {
        return floor;
    }
    if (diff > 0.5) {
        return floor + 1.0;
    }
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

Text decimalText(long long value) {
    // Work on the magnitude as unsigned so that the lowest long long has a text too.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    char32_t digits[24];
    std::size_t n = 0;
    // Runs at least once so that 0 yields a digit. Digits come out lowest first and are reversed
    // below.
    do {
        digits[n++] = static_cast<char32_t>(U'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    Text out;
    out.reserve(n + 1);
    if (value < 0) {
        out.push_back(U'-');
    }
    while (n > 0) {
        out.push_back(digits[--n]);
    }
    return out;
}

// Expects a value that is not negative; higher digits drop out, so 2024 gives "24".
Text twoDigitText(int value) {
    Text out;
    out.push_back(static_cast<char32_t>(U'0' + (value / 10) % 10));
    out.push_back(static_cast<char32_t>(U'0' + value % 10));
    return out;
}

std::size_t utf8Of(char32_t c, char (&bytes)[4]) {
    // Replaced before the length is chosen, so such a character takes three bytes.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    if (c < 0x80) {
        bytes[0] = static_cast<char>(c);
        return 1;
    }
    // Six low bits go into each continuation byte, the rest into the lead: U+00B7 becomes C2 B7.
    if (c < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

std::string toUtf8(TextView text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        char bytes[4];
        out.append(bytes, utf8Of(c, bytes));
    }
    return out;
}

Text fromUtf8(std::string_view utf8) {
    Text out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t extra = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            c = lead & 0x07;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The last continuation byte must lie inside the input, which keeps the loop below from
        // reading past the end.
        bool valid = i + extra < utf8.size();
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            const auto cont = static_cast<unsigned char>(utf8[i + k]);
            if ((cont & 0xC0) != 0x80) {
                valid = false;
            } else {
                c = (c << 6) | (cont & 0x3F);
            }
        }
        // Only the lead byte is skipped, so the bytes after it are read afresh: C3 41 gives U+FFFD
        // and then "A", and E2 82 at the end gives U+FFFD twice.
        if (!valid) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

}  // namespace tiltcal
