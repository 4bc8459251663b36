// SPDX-License-Identifier: MIT
#include "serial/port_settings.h"

namespace tiltcal::serial {

// Turns a rate text into line settings and settings into text; rates are compared as decimal text,
// so "9600" matches and "09600" does not.
std::optional<PortSettings> PortSettings::ofRateText(TextView rateText) {
    for (const int rate : kListedRates) {
        if (rateText == decimalText(rate)) {
            return PortSettings{rate};
        }
    }
    return std::nullopt;
}

Text PortSettings::text() const {
    // Any parity other than Even or Odd is written as N.
    const char32_t parityLetter = parity == Parity::Even  ? U'E'
                                  : parity == Parity::Odd ? U'O'
                                                          : U'N';
    return decimalText(baud) + U',' + parityLetter + U',' + decimalText(dataBits) + U',' +
           (stopBits == StopBits::Two ? U'2' : U'1');
}

}  // namespace tiltcal::serial
