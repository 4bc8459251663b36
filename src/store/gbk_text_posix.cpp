// SPDX-License-Identifier: MIT
// Code page 936 to UTF-8 on POSIX: glibc's iconv "CP936", a character at a time at a fault.
#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "store/gbk_text.h"

namespace tiltcal::store {

std::string utf8FromCodePage936(const std::string& bytes) {
    bool ascii = true;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii)
        return bytes;
    static std::mutex mutex;
    static const iconv_t cd = iconv_open("UTF-8", "CP936");
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    out.reserve(bytes.size() * 3 / 2 + 4);
    const auto replace = [&out] { out += "\xEF\xBF\xBD"; };
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (const char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
            else
                replace();
        }
        return out;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes.data());
    std::size_t left = bytes.size();
    char buffer[256];
    while (left > 0) {
        char* to = buffer;
        std::size_t room = sizeof buffer;
        const std::size_t r = iconv(cd, &in, &left, &to, &room);
        out.append(buffer, static_cast<std::size_t>(to - buffer));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // A byte that starts no character here (or a pair cut at the end): one U+FFFD.
            replace();
            ++in;
            --left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

}  // namespace tiltcal::store
