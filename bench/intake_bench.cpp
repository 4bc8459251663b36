// SPDX-License-Identifier: MIT
// The intake alone, on made-up time: the simulator's own delivery models (tools/sensor-sim
// delivery.h: a 16550's FIFO, a USB adapter's latency timer) hand it the bytes of a line, and
// the intake is woken at its deadlines as the console's timer would wake it. No process, no
// port, no wall clock: a run of ten minutes takes a fraction of a second, and gives the same
// figures every time.
//
//   tiltcal-bench-intake cut MODEL BAUD COUNT   COUNT replies, a cut-off reply before every
//                                               10th: made up, whole replies lost
//   tiltcal-bench-intake ascii MODEL BAUD       100 ASCII readings, every 10th one byte short
//                                               (50 ms apart at 9600 and above, 150 at 2400,
//                                               200 at 1200): whole ones shown
//   tiltcal-bench-intake noise MODE MINUTES     noise at 38400 (MODE hex, ascii or both): the
//                                               heap the intake holds after each minute
// MODEL: 16550 or usb (16 ms). Prints one key=value line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sensor-sim/delivery.h"
#include "serial/intake.h"

using namespace tiltcal;
using Bytes = std::vector<std::uint8_t>;
using sim::Nanos;

// ---- the heap the process holds, for the memory of the intake ----
namespace {
std::size_t liveBytes = 0;
}
void* operator new(std::size_t n) {
    auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    *p = n;
    liveBytes += n;
    return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* q) noexcept {
    if (q != nullptr) {
        auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - sizeof(std::max_align_t));
        liveBytes -= *p;
        std::free(p);
    }
}
void operator delete(void* q, std::size_t) noexcept {
    operator delete(q);
}

namespace {

Bytes reply(std::mt19937& rng) {
    // A still sensor's reading: raw values and angles near their rest, a little noise.
    std::uniform_int_distribution<int> noise(-40, 40);
    const int x = 125 + noise(rng), y = -80 + noise(rng);
    const int rawX = 0x807D + noise(rng), rawY = 0x7FB0 + noise(rng);
    Bytes r{0xAA,
            0xAA,
            0x0C,
            0x02,
            0x00,
            static_cast<std::uint8_t>(rawX >> 8),
            static_cast<std::uint8_t>(rawX),
            static_cast<std::uint8_t>(rawY >> 8),
            static_cast<std::uint8_t>(rawY),
            static_cast<std::uint8_t>((x & 0xFFFF) >> 8),
            static_cast<std::uint8_t>(x),
            static_cast<std::uint8_t>((y & 0xFFFF) >> 8),
            static_cast<std::uint8_t>(y),
            0,
            0};
    for (int i = 0; i < 13; ++i) {
        r[13] ^= r[i];
    }
    return r;
}

sim::DeliverySettings model(const std::string& name) {
    sim::DeliverySettings s;
    if (!sim::parseDeliveryModel(name == "usb" ? "usb:16" : name, s)) {
        std::fprintf(stderr, "intake bench: unknown model %s\n", name.c_str());
        std::exit(2);
    }
    return s;
}

/// A line: chunks put on it at their times, handed to the intake as the model delivers them.
struct Run {
    Run(const std::string& modelName, int baud, bool hex, bool ascii)
        : delivery(model(modelName), baud, Nanos(0)),
          intake([this](const protocol::ReplyBytes& r) { hexOut.emplace_back(r.begin(), r.end()); },
                 [this](const protocol::ReplyBytes& r) {
                     asciiOut.emplace_back(r.begin(), r.end());
                 }) {
        intake.setBaud(baud);
        intake.setModes(hex, ascii);
    }
    MonotonicTime at(Nanos t) const { return MonotonicTime{} + std::chrono::hours(1) + t; }
    /// Delivers everything due before `until`, waking the intake at its deadlines between.
    void runUntil(Nanos until) {
        for (;;) {
            const Nanos next = delivery.empty() ? until : std::min(until, delivery.nextTime());
            while (const auto due = intake.deadline()) {
                if (*due > at(next)) {
                    break;
                }
                intake.timePassed(*due);
            }
            if (delivery.empty() || delivery.nextTime() > until) {
                intake.timePassed(at(until));
                return;
            }
            const Nanos t = delivery.nextTime();
            const auto w = delivery.due(t);
            if (!w) {
                continue;
            }
            const Bytes bytes = delivery.front(w->count);
            delivery.written(w->count, t);
            intake.arrived(bytes, at(t));
        }
    }
    void put(const Bytes& bytes, Nanos when, unsigned n) {
        runUntil(when);
        sim::OutChunk c;
        c.bytes = bytes;
        delivery.enqueue({c}, n, when);
    }

    sim::Delivery delivery;
    std::vector<Bytes> hexOut, asciiOut;
    serial::Intake intake;
};

int cut(const std::string& modelName, int baud, int count) {
    std::mt19937 rng(7);
    Run run(modelName, baud, true, false);
    // Replies 50 ms apart, or two reply times where that is longer.
    const Nanos replyTime = Nanos(15LL * 10 * 1'000'000'000 / baud);
    const Nanos period = std::max<Nanos>(std::chrono::milliseconds(50), 2 * replyTime);
    std::map<Bytes, int> sent;
    Nanos t(0);
    for (int i = 1; i <= count; ++i) {
        if (i % 10 == 0) {  // a reply cut off on the line, just before this one
            const Bytes cutOff = reply(rng);
            const std::size_t len = 1 + rng() % 14;
            run.put(Bytes(cutOff.begin(), cutOff.begin() + static_cast<std::ptrdiff_t>(len)), t,
                    static_cast<unsigned>(i));
        }
        const Bytes r = reply(rng);
        ++sent[r];
        run.put(r, t, static_cast<unsigned>(i));
        t += period;
    }
    run.runUntil(t + std::chrono::seconds(2));
    int madeUp = 0, lost = 0;
    std::map<Bytes, int> out;
    for (const Bytes& o : run.hexOut) {
        ++out[o];
        madeUp += sent.count(o) == 0 ? 1 : 0;
    }
    for (const auto& [r, n] : sent) {
        lost += std::max(0, n - out[r]);
    }
    tiltcal::bench::Result("cut")
        .add("model", modelName)
        .add("baud", baud)
        .add("sent", count)
        .add("cut_off", count / 10)
        .add("made_up", madeUp)
        .add("whole_lost", lost)
        .print();
    return 0;
}

int ascii(const std::string& modelName, int baud) {
    const long apartMs = baud >= 9600 ? 50 : baud >= 2400 ? 150 : 200;
    Run run(modelName, baud, false, true);
    int whole = 0;
    Nanos t(0);
    for (int i = 1; i <= 100; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%+07.2f %+07.2f", 1.25 + i * 0.01, -0.80 - i * 0.01);
        Bytes b(text, text + 15);
        if (i % 10 == 0) {
            b.pop_back();  // one byte short
        } else {
            ++whole;
        }
        run.put(b, t, static_cast<unsigned>(i));
        t += std::chrono::milliseconds(apartMs);
    }
    run.runUntil(t + std::chrono::seconds(2));
    tiltcal::bench::Result("ascii")
        .add("model", modelName)
        .add("baud", baud)
        .add("whole", whole)
        .add("shown", run.asciiOut.size())
        .print();
    return 0;
}

int noise(const std::string& mode, int minutes) {
    const bool hex = mode != "ascii", asc = mode != "hex";
    std::mt19937 rng(3);
    std::vector<std::size_t> heap;
    heap.reserve(static_cast<std::size_t>(std::max(minutes, 0)));
    const std::size_t before = liveBytes;
    Run run("16550", 38400, hex, asc);
    run.hexOut.reserve(16);
    run.asciiOut.reserve(16);

    Nanos t(0);
    std::size_t held = 0;
    for (int m = 1; m <= minutes; ++m) {
        // 3840 bytes a second, the line's limit, in pieces of 1 to 64.
        const Nanos minuteEnd = t + std::chrono::minutes(1);
        while (t < minuteEnd) {
            Bytes b(1 + rng() % 64);
            for (auto& x : b) {
                x = static_cast<std::uint8_t>(rng());
            }
            run.put(b, t, 0);
            t += Nanos(static_cast<long long>(b.size()) * 260'417);
            held = std::max(held, run.intake.heldCount());
            run.hexOut.clear();
            run.asciiOut.clear();
        }
        run.runUntil(t);
        heap.push_back(liveBytes - before);
    }
    tiltcal::bench::Result result("noise");
    result.add("modes", mode);
    for (std::size_t m = 0; m < heap.size(); ++m) {
        result.add(("heap_min" + std::to_string(m + 1)).c_str(), heap[m]);
    }
    result.add("held_max", held).print();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "cut") {
        return cut(a[1], std::atoi(a[2].c_str()), std::atoi(a[3].c_str()));
    }
    if (a.size() == 3 && a[0] == "ascii") {
        return ascii(a[1], std::atoi(a[2].c_str()));
    }
    if (a.size() == 3 && a[0] == "noise") {
        return noise(a[1], std::atoi(a[2].c_str()));
    }
    std::fprintf(stderr,
                 "usage: tiltcal-bench-intake cut MODEL BAUD COUNT | ascii MODEL BAUD | noise "
                 "MODE MINUTES\n");
    return 2;
}
