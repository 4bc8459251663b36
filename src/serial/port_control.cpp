// SPDX-License-Identifier: MIT
#include "serial/port_control.h"

#include <array>
#include <cmath>
#include <utility>

#include "protocol/command_frame.h"

namespace tiltcal::serial {

PortControl::PortControl(SerialPort& port, PortPanel& panel, const Clock& clock,
                         std::function<void()> changed, std::function<void()> opened)
    : port_(port),
      panel_(panel),
      clock_(clock),
      changed_(std::move(changed)),
      opened_(std::move(opened)) {
    port_.setHangUpHandler([this](const PortError& failure) { hungUp(failure); });
    port_.setReadElsewhereHandler([this](const PortError& failure) { readElsewhere(failure); });
    port_.setLookupHandler([this] { lookedUp(); });
}

PortControl::~PortControl() {
    port_.setHangUpHandler({});
    port_.setReadElsewhereHandler({});
    port_.setLookupHandler({});
}

void PortControl::ratePicked(const Text& rateText) {
    panel_.rateText = rateText;
    // A rate of the list, written as the list writes it; any other text sets nothing.
    if (const std::optional<PortSettings> settings = PortSettings::ofRateText(rateText)) {
        port_.setSettings(*settings);
    }
}

void PortControl::portTextChanged(const Text& text) {
    panel_.portText = text;
    panel_.caption = kCaptionOpen;
    panel_.lamp = kLampMenuText;
}

void PortControl::openCloseClicked() {
    if (lookingUp_) {
        return;
    }
    if (const PortResult failure = runClick()) {
        showFailure(*failure);
    }
}

PortResult PortControl::runClick() {
    // The port number is the leading number of the box, rounded half to even; one outside 16
    // bits asks nothing of the port.
    const double number = roundHalfEven(protocol::leadingNumber(panel_.portText));
    if (!(number >= -32768.0 && number <= 32767.0)) {
        return PortError{PortFailure::NumberOutOfRange, messages::kPortNumberOutOfRange};
    }
    const int n = static_cast<int>(number);

    // An open port is closed first, whichever way the click goes: a port is never switched to
    // another number while open.
    if (port_.portOpen()) {
        port_.close();
    }
    // The port takes the box's number in either branch, so the next click, and the message of
    // a failure, speak of the number the operator sees.
    port_.setCommPort(n);
    // The lamp toggles in every click that gets this far, whether the open then fails or not.
    panel_.lamp = panel_.lamp == kLampRed ? kLampMenuText : kLampRed;

    // The close branch: the port is already closed above, yet it is opened on the box's number
    // and closed again, so that a close on a number that is gone or held by another program is
    // told like any other click, and the port is left closed either way. The open branch opens
    // it. Either may have to wait for the port's lookup of its device (finishClick follows).
    closeBranch_ = panel_.caption == kCaptionClose;
    panel_.caption = closeBranch_ ? kCaptionOpen : kCaptionClose;
    if (!port_.lookUpPort()) {
        lookingUp_ = true;
        panel_.label.post(messages::poster::kPort, messages::kPortLookingUp);
        return std::nullopt;
    }
    return finishClick();
}

PortResult PortControl::finishClick() {
    if (PortResult failure = port_.open()) {
        return failure;
    }
    if (closeBranch_) {
        port_.close();
    } else if (opened_) {
        opened_();
    }
    // A click that went through clears the message of an earlier failure.
    panel_.label.clearAll();
    readElsewhereAt_.reset();
    return std::nullopt;
}

void PortControl::lookedUp() {
    if (!lookingUp_) {
        return;
    }
    lookingUp_ = false;
    if (const PortResult failure = finishClick()) {
        showFailure(*failure);
    }
    if (changed_) {
        changed_();
    }
}

void PortControl::say(std::string_view key, const Text& message, const PortError& failure) {
    panel_.label.post(key, message,
                      failure.failure == PortFailure::NumberOutOfRange
                          ? Text(U"串口号须为1到32767的整数。")
                          : port_.failureDetail(failure));
}

void PortControl::showFailure(const PortError& failure) {
    switch (failure.failure) {
        case PortFailure::NumberOutOfRange:
            // Nothing was asked of the port: only the message changes.
            say(messages::poster::kPort, messages::kPortNumberOutOfRange, failure);
            return;
        case PortFailure::NoSuchPort:
            // The kernel's console UART is there but never opened: the port says so.
            say(messages::poster::kPort,
                failure.text == messages::kPortSystemConsole ? failure.text : messages::kNoSuchPort,
                failure);
            break;
        case PortFailure::InUse:
            say(messages::poster::kPort, messages::kPortInUse, failure);
            break;
        default:
            say(messages::poster::kPort,
                failure.text.empty() ? messages::kPortOtherFailure : failure.text, failure);
            break;
    }
    // The open failed, so the port is closed: the button offers to open, the lamp is off.
    panel_.caption = kCaptionOpen;
    panel_.lamp = kLampMenuText;
}

void PortControl::readElsewhere(const PortError& failure) {
    // The port stays open and its button and lamp as they are: only the operator can stop the
    // other program.
    readElsewhereAt_ = clock_.monotonicNow();
    if (panel_.label.shows(messages::poster::kPortReader)) {
        return;  // shown already
    }
    say(messages::poster::kPortReader, messages::kPortReadElsewhere, failure);
    if (changed_) {
        changed_();
    }
}

bool PortControl::readingTaken() {
    if (!readElsewhereAt_) {
        return false;
    }
    // Readings come, yet the other program may still be there: the port tells of it again.
    port_.readElsewhereOver();
    if (clock_.monotonicNow() - *readElsewhereAt_ < kReadElsewhereOver) {
        return false;
    }
    readElsewhereAt_.reset();
    if (!panel_.label.shows(messages::poster::kPortReader)) {
        return false;
    }
    panel_.label.clear(messages::poster::kPortReader);
    return true;
}

void PortControl::hungUp(const PortError& failure) {
    readElsewhereAt_.reset();
    panel_.caption = kCaptionOpen;
    panel_.lamp = kLampMenuText;
    say(messages::poster::kPort, messages::kPortHungUp, failure);
    if (changed_) {
        changed_();
    }
}

}  // namespace tiltcal::serial
