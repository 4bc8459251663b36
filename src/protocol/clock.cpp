/*
 * Reads the machine's local time through the C library and builds date and time texts from plain
 * integers, so no locale setting can change their form.
 */
#include "clock.h"

#include <chrono>
#include <ctime>

namespace tiltcal {

LocalDateTime SystemClock::now() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Text shortDateText(const LocalDateTime& t) {
    Text out = decimalText(t.year);
    out.push_back(U'-');
    out += decimalText(t.month);
    out.push_back(U'-');
    out += decimalText(t.day);
    return out;
}

namespace {
// Keeps the last two decimal digits, so 9 gives 09; v must not be negative.
void twoDigits(Text& out, int v) {
    out.push_back(static_cast<char32_t>(U'0' + (v / 10) % 10));
    out.push_back(static_cast<char32_t>(U'0' + v % 10));
}
}  // namespace

Text shortTimeText(const LocalDateTime& t) {
    Text out;
    out.reserve(5);
    twoDigits(out, t.hour);
    out.push_back(U':');
    twoDigits(out, t.minute);
    return out;
}

}  // namespace tiltcal
