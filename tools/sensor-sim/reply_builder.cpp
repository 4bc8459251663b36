// SPDX-License-Identifier: MIT
#include "reply_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tiltcal::sim {

// Packs simulated readings and stored parameters into the fixed 15-byte replies. Both binary kinds
// end in buildReply, which lays down the header and then takes the check over the 13 bytes already
// in place; the ASCII reading bypasses it and fills the whole reply with text. Nothing here keeps
// state between calls.
ReplyBytes buildReply(std::uint8_t address, std::uint8_t kind,
                      const std::array<std::uint8_t, 8>& data) {
    ReplyBytes r{};
    r[0] = protocol::kSyncByte;
    r[1] = protocol::kSyncByte;
    r[2] = 0x0C;
    r[3] = address;
    r[4] = kind;
    std::copy(data.begin(), data.end(), r.begin() + 5);
    r[13] = protocol::xorCheck(r.data(), 13);
    r[14] = 0x00;
    return r;
}

namespace {

std::uint8_t high(std::uint16_t v) {
    return static_cast<std::uint8_t>(v >> 8);
}
std::uint8_t low(std::uint16_t v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}

}  // namespace

ReplyBytes buildMeasurementReply(std::uint8_t address, std::uint16_t rawX, std::uint16_t rawY,
                                 std::int16_t xAngle, std::int16_t yAngle) {
    // The cast keeps the two's complement bits, so an angle of -80 becomes 0xFFB0 and leaves as FF
    // B0.
    const auto x = static_cast<std::uint16_t>(xAngle);
    const auto y = static_cast<std::uint16_t>(yAngle);
    return buildReply(
        address, kMeasurementKind,
        {high(rawX), low(rawX), high(rawY), low(rawY), high(x), low(x), high(y), low(y)});
}

ReplyBytes buildParameterReply(std::uint8_t address, const protocol::ParameterBlock& parameters) {
    // The parameter write packs the block exactly as the reply carries it.
    const protocol::CommandFrame packed = protocol::buildParameterFrame(address, parameters);
    std::array<std::uint8_t, 8> data{};
    std::copy(packed.begin() + 5, packed.begin() + 13, data.begin());
    return buildReply(address, protocol::kParameterReplyKind, data);
}

ReplyBytes buildAsciiReading(std::int16_t xAngle, std::int16_t yAngle) {
    char text[32];
    const int x = xAngle;
    const int y = yAngle;
    // The sign is printed separately because -80 / 100 is 0 and would lose it; -80 comes out as
    // "-000.80".
    std::snprintf(text, sizeof text, "%c%03d.%02d %c%03d.%02d", x < 0 ? '-' : '+',
                  std::abs(x) / 100, std::abs(x) % 100, y < 0 ? '-' : '+', std::abs(y) / 100,
                  std::abs(y) % 100);
    ReplyBytes r{};
    // Two angles of 7 characters and a blank make 15, so the terminating zero is left behind.
    std::copy(text, text + r.size(), r.begin());
    return r;
}

}  // namespace tiltcal::sim
