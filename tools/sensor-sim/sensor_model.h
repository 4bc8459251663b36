// SPDX-License-Identifier: MIT
#pragma once
// The simulated sensor's state machine: bus address, output mode, speed, continuous output,
// zero offsets, calibration mode and the stored identity parameters. No I/O and no clock: it is
// handed command frames and asked for readings, and says what to send and what to report.

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"

namespace tiltcal::sim {

using protocol::ReplyBytes;

enum class OutputMode { Hex, Ascii };

/// Readings a second of continuous output at speeds 1 to 5 (commands 0x01 to 0x05).
constexpr std::array<int, 5> kSpeedRates = {1, 5, 10, 25, 50};

/// How the simulated angles move: a slow sine drift around a base value, plus uniform noise.
/// All values in hundredths of a degree.
struct AngleSettings {
    int baseX = 125;
    int baseY = -80;
    int drift = 20;  // amplitude of the drift
    int noise = 2;   // noise lies in [-noise, noise]
    std::uint32_t seed = 1;
};

struct SensorSettings {
    std::uint8_t address = 2;
    int speed = 3;  // 1 to 5
    OutputMode mode = OutputMode::Hex;
    protocol::ParameterBlock parameters{2006, 2, 3, 1, 1, 1};
    double rate = 0;       // readings a second overriding the speed table; 0: use the table
    bool fastest = false;  // continuous output back to back, as fast as the line takes it
    unsigned count = 0;    // continuous output stops after this many readings; 0: never
    AngleSettings angles;
};

/// What the sensor does in answer to a frame or a step of continuous output.
struct Outcome {
    std::vector<ReplyBytes> replies;  // to send at once, in this order
    std::vector<std::string> notes;   // one line each for the operator's log
    bool streamStarted = false;       // continuous output (re)started: first reading is due now
};

/// Name of a command code ("SingleOutput"), or nullptr for a code the sensor does not know.
const char* commandName(std::uint8_t code);

class SensorModel {
  public:
    explicit SensorModel(const SensorSettings& settings = {});

    /// A frame received from the console (7, 8 or 15 bytes). Frames with a wrong check byte
    /// and frames for another address are ignored; the address assignment (0xFF) is taken at
    /// any address.
    Outcome receive(const protocol::CommandFrame& frame);

    /// Starts continuous output as if 0xA1 had been received.
    Outcome startStreaming();

    /// The next reading of continuous output; ends it when the count is reached.
    Outcome streamReading();

    bool streaming() const { return streaming_; }
    /// Time between two readings of continuous output; 0 means back to back.
    std::int64_t streamPeriodNs() const;
    double readingsPerSecond() const;

    /// One reading in the current output mode; advances the simulated angles.
    ReplyBytes reading();

    /// The table moved: the base angles from now on, in hundredths (drift and noise stay).
    void setBaseAngles(int x, int y) {
        settings_.angles.baseX = x;
        settings_.angles.baseY = y;
    }

    std::uint8_t address() const { return address_; }
    OutputMode mode() const { return mode_; }
    int speed() const { return speed_; }
    bool calibrating() const { return calibrating_; }
    const protocol::ParameterBlock& parameters() const { return parameters_; }

  private:
    /// The command of a frame that is whole, known and for this sensor's address.
    Outcome perform(std::uint8_t code, const char* name, const protocol::CommandFrame& frame);
    int driftX(std::uint64_t n) const;
    int driftY(std::uint64_t n) const;
    int noise();

    SensorSettings settings_;
    std::uint8_t address_;
    OutputMode mode_;
    int speed_;
    bool calibrating_ = false;
    protocol::ParameterBlock parameters_;
    int xOffset_ = 0;
    int yOffset_ = 0;
    bool streaming_ = false;
    unsigned streamLeft_ = 0;
    std::uint64_t readingIndex_ = 0;
    std::mt19937 random_;
};

}  // namespace tiltcal::sim
