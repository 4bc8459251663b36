// SPDX-License-Identifier: MIT
#pragma once
// The line page's password file: one line a user, `NAME:$pbkdf2-sha256$ROUNDS$SALT$HASH` (salt
// and hash in hexadecimal), made by `tiltcal-line --hash-password NAME`. No password is kept as
// written; each has a salt of its own, so that two users with the same password have different
// lines and a stolen file gives no password away without a guess per user. The file is read at
// start-up. No Qt.

#include <map>
#include <string>

namespace tiltcal::line_page {

/// A password file's line for `user` (random 16-byte salt).
std::string hashPasswordLine(const std::string& user, const std::string& password,
                             int rounds = 200000);

class PasswordFile {
  public:
    /// False with `why` (Chinese) when the file cannot be read or a line is not of the form.
    bool load(const std::string& path, std::string& why);
    /// The user and password match a line (compared in constant time).
    bool accepts(const std::string& user, const std::string& password) const;
    bool empty() const { return users_.empty(); }

  private:
    struct Entry {
        int rounds = 0;
        std::string salt;
        std::string hash;
    };
    std::map<std::string, Entry> users_;
};

}  // namespace tiltcal::line_page
