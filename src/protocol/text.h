// SPDX-License-Identifier: MIT
#pragma once
// The program's one text type and the entry-text rules shared by every subsystem.
//
// tiltcal::Text holds one element per character (UTF-32), so lengths, positions and cuts are
// always in characters, whatever the script. Texts become code page 936 bytes only where they are
// written to a file, and QString only where they are handed to a widget.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tiltcal {

using Text = std::u32string;
using TextView = std::u32string_view;

/// A text of exactly `width` characters: `value` left-aligned, filled with blanks on the right,
/// cut after `width` characters when longer.
Text fixedText(TextView value, std::size_t width);

/// Rounds to the nearest integer, a value exactly halfway going to the even neighbour
/// (2.5 -> 2, 3.5 -> 4, -2.5 -> -2). Infinities and NaN are returned unchanged, so that a range
/// check on the result rejects them.
double roundHalfEven(double value);

/// The last two decimal digits of `value` (0 to 99 as "00" to "99"): clock times and stamps.
Text twoDigitText(int value);

/// Decimal digits of `value`: no plus sign, no leading zeros, no blanks; '-' before negatives.
Text decimalText(long long value);

/// UTF-8 <-> Text, for the console's standard streams and for tests. Invalid UTF-8 sequences
/// become U+FFFD.
std::string toUtf8(TextView text);
Text fromUtf8(std::string_view utf8);

/// The UTF-8 bytes of one character, how many (1 to 4); a surrogate or a value beyond U+10FFFF
/// becomes U+FFFD.
std::size_t utf8Of(char32_t c, char (&bytes)[4]);

}  // namespace tiltcal
