// SPDX-License-Identifier: MIT
#pragma once
// The window-level variables of one run. One RunState lives as long as the window, on the
// window's one thread. The run's date and time texts are the reading receiver's
// (serial/reading_receiver.h), each reading's own texts travel with the Reading
// (console/reading.h).

#include <cstdint>

#include "protocol/text.h"
#include "records/records.h"

namespace tiltcal::console {

struct RunState {
    /// Bus address put into every command frame.
    std::uint8_t deviceAddress = 0;
    /// Serial number of the last parameter reply, the full 0 to 65535; 0 means none received.
    std::uint16_t serialNumber = 0;
    /// The data log's and the factory record's fields (dataLogName, logCounter, logLineNo,
    /// keepDataLog, finalLogName, factoryRecordName, recordRequested, recordCounter,
    /// recordLineNo, recordXText, recordYText, serialHeaderPending, serialText) and the run's
    /// current drive.
    records::RecordsState records;
};

using records::kLineNoWidth;

}  // namespace tiltcal::console
