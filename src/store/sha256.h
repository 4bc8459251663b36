// SPDX-License-Identifier: MIT
#pragma once
// SHA-256 of a file's bytes, in hexadecimal: the fingerprint of a saved data log, so that a copy
// found later can be told to be the run's own. Small and self-contained (FIPS 180-4).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tiltcal::store {

std::string sha256Hex(std::string_view bytes);
/// Nothing when the file cannot be read.
std::optional<std::string> fileSha256Hex(const std::filesystem::path& file);

}  // namespace tiltcal::store
