// SPDX-License-Identifier: MIT
#pragma once
// In-memory stand-ins for the serial port and the clock, for the tests of everything above them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "messages/label_messages.h"
#include "protocol/station_clock.h"
#include "serial/serial_port.h"

namespace tiltcal::serial {

/// A port whose far end is the test: bytes pushed in wait in the receive queue, every write is
/// recorded whole, open failures and hang-ups are scripted.
///
/// Like the real port: port numbers of 0 and below do not exist (no such port); nothing is counted
/// or taken while closed; closing empties the receive queue; a write while closed fails.
class FakeSerialPort final : public SerialPort {
  public:
    int commPort() const override { return commPort_; }
    void setCommPort(int number) override;
    PortSettings settings() const override { return settings_; }
    void setSettings(const PortSettings& settings) override;
    bool portOpen() const override { return open_; }
    PortResult open() override;
    /// At once, unless lookups are held (holdLookups).
    bool lookUpPort() override;
    void close() override;
    int inBufferCount() override;
    std::size_t input(std::vector<std::uint8_t>& out) override;
    /// Recorded: the last rest asked for (zero: none since the last take).
    void restArrivals(std::chrono::nanoseconds rest) override { rest_ = rest; }
    std::chrono::nanoseconds restAsked() const { return rest_; }
    using SerialPort::output;
    PortResult output(const std::uint8_t* data, std::size_t size) override;
    /// "<detail> <failure name> <port number>" once a detail is set; empty before.
    Text failureDetail(const PortError& failure) const override;
    /// "<description> <number>" once a description is set; empty before.
    Text describeNumber(int number) const override;
    void setDetails(Text failureDetail, Text description) {
        detail_ = std::move(failureDetail);
        description_ = std::move(description);
    }

    // --- the far end ---

    /// Bytes arriving from the line; they wait in the receive queue and the arrival handler is
    /// called. Dropped while closed.
    void pushInput(const std::vector<std::uint8_t>& bytes);
    void pushInput(std::initializer_list<std::uint8_t> bytes);
    template <typename Bytes>
    void pushInput(const Bytes& bytes) {
        pushInput(std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
    }
    /// Bytes waiting, whether or not the port is open.
    std::size_t queuedCount() const { return queue_.size(); }
    /// Every successful write, whole, in order.
    const std::vector<std::vector<std::uint8_t>>& writes() const { return writes_; }
    void clearWrites() { writes_.clear(); }

    /// Every open of port `number` fails with `error` until cleared.
    void failPort(int number, PortError error);
    void clearPortFailure(int number);
    /// The next open fails with `error`, whatever the number (one-shot, queued in order).
    void failNextOpen(PortError error);

    /// Every lookup goes on until finishLookup(), as when another console holds the numbering.
    void holdLookups(bool hold) { holdLookups_ = hold; }
    /// The held lookup is done: the lookup handler is called. False when none was held.
    bool finishLookup();

    /// The line is lost: an open port closes and the hang-up is reported once. Nothing while
    /// closed.
    void hangUp(PortError error = {PortFailure::HungUp, messages::kPortHungUp});

    /// The port's driver reports `fault`, and the device answers `device` when asked about it:
    /// the port ends (closes and reports its hang-up once) when faultEndsPort says so, and
    /// reports another reader (told as the port's contract says) when faultIsReadElsewhere says
    /// so, as the real port does.
    void deliverFault(PortFault fault, DeviceCheck device);

    // --- what was asked of the port ---

    /// A line per operation that changes the port, in order: "commPort 3", "settings
    /// 2400,N,8,1", "open 3", "open 3 failed in-use", "close", "hang-up".
    const std::vector<std::string>& calls() const { return calls_; }

  private:
    std::chrono::nanoseconds rest_{0};

  public:
    void clearCalls() { calls_.clear(); }
    /// Port number of the current or last successful open; 0 before any.
    int openedPort() const { return openedPort_; }

  private:
    int commPort_ = 1;
    PortSettings settings_;
    bool open_ = false;
    int openedPort_ = 0;
    bool holdLookups_ = false;
    bool lookupHeld_ = false;
    std::deque<std::uint8_t> queue_;
    std::vector<std::vector<std::uint8_t>> writes_;
    std::map<int, PortError> portFailures_;
    std::deque<PortError> nextOpenFailures_;
    std::vector<std::string> calls_;
    Text detail_;
    Text description_;
};

/// A clock that shows the time it is given and counts how often it was asked. Its monotonic
/// time moves only when the test advances it.
class FakeClock final : public Clock {
  public:
    explicit FakeClock(LocalDateTime now = {2024, 3, 7, 14, 5, 0}) : now_(now) {}
    LocalDateTime now() const override {
        ++calls_;
        return now_;
    }
    MonotonicTime monotonicNow() const override { return monotonic_; }
    void setNow(const LocalDateTime& now) { now_ = now; }
    void advance(std::chrono::microseconds by) { monotonic_ += by; }
    int nowCalls() const { return calls_; }

  private:
    LocalDateTime now_;
    MonotonicTime monotonic_ = MonotonicTime{} + std::chrono::hours(1);
    mutable int calls_ = 0;
};

}  // namespace tiltcal::serial
