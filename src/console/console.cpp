/*
 * Turns the window's events into frames for the port and received bytes into display texts, all on
 * one run state and one port panel. Outgoing frames pass through send(), which puts a closed port
 * or a failed write on the message label. Incoming bytes go from the port's arrival handler to the
 * pollers, which call back with a complete reply. Time is driven from outside: the owner asks
 * nextWake() when to call wake(), and reads the state again once a handler has set changed_.
 */
#include "console/console.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "console/address.h"

namespace tiltcal::console {

using protocol::ParameterEntry;

Text outOfRangeMessage(ParameterEntry entry) {
    switch (entry) {
        case ParameterEntry::Date:
            return messages::kDateOutOfRange;
        case ParameterEntry::SoftwareNumber:
            return messages::kSoftwareNumberOutOfRange;
        case ParameterEntry::UserCode:
            return messages::kUserCodeOutOfRange;
        case ParameterEntry::SerialNumber:
            return messages::kSerialNumberOutOfRange;
    }
    return messages::kParameterOutOfRange;
}

namespace {
/// After each reading, deviceAddress holds the reply's address this long before the address box
/// has it again: a click in that moment goes to the sensor that answered.
constexpr std::chrono::milliseconds kAddressRefreshDelay{1};
}  // namespace

// The pollers keep working on state_.poller and the port control on panel_, so both members have
// to be declared ahead of them in the class. The callbacks capture this, which stays valid because
// a Console cannot be copied.
Console::Console(serial::SerialPort& port, const Clock& clock, std::function<void()> changed)
    : port_(port),
      clock_(clock),
      portControl_(port, panel_,
                   [this, changed] {
                       changed_ = true;
                       if (changed) {
                           changed();
                       }
                   }),
      pollers_(
          port, clock, state_.poller,
          [this](const protocol::ReplyBytes& bytes) { hexReading(bytes); },
          [this](const protocol::ReplyBytes& bytes) { asciiReading(bytes); }) {
    pollers_.setBaud(serial::baudOfSettings(port_.settings()));
    // The port control's callback took its own copy of `changed`, so moving it here leaves that
    // one intact. The owner is called after every arrival, even one that completes no reading, and
    // can then pick up a new deadline from nextWake().
    port_.setArrivalHandler([this, changed = std::move(changed)] {
        bytesArrived();
        if (changed) {
            changed();
        }
    });
    panel_.portText = control("Text6").caption;
    panel_.rateText = control("Combo1").caption;
    panel_.caption = control("Command1").caption;
    panel_.lamp = control("Shape2").colour.value;
    panel_.message = control("Label22").caption;
}

void Console::startUp(const std::function<void(const Text&)>& setAddressBox,
                      const std::function<Text()>& addressBox) {
    records::DataLogState& log = state_.records.dataLog;
    records::FactoryRecordState& record = state_.records.factoryRecord;
    log.logCounter = 1;                                      // 1
    log.logLineNo = fixedText(U"1", kLineNoWidth);           // 2
    state_.serialNumber = 0;                                 // 3
    record.serialHeaderPending = true;                       // 4
    record.factoryRecordName = records::kFactoryRecordName;  // 5
    record.recordCounter = 1;                                // 6
    record.recordRequested = false;                          // 7
    setAddressBox(U"2");                                     // 8
    log.dataLogName = records::kDataLogName;                 // 9
    if (hooks.startUpChangeDirectory) {                      // 10
        hooks.startUpChangeDirectory(state_);
    }
    if (hooks.startUpOpenDataLog) {  // 11
        hooks.startUpOpenDataLog(state_);
    }
    // Reads the box back instead of relying on a change event from step 8, so the box address and
    // deviceAddress are both set when start-up ends.
    addressTextChanged(addressBox());  // 12
    if (hooks.startUpCloseDataLog) {   // 13
        hooks.startUpCloseDataLog(state_);
    }
    changed_ = true;
}

void Console::commandClicked(const CommandButtonRow& button) {
    send(protocol::buildCommandFrame(state_.deviceAddress, button.command));
    // The switches are applied whatever send() returned: with the port closed, the click still
    // changes which pollers run.
    for (TimerSwitch s : button.switches) {
        applySwitch(s);
    }
    changed_ = true;
}

bool Console::commandClicked(std::string_view name) {
    const CommandButtonRow* button = findCommandButton(name);
    if (button == nullptr) {
        return false;
    }
    commandClicked(*button);
    return true;
}

void Console::addressTextChanged(TextView addressBox) {
    if (const std::optional<std::uint8_t> address = addressFromText(addressBox)) {
        boxAddress_ = *address;
        // Both copies are set, so a refresh still pending from a reading writes this same address
        // again and cannot bring back an older one.
        state_.deviceAddress = *address;
        setAddressMarked(false);
    } else {
        // deviceAddress keeps the last valid address.
        setAddressMarked(true);
    }
}

void Console::refreshAddress() {
    state_.deviceAddress = boxAddress_;
}

void Console::wake() {
    const MonotonicTime now = clock_.monotonicNow();
    // The refresh comes before the pollers: deviceAddress is back at the box's address before
    // timePassed() can hand on another reading, which schedules a refresh of its own. A wake-up
    // that comes too early finds neither time reached and does nothing.
    if (addressRefreshAt_ && now >= *addressRefreshAt_) {
        addressRefreshAt_.reset();
        refreshAddress();
    }
    // A reading handed on marks what it changed itself.
    if (const auto due = pollers_.deadline(); due && now >= *due) {
        pollers_.timePassed();
    }
}

std::optional<MonotonicTime> Console::nextWake() const {
    const std::optional<MonotonicTime> intake = pollers_.deadline();
    if (!addressRefreshAt_) {
        return intake;
    }
    // The earlier of the two times wins: with the intake due at 20 ms and the refresh at 5 ms, the
    // result is 5 ms.
    return intake ? std::min(*intake, *addressRefreshAt_) : addressRefreshAt_;
}

void Console::writeAddressClicked(TextView addressBox) {
    // Taking the box's text again matters just after a reading, when deviceAddress may still hold
    // the address of the sensor that replied.
    addressTextChanged(addressBox);
    if (addressMarked_) {
        say(kMessageAddressInvalid);
        return;
    }
    send(protocol::buildAddressFrame(state_.deviceAddress));
}

void Console::writeParametersClicked(const IdentityTexts& texts) {
    const protocol::ParameterResult result =
        protocol::parameterBlockFromTexts(texts.date, texts.software, texts.user, texts.serial);
    if (const auto* outOfRange = std::get_if<protocol::ParameterOutOfRange>(&result)) {
        // Only one entry is marked at a time, so the previous entry's message goes before the new
        // one is shown.
        if (entryMarked_) {
            unsay(outOfRangeMessage(*entryMarked_));
        }
        entryMarked_ = outOfRange->entry;
        say(outOfRangeMessage(outOfRange->entry));
        changed_ = true;
        return;
    }
    if (entryMarked_) {
        unsay(outOfRangeMessage(*entryMarked_));
        entryMarked_.reset();
        changed_ = true;
    }
    const auto& block = std::get<protocol::ParameterBlock>(result);
    const protocol::CommandFrame frame = protocol::buildParameterFrame(state_.deviceAddress, block);
    // send() must stay the left operand: the other way round, an empty hook would keep the frame
    // from being sent.
    if (send(frame) && hooks.parametersSent) {
        hooks.parametersSent(block, frame);
    }
}

void Console::ratePicked(const Text& rateText) {
    portControl_.ratePicked(rateText);
    // The rate is read back from the port's settings, not from the picked text, so the pollers
    // follow what the port really holds.
    pollers_.setBaud(serial::baudOfSettings(port_.settings()));
    changed_ = true;
}

PollingState Console::pollingState() const {
    if (timer1Enabled()) {
        return timer3Enabled() ? PollingState::Both : PollingState::Ascii;
    }
    return timer3Enabled() ? PollingState::Hex : PollingState::Idle;
}

void Console::hexReading(const protocol::ReplyBytes& bytes) {
    const protocol::ReplyFrame frame = protocol::decodeReply(bytes);
    // 1. display
    const AngleTexts angles = showReading(display_, state_, frame);
    // 2. data-log line
    if (hooks.appendDataLogLine) {
        hooks.appendDataLogLine(state_, angles);
    }
    // 3. factory-record line, when one was requested
    if (state_.records.factoryRecord.recordRequested && hooks.appendFactoryRecord) {
        hooks.appendFactoryRecord(state_, angles);
    }
    // 4. check verdict
    showVerdict(display_, frame);
    // 5. identity display of a parameter reply
    if (frame.kind == protocol::kParameterReplyKind) {
        showParameters(display_, state_, frame);
    }
    // Counted from the end of the stages above: if they finish at 500 ms, the refresh falls due at
    // 501 ms. Another reading before then overwrites the time and so postpones the refresh.
    addressRefreshAt_ = clock_.monotonicNow() + kAddressRefreshDelay;
    changed_ = true;
    if (hooks.readingTaken) {
        hooks.readingTaken(frame);
    }
}

void Console::asciiReading(const protocol::ReplyBytes& bytes) {
    // Only the display changes here: no record hook runs and no address refresh is scheduled.
    showCharacters(display_, protocol::decodeReply(bytes));
    changed_ = true;
}

bool Console::send(const protocol::CommandFrame& frame) {
    // A frame cannot reach the sensor through a closed port: say so rather than pretend.
    if (!port_.portOpen()) {
        say(kMessagePortClosed);
        return false;
    }
    // The result holds a value only on failure; an empty one means the port took the frame.
    if (const serial::PortResult failure = port_.output(frame)) {
        say(failure->text.empty() ? kMessageWriteFailed : failure->text);
        return false;
    }
    return true;
}

void Console::applySwitch(TimerSwitch s) {
    switch (s) {
        case TimerSwitch::None:
            break;
        case TimerSwitch::Timer1Off:
            pollers_.ascii().disable();
            break;
        case TimerSwitch::Timer1On:
            pollers_.ascii().enable();
            break;
        case TimerSwitch::Timer3Off:
            pollers_.hex().disable();
            break;
        case TimerSwitch::Timer3On:
            pollers_.hex().enable();
            break;
    }
}

void Console::showFileResult(const records::FileResult& result) {
    if (result.ok()) {
        // Without this test, an empty remembered text would match an already empty label and
        // report a change where there is none.
        if (!messageDetailFor_.empty()) {
            unsay(messageDetailFor_);
        }
        messageDetail_.clear();
        messageDetailFor_.clear();
        return;
    }
    say(result.brief.empty() ? result.message : result.brief);
    messageDetail_ = result.message;
    // Remembers the text as the label shows it, because messageToolTip() offers the detail only
    // while the label still equals it. A later message therefore hides the detail without having
    // to clear it.
    messageDetailFor_ = panel_.message;
}

void Console::say(const Text& message) {
    panel_.message = message;
    changed_ = true;
}

void Console::unsay(const Text& message) {
    // The comparison keeps a newer message from another source on the label when an older cause is
    // resolved.
    if (panel_.message == message) {
        panel_.message.clear();
        changed_ = true;
    }
}

void Console::setAddressMarked(bool marked) {
    // Typing on within an invalid text ends here, so the label and changed_ stay as they were.
    // Marking alone writes no message; that waits for the click that tries to write the address.
    if (marked == addressMarked_) {
        return;
    }
    addressMarked_ = marked;
    if (!marked) {
        unsay(kMessageAddressInvalid);
    }
    changed_ = true;
}

}  // namespace tiltcal::console
