// SPDX-License-Identifier: MIT
#pragma once
// The three ways a value from the database leaves the line's page: into HTML, into JSON and
// into CSV. Every text on the server came from a station or an import (station names, headers,
// message texts, file names), so none is trusted: each is escaped for where it goes, and a CSV
// cell that a spreadsheet would take for a formula is made plain text. No Qt.

#include <cstdint>
#include <optional>
#include <string>

namespace tiltcal::line_page {

/// Text for HTML element content and quoted attribute values: & < > " ' escaped. Bytes that are
/// not UTF-8 become U+FFFD, so that a browser never guesses another encoding.
std::string html(const std::string& text);
/// A JSON string literal, quotes included (UTF-8 kept; controls, quotes, backslash, and < > &
/// escaped so that the JSON is safe to show as it is).
std::string json(const std::string& text);
std::string json(const char* text);
std::string json(const std::optional<std::string>& text);
/// A CSV cell (RFC 4180): quoted when it holds a comma, quote or line break; a text cell that
/// starts with = + - @ or a tab gets a leading apostrophe, so that a spreadsheet shows it as
/// written instead of running it.
std::string csvText(const std::string& text);
/// Bytes of code page 936 (the factory record's) as UTF-8; what cannot be read becomes U+FFFD.
std::string fromCodePage936(const std::string& bytes);
/// `text` as valid UTF-8 (each stray byte U+FFFD).
std::string validUtf8(const std::string& text);

/// A query's date: "2024-03-07" or "2024-3-7"; nullopt when it is no real day.
std::optional<std::string> isoDay(const std::string& text);
/// A serial number of the query: 0 to 65535.
std::optional<std::int64_t> serialOf(const std::string& text);

}  // namespace tiltcal::line_page
