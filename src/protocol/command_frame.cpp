// SPDX-License-Identifier: MIT
#include "command_frame.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace tiltcal::protocol {

// Builds the byte frames sent to the sensor and turns typed entry texts into the numbers they
// carry. The three build functions all go through assemble, which lays out header, data, check and
// closing 00 and returns them as a CommandFrame. On the input side, parameterBlockFromTexts cuts
// the date, reads each piece with leadingNumber and lets inRange round and bound it. Its
// ParameterBlock result can then go to buildParameterFrame. No state is kept between calls.
CommandFrame::CommandFrame(const std::uint8_t* bytes, std::size_t n)
    : size_(std::min(n, kParameterFrameSize)) {
    std::copy(bytes, bytes + size_, bytes_.begin());
}

// Sizes are compared first, because only the first size_ bytes of the inline array belong to the
// frame.
bool operator==(const CommandFrame& a, const CommandFrame& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
}

// A byte that occurs twice cancels out, and appending the result to the same bytes makes the whole
// run XOR to 0, which is what decodeReply tests. An empty run gives 0.
std::uint8_t xorCheck(const std::uint8_t* bytes, std::size_t n) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= bytes[i];
    }
    return x;
}

namespace {

// AA AA (n-3) address command data... check 00, with n = 7 + dataSize.
CommandFrame assemble(std::uint8_t address, std::uint8_t command, const std::uint8_t* data,
                      std::size_t dataSize) {
    // The array holds 15 bytes, so dataSize may be at most 8.
    std::array<std::uint8_t, kParameterFrameSize> b{};
    const std::size_t n = 7 + dataSize;
    b[0] = kSyncByte;
    b[1] = kSyncByte;
    // The length counts what follows the third byte: 4 for a plain frame, 5 for an address frame,
    // 12 for a parameter frame.
    b[2] = static_cast<std::uint8_t>(n - 3);
    b[3] = address;
    b[4] = command;
    std::copy(data, data + dataSize, b.begin() + 5);
    // Must come after the header, length and data are in place, since the check covers all of
    // them.
    b[n - 2] = xorCheck(b.data(), n - 2);
    b[n - 1] = 0x00;
    return CommandFrame(b.data(), n);
}

}  // namespace

// With a data size of 0 the null pointer is never read.
CommandFrame buildCommandFrame(std::uint8_t address, SensorCommand command) {
    return assemble(address, static_cast<std::uint8_t>(command), nullptr, 0);
}

// The address goes in twice, as the frame's target and as its data byte, so it cancels in the
// check along with the two sync bytes: 05 ^ FF = FA whatever the address.
CommandFrame buildAddressFrame(std::uint8_t address) {
    return assemble(address, static_cast<std::uint8_t>(SensorCommand::WriteAddress), &address, 1);
}

CommandFrame buildParameterFrame(std::uint8_t address, const ParameterBlock& p) {
    // Two-byte values go high byte first: 2024 becomes 07 E8. The order must match the offsets
    // that decodeParameterReply reads.
    const std::uint8_t data[8] = {
        static_cast<std::uint8_t>(p.year / 256),
        static_cast<std::uint8_t>(p.year % 256),
        p.month,
        p.day,
        p.softwareNumber,
        p.userCode,
        static_cast<std::uint8_t>(p.serialNumber / 256),
        static_cast<std::uint8_t>(p.serialNumber % 256),
    };
    return assemble(address, static_cast<std::uint8_t>(SensorCommand::WriteParameters), data, 8);
}

namespace {

bool isBlank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n';
}

// The text without its blanks, which leadingNumber skips wherever they stand.
Text withoutBlanks(TextView text) {
    Text out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (!isBlank(c)) {
            out.push_back(c);
        }
    }
    return out;
}

bool isDigit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

int digitValue(char32_t c) {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a') + 10;
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A') + 10;
    // 99 is above either base, so in leadingNumber a character that is no digit ends the loop just
    // as a digit too large for the base does.
    return 99;
}

}  // namespace

// Blanks go first, so "1 2" reads as 12. The prefixed forms return early; a decimal text is
// gathered into ascii and converted in one step.
double leadingNumber(TextView text) {
    const Text t = withoutBlanks(text);
    std::size_t i = 0;

    // &H and &O: integers in base 16 or 8.
    if (t.size() >= 2 && t[0] == U'&' &&
        (t[1] == U'H' || t[1] == U'h' || t[1] == U'O' || t[1] == U'o')) {
        const int base = (t[1] == U'H' || t[1] == U'h') ? 16 : 8;
        // &HFF gives 15 * 16 + 15 = 255; a prefix with no digits after it gives 0.
        double value = 0;
        for (i = 2; i < t.size() && digitValue(t[i]) < base; ++i) {
            value = value * base + digitValue(t[i]);
        }
        return value;
    }

    // Collect the accepted characters as ASCII and let from_chars do the arithmetic exactly
    // (locale-independent: the point is the only decimal separator).
    std::string ascii;
    bool negative = false;
    // The sign is kept apart because from_chars does not accept a leading plus; it is applied to
    // the finished value at the end.
    if (i < t.size() && (t[i] == U'+' || t[i] == U'-')) {
        negative = t[i++] == U'-';
    }
    bool anyDigit = false;
    bool point = false;
    for (; i < t.size(); ++i) {
        if (isDigit(t[i])) {
            anyDigit = true;
        } else if (t[i] == U'.' && !point) {
            point = true;
        } else {
            break;
        }
        ascii.push_back(static_cast<char>(t[i]));
    }
    if (!anyDigit) {
        return 0.0;
    }
    // Exponent, only when digits follow (1E alone is 1).
    if (i < t.size() && (t[i] == U'E' || t[i] == U'e')) {
        // The exponent is gathered separately with its own index and joined to ascii only once a
        // digit has been seen, so "1E+" still reads as 1.
        std::size_t j = i + 1;
        std::string exponent = "e";
        if (j < t.size() && (t[j] == U'+' || t[j] == U'-')) {
            exponent.push_back(static_cast<char>(t[j++]));
        }
        const std::size_t digitsStart = j;
        while (j < t.size() && isDigit(t[j])) {
            exponent.push_back(static_cast<char>(t[j++]));
        }
        if (j > digitsStart) {
            ascii += exponent;
        }
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        // Too large for a double (a long digit run or a large exponent) or too small: the sign
        // of the exponent tells which.
        const bool tiny = ascii.find("e-") != std::string::npos;
        value = tiny ? 0.0 : HUGE_VAL;
    }
    return negative ? -value : value;
}

namespace {

// Rounded value if it lies in [0, max], else nothing.
bool inRange(double value, double max, long& out) {
    const double r = roundHalfEven(value);
    if (!(r >= 0.0 && r <= max)) {  // also false for NaN
        return false;
    }
    out = static_cast<long>(r);
    return true;
}

}  // namespace

ParameterResult parameterBlockFromTexts(TextView date, TextView software, TextView user,
                                        TextView serial) {
    // Date: year = first four characters, month = up to seven characters from the sixth,
    // day = last two characters (each the whole text when shorter).
    const TextView yearText = date.substr(0, 4);
    const TextView monthText = date.size() >= 6 ? date.substr(5, 7) : TextView{};
    const TextView dayText = date.size() >= 2 ? date.substr(date.size() - 2) : date;

    const double year = leadingNumber(yearText);
    const double month = leadingNumber(monthText);
    const double day = leadingNumber(dayText);
    const double sw = leadingNumber(software);
    const double uc = leadingNumber(user);
    const double sn = leadingNumber(serial);

    long y = 0, m = 0, d = 0, s = 0, u = 0, n = 0;
    // The order of these checks decides which entry is reported when several are out of range; the
    // three date parts share one entry.
    if (!inRange(year, 65535, y) || !inRange(month, 255, m) || !inRange(day, 255, d)) {
        return ParameterOutOfRange{ParameterEntry::Date};
    }
    if (!inRange(sw, 255, s)) {
        return ParameterOutOfRange{ParameterEntry::SoftwareNumber};
    }
    if (!inRange(uc, 255, u)) {
        return ParameterOutOfRange{ParameterEntry::UserCode};
    }
    if (!inRange(sn, 65535, n)) {
        return ParameterOutOfRange{ParameterEntry::SerialNumber};
    }
    ParameterBlock block;
    // The range checks above guarantee that none of these narrowing casts loses bits.
    block.year = static_cast<std::uint16_t>(y);
    block.month = static_cast<std::uint8_t>(m);
    block.day = static_cast<std::uint8_t>(d);
    block.softwareNumber = static_cast<std::uint8_t>(s);
    block.userCode = static_cast<std::uint8_t>(u);
    block.serialNumber = static_cast<std::uint16_t>(n);
    return block;
}

}  // namespace tiltcal::protocol
