// SPDX-License-Identifier: MIT
#pragma once
// Replies as a sensor sends them, for the tests and the benchmarks: AA AA 0C, the address, the
// kind, eight data bytes, the check (the XOR of the thirteen bytes before it) and 00. A test that
// wants a reply says what it holds; the bytes and the check follow from that.

#include <array>
#include <cstdint>
#include <vector>

namespace tiltcal::testing {

using ReplyData = std::array<std::uint8_t, 8>;

/// The check byte (13) of a reply's bytes set for the thirteen before it.
inline std::vector<std::uint8_t> withCheck(std::vector<std::uint8_t> r) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < 13; ++i) {
        x ^= r[i];
    }
    r[13] = x;
    return r;
}

inline std::vector<std::uint8_t> replyBytes(std::uint8_t address, std::uint8_t kind,
                                            const ReplyData& data) {
    std::vector<std::uint8_t> r{0xAA, 0xAA, 0x0C, address, kind};
    r.insert(r.end(), data.begin(), data.end());
    r.push_back(0x00);
    r.push_back(0x00);
    return withCheck(std::move(r));
}

/// A measurement (kind 00): the raw counts of X and Y, then the angles in hundredths of a
/// degree, each big-endian.
inline std::vector<std::uint8_t> measurementReply(std::uint8_t address, std::uint16_t rawX,
                                                  std::uint16_t rawY, std::int16_t x,
                                                  std::int16_t y) {
    const auto hi = [](int v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); };
    const auto lo = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const int ux = static_cast<std::uint16_t>(x);
    const int uy = static_cast<std::uint16_t>(y);
    return replyBytes(address, 0x00,
                      {hi(rawX), lo(rawX), hi(rawY), lo(rawY), hi(ux), lo(ux), hi(uy), lo(uy)});
}

/// The answer to a parameter read (kind CD): the date, software number, user code and serial
/// number.
inline std::vector<std::uint8_t> parameterReply(std::uint8_t address, int year, int month, int day,
                                                int softwareNumber, int userCode,
                                                int serialNumber) {
    const auto byte = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    return replyBytes(address, 0xCD,
                      {byte(year >> 8), byte(year), byte(month), byte(day), byte(softwareNumber),
                       byte(userCode), byte(serialNumber >> 8), byte(serialNumber)});
}

}  // namespace tiltcal::testing
