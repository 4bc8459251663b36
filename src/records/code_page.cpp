// SPDX-License-Identifier: MIT
// What code page 936 does the same on every platform: ASCII as it is, one '?' for a character
// the code page lacks, and file names as paths.
#include "code_page.h"

namespace tiltcal::records {

namespace {

constexpr char kSubstitute = '?';

bool encode(TextView text, std::string& out, bool substitute) {
    bool all = true;
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || !detail::appendCodePage936(c, out)) {
            all = false;
            if (!substitute) {
                return false;
            }
            out.push_back(kSubstitute);
        }
    }
    return all;
}

}  // namespace

std::string toCodePage936(TextView text) {
    std::string out;
    out.reserve(text.size() * 2);
    encode(text, out, true);
    return out;
}

bool fitsCodePage936(TextView text) {
    std::string out;
    return encode(text, out, false);
}

std::filesystem::path pathOf(TextView name) {
    return std::filesystem::u8path(toUtf8(name));
}

Text displayText(const std::filesystem::path& path) {
    return fromUtf8(path.u8string());
}

}  // namespace tiltcal::records
