// SPDX-License-Identifier: MIT
#include "line_page/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tiltcal::line_page {

namespace {

// Turns a password into a salted PBKDF2 line and checks a login against such lines.
// hashPasswordLine draws a salt, derives a 32-byte key and writes both in hexadecimal; load takes
// the same form apart into the map of users; accepts derives again with the stored salt and rounds
// and compares. The prefix and the field order are written out in both the writer and the reader,
// so a change to one has to be made in the other. load has to come before accepts, which refuses
// everyone while the map is empty.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes lower-case digits only, as hex() writes them: "a3" gives 10, then 10 * 16 + 3 = 163. Empty
// text is refused, so a line without a salt or a hash fails in load. After false, `out` may hold
// the bytes decoded so far.
bool unhex(const std::string& text, std::string& out) {
    if (text.size() % 2 != 0 || text.empty())
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[i + k];
            v *= 16;
            if (c >= '0' && c <= '9')
                v += c - '0';
            else if (c >= 'a' && c <= 'f')
                v += c - 'a' + 10;
            else
                return false;
        }
        out.push_back(static_cast<char>(v));
    }
    return true;
}

std::string derive(const std::string& password, const std::string& salt, int rounds) {
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), rounds, EVP_sha256(), sizeof key, key);
    return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

}  // namespace

std::string hashPasswordLine(const std::string& user, const std::string& password, int rounds) {
    unsigned char salt[16];
    RAND_bytes(salt, sizeof salt);
    const std::string s(reinterpret_cast<const char*>(salt), sizeof salt);
    return user + ":$pbkdf2-sha256$" + std::to_string(rounds) + "$" + hex(s) + "$" +
           hex(derive(password, s, rounds));
}

bool PasswordFile::load(const std::string& path, std::string& why) {
    std::ifstream in(path);
    if (!in) {
        why = "无法读取密码文件 " + path;
        return false;
    }
    users_.clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto colon = line.find(':');
        const std::string prefix = "$pbkdf2-sha256$";
        Entry e;
        bool ok = colon != std::string::npos && colon > 0 &&
                  line.compare(colon + 1, prefix.size(), prefix) == 0;
        if (ok) {
            const std::string rest = line.substr(colon + 1 + prefix.size());
            const auto a = rest.find('$');
            const auto b = a == std::string::npos ? a : rest.find('$', a + 1);
            ok = b != std::string::npos;
            if (ok) {
                e.rounds = std::atoi(rest.substr(0, a).c_str());
                // atoi gives 0 for text that is no number, so the lower bound refuses that too.
                // The hash must be 32 bytes, the length derive() returns, because accepts compares
                // exactly that many.
                ok = e.rounds >= 1000 && unhex(rest.substr(a + 1, b - a - 1), e.salt) &&
                     unhex(rest.substr(b + 1), e.hash) && e.hash.size() == 32;
            }
        }
        if (!ok) {
            why = "密码文件 " + path + " 第 " + std::to_string(number) +
                  " 行不是 用户名:$pbkdf2-sha256$… 的形式（用 tiltcal-line --hash-password "
                  "用户名 生成）";
            return false;
        }
        // When a name occurs twice, the later line replaces the earlier.
        users_[line.substr(0, colon)] = e;
    }
    if (users_.empty()) {
        // A file of comments alone fails here, so after a successful load empty() is false.
        why = "密码文件 " + path + " 中没有用户";
        return false;
    }
    return true;
}

bool PasswordFile::accepts(const std::string& user, const std::string& password) const {
    auto it = users_.find(user);
    if (it == users_.end())
        return false;
    const std::string key = derive(password, it->second.salt, it->second.rounds);
    return CRYPTO_memcmp(key.data(), it->second.hash.data(), key.size()) == 0;
}

}  // namespace tiltcal::line_page
