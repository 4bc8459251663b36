// SPDX-License-Identifier: MIT
// Code page 936 on POSIX: iconv "CP936", one character at a time, the characters met cached.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <unordered_map>

#include "code_page.h"

namespace tiltcal::records {

namespace {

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

}  // namespace

bool codePage936Available() {
    return converter().available();
}

namespace detail {

bool appendCodePage936(char32_t c, std::string& out) {
    return characterCache().encode(c, out);
}

}  // namespace detail

}  // namespace tiltcal::records
