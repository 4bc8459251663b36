// SPDX-License-Identifier: MIT
#include "trend/csv.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "protocol/reply_frame.h"
#include "protocol/text.h"
#include "protocol/utc_offset.h"

namespace tiltcal::trend {

namespace {

/// Floor division, so that instants before the epoch fall into the right day and second.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    // C++ division cuts toward zero: -1 / 86400000 is 0 with a remainder, so the quotient is
    // lowered to -1, the day before the epoch.
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

/// The proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's algorithm).
CivilDate civilFromDays(std::int64_t z) {
    // Counts days from 1 March of year 0, so that a leap day is the last day of its year and
    // shifts no later month.
    z += 719468;
    const std::int64_t era = floorDiv(z, 146097);
    // The floored era keeps this within 0 to 146096, so the cast to unsigned loses nothing.
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const auto day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February end the March-based year, so they belong to the next civil year. Day 0
    // gives era 4, yoe 369 and month 1, hence 369 + 1600 + 1 = 1970.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

}  // namespace

int localUtcOffsetSeconds(std::int64_t ms) {
    return utcOffsetSecondsAt(ms);
}

std::string isoLocalTime(std::int64_t ms, int offsetSeconds) {
    // Shifts the instant and then splits it as if it were UTC, so the date moves too: 20:00 UTC at
    // +08:00 is 04:00 the next day.
    const std::int64_t localMs = ms + static_cast<std::int64_t>(offsetSeconds) * 1000;
    const std::int64_t days = floorDiv(localMs, 86'400'000);
    const std::int64_t inDay = localMs - days * 86'400'000;
    const CivilDate date = civilFromDays(days);
    // The sign is printed separately, so the parts come from the absolute value: -12600 seconds is
    // 210 minutes, "-03:30".
    const int offsetMinutes = std::abs(offsetSeconds) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<int>(inDay / 3'600'000), static_cast<int>(inDay / 60'000 % 60),
                  static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000),
                  offsetSeconds < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
    return text;
}

std::string hundredthsText(std::int16_t hundredths) {
    return toUtf8(protocol::angleText(hundredths));
}

std::string csvBytes(const std::vector<TrendPoint>& points, const UtcOffset& offset) {
    std::string out = "time,x,y,check\n";
    out.reserve(out.size() + points.size() * 48);
    for (const TrendPoint& p : points) {
        // The offset is asked for at each point, so rows on either side of a clock change each
        // carry their own.
        out += isoLocalTime(p.ms, offset(p.ms));
        out += ',';
        out += hundredthsText(p.x);
        out += ',';
        out += hundredthsText(p.y);
        out += p.checkOk ? ",ok\n" : ",bad\n";
    }
    return out;
}

}  // namespace tiltcal::trend
