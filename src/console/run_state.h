#pragma once
// The window-level variables of one run. One RunState lives as long as the window; every
// handler reads and writes it directly, on the window's one thread.

#include <cstdint>

#include "protocol/text.h"
#include "serial/pollers.h"

namespace tiltcal::console {

struct RunState {
    /// Bus address put into every command frame.
    std::uint8_t deviceAddress = 0;
    /// lastInCount, dateText and timeText, shared by both receive pollers.
    serial::PollerState poller;

    // ---- the data log ----
    Text dataLogName;
    Text finalLogName;
    Text logLineNo;  // exactly 6 characters once set
    /// Wide enough that no run can count past it.
    std::int64_t logCounter = 0;
    bool keepDataLog = false;

    // ---- the factory record ----
    Text factoryRecordName;
    Text recordLineNo;  // exactly 6 characters once set
    std::int64_t recordCounter = 0;
    Text recordXText;  // exactly 8 characters once set
    Text recordYText;  // exactly 8 characters once set
    /// Serial number of the last parameter reply, the full 0 to 65535; 0 means none received.
    std::uint16_t serialNumber = 0;
    bool serialHeaderPending = false;
    Text serialText;
    bool recordRequested = false;
};

/// Widths of the fixed-length texts.
constexpr std::size_t kLineNoWidth = 6;
constexpr std::size_t kRecordAngleWidth = 8;

inline const Text kDataLogName = U"倾角数据记录.txt";
inline const Text kFactoryRecordName = U"倾角（0.1） 出厂记录(31XR).txt";

}  // namespace tiltcal::console
