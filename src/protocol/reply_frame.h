// SPDX-License-Identifier: MIT
#pragma once
// Reply frames from the sensor: always 15 bytes, decoded as a measurement, and additionally as a
// parameter reply when the kind byte is 0xCD. Pure functions; nothing here keeps state.

#include <array>
#include <cstddef>
#include <cstdint>

#include "command_frame.h"
#include "text.h"

namespace tiltcal::protocol {

constexpr std::size_t kReplySize = 15;
/// Kind byte of the reply to ReadParameters (the same code as the command).
constexpr std::uint8_t kParameterReplyKind = 0xCD;

using ReplyBytes = std::array<std::uint8_t, kReplySize>;

/// Every reply of the sensor begins with these three bytes (the third is the length that
/// follows, 12).
constexpr std::array<std::uint8_t, 3> kReplyHeader{0xAA, 0xAA, 0x0C};

struct ReplyFrame {
    ReplyBytes bytes{};
    std::uint8_t address = 0;    // byte 3
    std::uint8_t kind = 0;       // byte 4
    std::uint16_t rawX = 0;      // bytes 5-6, unsigned, high byte first
    std::uint16_t rawY = 0;      // bytes 7-8
    std::int16_t xAngle = 0;     // bytes 9-10, two's complement, hundredths of a degree
    std::int16_t yAngle = 0;     // bytes 11-12
    std::uint8_t checkByte = 0;  // byte 13
    bool checkOk = false;        // XOR of all 15 bytes is 0
};

ReplyFrame decodeReply(const ReplyBytes& frame);

/// The identity parameters at bytes 5-12, whatever the check says. The year is read unsigned,
/// 0 to 65535, like the serial number.
ParameterBlock decodeParameterReply(const ReplyBytes& frame);

/// Each byte in upper-case hexadecimal without leading zeros, each followed by one blank
/// ("AA AA C 2 0 ... ").
Text hexDumpText(const ReplyBytes& frame);

/// Placeholder shown by asciiDumpText for a byte that is not a printable ASCII character.
constexpr char32_t kUnprintablePlaceholder = U'\u00B7';  // MIDDLE DOT

/// Each byte as one visible character followed by one blank: 0x20-0x7E as themselves, every
/// other byte (control codes, and bytes that are only half of a two-byte character) as
/// kUnprintablePlaceholder. Always 30 characters.
Text asciiDumpText(const ReplyBytes& frame);

/// Hundredths as a fixed "0.00" text with '.' as the separator: -2.00, 0.05, 327.67, -327.68.
Text angleText(std::int16_t hundredths);

/// year/month/day in decimal without leading zeros: 2006/2/3.
Text parameterDateText(long year, long month, long day);

}  // namespace tiltcal::protocol
