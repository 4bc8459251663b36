// SPDX-License-Identifier: MIT
#include "reply_frame.h"

namespace tiltcal::protocol {

namespace {

// Turns a raw 15-byte reply into numbers, and numbers into display texts. decodeReply and
// decodeParameterReply read the same bytes 5 to 12 in two ways, and the kind byte tells which
// reading applies. Neither rejects a frame: a failed check shows only in checkOk, which the caller
// has to look at.
std::uint16_t word(const ReplyBytes& f, std::size_t hi) {
    return static_cast<std::uint16_t>(f[hi] * 256 + f[hi + 1]);
}

// A set top bit means negative: FF 38 is 65336, less 65536 gives -200, which angleText shows as
// -2.00.
std::int16_t signedWord(const ReplyBytes& f, std::size_t hi) {
    const int v = f[hi] * 256 + f[hi + 1];
    return static_cast<std::int16_t>(f[hi] >= 0x80 ? v - 65536 : v);
}

}  // namespace

ReplyFrame decodeReply(const ReplyBytes& frame) {
    ReplyFrame r;
    r.bytes = frame;
    r.address = frame[3];
    r.kind = frame[4];
    r.rawX = word(frame, 5);
    r.rawY = word(frame, 7);
    r.xAngle = signedWord(frame, 9);
    r.yAngle = signedWord(frame, 11);
    r.checkByte = frame[13];
    // The check byte cancels the XOR of the bytes before it and a closing 00 adds nothing, so an
    // intact frame gives 0.
    r.checkOk = xorCheck(frame.data(), frame.size()) == 0;
    return r;
}

ParameterBlock decodeParameterReply(const ReplyBytes& frame) {
    ParameterBlock p;
    p.year = word(frame, 5);
    p.month = frame[7];
    p.day = frame[8];
    p.softwareNumber = frame[9];
    p.userCode = frame[10];
    p.serialNumber = word(frame, 11);
    return p;
}

Text hexDumpText(const ReplyBytes& frame) {
    static constexpr char32_t kDigits[] = U"0123456789ABCDEF";
    Text out;
    // At most two digits and a blank for each of 15 bytes.
    out.reserve(45);
    for (std::uint8_t b : frame) {
        if (b >= 0x10) {
            out.push_back(kDigits[b >> 4]);
        }
        out.push_back(kDigits[b & 0x0F]);
        out.push_back(U' ');
    }
    return out;
}

Text asciiDumpText(const ReplyBytes& frame) {
    Text out;
    out.reserve(2 * kReplySize);
    for (std::uint8_t b : frame) {
        out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char32_t>(b) : kUnprintablePlaceholder);
        out.push_back(U' ');
    }
    return out;
}

Text angleText(std::int16_t hundredths) {
    const int v = hundredths;
    // Taken as int, since the magnitude of -32768 does not fit in 16 bits.
    const int magnitude = v < 0 ? -v : v;
    Text out;
    out.reserve(8);
    // The sign is written separately because the whole part may be 0: -5 becomes -0.05.
    if (v < 0) {
        out.push_back(U'-');
    }
    out += decimalText(magnitude / 100);
    out.push_back(U'.');
    out.push_back(static_cast<char32_t>(U'0' + (magnitude % 100) / 10));
    out.push_back(static_cast<char32_t>(U'0' + magnitude % 10));
    return out;
}

Text parameterDateText(long year, long month, long day) {
    Text out = decimalText(year);
    out.push_back(U'/');
    out += decimalText(month);
    out.push_back(U'/');
    out += decimalText(day);
    return out;
}

}  // namespace tiltcal::protocol
