// SPDX-License-Identifier: MIT
// Readings lost, and the latency from a reply's last byte to its data-log line.
#include "console_under_test.h"

namespace tiltcal::bench {

// Runs the console against a paced simulator, then settles each reply's fate afterwards from the
// simulator's own list and the stamped log lines. Returns 1 without printing a result when the
// simulator or the port does not start. `rate` must be above zero, since the expected duration
// divides by it.
int loss(const std::string& delivery, int baud, double rate, int count, bool both) {
    testing::SimulatorProcess sim;
    if (!startSimulator(sim, simArgs(delivery, baud, rate, count))) {
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    if (!c.open(baud)) {
        return 1;
    }
    // Both watchers exist before output starts, so the first reply's log line and display text are
    // noted too.
    DataLogWatcher log(c.drives.dataLog());
    DisplayWatcher display(c.form.console());
    startOutput(c, both);
    const auto expected = std::chrono::milliseconds(static_cast<long>(1000.0 * count / rate));
    runUntilSent(sim, static_cast<std::size_t>(count), std::chrono::milliseconds(600),
                 expected + std::chrono::seconds(15));
    // Stopping joins the watcher's thread and reads the rest of the file, so lines() is complete
    // for the matching below.
    log.stop();
    sim.stop();
    const Sent sent = Sent::from(sim);
    const Matched m(sent, log.lines());

    // A reply is lost when it reached neither the data log nor the display; a lost reply that
    // the simulator itself wrote behind its model is counted apart.
    std::size_t lost = 0, lostLate = 0, onDisplayOnly = 0;
    for (std::size_t i = 0; i < sent.ns.size(); ++i) {
        if (m.logged[i]) {
            continue;
        }
        // Compared as text, in either form the display may have used. The set spans the whole run,
        // so another reply with the same text would count as well.
        if (display.seen.count(toUtf8(protocol::asciiDumpText(sent.bytes[i]))) ||
            display.seen.count(toUtf8(protocol::hexDumpText(sent.bytes[i])))) {
            ++onDisplayOnly;
            continue;
        }
        // Each sent reply ends in exactly one group, so sent = logged + displayed + lost +
        // lost_late, for example 1000 = 990 + 4 + 5 + 1.
        ++(sent.isLate(i) ? lostLate : lost);
    }
    Result f("loss");
    f.add("delivery", delivery);
    f.add("baud", baud);
    f.add("rate", rate, 1);
    f.add("both", both ? 1 : 0);
    f.add("sent", sent.ns.size());
    f.add("logged", std::count(m.logged.begin(), m.logged.end(), true));
    f.add("displayed", onDisplayOnly);
    f.add("lost", lost);
    f.add("late", sent.late.size());
    f.add("lost_late", lostLate);
    f.add("unmatched", m.unmatched);
    f.add("period_ms", quietWindowMs(baud), 0);
    f.add("latency_median_ms", quantile(m.latencyMs, 0.5));
    f.add("latency_p99_ms", quantile(m.latencyMs, 0.99));
    f.add("latency_max_ms", quantile(m.latencyMs, 1.0));
    // The peak of the bench process itself, watchers included; the simulator is a separate
    // process.
    f.add("max_rss_kb", Usage::now().maxRssKb);
    f.print();
    return 0;
}

/// Replies back to back at the line's limit for `seconds`: how many reach the data log, and
/// how long after their last byte, in reply times.
int stream(int baud, int seconds) {
    // At 9600 baud a reply takes 1000 * 150 / 9600 = 15.625 ms, so 10 seconds make 640 replies.
    const double replyMs = 1000.0 * kBitsPerReply / baud;
    const long count = std::lround(1000.0 * seconds / replyMs);
    testing::SimulatorProcess sim;
    // The rate of 0 is unused: simArgs leaves out --rate for "stream".
    if (!startSimulator(sim, simArgs("stream", baud, 0, count))) {
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    if (!c.open(baud)) {
        return 1;
    }
    DataLogWatcher log(c.drives.dataLog());
    startOutput(c, false);
    runUntilSent(sim, static_cast<std::size_t>(count), std::chrono::milliseconds(1000),
                 std::chrono::seconds(seconds + 30));
    log.stop();
    sim.stop();
    const Sent sent = Sent::from(sim);
    const Matched m(sent, log.lines());
    std::vector<double> replyTimes;
    for (double ms : m.latencyMs) {
        // At 9600 baud, 31.25 ms becomes 2 reply times, which makes different rates comparable.
        replyTimes.push_back(ms / replyMs);
    }
    const auto logged = std::count(m.logged.begin(), m.logged.end(), true);
    std::size_t lostLate = 0;
    for (std::size_t i = 0; i < sent.ns.size(); ++i) {
        lostLate += !m.logged[i] && sent.isLate(i) ? 1 : 0;
    }
    // Only late replies that were not logged leave the base: 640 sent with 4 of those and 630
    // logged gives 630 / 636, about 99.1 percent.
    const double sentOnTime = static_cast<double>(sent.ns.size() - lostLate);
    Result f("stream");
    f.add("baud", baud);
    f.add("seconds", seconds);
    f.add("reply_ms", replyMs);
    f.add("sent", sent.ns.size());
    f.add("logged", logged);
    f.add("late", sent.late.size());
    f.add("lost_late", lostLate);
    f.add("unmatched", m.unmatched);
    f.add("logged_percent",
          sentOnTime > 0 ? 100.0 * static_cast<double>(logged) / sentOnTime : 0.0);
    f.add("latency_median_replies", quantile(replyTimes, 0.5));
    f.add("latency_p99_replies", quantile(replyTimes, 0.99));
    f.add("latency_max_replies", quantile(replyTimes, 1.0));
    f.add("latency_p99_ms", quantile(m.latencyMs, 0.99));
    f.add("latency_max_ms", quantile(m.latencyMs, 1.0));
    f.print();
    return 0;
}

}  // namespace tiltcal::bench
