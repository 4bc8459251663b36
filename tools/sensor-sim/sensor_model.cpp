// SPDX-License-Identifier: MIT
#include "sensor_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frame_parser.h"
#include "reply_builder.h"

namespace tiltcal::sim {

using protocol::SensorCommand;

// Turns command frames into state changes, replies and log notes, and generates the angle
// readings. receive() filters a frame by size, check, code and address before perform() acts on
// it. Continuous output is driven from outside: startStreaming() arms it, then the caller asks
// streamReading() for one reading at a time, spaced by streamPeriodNs(). Single and streamed
// readings both come from reading(), so they advance the same reading index and random generator.
const char* commandName(std::uint8_t code) {
    switch (static_cast<SensorCommand>(code)) {
        case SensorCommand::Speed1:
            return "Speed1";
        case SensorCommand::Speed2:
            return "Speed2";
        case SensorCommand::Speed3:
            return "Speed3";
        case SensorCommand::Speed4:
            return "Speed4";
        case SensorCommand::Speed5:
            return "Speed5";
        case SensorCommand::EnterCalibration:
            return "EnterCalibration";
        case SensorCommand::ExitCalibration:
            return "ExitCalibration";
        case SensorCommand::SingleOutput:
            return "SingleOutput";
        case SensorCommand::ContinuousOutput:
            return "ContinuousOutput";
        case SensorCommand::XMaximum:
            return "XMaximum";
        case SensorCommand::XMinimum:
            return "XMinimum";
        case SensorCommand::YMaximum:
            return "YMaximum";
        case SensorCommand::YMinimum:
            return "YMinimum";
        case SensorCommand::RecordMaximum:
            return "RecordMaximum";
        case SensorCommand::X0Plus:
            return "X0Plus";
        case SensorCommand::X0Minus:
            return "X0Minus";
        case SensorCommand::X1Plus:
            return "X1Plus";
        case SensorCommand::X1Minus:
            return "X1Minus";
        case SensorCommand::Y0Plus:
            return "Y0Plus";
        case SensorCommand::Y0Minus:
            return "Y0Minus";
        case SensorCommand::Y1Plus:
            return "Y1Plus";
        case SensorCommand::Y1Minus:
            return "Y1Minus";
        case SensorCommand::RecordZero:
            return "RecordZero";
        case SensorCommand::WriteParameters:
            return "WriteParameters";
        case SensorCommand::ReadParameters:
            return "ReadParameters";
        case SensorCommand::ZeroX:
            return "ZeroX";
        case SensorCommand::ZeroY:
            return "ZeroY";
        case SensorCommand::RestoreFactoryZero:
            return "RestoreFactoryZero";
        case SensorCommand::X2Plus:
            return "X2Plus";
        case SensorCommand::X2Minus:
            return "X2Minus";
        case SensorCommand::Y2Plus:
            return "Y2Plus";
        case SensorCommand::Y2Minus:
            return "Y2Minus";
        case SensorCommand::AsciiOutput:
            return "AsciiOutput";
        case SensorCommand::HexOutput:
            return "HexOutput";
        case SensorCommand::WriteAddress:
            return "WriteAddress";
    }
    // Reached for a byte that matches no enumerator; receive() relies on the null to reject the
    // frame. The switch has no default, so a compiler that warns about unhandled enumerators can
    // point out a command without a name.
    return nullptr;
}

namespace {

constexpr double kPi = 3.14159265358979323846;
// Drift periods, in readings; different so that X and Y do not move in step.
constexpr double kDriftPeriodX = 600.0;
constexpr double kDriftPeriodY = 840.0;

// Saturates instead of wrapping: 40000 becomes 32767, where a bare cast would turn it into -25536.
std::int16_t clampAngle(long v) {
    return static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L));
}

// Raw value that goes with an angle: 32768 at zero, 10 counts a hundredth.
std::uint16_t rawFor(long hundredths) {
    // An angle of 125 gives 32768 + 1250 = 34018. The clamp takes hold from 3277 hundredths either
    // way: +3277 would be 65538 and becomes 65535, -3277 would be -2 and becomes 0.
    return static_cast<std::uint16_t>(std::clamp(32768L + 10L * hundredths, 0L, 65535L));
}

std::string hexCode(std::uint8_t code) {
    return hexBytes(&code, 1);
}

std::string parametersText(const protocol::ParameterBlock& p) {
    return std::to_string(p.year) + "/" + std::to_string(p.month) + "/" + std::to_string(p.day) +
           " software " + std::to_string(p.softwareNumber) + " user " + std::to_string(p.userCode) +
           " serial " + std::to_string(p.serialNumber);
}

}  // namespace

// Address, mode, speed and parameters are copied out of the settings because commands change them
// later. The clamp on speed keeps speed_ - 1 a valid index into kSpeedRates.
SensorModel::SensorModel(const SensorSettings& settings)
    : settings_(settings),
      address_(settings.address),
      mode_(settings.mode),
      speed_(std::clamp(settings.speed, 1, 5)),
      parameters_(settings.parameters),
      random_(settings.angles.seed) {}

// Back-to-back output takes precedence over a given rate. Otherwise the period follows the current
// speed: speed 3 means 10 readings a second, so 100,000,000 ns. The divisor is always positive,
// since a rate of zero or less falls back to the table.
std::int64_t SensorModel::streamPeriodNs() const {
    if (settings_.fastest) {
        return 0;
    }
    return static_cast<std::int64_t>(std::llround(1e9 / readingsPerSecond()));
}

double SensorModel::readingsPerSecond() const {
    if (settings_.rate > 0) {
        return settings_.rate;
    }
    return kSpeedRates[static_cast<std::size_t>(speed_ - 1)];
}

// The drift depends on the number of readings taken, not on time, so a faster stream drifts
// faster. With the default settings, reading 150 is a quarter period in, the sine is 1 and the
// result is 125 + 20 = 145.
int SensorModel::driftX(std::uint64_t n) const {
    const auto& a = settings_.angles;
    return a.baseX + static_cast<int>(std::lround(
                         a.drift * std::sin(2 * kPi * static_cast<double>(n) / kDriftPeriodX)));
}

// The phase of 1 radian starts Y away from its base: with the defaults, reading 0 gives -80 +
// round(20 * sin 1) = -80 + 17 = -63.
int SensorModel::driftY(std::uint64_t n) const {
    const auto& a = settings_.angles;
    return a.baseY +
           static_cast<int>(std::lround(
               a.drift * std::sin(2 * kPi * static_cast<double>(n) / kDriftPeriodY + 1.0)));
}

// A noise setting of 2 takes the random number modulo 5, giving 0 to 4, and subtracts 2 to reach
// -2 to 2. With no noise set, the generator is not advanced.
int SensorModel::noise() {
    const int span = settings_.angles.noise;
    if (span <= 0) {
        return 0;
    }
    // mt19937's sequence is fixed by the standard, so a seed gives the same noise everywhere.
    return static_cast<int>(random_() % static_cast<std::uint32_t>(2 * span + 1)) - span;
}

ReplyBytes SensorModel::reading() {
    // X draws its noise before Y, in separate statements, so the order of the draws is fixed;
    // swapping them would change the readings a given seed produces. Both axes use the same index,
    // which moves on only afterwards.
    const long trueX = driftX(readingIndex_) + noise();
    const long trueY = driftY(readingIndex_) + noise();
    ++readingIndex_;
    // Zeroing shifts only the reported angles. The raw values below are made from the true angles,
    // so they stay the same after a zero command.
    const std::int16_t x = clampAngle(trueX - xOffset_);
    const std::int16_t y = clampAngle(trueY - yOffset_);
    if (mode_ == OutputMode::Ascii) {
        return buildAsciiReading(x, y);
    }
    return buildMeasurementReply(address_, rawFor(trueX), rawFor(trueY), x, y);
}

Outcome SensorModel::startStreaming() {
    Outcome out;
    streaming_ = true;
    // Starting again while already streaming refills the counter, so the full count runs anew. A
    // count of 0 leaves it at 0, which streamReading() takes as endless.
    streamLeft_ = settings_.count;
    out.streamStarted = true;
    if (settings_.fastest) {
        out.notes.push_back("stream start, back to back");
    } else {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%g", readingsPerSecond());
        out.notes.push_back("stream start, speed " + std::to_string(speed_) + ", " + rate +
                            " readings/s");
    }
    return out;
}

Outcome SensorModel::streamReading() {
    Outcome out;
    if (!streaming_) {
        return out;
    }
    out.replies.push_back(reading());
    // The first test keeps an endless stream from decrementing 0, which would wrap the unsigned
    // counter. With a count of 3 the counter goes 2, 1, 0, and the third reading is still sent in
    // the outcome that ends the stream.
    if (streamLeft_ > 0 && --streamLeft_ == 0) {
        streaming_ = false;
        out.notes.push_back("stream stop, count of " + std::to_string(settings_.count) +
                            " readings reached");
    }
    return out;
}

Outcome SensorModel::receive(const protocol::CommandFrame& frame) {
    Outcome out;
    const std::size_t n = frame.size();
    // The size is settled first because everything after it indexes the frame, some of it counting
    // back from the end.
    if (n != protocol::kPlainFrameSize && n != protocol::kAddressFrameSize &&
        n != protocol::kParameterFrameSize) {
        out.notes.push_back("ignored: not a frame of 7, 8 or 15 bytes");
        return out;
    }
    // The length byte leaves out the first two bytes and itself: 4, 5 or 12 for frames of 7, 8 or
    // 15 bytes. The check byte is second to last and covers all bytes before it.
    if (frame[2] != n - 3 || protocol::xorCheck(frame.data(), n - 2) != frame[n - 2] ||
        frame[n - 1] != 0x00) {
        out.notes.push_back("ignored: wrong check byte");
        return out;
    }
    const std::uint8_t code = frame[4];
    const char* name = commandName(code);
    // Each equality works both ways: 0xFF must come in 8 bytes and nothing else may, and likewise
    // 0xCC in 15, which leaves 7 bytes for the other commands. Reading frame[5] and copying the
    // parameter bytes later depend on this.
    const bool shapeOk = (n == protocol::kAddressFrameSize) == (code == 0xFF) &&
                         (n == protocol::kParameterFrameSize) == (code == 0xCC);
    if (name == nullptr || !shapeOk) {
        out.notes.push_back("ignored: unknown command " + hexCode(code) + " in a frame of " +
                            std::to_string(n) + " bytes");
        return out;
    }
    // Must stay ahead of the address test, or a console that does not know the current address
    // could not assign a new one.
    if (code == static_cast<std::uint8_t>(SensorCommand::WriteAddress)) {
        const std::uint8_t old = address_;
        address_ = frame[5];
        out.notes.push_back("address " + std::to_string(old) + " -> " + std::to_string(address_));
        return out;
    }
    if (frame[3] != address_) {
        out.notes.push_back("ignored: frame for address " + std::to_string(frame[3]) +
                            ", this sensor is at " + std::to_string(address_));
        return out;
    }
    return perform(code, name, frame);
}

Outcome SensorModel::perform(std::uint8_t code, const char* name,
                             const protocol::CommandFrame& frame) {
    Outcome out;
    switch (static_cast<SensorCommand>(code)) {
        case SensorCommand::Speed1:
        case SensorCommand::Speed2:
        case SensorCommand::Speed3:
        case SensorCommand::Speed4:
        case SensorCommand::Speed5: {
            // The command codes 1 to 5 are the speeds themselves, so the value stays within the
            // rate table. A running stream is not restarted; streamPeriodNs() returns the new
            // period the next time it is asked.
            speed_ = code;
            out.notes.push_back("speed " + std::to_string(speed_) + ", " +
                                std::to_string(kSpeedRates[static_cast<std::size_t>(speed_ - 1)]) +
                                " readings/s" +
                                (settings_.rate > 0 || settings_.fastest
                                     ? " (continuous output paced by the rate option)"
                                     : ""));
            break;
        }
        case SensorCommand::SingleOutput:
            // A single reading request ends continuous output. What is left in streamLeft_ does no
            // harm, as startStreaming() sets it afresh.
            if (streaming_) {
                streaming_ = false;
                out.notes.push_back("stream stop, single output");
            }
            out.replies.push_back(reading());
            break;
        case SensorCommand::ContinuousOutput:
            return startStreaming();
        case SensorCommand::AsciiOutput:
            mode_ = OutputMode::Ascii;
            out.notes.push_back("mode ascii");
            break;
        case SensorCommand::HexOutput:
            mode_ = OutputMode::Hex;
            out.notes.push_back("mode hex");
            break;
        case SensorCommand::WriteParameters: {
            protocol::ReplyBytes bytes{};
            // receive() lets this code through only in a 15-byte frame, which exactly fills the
            // reply array. The parameters sit at offsets 5 to 12 in both directions, so the reply
            // decoder serves for the write as well.
            std::copy(frame.begin(), frame.end(), bytes.begin());
            parameters_ = protocol::decodeParameterReply(bytes);
            out.notes.push_back("parameters stored: " + parametersText(parameters_));
            break;
        }
        case SensorCommand::ReadParameters:
            out.replies.push_back(buildParameterReply(address_, parameters_));
            out.notes.push_back("parameters read: " + parametersText(parameters_));
            break;
        case SensorCommand::ZeroX:
            // The offset is the noise-free angle of the next reading, so that reading shows noise
            // alone. At index 0 with the defaults it is 125, and the next X lies between -2 and 2;
            // later readings drift away from zero again.
            xOffset_ = driftX(readingIndex_);
            out.notes.push_back("zero x, offset " + std::to_string(xOffset_) + " hundredths");
            break;
        case SensorCommand::ZeroY:
            yOffset_ = driftY(readingIndex_);
            out.notes.push_back("zero y, offset " + std::to_string(yOffset_) + " hundredths");
            break;
        case SensorCommand::RestoreFactoryZero:
            xOffset_ = 0;
            yOffset_ = 0;
            out.notes.push_back("factory zero restored");
            break;
        default:
            // The remaining known commands are only logged, apart from these two, which also
            // switch the calibration flag.
            if (code == static_cast<std::uint8_t>(SensorCommand::EnterCalibration)) {
                calibrating_ = true;
            } else if (code == static_cast<std::uint8_t>(SensorCommand::ExitCalibration)) {
                calibrating_ = false;
            }
            out.notes.push_back("calibration " + hexCode(code) + " " + name);
            break;
    }
    return out;
}

}  // namespace tiltcal::sim
