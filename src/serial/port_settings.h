// SPDX-License-Identifier: MIT
#pragma once
// The line's settings as a port takes them: rate, parity, data bits, stop bits. The window
// holds only the rate (the text of its rate box), read once into these settings when it is
// picked; the rest is the sensor's fixed framing, no parity, eight data bits and one stop bit.
// The text form "9600,N,8,1" is for logs and for the tests' record of what a port was asked.

#include <array>
#include <optional>

#include "protocol/text.h"

namespace tiltcal::serial {

enum class Parity { None, Even, Odd };
enum class StopBits { One, Two };

/// The rates of the window's rate box, in its order.
inline constexpr std::array<int, 6> kListedRates = {1200, 2400, 4800, 9600, 19200, 38400};

struct PortSettings {
    int baud = 9600;
    Parity parity = Parity::None;
    int dataBits = 8;
    StopBits stopBits = StopBits::One;

    /// The settings for the rate box's text: one of kListedRates written in decimal, exactly
    /// ("9600"), with the sensor's framing; none for any other text.
    static std::optional<PortSettings> ofRateText(TextView rateText);
    /// "9600,N,8,1".
    Text text() const;

    friend bool operator==(const PortSettings& a, const PortSettings& b) {
        return a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits &&
               a.stopBits == b.stopBits;
    }
    friend bool operator!=(const PortSettings& a, const PortSettings& b) { return !(a == b); }
};

}  // namespace tiltcal::serial
