// SPDX-License-Identifier: MIT
#include "station_clock.h"

#include <chrono>
#include <ctime>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace tiltcal {

LocalDateTime SystemClock::now() const {
#ifdef _WIN32
    // The system's local time, in the zone Windows is set to, as the file times read. Not the C
    // runtime's localtime_s: that one follows a TZ variable when the environment has one (some
    // shells and tools set it), and takes a value it cannot read ("Asia/Shanghai") as UTC; the
    // record lines would then be hours apart from the file times.
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
#else
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
#endif
}

Text shortDateText(const LocalDateTime& t) {
    Text out = decimalText(t.year);
    out.push_back(U'-');
    out += decimalText(t.month);
    out.push_back(U'-');
    out += decimalText(t.day);
    return out;
}

Text shortTimeText(const LocalDateTime& t) {
    Text out;
    out.reserve(5);
    out += twoDigitText(t.hour);
    out.push_back(U':');
    out += twoDigitText(t.minute);
    return out;
}

}  // namespace tiltcal
