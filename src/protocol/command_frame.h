// SPDX-License-Identifier: MIT
#pragma once
// Command frames sent to the sensor: AA AA len address command [data] check 00.
// Pure functions; nothing here keeps state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <variant>
#include <vector>

#include "text.h"

namespace tiltcal::protocol {

/// One-byte command codes. ContinuousOutput is sent by two buttons; no button sends 0xB5.
enum class SensorCommand : std::uint8_t {
    Speed1 = 0x01,
    Speed2 = 0x02,
    Speed3 = 0x03,
    Speed4 = 0x04,
    Speed5 = 0x05,
    EnterCalibration = 0x62,
    ExitCalibration = 0x63,
    SingleOutput = 0xA0,
    ContinuousOutput = 0xA1,
    XMaximum = 0xB0,
    XMinimum = 0xB1,
    YMaximum = 0xB2,
    YMinimum = 0xB3,
    RecordMaximum = 0xB4,
    X0Plus = 0xB6,
    X0Minus = 0xB7,
    X1Plus = 0xB8,
    X1Minus = 0xB9,
    Y0Plus = 0xBA,
    Y0Minus = 0xBB,
    Y1Plus = 0xBC,
    Y1Minus = 0xBD,
    RecordZero = 0xBE,
    WriteParameters = 0xCC,
    ReadParameters = 0xCD,
    ZeroX = 0xD0,
    ZeroY = 0xD1,
    RestoreFactoryZero = 0xD2,
    X2Plus = 0xDA,
    X2Minus = 0xDB,
    Y2Plus = 0xDC,
    Y2Minus = 0xDD,
    AsciiOutput = 0xF0,
    HexOutput = 0xF1,
    WriteAddress = 0xFF,
};

constexpr std::uint8_t kSyncByte = 0xAA;
constexpr std::size_t kPlainFrameSize = 7;
constexpr std::size_t kAddressFrameSize = 8;
constexpr std::size_t kParameterFrameSize = 15;

/// A frame of 7, 8 or 15 bytes, held inline (no allocation), trailing 0x00 included.
class CommandFrame {
  public:
    CommandFrame() = default;
    /// At most 15 bytes are kept; frames are never longer.
    CommandFrame(const std::uint8_t* bytes, std::size_t n);
    CommandFrame(std::initializer_list<std::uint8_t> bytes)
        : CommandFrame(bytes.begin(), bytes.size()) {}

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return size_; }
    const std::uint8_t* begin() const { return bytes_.data(); }
    const std::uint8_t* end() const { return bytes_.data() + size_; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

    friend bool operator==(const CommandFrame& a, const CommandFrame& b);
    friend bool operator!=(const CommandFrame& a, const CommandFrame& b) { return !(a == b); }

  private:
    std::array<std::uint8_t, kParameterFrameSize> bytes_{};
    std::size_t size_ = 0;
};

/// The sensor's identity parameters, as packed into a parameter write and read from a
/// parameter reply (same eight bytes, same offsets).
struct ParameterBlock {
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t softwareNumber = 0;
    std::uint8_t userCode = 0;
    std::uint16_t serialNumber = 0;

    friend bool operator==(const ParameterBlock& a, const ParameterBlock& b) {
        return a.year == b.year && a.month == b.month && a.day == b.day &&
               a.softwareNumber == b.softwareNumber && a.userCode == b.userCode &&
               a.serialNumber == b.serialNumber;
    }
};

/// The entry box whose value could not be sent.
enum class ParameterEntry { Date, SoftwareNumber, UserCode, SerialNumber };

/// Result of parameterBlockFromTexts when an entry is out of range; names the first offending
/// entry in the order date, software number, user code, serial number.
struct ParameterOutOfRange {
    ParameterEntry entry;
    friend bool operator==(const ParameterOutOfRange& a, const ParameterOutOfRange& b) {
        return a.entry == b.entry;
    }
};

using ParameterResult = std::variant<ParameterBlock, ParameterOutOfRange>;

/// XOR of bytes [0, n) -- the check byte of a frame whose first n bytes are given.
std::uint8_t xorCheck(const std::uint8_t* bytes, std::size_t n);

/// 7 bytes: AA AA 04 address command check 00. For every command but WriteParameters and
/// WriteAddress, which have frames of their own.
CommandFrame buildCommandFrame(std::uint8_t address, SensorCommand command);

/// 8 bytes: AA AA 05 address FF address check 00. The check byte is always 0xFA.
CommandFrame buildAddressFrame(std::uint8_t address);

/// 15 bytes: AA AA 0C address CC, the eight parameter bytes, check, 00.
CommandFrame buildParameterFrame(std::uint8_t address, const ParameterBlock& parameters);

/// Converts the four identity entry texts (date, software number, user code, serial number).
/// All four are converted before anything is decided; out-of-range names the entry.
ParameterResult parameterBlockFromTexts(TextView date, TextView software, TextView user,
                                        TextView serial);

/// The number at the start of a text, 0 when there is none. Blanks (space, tab, line feed) are
/// skipped wherever they stand; then an optional sign, digits with at most one point, an
/// optional exponent (E or e, optional sign, digits); or &H / &O followed by hexadecimal or
/// octal digits. Reading stops at the first character that cannot continue the number.
double leadingNumber(TextView text);

}  // namespace tiltcal::protocol
