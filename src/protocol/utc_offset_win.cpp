// SPDX-License-Identifier: MIT
// The offset on Windows: the UTC instant turned into local time by Windows' own zone rules
// (SystemTimeToTzSpecificLocalTime with the current zone), as GetLocalTime reads the clock.
#include "utc_offset.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tiltcal {

int utcOffsetSecondsAt(std::int64_t msSinceEpoch) {
    const std::int64_t seconds =
        msSinceEpoch >= 0 ? msSinceEpoch / 1000 : (msSinceEpoch - 999) / 1000;
    // FILETIME: 100 ns ticks since 1601-01-01.
    const auto ticks = static_cast<ULONGLONG>((seconds + 11'644'473'600LL) * 10'000'000LL);
    FILETIME utcFile{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    FILETIME localFile{};
    if (!FileTimeToSystemTime(&utcFile, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        !SystemTimeToFileTime(&local, &localFile)) {
        return 0;
    }
    const ULONGLONG localTicks =
        (static_cast<ULONGLONG>(localFile.dwHighDateTime) << 32) | localFile.dwLowDateTime;
    return static_cast<int>(
        (static_cast<std::int64_t>(localTicks) - static_cast<std::int64_t>(ticks)) / 10'000'000LL);
}

}  // namespace tiltcal
