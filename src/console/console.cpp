// SPDX-License-Identifier: MIT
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
            break;
    }
    return messages::kSerialNumberOutOfRange;
}

namespace {
/// After each reading, deviceAddress holds the reply's address this long before the address box
/// has it again: a click in that moment goes to the sensor that answered.
constexpr std::chrono::milliseconds kAddressRefreshDelay{1};

/// The commands the sensor answers with readings: single and continuous output, the parameter
/// read. The others (speeds, output format, calibration steps) are answered with nothing.
bool asksForReadings(protocol::SensorCommand command) {
    switch (command) {
        case protocol::SensorCommand::SingleOutput:
        case protocol::SensorCommand::ContinuousOutput:
        case protocol::SensorCommand::ReadParameters:
            return true;
        default:
            return false;
    }
}

/// The tool tip of kSensorSilent.
Text sensorSilentStory() {
    return U"发出命令后 " + decimalText(serial::ReplyWatch::kPatience.count()) +
           U" 秒内没有收到传感器的读数：传感器的波特率或地址可能与本窗口的不同，"
           U"或传感器未接好。按 F3（查找传感器）在各波特率和地址上查找它。";
}
}  // namespace

Console::Console(serial::SerialPort& port, const Clock& clock, std::function<void()> changed)
    : port_(port),
      clock_(clock),
      portControl_(
          port, panel_, clock,
          [this, changed] {
              changed_ = true;
              if (changed) {
                  changed();
              }
          },
          // Whether the click opened the port at once or after the port's lookup,
          // nothing the receiver held from before belongs to the line now open.
          [this] {
              receiver_.portOpened();
              hooks.portOpened(portSetup());
          }),
      receiver_(
          port, clock, clockTexts_,
          [this](const protocol::ReplyBytes& bytes, const LocalDateTime& takenAt) {
              hexReading(bytes, takenAt);
          },
          [this](const protocol::ReplyBytes& bytes, const LocalDateTime&) {
              asciiReading(bytes);
          }) {
    receiver_.setBaud(port_.settings().baud);
    port_.setArrivalHandler([this, changed = std::move(changed)] {
        bytesArrived();
        if (changed) {
            changed();
        }
    });
    panel_.portText = control(role::portBox).caption;
    panel_.rateText = control(role::rateBox).caption;
    panel_.caption = control(role::openCloseButton).caption;
    panel_.lamp = control(role::portLamp).colour.value;
}

void Console::startUp(const std::function<void(const Text&)>& setAddressBox,
                      const std::function<Text()>& addressBox) {
    records::DataLogState& log = state_.records.dataLog;
    records::FactoryRecordState& record = state_.records.factoryRecord;
    // A run starts with line 1 of both files, no serial number heard yet, the factory record's
    // header still to be written and no record line asked for.
    log.logCounter = 1;
    log.logLineNo = fixedText(U"1", kLineNoWidth);
    state_.serialNumber = 0;
    record.serialHeaderPending = true;
    record.factoryRecordName = records::kFactoryRecordName;
    record.recordCounter = 1;
    record.recordRequested = false;
    // The address box shows the sensor's factory address. Start-up reads the box once, at its
    // own step below (the window does not hand on this change), so the data-log steps run
    // before deviceAddress has it.
    setAddressBox(U"2");
    log.dataLogName = records::kDataLogName;
    // The data log is made in the root of C:, which becomes the current directory first.
    if (hooks.startUpChangeDirectory) {
        hooks.startUpChangeDirectory(state_);
    }
    if (hooks.startUpOpenDataLog) {
        hooks.startUpOpenDataLog(state_);
    }
    // deviceAddress := the box's address, as a change of the box would set it.
    addressTextChanged(addressBox());
    changed_ = true;
}

void Console::commandClicked(const CommandButtonRow& button) {
    refreshAddressIfDue();
    const bool sent = send(protocol::buildCommandFrame(state_.deviceAddress, button.command));
    for (ModeSwitch s : button.switches) {
        applySwitch(s);
    }
    // With no mode listened for, an answer waits unread for the first mode: nothing to miss.
    if (sent && asksForReadings(button.command) && receiveModes() != ReceiveModes::Idle) {
        replyWatch_.asked(clock_.monotonicNow());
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

void Console::refreshAddressIfDue() const {
    // Nothing but a command frame, a hook or an observer reads deviceAddress, and each of them
    // comes through an event that looks here first: the refresh needs no timer of its own.
    if (addressRefreshAt_ && clock_.monotonicNow() >= *addressRefreshAt_) {
        addressRefreshAt_.reset();
        state_.deviceAddress = boxAddress_;
    }
}

void Console::wake() {
    const MonotonicTime now = clock_.monotonicNow();
    refreshAddressIfDue();
    // A reading handed on marks what it changed itself.
    if (const auto due = receiver_.deadline(); due && now >= *due) {
        receiver_.timePassed();
        showAsciiFraming();
    }
    if (replyWatch_.overdue(now)) {
        sensorSilent();
    }
}

void Console::showAsciiFraming() {
    const std::uint64_t unframed = receiver_.asciiUnframedCount();
    if (unframed < unframedTold_) {
        unframedTold_ = 0;  // counted afresh since the port was opened
    }
    if (unframed == unframedTold_) {
        return;
    }
    unframedTold_ = unframed;
    if (!panel_.label.shows(messages::poster::kAscii)) {
        say(messages::poster::kAscii, messages::kAsciiTooFast,
            asciiTooFastText(port_.settings().baud));
    }
}

void Console::heardReading() {
    replyWatch_.stop();
    panel_.label.clear(messages::poster::kSensor);
    if (portControl_.readingTaken()) {
        changed_ = true;
    }
}

void Console::sensorSilent() {
    // A closed or lent port, or a run that is ending, says nothing about the sensor; another
    // message shown (a port or file failure) is the more urgent one, and may be the cause.
    if (!port_.portOpen() || hooks.portLent || runEnding_) {
        return;
    }
    panel_.label.postIfFree(messages::poster::kSensor, messages::kSensorSilent,
                            sensorSilentStory());
}

std::optional<MonotonicTime> Console::nextWake() const {
    const std::optional<MonotonicTime> intake = receiver_.deadline();
    const std::optional<MonotonicTime> reply = replyWatch_.deadline();
    if (!intake || !reply) {
        return intake ? intake : reply;
    }
    return std::min(*intake, *reply);
}

void Console::writeAddressClicked(TextView addressBox) {
    addressTextChanged(addressBox);
    if (addressMarked_) {
        say(messages::poster::kAddress, messages::kAddressInvalid);
        return;
    }
    refreshAddressIfDue();
    send(protocol::buildAddressFrame(state_.deviceAddress));
}

void Console::writeParametersClicked(const IdentityTexts& texts) {
    const protocol::ParameterResult result =
        protocol::parameterBlockFromTexts(texts.date, texts.software, texts.user, texts.serial);
    if (const auto* outOfRange = std::get_if<protocol::ParameterOutOfRange>(&result)) {
        entryMarked_ = outOfRange->entry;
        say(messages::poster::kIdentity, outOfRangeMessage(outOfRange->entry));
        changed_ = true;
        return;
    }
    if (entryMarked_) {
        panel_.label.clear(messages::poster::kIdentity);
        entryMarked_.reset();
        changed_ = true;
    }
    const auto& block = std::get<protocol::ParameterBlock>(result);
    refreshAddressIfDue();
    const protocol::CommandFrame frame = protocol::buildParameterFrame(state_.deviceAddress, block);
    if (send(frame)) {
        hooks.parametersSent(block, frame);
    }
}

void Console::ratePicked(const Text& rateText) {
    const serial::PortSettings before = port_.settings();
    portControl_.ratePicked(rateText);
    receiver_.setBaud(port_.settings().baud);
    if (port_.portOpen() && port_.settings() != before) {
        hooks.portOpened(portSetup());
    }
    changed_ = true;
}

ReceiveModes Console::receiveModes() const {
    if (asciiEnabled()) {
        return hexEnabled() ? ReceiveModes::Both : ReceiveModes::Ascii;
    }
    return hexEnabled() ? ReceiveModes::Hex : ReceiveModes::Idle;
}

const std::array<Console::ReadingStage, 5> Console::kReadingStages{{
    {"display", &Console::displayStage},
    {"data log", &Console::dataLogStage},
    {"factory record", &Console::factoryRecordStage},
    {"verdict", &Console::verdictStage},
    {"identity", &Console::identityStage},
}};

void Console::hexReading(const protocol::ReplyBytes& bytes, const LocalDateTime& takenAt) {
    if (runEnding_) {
        return;
    }
    heardReading();
    const Reading reading = makeReading(bytes, takenAt, clockTexts_.dateText, clockTexts_.timeText);
    for (const ReadingStage& stage : kReadingStages) {
        (this->*stage.run)(reading);
    }
    addressRefreshAt_ = clock_.monotonicNow() + kAddressRefreshDelay;
    changed_ = true;
    hooks.readingTaken(reading);
}

void Console::displayStage(const Reading& reading) {
    showReading(display_, state_, reading);
}

void Console::dataLogStage(const Reading& reading) {
    if (hooks.appendDataLogLine) {
        hooks.appendDataLogLine(state_, reading);
    }
}

void Console::factoryRecordStage(const Reading& reading) {
    if (state_.records.factoryRecord.recordRequested && hooks.appendFactoryRecord) {
        hooks.appendFactoryRecord(state_, reading);
    }
}

void Console::verdictStage(const Reading& reading) {
    showVerdict(display_, reading);
}

void Console::identityStage(const Reading& reading) {
    showParameters(display_, state_, reading);
}

void Console::asciiReading(const protocol::ReplyBytes& bytes) {
    if (runEnding_) {
        return;
    }
    heardReading();
    showCharacters(display_, protocol::decodeReply(bytes));
    changed_ = true;
    hooks.charactersShown(bytes);
}

bool Console::send(const protocol::CommandFrame& frame) {
    // A frame cannot reach the sensor through a closed port: say so rather than pretend.
    if (!port_.portOpen()) {
        say(messages::poster::kCommand, messages::kPortNotOpen);
        return false;
    }
    if (const serial::PortResult failure = port_.output(frame)) {
        say(messages::poster::kCommand,
            failure->text.empty() ? messages::kPortWriteFailed : failure->text);
        return false;
    }
    return true;
}

void Console::applySwitch(ModeSwitch s) {
    switch (s) {
        case ModeSwitch::None:
            break;
        case ModeSwitch::AsciiOff:
            receiver_.asciiMode().disable();
            break;
        case ModeSwitch::AsciiOn:
            receiver_.asciiMode().enable();
            break;
        case ModeSwitch::HexOff:
            receiver_.hexMode().disable();
            break;
        case ModeSwitch::HexOn:
            receiver_.hexMode().enable();
            break;
    }
}

void Console::showFileResult(std::string_view key, const records::FileResult& result) {
    if (result.ok()) {
        panel_.label.clear(key);
        return;
    }
    say(key, result.brief.empty() ? result.message : result.brief, result.message);
}

void Console::say(std::string_view key, const Text& message, Text story) {
    panel_.label.post(key, message, std::move(story));
    changed_ = true;
}

void Console::setAddressMarked(bool marked) {
    if (marked == addressMarked_) {
        return;
    }
    addressMarked_ = marked;
    if (!marked) {
        panel_.label.clear(messages::poster::kAddress);
    }
    changed_ = true;
}

}  // namespace tiltcal::console
