// SPDX-License-Identifier: MIT
// What the station's lock does the same on every platform: the id in its file, its end.
#include "station_lock.h"

#include <string>
#include <utility>

namespace tiltcal::records {

namespace detail {

std::optional<std::int64_t> parseId(const std::string& bytes) {
    std::int64_t id = 0;
    std::size_t digits = 0;
    for (const char c : bytes) {
        if (c < '0' || c > '9' || digits >= 18) {
            break;
        }
        id = id * 10 + (c - '0');
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return id;
}

std::string idBytes() {
    return std::to_string(currentProcessId()) + "\r\n";
}

}  // namespace detail

StationLock::Result StationLock::acquire(const DriveRoots& roots) {
    if (held_) {
        return last_;
    }
    Result r;
    const auto root = roots.root('C');
    if (!root) {
        r.outcome = Outcome::DriveMissing;
        return last_ = r;
    }
    r.file = *root / kStationLockName;
    return last_ = take(std::move(r), *root);
}

StationLock::~StationLock() {
    release();
}

}  // namespace tiltcal::records
