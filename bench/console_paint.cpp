// SPDX-License-Identifier: MIT
// What reaches the screen: a burst's last reading, and ASCII readings as the intake frames them.
#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <set>

#include "console_under_test.h"
#include "serial/intake.h"

namespace tiltcal::bench {

namespace {

/// The times of a widget's paint events, on the monotonic clock.
struct PaintTimes : QObject {
    std::vector<std::int64_t> ns;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ns.push_back(monotonicNs());
        }
        return false;
    }
};

}  // namespace

/// Bursts of PER readings at RATE a second, a pause of 200 ms after each, BURSTS of them: how
/// long after the last reading of a burst was taken Label1 is painted, how many paints a second
/// during the bursts, and how often a frame (60 Hz, from the monotonic clock's zero) had two.
int burst(int baud, double rate, int per, int bursts) {
    testing::SimulatorProcess sim;
    std::vector<std::string> args = simArgs("whole", baud, rate, static_cast<long>(per) * bursts);
    args.insert(args.end(), {"--pause-every", std::to_string(per), "--pause-ms", "200"});
    if (!startSimulator(sim, args)) {
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    if (!c.open(baud)) {
        return 1;
    }
    std::vector<std::int64_t> taken;
    const auto subscription = c.form.console().hooks.readingTaken.add(
        [&](const console::Reading&) { taken.push_back(monotonicNs()); });
    PaintTimes paints;
    c.form.controlWidget("Label1")->installEventFilter(&paints);
    startOutput(c, false);
    const double burstMs = 1000.0 * per / rate;
    runUntilSent(sim, static_cast<std::size_t>(per) * bursts, std::chrono::milliseconds(400),
                 std::chrono::milliseconds(static_cast<long>(bursts * (burstMs + 200)) + 20000));
    sim.stop();

    // A reading followed by none for 100 ms ended its burst.
    std::vector<double> lagMs;
    std::size_t paintsInBursts = 0;
    double burstSeconds = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i + 1 < taken.size() && taken[i + 1] - taken[i] < 100'000'000) {
            continue;
        }
        const auto next = std::lower_bound(paints.ns.begin(), paints.ns.end(), taken[i]);
        if (next != paints.ns.end()) {
            lagMs.push_back(static_cast<double>(*next - taken[i]) / 1e6);
        }
        const auto from = std::lower_bound(paints.ns.begin(), paints.ns.end(), taken[first]);
        paintsInBursts += static_cast<std::size_t>(next - from);
        // The frames a burst's paints fall in: its span and the frame its last paint takes.
        burstSeconds += static_cast<double>(taken[i] - taken[first]) / 1e9 + 1.0 / 60;
        first = i + 1;
    }
    constexpr std::int64_t kFrameNs = 16'666'667;
    std::size_t twoInAFrame = 0;
    for (std::size_t i = 1; i < paints.ns.size(); ++i) {
        twoInAFrame += paints.ns[i] / kFrameNs == paints.ns[i - 1] / kFrameNs ? 1 : 0;
    }
    Result f("burst");
    f.add("baud", baud).add("rate", rate, 1).add("per_burst", per);
    f.add("bursts", lagMs.size());
    f.add("taken", taken.size());
    f.add("last_on_screen_median_ms", quantile(lagMs, 0.5));
    f.add("last_on_screen_max_ms", quantile(lagMs, 1.0));
    f.add("paints_per_s",
          burstSeconds > 0 ? static_cast<double>(paintsInBursts) / burstSeconds : 0.0, 1);
    f.add("frames_with_two_paints", twoInAFrame);
    f.print();
    return 0;
}

/// ASCII readings at BAUD with GAP byte times between them, COUNT of them (both modes on, as
/// ascii输出 then 连续输出 leave them), delivered by
/// DELIVERY, with the layout of the simulator's readings named (LAYOUT "width") or none
/// ("none"): how many were shown, how many of them more than once, and how many texts were shown
/// that the line did not send as one reading.
int ascii(const std::string& delivery, int baud, double gapBytes, int count,
          const std::string& layoutName) {
    const double replyBytes = protocol::kReplySize + gapBytes;
    const double rate = baud / (10.0 * replyBytes);
    testing::SimulatorProcess sim;
    std::vector<std::string> args = simArgs(delivery, baud, rate, count);
    args.insert(args.end(), {"--mode", "ascii"});
    if (!startSimulator(sim, args)) {
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    if (!c.open(baud)) {
        return 1;
    }
    if (layoutName == "width") {
        c.form.console().setAsciiLayout(*serial::asciiLayoutOf("+000.00 +000.00", ""));
    }
    std::vector<protocol::ReplyBytes> shown;
    const auto subscription = c.form.console().hooks.charactersShown.add(
        [&](const protocol::ReplyBytes& r) { shown.push_back(r); });
    startOutput(c, true);  // ascii输出, then 连续输出, as an operator starts ASCII readings
    const double expectedMs = 1000.0 * count / rate;
    runUntilSent(sim, static_cast<std::size_t>(count), std::chrono::milliseconds(1000),
                 std::chrono::milliseconds(static_cast<long>(expectedMs) + 20000));
    sim.stop();
    const Sent sent = Sent::from(sim);
    std::multiset<protocol::ReplyBytes> sentSet(sent.bytes.begin(), sent.bytes.end());
    std::size_t made = 0, twice = 0;
    std::set<protocol::ReplyBytes> seen;
    for (const protocol::ReplyBytes& r : shown) {
        if (sentSet.count(r) == 0) {
            ++made;
        } else if (!seen.insert(r).second && sentSet.count(r) == 1) {
            ++twice;
        }
    }
    Result f("ascii");
    f.add("delivery", delivery).add("baud", baud).add("gap_bytes", gapBytes, 0);
    f.add("layout", layoutName);
    f.add("sent", sent.bytes.size());
    f.add("shown", shown.size());
    f.add("shown_twice", twice);
    f.add("shown_not_sent", made);
    f.add("dropped_bytes", c.form.console().droppedBytes());
    f.print();
    return 0;
}

}  // namespace tiltcal::bench
