// SPDX-License-Identifier: MIT
// Code page 936 on Windows: WideCharToMultiByte(936), one character at a time.
#include "code_page.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

namespace tiltcal::records {

namespace {

std::wstring toUtf16(char32_t c) {
    std::wstring out;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        c = 0xFFFD;
    }
    if (c >= 0x10000) {
        c -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

// One character at a time, so that a character the code page lacks becomes exactly one '?'.
bool encodeChar(char32_t c, std::string& out) {
    const std::wstring wide = toUtf16(c);
    char bytes[8];
    BOOL usedDefault = FALSE;
    const int n =
        WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                            bytes, static_cast<int>(sizeof bytes), "?", &usedDefault);
    if (n <= 0 || usedDefault) {
        return false;
    }
    out.append(bytes, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

bool codePage936Available() {
    return IsValidCodePage(936) != 0;
}

namespace detail {

bool appendCodePage936(char32_t c, std::string& out) {
    return encodeChar(c, out);
}

}  // namespace detail

}  // namespace tiltcal::records
