// SPDX-License-Identifier: MIT
// Code page 936 to UTF-8 on Windows: MultiByteToWideChar(936), which puts U+FFFD for a byte
// the code page does not hold, then WideCharToMultiByte(CP_UTF8).
#include <windows.h>

#include "store/gbk_text.h"

namespace tiltcal::store {

std::string utf8FromCodePage936(const std::string& bytes) {
    if (bytes.empty())
        return {};
    const int wide =
        MultiByteToWideChar(936, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(936, 0, bytes.data(), static_cast<int>(bytes.size()), w.data(), wide);
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace tiltcal::store
