// SPDX-License-Identifier: MIT
#include "utc_offset.h"

#include <ctime>

namespace tiltcal {

// Rounds milliseconds down to whole seconds, also before 1970 (-1 ms becomes -1 s), and returns
// the offset localtime_r reports for that instant.
int utcOffsetSecondsAt(std::int64_t msSinceEpoch) {
    const std::int64_t seconds =
        msSinceEpoch >= 0 ? msSinceEpoch / 1000 : (msSinceEpoch - 999) / 1000;
    const auto t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return 0;
    }
    return static_cast<int>(local.tm_gmtoff);
}

}  // namespace tiltcal
