// SPDX-License-Identifier: MIT
#pragma once
// The reading display: which label shows which text of an accepted reading, and the receive
// lamp. Plain functions over the texts and the lamp colour of the display labels; the window
// shows a ReadingDisplay as it is.

#include "console/reading.h"
#include "console/run_state.h"
#include "console/toolkit.h"
#include "protocol/reply_frame.h"
#include "protocol/text.h"

namespace tiltcal::console {

/// Receive lamp colours: red at start-up, and system colour 2 (active title bar).
constexpr ColourValue kReceiveLampRed = 0x000000FF;
constexpr ColourValue kReceiveLampLit = kActiveTitleBar;

inline const Text kCheckCorrect = U"数据校验正确";
inline const Text kCheckError = U"数据校验错误";

/// Texts of the display labels and the lamp colour (Label6).
struct ReadingDisplay {
    ColourValue label6 = kReceiveLampRed;
    Text label1;   // the 15 bytes
    Text label7;   // bus address of the reply
    Text label2;   // raw X
    Text label3;   // raw Y
    Text label4;   // X angle
    Text label5;   // Y angle
    Text label8;   // check byte, then the verdict
    Text label17;  // date of the last parameter reply
    Text label18;  // software number
    Text label19;  // user code
    Text label20;  // serial number

    /// The start-up captions of the control table.
    static ReadingDisplay initial();
};

/// System colour 2 becomes red; any other colour becomes system colour 2.
void toggleReceiveLamp(ReadingDisplay& display);

/// The display stage: lamp, dump, address (also into deviceAddress), raw values, angles, check
/// byte.
void showReading(ReadingDisplay& display, RunState& state, const Reading& reading);
/// The verdict stage: the verdict replaces the check byte on Label8.
void showVerdict(ReadingDisplay& display, const Reading& reading);
/// The identity stage, for a reply of kind 0xCD whatever its verdict: the identity labels and
/// serialNumber; nothing for any other reply.
void showParameters(ReadingDisplay& display, RunState& state, const Reading& reading);
/// The display of ASCII mode: lamp and the characters on Label1; nothing else changes.
void showCharacters(ReadingDisplay& display, const protocol::ReplyFrame& frame);

}  // namespace tiltcal::console
