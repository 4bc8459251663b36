#include "code_page.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <iconv.h>

#include <cerrno>
#endif

#include <cstddef>

namespace tiltcal::records {

namespace {

constexpr char kSubstitute = '?';

#ifdef _WIN32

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

bool encode(TextView text, std::string& out, bool substitute) {
    bool all = true;
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (!encodeChar(c, out)) {
            all = false;
            if (!substitute) {
                return false;
            }
            out.push_back(kSubstitute);
        }
    }
    return all;
}

#else

class Converter {
  public:
    Converter() : cd_(iconv_open("CP936", "UTF-8")) {}
    ~Converter() {
        if (available()) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool available() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts one character's UTF-8 bytes; false when the code page has no such character.
    bool convert(const std::string& utf8, std::string& out) {
        if (!available()) {
            return false;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        char* in = const_cast<char*>(utf8.data());
        std::size_t inLeft = utf8.size();
        char buffer[16];
        char* o = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t r = iconv(cd_, &in, &inLeft, &o, &outLeft);
        if (r == static_cast<std::size_t>(-1) || inLeft != 0 || r != 0) {
            // r > 0 counts characters converted in a non-reversible way (a guess): refused too.
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        return true;
    }

  private:
    iconv_t cd_;
};

Converter& converter() {
    thread_local Converter instance;
    return instance;
}

bool encode(TextView text, std::string& out, bool substitute) {
    bool all = true;
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ||
            !converter().convert(toUtf8(TextView(&c, 1)), out)) {
            all = false;
            if (!substitute) {
                return false;
            }
            out.push_back(kSubstitute);
        }
    }
    return all;
}

#endif

}  // namespace

bool codePage936Available() {
#ifdef _WIN32
    return IsValidCodePage(936) != 0;
#else
    return converter().available();
#endif
}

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
