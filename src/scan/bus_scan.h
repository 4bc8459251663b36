// SPDX-License-Identifier: MIT
#pragma once
// The bus scan: finds a sensor whose address or rate nobody knows, by asking every address at
// every chosen rate for its parameters.
//
// The sensor answers only at its own address and only at its own rate; at any other it stays
// silent, and nothing on the console says why. So the scan sends the one command that only
// reads, ReadParameters (0xCD), to each address of the range at each rate, and listens after
// each frame for as long as an answer can take to come through the slowest adapter: an
// address that answers costs its frame and its reply, one that does not costs its frame and
// the wait. Nothing it sends changes a sensor.
//
// The unit is plain logic over the port and the clock: the caller lends it the port's bytes
// (bytesArrived), calls timePassed() at deadline(), and shows progress() and found(). When the
// scan ends, or is cancelled, the port is back at the rate it had; a cancel lets the frame
// already sent have its wait, so that a late answer still comes to the scan and not to the run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "protocol/station_clock.h"
#include "protocol/text.h"
#include "serial/intake.h"
#include "serial/serial_port.h"

namespace tiltcal::scan {

/// The six rates of the console's list, in its order.
inline constexpr auto kRates = serial::kListedRates;

/// What to scan: the rates in the order tried, and an address range (inclusive).
struct ScanPlan {
    std::vector<int> rates;
    int firstAddress = 0;
    int lastAddress = 255;

    std::size_t addressCount() const {
        return lastAddress >= firstAddress
                   ? static_cast<std::size_t>(lastAddress - firstAddress + 1)
                   : 0;
    }
};

/// The six rates, `current` first (when it is one of them), the others from the fastest down.
std::vector<int> defaultRates(int current);
/// The plan of a scan started without choices: the six rates, current first, addresses 0-255.
ScanPlan defaultPlan(int currentBaud);

/// Line time of `bytes` bytes at `baud`, 10 bits a byte (start, 8 data, stop).
std::chrono::microseconds lineTime(std::size_t bytes, int baud);
/// How long an address is listened to after its frame has left: the reply's line time plus
/// the intake's hold bound at that rate (see bus_scan.cpp for why).
std::chrono::microseconds replyWait(int baud);
/// What an address that does not answer costs: its frame's line time and the wait.
std::chrono::microseconds silentAddressCost(int baud);
/// The longest a plan can take: every address silent.
std::chrono::microseconds planDuration(const ScanPlan& plan);

/// A sensor that answered.
struct FoundSensor {
    int address = 0;  // the reply's address (the address asked, when the check failed)
    int baud = 0;
    protocol::ParameterBlock parameters;
    bool checkOk = false;
    protocol::ReplyBytes bytes{};
};

enum class ScanState {
    Idle,        // not started
    Running,     // frames going out
    Cancelling,  // cancelled: the last frame's wait runs out, nothing more is sent
    Finished,    // every address of every rate asked
    Cancelled,   // stopped by cancel()
    Failed,      // the port closed or refused a frame
};

struct ScanProgress {
    int baud = 0;                // the rate being scanned (0 when not running)
    int address = 0;             // the address last asked
    std::size_t rateNumber = 0;  // 1-based, of rateCount
    std::size_t rateCount = 0;
    std::size_t asked = 0;              // frames sent so far
    std::size_t total = 0;              // frames of the whole plan
    std::chrono::microseconds left{0};  // at most this long to the end
};

class BusScan {
  public:
    BusScan(serial::SerialPort& port, const Clock& clock);
    BusScan(const BusScan&) = delete;
    BusScan& operator=(const BusScan&) = delete;

    /// Starts the plan and sends the first frame. Empty on success; otherwise what keeps the
    /// scan from starting (the port is closed, the plan is empty, a scan is running).
    std::optional<Text> start(const ScanPlan& plan);
    /// The port has bytes waiting: all of them are the scan's while it runs.
    void bytesArrived();
    /// Time has passed: call at deadline() or later.
    void timePassed();
    /// When timePassed() has something to do; empty while nothing runs.
    std::optional<MonotonicTime> deadline() const;
    /// Stops the scan within the wait of the frame already sent; nothing more is sent.
    void cancel();
    /// Stops the scan at once, without that wait (the program ends): the rate goes back now.
    void stopNow() {
        if (active()) {
            finish(ScanState::Cancelled);
        }
    }

    ScanState state() const { return state_; }
    /// Running or Cancelling: the port is the scan's.
    bool active() const { return state_ == ScanState::Running || state_ == ScanState::Cancelling; }
    const ScanPlan& plan() const { return plan_; }
    /// Every sensor that answered, in the order found; one entry per address and rate.
    const std::vector<FoundSensor>& found() const { return found_; }
    ScanProgress progress() const;
    /// Why the scan failed (ScanState::Failed).
    const Text& failure() const { return failure_; }

  private:
    void reply(const protocol::ReplyBytes& bytes);
    void sendCurrent();
    /// The current address has had its answer or its wait: on to the next, or the end.
    void advance();
    void finish(ScanState how);
    void setRate(int baud);
    /// Frames of the plan still to be sent after the current one, and their longest cost.
    std::chrono::microseconds timeAfterCurrent() const;

    serial::SerialPort& port_;
    const Clock& clock_;
    serial::Intake intake_;
    ScanPlan plan_;
    ScanState state_ = ScanState::Idle;
    serial::PortSettings savedSettings_;
    std::size_t rateIndex_ = 0;
    int address_ = 0;
    std::size_t asked_ = 0;
    MonotonicTime waitEnds_{};
    bool answered_ = false;
    std::vector<FoundSensor> found_;
    Text failure_;
    std::vector<std::uint8_t> buffer_;
};

/// "<address>  <rate>  <date>  <software>  <user>  <serial>  <verdict>", one line of the
/// command line's output (the window shows the same fields in a table).
Text sensorLine(const FoundSensor& sensor);
/// The verdict of a reply's check: "数据校验正确" or "数据校验错误".
Text verdictText(bool checkOk);
/// The rates as "2400、9600" and the range as "0–255", for the outcome.
Text ratesText(const std::vector<int>& rates);
Text addressesText(const ScanPlan& plan);
/// The outcome in words: how many sensors were found where, or, when none, which rates and
/// addresses were tried and the usual causes. For the window, its tool tip and stderr.
Text outcomeText(const BusScan& scan);

/// "1200,9600" (any of the six, each once) into rates in that order; empty when not valid.
std::optional<std::vector<int>> parseRates(TextView text);
/// "A-B" or "A" (0-255, A <= B) into a plan's range; false when not valid.
bool parseAddresses(TextView text, ScanPlan& plan);

}  // namespace tiltcal::scan
