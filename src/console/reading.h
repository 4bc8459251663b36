// SPDX-License-Identifier: MIT
#pragma once
// One accepted reply of the sensor as the rest of the console sees it, made once when the
// receiver hands it on: its bytes, the decoded frame with its verdict, the instant it was
// taken, and every text the display shows and the record files write. Every stage of the
// pipeline and every observer after them reads this one value, so none of them decodes the
// bytes again and two of them cannot disagree on what the reading was. (The factory-record
// step alone stamps its line with a reading of the clock of its own, a rule of the record
// files.)

#include <cstdint>
#include <optional>

#include "protocol/reply_frame.h"
#include "protocol/station_clock.h"
#include "protocol/text.h"

namespace tiltcal::console {

/// The identity parameters of a reply of kind 0xCD, as the identity labels show them.
struct IdentityReading {
    std::uint16_t serialNumber = 0;  ///< the full 0 to 65535
    Text dateText;                   ///< year/month/day
    Text softwareText;
    Text userText;
    Text serialText;
};

struct Reading {
    /// The decoded reply; its verdict is frame.checkOk.
    protocol::ReplyFrame frame;
    /// The one reading of the clock made for this reading, and the date and time texts of it
    /// as the data log and the factory record write them.
    LocalDateTime takenAt;
    Text dateText;
    Text timeText;

    // The texts of the display, which the record files write unchanged (the angles).
    Text dumpText;     ///< the 15 bytes in hexadecimal
    Text addressText;  ///< the reply's bus address
    Text rawXText;
    Text rawYText;
    Text xText;          ///< X angle, "0.00"
    Text yText;          ///< Y angle
    Text checkByteText;  ///< the check byte, before the verdict replaces it
    /// Only for a reply of kind 0xCD, whatever its verdict.
    std::optional<IdentityReading> identity;

    const protocol::ReplyBytes& bytes() const { return frame.bytes; }
    bool checkOk() const { return frame.checkOk; }
};

/// The Reading of `bytes`, taken at `takenAt`; `dateText` and `timeText` are the texts of that
/// same instant (the receiver keeps them formatted, so they are passed in, not made again).
Reading makeReading(const protocol::ReplyBytes& bytes, const LocalDateTime& takenAt,
                    const Text& dateText, const Text& timeText);

}  // namespace tiltcal::console
