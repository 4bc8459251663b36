// SPDX-License-Identifier: MIT
#pragma once
// How tiltcal-records writes what it found: a text in JSON, columns as a terminal shows them,
// the figures and the words every command's listing shares.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/queries.h"

namespace tiltcal::recordscli {

/// `s` quoted and escaped as a JSON string: what every command's --json writes a text as.
std::string jsonString(const std::string& s);
/// `rows` under `heads` in columns two blanks apart, as a terminal shows them (a Chinese
/// character takes two columns).
void table(std::ostream& out, const std::vector<std::string>& heads,
           const std::vector<std::vector<std::string>>& rows);
/// Columns the text takes on a terminal.
std::size_t displayWidth(const std::string& utf8);

/// Degrees with two decimals; a mean or a deviation with four.
std::string number(double v);
std::string number4(double v);
/// A value for JSON, null when there is none.
std::string jsonOpt(const std::optional<std::int64_t>& v);
std::string jsonOpt(const std::optional<std::string>& v);
std::string jsonOpt(const std::optional<double>& v);
/// A value for a text column, "—" when there is none.
std::string textOpt(const std::optional<std::int64_t>& v);
std::string textOpt(const std::optional<std::string>& v);

/// A record line's angle text without its trailing blanks.
std::string trimmed(std::string s);
/// Where a record line went: "出厂记录", "另存：FILE" or "等待写入".
std::string whereText(const store::LineRow& l);

}  // namespace tiltcal::recordscli
