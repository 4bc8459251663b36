// SPDX-License-Identifier: MIT
#include "console/reading_display.h"

#include "console/controls.h"

namespace tiltcal::console {

// Copies the ready-made texts of a Reading into the label fields of a ReadingDisplay, which starts
// from the control table's captions. showReading and showVerdict both write label8, so the verdict
// must come second or the check byte covers it. Two values also go into RunState: the bus address
// and the serial number.
ReadingDisplay ReadingDisplay::initial() {
    ReadingDisplay d;
    d.label6 = control("Label6").colour.value;
    d.label1 = control("Label1").caption;
    d.label7 = control("Label7").caption;
    d.label2 = control("Label2").caption;
    d.label3 = control("Label3").caption;
    d.label4 = control("Label4").caption;
    d.label5 = control("Label5").caption;
    d.label8 = control("Label8").caption;
    d.label17 = control("Label17").caption;
    d.label18 = control("Label18").caption;
    d.label19 = control("Label19").caption;
    d.label20 = control("Label20").caption;
    return d;
}

// Two calls restore the colour: from red, the first gives kReceiveLampLit and the second red
// again.
void toggleReceiveLamp(ReadingDisplay& display) {
    display.label6 = display.label6 == kReceiveLampLit ? kReceiveLampRed : kReceiveLampLit;
}

void showReading(ReadingDisplay& display, RunState& state, const Reading& reading) {
    toggleReceiveLamp(display);
    display.label1 = reading.dumpText;
    display.label7 = reading.addressText;
    // Command frames carry this address, so showing a reading also changes where later commands
    // go.
    state.deviceAddress = reading.frame.address;
    display.label2 = reading.rawXText;
    display.label3 = reading.rawYText;
    display.label4 = reading.xText;
    display.label5 = reading.yText;
    display.label8 = reading.checkByteText;
}

void showVerdict(ReadingDisplay& display, const Reading& reading) {
    display.label8 = reading.checkOk() ? kCheckCorrect : kCheckError;
}

void showParameters(ReadingDisplay& display, RunState& state, const Reading& reading) {
    // Without an identity, the labels and serialNumber keep what the last parameter reply left
    // there.
    if (!reading.identity) {
        return;
    }
    const IdentityReading& id = *reading.identity;
    display.label17 = id.dateText;
    display.label18 = id.softwareText;
    display.label19 = id.userText;
    display.label20 = id.serialText;
    state.serialNumber = id.serialNumber;
}

void showCharacters(ReadingDisplay& display, const protocol::ReplyFrame& frame) {
    toggleReceiveLamp(display);
    display.label1 = protocol::asciiDumpText(frame.bytes);
}

}  // namespace tiltcal::console
