// SPDX-License-Identifier: MIT
#pragma once
// Texts become code page 936 (GBK) bytes where they are written to a file, and file names become
// paths. Nothing else in the program sees these bytes.

#include <filesystem>
#include <string>

#include "protocol/text.h"

namespace tiltcal::records {

/// The code page 936 bytes of `text`. A character that code page 936 cannot hold (for example an
/// emoji, or a broken character) becomes one '?' (0x3F), so every line keeps one byte or more
/// for each character and nothing is dropped silently. No byte-order mark, no line-end
/// translation. POSIX: iconv "CP936"; Windows: WideCharToMultiByte(936).
std::string toCodePage936(TextView text);

/// Whether the system can convert to code page 936 at all (POSIX: glibc's CP936 iconv module is
/// installed). Without it every character beyond ASCII would become '?', so the record files
/// refuse to write and report it instead.
bool codePage936Available();

/// The bytes of `text` in code page 936 without the substitution above: false when at least one
/// character could not be held (the test of whether a text fits a file as it stands).
bool fitsCodePage936(TextView text);

/// A file name as a path: the characters as given (on POSIX the name's bytes are UTF-8, on
/// Windows the name is the wide string).
std::filesystem::path pathOf(TextView name);

/// A path for messages shown to the operator.
Text displayText(const std::filesystem::path& path);

namespace detail {
/// The platform's half: appends the code page 936 bytes of one character (a scalar value of
/// U+0080 or more, no surrogate); false, appending nothing, when the code page lacks it.
bool appendCodePage936(char32_t c, std::string& out);
}  // namespace detail

}  // namespace tiltcal::records
