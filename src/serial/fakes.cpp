// SPDX-License-Identifier: MIT
#include "serial/fakes.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tiltcal::serial {

// Plays the serial port in memory, with the test as its far end. Pushed bytes wait in queue_ until
// input() takes them, output() stores each write, and calls_ logs the operations that change the
// port. State is changed before the base class's report functions are called, so a handler that
// calls back into the port finds it up to date. Bytes and faults have effect only while the port
// is open.
void FakeSerialPort::setCommPort(int number) {
    commPort_ = number;
    calls_.push_back("commPort " + std::to_string(number));
}

void FakeSerialPort::setSettings(const PortSettings& settings) {
    settings_ = settings;
    calls_.push_back("settings " + toUtf8(settings.text()));
}

// Scripted failures come before the built-in rules. After failNextOpen() and failPort(3), the
// first open of 3 uses up the queued error and later ones get the error set for 3. A failed open
// leaves open_ as it was.
PortResult FakeSerialPort::open() {
    const std::string name = "open " + std::to_string(commPort_);
    PortResult failure;
    if (!nextOpenFailures_.empty()) {
        failure = nextOpenFailures_.front();
        nextOpenFailures_.pop_front();
    } else if (const auto it = portFailures_.find(commPort_); it != portFailures_.end()) {
        failure = it->second;
    } else if (commPort_ <= 0) {
        failure = PortError{PortFailure::NoSuchPort, messages::kNoSuchPort};
    } else if (open_) {
        failure = PortError{PortFailure::InUse, messages::kPortInUse};
    }
    if (failure) {
        calls_.push_back(name + " failed " + failureName(failure->failure));
        return failure;
    }
    calls_.push_back(name);
    open_ = true;
    openedAfresh();
    openedPort_ = commPort_;
    return std::nullopt;
}

bool FakeSerialPort::lookUpPort() {
    if (!holdLookups_) {
        return true;
    }
    calls_.push_back("look up " + std::to_string(commPort_));
    lookupHeld_ = true;
    return false;
}

bool FakeSerialPort::finishLookup() {
    if (!lookupHeld_) {
        return false;
    }
    // Cleared before the report, so a lookup started from the handler can be held in its turn.
    lookupHeld_ = false;
    reportLookedUp();
    return true;
}

// Closing a closed port does nothing and leaves no line in calls_.
void FakeSerialPort::close() {
    if (!open_) {
        return;
    }
    calls_.push_back("close");
    open_ = false;
    queue_.clear();
}

int FakeSerialPort::inBufferCount() {
    // The count stops at 32767, but input() still takes the whole queue: with 40000 bytes waiting
    // it returns 40000.
    return open_ ? static_cast<int>(std::min<std::size_t>(queue_.size(), 32767)) : 0;
}

std::size_t FakeSerialPort::input(std::vector<std::uint8_t>& out) {
    out.clear();
    if (!open_) {
        return 0;
    }
    out.assign(queue_.begin(), queue_.end());
    queue_.clear();
    return out.size();
}

PortResult FakeSerialPort::output(const std::uint8_t* data, std::size_t size) {
    if (!open_) {
        return PortError{PortFailure::NotOpen, messages::kPortNotOpen};
    }
    writes_.emplace_back(data, data + size);
    return std::nullopt;
}

void FakeSerialPort::pushInput(const std::vector<std::uint8_t>& bytes) {
    if (open_ && !bytes.empty()) {
        // Queued before the report, so the handler can read the bytes at once.
        queue_.insert(queue_.end(), bytes.begin(), bytes.end());
        reportArrival();
    }
}

void FakeSerialPort::deliverFault(PortFault fault, DeviceCheck device) {
    if (!open_) {
        return;
    }
    // A fault that ends the port is not also reported as another reader.
    if (faultEndsPort(fault, device)) {
        hangUp();
    } else if (faultIsReadElsewhere(fault, device)) {
        reportReadElsewhere(PortError{PortFailure::ReadElsewhere, messages::kPortReadElsewhere});
    }
}

void FakeSerialPort::pushInput(std::initializer_list<std::uint8_t> bytes) {
    pushInput(std::vector<std::uint8_t>(bytes));
}

void FakeSerialPort::failPort(int number, PortError error) {
    portFailures_[number] = std::move(error);
}

void FakeSerialPort::clearPortFailure(int number) {
    portFailures_.erase(number);
}

void FakeSerialPort::failNextOpen(PortError error) {
    nextOpenFailures_.push_back(std::move(error));
}

void FakeSerialPort::hangUp(PortError error) {
    if (!open_) {
        return;
    }
    // Closed and emptied before the report, so the handler may open the port again.
    open_ = false;
    queue_.clear();
    calls_.push_back("hang-up");
    reportHangUp(error);
}

Text FakeSerialPort::failureDetail(const PortError& failure) const {
    if (detail_.empty()) {
        return {};
    }
    return detail_ + U" " + fromUtf8(failureName(failure.failure)) + U" " + decimalText(commPort_);
}

Text FakeSerialPort::describeNumber(int number) const {
    return description_.empty() ? Text() : description_ + U" " + decimalText(number);
}

}  // namespace tiltcal::serial
