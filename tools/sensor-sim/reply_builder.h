// SPDX-License-Identifier: MIT
#pragma once
// The simulated sensor's replies: always 15 bytes AA AA 0C address kind, eight data bytes, check,
// 00, with the check byte making the XOR of all 15 bytes zero.

#include <array>
#include <cstdint>

#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"

namespace tiltcal::sim {

using protocol::ReplyBytes;

/// Kind byte of a measurement reply.
constexpr std::uint8_t kMeasurementKind = 0x00;

/// AA AA 0C address kind data check 00; check is the XOR of bytes 0 to 12.
ReplyBytes buildReply(std::uint8_t address, std::uint8_t kind,
                      const std::array<std::uint8_t, 8>& data);

/// A measurement: raw values unsigned, angles in signed hundredths, all high byte first.
ReplyBytes buildMeasurementReply(std::uint8_t address, std::uint16_t rawX, std::uint16_t rawY,
                                 std::int16_t xAngle, std::int16_t yAngle);

/// The answer to a parameter read: kind 0xCD, the eight parameter bytes at offsets 5 to 12 in the
/// order of the parameter write.
ReplyBytes buildParameterReply(std::uint8_t address, const protocol::ParameterBlock& parameters);

/// An ASCII-mode reading: 15 printable characters, both angles as sign, three digits, point, two
/// digits, one blank between them: "+001.25 -000.80".
ReplyBytes buildAsciiReading(std::int16_t xAngle, std::int16_t yAngle);

}  // namespace tiltcal::sim
