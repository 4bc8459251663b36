// SPDX-License-Identifier: MIT
// The intake under libFuzzer: the input describes a line (rate, how the receiver hands bytes
// over, which modes are on) and what goes over it (whole replies, replies cut off, noise, gaps);
// the intake is fed as the console feeds it, woken at its deadlines, and what comes out is held
// to what a line can honestly give:
//   - every output is a stretch of the stream, in order, never twice (per mode);
//   - every reply sent whole comes out exactly once;
//   - no hex reading crosses the start of a reply sent whole.
// Built and run by scripts/fuzz-intake (see src/serial/README.md).
//
// Input: byte 0 is the setting (bits 0-2 the rate, 3-4 the receiver, bit 5 both modes); then
// operations, each an opening byte and its arguments:
//   0-2  a whole reply: address, kind and eight data bytes follow
//   3    a reply cut off: its length (1-14), then address, kind and eight data bytes
//   4    noise: a count (1-16) and that many bytes
//   5    a gap: one byte, half milliseconds
//   6    a gap longer than the hold bound
//   7    a whole reply split in two pieces: where (1-14), the gap (0.1 ms, below 20 ms), then
//        ten bytes
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "serial/intake.h"

using namespace tiltcal;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

#define REQUIRE(cond)                                                          \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "intake_fuzz: property failed: %s\n", #cond); \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

constexpr int kRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 9600, 1200};

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

/// A reply from the sensor: header, ten bytes, the check, 0. A sensor's reply holds no header
/// inside it (a reading whose data made one could not be told from a cut-off reply).
Bytes reply(Input& in) {
    Bytes r{0xAA, 0xAA, 0x0C};
    for (int i = 0; i < 10; ++i) {
        r.push_back(in.next());
    }
    r.push_back(0);
    r.push_back(0);
    for (;;) {
        std::uint8_t x = 0;
        for (int i = 0; i < 13; ++i) {
            x ^= r[i];
        }
        r[13] = x;
        bool inner = false;
        for (std::size_t k = 1; k + 3 <= 15; ++k) {
            if (r[k] == 0xAA && r[k + 1] == 0xAA && r[k + 2] == 0x0C) {
                r[std::max<std::size_t>(k + 2, 3) <= 12 ? k + 2 : 12] ^= 0x01;
                inner = true;
                break;
            }
        }
        if (!inner) {
            return r;
        }
    }
}

struct LineByte {
    std::uint8_t value;
    double atMs;  // when it is in the receiver
};

struct Chunk {
    double atMs;
    Bytes bytes;
};

std::size_t occurrences(const Bytes& stream, const Bytes& pattern) {
    std::size_t n = 0;
    for (auto it = stream.begin();
         (it = std::search(it, stream.end(), pattern.begin(), pattern.end())) != stream.end();
         ++it) {
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    Input in{data, size};
    const std::uint8_t setting = in.next();
    const int baud = kRates[setting & 7];
    const int receiver = (setting >> 3) & 3;  // 16550, USB, random pieces, one piece per step
    const bool both = (setting & 0x20) != 0;
    const double byteMs = 10'000.0 / baud;
    const double boundMs = static_cast<double>(serial::holdBoundForBaud(baud).count());

    // The line: every byte with the time it is in the receiver; the replies sent whole.
    std::vector<LineByte> line;
    std::vector<std::size_t> wholeStarts;
    std::vector<std::size_t> pieceEnds;  // for receiver 3: where a step's piece ends
    double t = 0;
    auto send = [&](const Bytes& b, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            t += byteMs;
            line.push_back({b[i], t});
        }
        pieceEnds.push_back(line.size());
    };
    int steps = 0;
    while (in.more() && steps++ < 200) {
        const int op = in.next() % 8;
        if (op <= 2) {
            wholeStarts.push_back(line.size());
            const Bytes r = reply(in);
            send(r, 0, r.size());
        } else if (op == 3) {
            const std::size_t len = 1 + in.next() % 14;
            const Bytes r = reply(in);
            send(r, 0, len);
        } else if (op == 4) {
            const std::size_t n = 1 + in.next() % 16;
            Bytes noise;
            for (std::size_t i = 0; i < n; ++i) {
                noise.push_back(in.next());
            }
            send(noise, 0, noise.size());
        } else if (op == 5) {
            t += 0.5 * in.next();
        } else if (op == 6) {
            t += boundMs + 20;
        } else {
            const std::size_t cut = 1 + in.next() % 14;
            const double gap = 0.1 * (in.next() % 200);
            wholeStarts.push_back(line.size());
            const Bytes r = reply(in);
            send(r, 0, cut);
            t += gap;
            send(r, cut, r.size());
        }
    }
    if (line.empty()) {
        return 0;
    }

    // What the receiver hands over, and when.
    std::vector<Chunk> chunks;
    if (receiver == 0) {  // a 16550: 8 bytes at the trigger, the rest after 4 quiet byte times
        Chunk c{};
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (!c.bytes.empty() && line[i].atMs > c.atMs + 4 * byteMs) {
                c.atMs += 4 * byteMs;
                chunks.push_back(c);
                c = {};
            }
            c.bytes.push_back(line[i].value);
            c.atMs = line[i].atMs;
            if (c.bytes.size() == 8) {
                chunks.push_back(c);
                c = {};
            }
        }
        if (!c.bytes.empty()) {
            c.atMs += 4 * byteMs;
            chunks.push_back(c);
        }
    } else if (receiver == 1) {  // a USB adapter: what it holds, every 16 ms
        const double phase = (setting >> 6) * 4.0;
        Chunk c{};
        double due = phase;
        for (const LineByte& b : line) {
            while (b.atMs > due) {
                if (!c.bytes.empty()) {
                    c.atMs = due;
                    chunks.push_back(c);
                    c = {};
                }
                due += 16;
            }
            c.bytes.push_back(b.value);
        }
        if (!c.bytes.empty()) {
            c.atMs = due;
            chunks.push_back(c);
        }
    } else if (receiver == 2) {  // pieces of any size, never held across a pause of the line
        std::size_t i = 0;
        std::size_t seed = size;
        while (i < line.size()) {
            seed = seed * 1103515245u + 12345u;
            std::size_t n = 1;
            while (n < 1 + (seed >> 16) % 9 && i + n < line.size() &&
                   line[i + n].atMs - line[i + n - 1].atMs < 2 * byteMs) {
                ++n;
            }
            Chunk c{line[i + n - 1].atMs, {}};
            for (std::size_t j = i; j < i + n; ++j) {
                c.bytes.push_back(line[j].value);
            }
            chunks.push_back(c);
            i += n;
        }
    } else {  // each step in one piece
        std::size_t from = 0;
        for (const std::size_t end : pieceEnds) {
            if (end > from) {
                Chunk c{line[end - 1].atMs, {}};
                for (std::size_t j = from; j < end; ++j) {
                    c.bytes.push_back(line[j].value);
                }
                chunks.push_back(c);
            }
            from = end;
        }
    }

    // The intake, fed and woken as the console does.
    std::vector<Bytes> hexOut, asciiOut;
    serial::Intake intake(
        [&](const protocol::ReplyBytes& r) { hexOut.emplace_back(r.begin(), r.end()); },
        [&](const protocol::ReplyBytes& r) { asciiOut.emplace_back(r.begin(), r.end()); });
    intake.setBaud(baud);
    intake.setModes(true, both);
    const MonotonicTime t0 = MonotonicTime{} + 1h;
    auto at = [&](double ms) {
        return t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double, std::milli>(ms));
    };
    auto passUntil = [&](MonotonicTime until) {
        while (const auto due = intake.deadline()) {
            if (*due > until) {
                break;
            }
            intake.timePassed(*due);
        }
        intake.timePassed(until);
    };
    // INTAKE_FUZZ_SHOW=1 prints what was handed over and what came out, to study a failure.
    const bool show = std::getenv("INTAKE_FUZZ_SHOW") != nullptr;
    std::size_t fed = 0;
    for (const Chunk& c : chunks) {
        if (show) {
            std::fprintf(stderr, "%9.3f ms:", c.atMs);
            for (const std::uint8_t b : c.bytes) {
                std::fprintf(stderr, " %02X", b);
            }
            std::fprintf(stderr, "   (hex out %zu, ascii out %zu)\n", hexOut.size(),
                         asciiOut.size());
        }
        passUntil(at(c.atMs));
        intake.arrived(c.bytes, at(c.atMs));
        fed += c.bytes.size();
        REQUIRE(intake.heldCount() <= 64);
    }
    passUntil(at(t + 10 * boundMs));
    REQUIRE(!intake.deadline());
    REQUIRE(intake.heldCount() == 0);

    Bytes stream;
    for (const LineByte& b : line) {
        stream.push_back(b.value);
    }
    // Outputs are stretches of the stream, in order, never twice; and every byte is either in
    // an output or counted as dropped.
    std::size_t outBytes = 0;
    for (const auto* outs : {&hexOut, &asciiOut}) {
        auto from = stream.begin();
        for (const Bytes& o : *outs) {
            const auto it = std::search(from, stream.end(), o.begin(), o.end());
            if (show && it == stream.end()) {
                std::fprintf(stderr, "not a stretch in order:");
                for (const std::uint8_t b : o) {
                    std::fprintf(stderr, " %02X", b);
                }
                std::fprintf(stderr, "\n");
            }
            REQUIRE(it != stream.end());
            from = it + static_cast<std::ptrdiff_t>(o.size());
            outBytes += o.size();
        }
    }
    REQUIRE(outBytes + intake.droppedCount() == fed);
    if (show) {
        for (const auto* outs : {&hexOut, &asciiOut}) {
            for (const Bytes& o : *outs) {
                std::fprintf(stderr, "%s", outs == &hexOut ? "hex  " : "ascii");
                for (const std::uint8_t b : o) {
                    std::fprintf(stderr, " %02X", b);
                }
                std::fprintf(stderr, "\n");
            }
        }
    }

    // No hex reading crosses the start of a reply sent whole: it stands somewhere in the stream
    // with no such start strictly inside it.
    std::vector<bool> wholeStart(stream.size() + 1, false);
    for (const std::size_t s : wholeStarts) {
        wholeStart[s] = true;
    }
    for (const Bytes& o : hexOut) {
        bool honest = false;
        for (auto it = stream.begin();
             !honest && (it = std::search(it, stream.end(), o.begin(), o.end())) != stream.end();
             ++it) {
            const std::size_t p = static_cast<std::size_t>(it - stream.begin());
            honest = std::none_of(wholeStart.begin() + static_cast<std::ptrdiff_t>(p + 1),
                                  wholeStart.begin() + static_cast<std::ptrdiff_t>(p + 15),
                                  [](bool b) { return b; });
        }
        REQUIRE(honest);
    }

    // Every reply sent whole comes out once: as often as it was sent whole, at most as often
    // as its bytes stand in the stream.
    std::map<Bytes, std::size_t> sent, out;
    for (const std::size_t s : wholeStarts) {
        ++sent[Bytes(stream.begin() + static_cast<std::ptrdiff_t>(s),
                     stream.begin() + static_cast<std::ptrdiff_t>(s + 15))];
    }
    for (const Bytes& o : hexOut) {
        ++out[o];
    }
    for (const auto& [bytes, n] : sent) {
        if (show && out[bytes] < n) {
            std::fprintf(stderr, "lost ");
            for (const std::uint8_t b : bytes) {
                std::fprintf(stderr, " %02X", b);
            }
            std::fprintf(stderr, "\n");
        }
        REQUIRE(out[bytes] >= n);
        REQUIRE(out[bytes] <= occurrences(stream, bytes));
    }
    return 0;
}
