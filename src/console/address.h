// SPDX-License-Identifier: MIT
#pragma once
// The bus address as typed into the address box.

#include <cstdint>
#include <optional>

#include "protocol/text.h"

namespace tiltcal::console {

/// The address a whole text stands for: blanks before and after aside, decimal digits with an
/// optional fraction ("2", "007", " 7 ", "2.5", ".5", "3."), rounded half to even, 0 to 255.
/// Nothing else is an address: an empty text, "3abc", signs, exponents, "&H" forms, group
/// separators, and values that round to below 0 or above 255.
std::optional<std::uint8_t> addressFromText(TextView text);

}  // namespace tiltcal::console
