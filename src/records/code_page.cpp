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

#include <algorithm>
#include <cstddef>
#include <unordered_map>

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
    bool convert(const char* utf8, std::size_t size, std::string& out) {
        if (!available()) {
            return false;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        char* in = const_cast<char*>(utf8);
        std::size_t inLeft = size;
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

// The UTF-8 bytes of one scalar value (not a surrogate, at most 0x10FFFF, at least 0x80).
std::size_t utf8Of(char32_t c, char (&bytes)[4]) {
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

// The code page's bytes of the characters met so far (no bytes: the code page has none), so
// that the few characters of the record lines go through iconv once, not at every line.
class CharacterCache {
  public:
    // False when the code page has no such character; true with its bytes appended otherwise.
    bool encode(char32_t c, std::string& out) {
        if (const auto it = known_.find(c); it != known_.end()) {
            out.append(it->second.bytes, it->second.size);
            return it->second.size > 0;
        }
        char utf8[4];
        const std::size_t start = out.size();
        const bool ok = converter().convert(utf8, utf8Of(c, utf8), out);
        if (known_.size() < kMaxKnown && out.size() - start <= sizeof(Bytes::bytes)) {
            Bytes b;
            b.size = static_cast<unsigned char>(ok ? out.size() - start : 0);
            std::copy(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), b.bytes);
            known_.emplace(c, b);
        }
        return ok;
    }

  private:
    static constexpr std::size_t kMaxKnown = 4096;
    struct Bytes {
        unsigned char size = 0;
        char bytes[4] = {};
    };
    std::unordered_map<char32_t, Bytes> known_;
};

CharacterCache& characterCache() {
    thread_local CharacterCache instance;
    return instance;
}

bool encode(TextView text, std::string& out, bool substitute) {
    bool all = true;
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || !characterCache().encode(c, out)) {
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
