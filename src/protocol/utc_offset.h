// SPDX-License-Identifier: MIT
#pragma once
// The offset of the station's local time from UTC at an instant: the one place every stored or
// shown instant (the station database's times, the trend's axis and files) takes its zone from.
// On Windows that is the zone Windows is set to, as GetLocalTime and the file times read it,
// never the C runtime's: localtime_s follows a TZ variable when the environment has one and
// takes one it cannot read ("Asia/Shanghai") as UTC, which would put these times hours apart
// from the data log's lines.

#include <cstdint>

namespace tiltcal {

/// Seconds east of UTC of local time at `msSinceEpoch`, daylight saving time included; 0 when
/// the system cannot say.
int utcOffsetSecondsAt(std::int64_t msSinceEpoch);

}  // namespace tiltcal
