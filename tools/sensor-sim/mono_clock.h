// SPDX-License-Identifier: MIT
#pragma once
// The monotonic clock every time of the simulator is on (the "tx" lines too).

#include <time.h>

#include "delivery.h"

namespace tiltcal::sim {

inline Nanos monoNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

}  // namespace tiltcal::sim
