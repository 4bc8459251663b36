// SPDX-License-Identifier: MIT
#include "trend/trend_clock.h"

namespace tiltcal::trend {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

RunClock::RunClock()
    : wallAtStartMs_(
          duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()),
      steadyAtStart_(std::chrono::steady_clock::now()) {}

// The elapsed time is cut to whole milliseconds, so two readings taken close together can get the
// same time.
std::int64_t RunClock::nowMs() const {
    return wallAtStartMs_ +
           duration_cast<milliseconds>(std::chrono::steady_clock::now() - steadyAtStart_).count();
}

}  // namespace tiltcal::trend
