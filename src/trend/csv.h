// SPDX-License-Identifier: MIT
#pragma once
// The trend's CSV export: UTF-8, LF line ends, header "time,x,y,check", one row a reading,
// local time in ISO 8601 with milliseconds and the UTC offset, both angles with two decimals,
// "ok" or "bad" for the check verdict:
//
//   time,x,y,check
//   2024-03-07T14:05:03.120+08:00,12.34,-0.56,ok
//
// Plain C++, no Qt.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "trend/statistics.h"

namespace tiltcal::trend {

/// Offset of local time from UTC at an instant (milliseconds since the epoch), in seconds east.
using UtcOffset = std::function<int(std::int64_t ms)>;

/// The machine's offset at that instant, daylight saving time included.
int localUtcOffsetSeconds(std::int64_t ms);

/// "2024-03-07T14:05:03.120+08:00": the instant `ms` at `offsetSeconds` east of UTC.
std::string isoLocalTime(std::int64_t ms, int offsetSeconds);

/// Hundredths of a degree with two decimals: -56 is "-0.56", 1234 is "12.34".
/// The same text as the display and the files show (protocol::angleText), as UTF-8.
std::string hundredthsText(std::int16_t hundredths);

/// The CSV file's bytes for `points`, in their order.
std::string csvBytes(const std::vector<TrendPoint>& points,
                     const UtcOffset& offset = localUtcOffsetSeconds);

}  // namespace tiltcal::trend
