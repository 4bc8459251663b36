// SPDX-License-Identifier: MIT
#include "line_page/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tiltcal::line_page {

namespace {

// Turns raw bytes into text fit for HTML, JSON and CSV, and parses two kinds of query value
// strictly. The escapers first pass their input through validUtf8, which steps along it with
// sequenceAt; after that they can work byte by byte, because in valid UTF-8 an ASCII byte is never
// part of a longer character. Bytes that cannot be read become kReplacement, U+FFFD in UTF-8, so
// bad input never makes a call fail. No state is kept between calls.
const char kReplacement[] = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence at `i`, 0 when it is not one.
std::size_t sequenceAt(const std::string& s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned int cp = 0;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. The mask keeps
    // the lead byte's payload bits: E4 B8 AD starts with cp = 4, then grows to 0x138 and 0x4E2D.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to n - 1 bytes past i; a sequence cut off by the
    // end of the text counts as invalid.
    if (i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF, which have well-formed bytes.
    // E0 80 AF, for instance, decodes to 0x2F, below the 0x800 a three-byte form needs.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string validUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceAt(text, i);
        if (n == 0) {
            out += kReplacement;
            // Moves on by one byte only, so a valid character right after a bad byte is kept. A
            // lone E4 B8 at the end therefore gives two replacements.
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string html(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : validUtf8(text)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            // NUL is valid UTF-8 and so passes validUtf8, but HTML does not allow it in text.
            case '\0':
                out += kReplacement;
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string json(const std::string& text) {
    std::string out = "\"";
    for (char c : validUtf8(text)) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                // Tested on the unsigned value: where char is signed, the bytes of a multi-byte
                // character are negative and would be taken for controls.
                if (u < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", u);
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Without this overload a string literal would convert equally well to std::string and to the
// optional, and the call would be ambiguous. The pointer must not be null.
std::string json(const char* text) {
    return json(std::string(text));
}

std::string json(const std::optional<std::string>& text) {
    return text ? json(*text) : std::string("null");
}

std::string csvText(const std::string& raw) {
    std::string text = validUtf8(raw);
    // Done before the quoting test, so that the apostrophe ends up inside the quotes: =1,2 becomes
    // '=1,2 and then "'=1,2". A negative number passed here gets the apostrophe too.
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r'))
        text.insert(text.begin(), '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

std::string fromCodePage936(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return validUtf8(bytes);
    std::string out;
    // Four output bytes per input byte, plus some slack, also keeps the buffer non-empty for empty
    // input.
    std::vector<char> buffer(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
        char* o = buffer.data();
        std::size_t oLeft = buffer.size();
        const std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buffer.data(), buffer.size() - oLeft);
        if (r == static_cast<std::size_t>(-1)) {
            // iconv has already moved in and inLeft past what it converted, and that output is
            // appended above, so the next round simply continues with an emptied buffer.
            if (errno == E2BIG)
                continue;
            // A byte that is no character of the code page: shown as such, the rest read on.
            out += kReplacement;
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

std::optional<std::string> isoDay(const std::string& text) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The %c catches trailing text: "2024-3-7x" converts four items, not three, and is refused.
    if (text.size() > 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
        return std::nullopt;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it indexes kDays, so the order of these tests matters. 2023-2-29
    // fails against 28, while 2024-2-29 passes against 28 + 1.
    if (y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1 ||
        d > kDays[m - 1] + (m == 2 && leap ? 1 : 0))
        return std::nullopt;
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d", y, m, d);
    return std::string(out);
}

std::optional<std::int64_t> serialOf(const std::string& text) {
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // At most five digits reach this point, so strtol cannot overflow. Leading zeros are accepted:
    // "00007" gives 7.
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > 65535)
        return std::nullopt;
    return v;
}

}  // namespace tiltcal::line_page
