#include "console/reading_display.h"

#include "console/controls.h"

namespace tiltcal::console {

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

void toggleReceiveLamp(ReadingDisplay& display) {
    display.label6 = display.label6 == kReceiveLampLit ? kReceiveLampRed : kReceiveLampLit;
}

AngleTexts showReading(ReadingDisplay& display, RunState& state,
                       const protocol::ReplyFrame& frame) {
    toggleReceiveLamp(display);
    display.label1 = protocol::hexDumpText(frame.bytes);
    display.label7 = decimalText(frame.address);
    state.deviceAddress = frame.address;
    display.label2 = decimalText(frame.rawX);
    display.label3 = decimalText(frame.rawY);
    AngleTexts angles{protocol::angleText(frame.xAngle), protocol::angleText(frame.yAngle)};
    display.label4 = angles.x;
    display.label5 = angles.y;
    display.label8 = decimalText(frame.checkByte);
    return angles;
}

void showVerdict(ReadingDisplay& display, const protocol::ReplyFrame& frame) {
    display.label8 = frame.checkOk ? kCheckCorrect : kCheckError;
}

void showParameters(ReadingDisplay& display, RunState& state, const protocol::ReplyFrame& frame) {
    const protocol::ParameterBlock block = protocol::decodeParameterReply(frame.bytes);
    display.label17 = protocol::parameterDateText(block.year, block.month, block.day);
    display.label18 = decimalText(block.softwareNumber);
    display.label19 = decimalText(block.userCode);
    display.label20 = decimalText(block.serialNumber);
    state.serialNumber = block.serialNumber;
}

void showCharacters(ReadingDisplay& display, const protocol::ReplyFrame& frame) {
    toggleReceiveLamp(display);
    display.label1 = protocol::asciiDumpText(frame.bytes);
}

}  // namespace tiltcal::console
