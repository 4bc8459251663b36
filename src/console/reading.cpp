// SPDX-License-Identifier: MIT
#include "console/reading.h"

namespace tiltcal::console {

// Turns the bytes of one reply into a Reading: it decodes them once and formats the number texts
// from the decoded frame, so a value and its text agree. The date and time texts are stored as
// passed in.
Reading makeReading(const protocol::ReplyBytes& bytes, const LocalDateTime& takenAt,
                    const Text& dateText, const Text& timeText) {
    Reading r;
    r.frame = protocol::decodeReply(bytes);
    r.takenAt = takenAt;
    r.dateText = dateText;
    r.timeText = timeText;
    r.dumpText = protocol::hexDumpText(r.frame.bytes);
    r.addressText = decimalText(r.frame.address);
    r.rawXText = decimalText(r.frame.rawX);
    r.rawYText = decimalText(r.frame.rawY);
    r.xText = protocol::angleText(r.frame.xAngle);
    r.yText = protocol::angleText(r.frame.yAngle);
    r.checkByteText = decimalText(r.frame.checkByte);
    if (r.frame.kind == protocol::kParameterReplyKind) {
        const protocol::ParameterBlock block = protocol::decodeParameterReply(r.frame.bytes);
        // Filled by position, so the order must follow IdentityReading's fields; serialNumber goes
        // in first as a number, for RunState, and last as label text.
        r.identity = IdentityReading{
            block.serialNumber,
            protocol::parameterDateText(block.year, block.month, block.day),
            decimalText(block.softwareNumber),
            decimalText(block.userCode),
            decimalText(block.serialNumber),
        };
    }
    return r;
}

}  // namespace tiltcal::console
