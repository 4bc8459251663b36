// SPDX-License-Identifier: MIT
// tiltcal-sensor-sim: a simulated tilt sensor on a pseudo-terminal. This file holds the main
// loop: it reads command frames from the port, lets the sensor model answer them, and hands
// the replies to the line writer. What the sensor does is in the sim core library (frame
// parser, sensor model, replies, faults, delivery models); the I/O pieces beside this file.

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "faults.h"
#include "frame_parser.h"
#include "line_writer.h"
#include "mono_clock.h"
#include "options.h"
#include "pty_link.h"
#include "sensor_model.h"
#include "signals.h"
#include "stdout_writer.h"

#ifndef TILTCAL_SIM_VERSION
#error "TILTCAL_SIM_VERSION is set by the build"
#endif

using namespace tiltcal;
using namespace tiltcal::sim;
using std::chrono::milliseconds;

namespace {

// A frame begun but not finished is given up after this much quiet (or 20 byte times).
constexpr Nanos kFrameGap = milliseconds(100);
// A master that reported a hang-up is looked at again after this long.
constexpr Nanos kMasterRetry = milliseconds(20);
// Poll's millisecond steps are too coarse for byte pacing: closer than this to the next
// deadline, the loop looks at the descriptors and then sleeps to the exact time.
constexpr Nanos kFineSleep = milliseconds(2);
// Continuous output waits while this much is not written yet (a terminal nobody empties, a
// writer far behind): readings do not pile up without end.
constexpr std::size_t kMaxUnwritten = 4096;

bool stdinIsPipe() {
    struct stat st {};
    return fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int run(const Options& o) {
    const int wake = installSignalHandlers();
    if (wake < 0) {
        std::fprintf(stderr, "tiltcal-sensor-sim: %s\n", errorText("pipe").c_str());
        return 1;
    }
    standardOutput().init();

    Pty pty;
    if (const std::string e = pty.open(); !e.empty()) {
        std::fprintf(stderr, "tiltcal-sensor-sim: %s\n", e.c_str());
        return 1;
    }
    if (!o.link.empty()) {
        if (const std::string e = makeLink(o.link, pty.slavePath); !e.empty()) {
            std::fprintf(stderr, "tiltcal-sensor-sim: %s\n", e.c_str());
            return 1;
        }
    }
    const bool watchStdin = o.watchStdin && stdinIsPipe();

    // The line starts at the sensor's rate, so that a reader that sets no speed hears it. A rate
    // the terminal has no speed for (or no line time at all) is heard at any speed.
    const bool checkSpeed = o.baud > 0 && setTerminalBaud(pty.slave, o.baud);
    // The rate the far end has set on the line, when it differs from the sensor's: what the
    // sensor then hears is garbage, and what it sends is garbage to the far end. 0: the same
    // (or not checked, or a speed that cannot be read).
    auto wrongLineSpeed = [&]() -> long {
        if (!checkSpeed) {
            return 0;
        }
        const long heard = terminalBaud(pty.master);
        return heard > 0 && heard != o.baud ? heard : 0;
    };

    FrameParser parser;
    SensorModel model(o.sensor);
    std::string stdinLine;  // a command from stdin not yet ended by its newline
    // Further sensors on the same line answer frames to their own addresses.
    std::vector<SensorModel> others;
    for (const ExtraSensor& extra : o.extraSensors) {
        SensorSettings settings = o.sensor;
        settings.address = extra.address;
        if (extra.ownParameters) {
            settings.parameters = extra.parameters;
        }
        others.emplace_back(settings);
    }
    FaultInjector faults(o.faults);
    LineWriter line(pty.master, pty.slave, o.baud, o.delivery, o.logReplies, monoNow());
    const Nanos byteTime = o.baud > 0 ? Nanos(10'000'000'000LL / o.baud) : Nanos(0);
    const Nanos frameGap = std::max(kFrameGap, 20 * byteTime);
    Nanos lastRx{0};
    Nanos streamNext{0};

    auto act = [&](const Outcome& out, Nanos now) {
        for (const auto& note : out.notes) {
            say(note);
        }
        const bool garbled = !out.replies.empty() && wrongLineSpeed() != 0;
        for (auto reply : out.replies) {
            if (garbled) {
                for (auto& b : reply) {
                    b = static_cast<std::uint8_t>(~b);
                }
            }
            const std::vector<OutChunk> chunks = faults.chunksFor(reply);
            line.enqueue(chunks, faults.replies(), now);
        }
        if (out.streamStarted) {
            streamNext = now;
        }
    };
    auto handle = [&](const std::vector<ParsedItem>& items, Nanos now) {
        for (const auto& item : items) {
            const std::string hex = hexBytes(item.bytes.data(), item.bytes.size());
            switch (item.kind) {
                case ParsedItem::Kind::Frame: {
                    say("rx " + hex);
                    if (const long heard = wrongLineSpeed(); heard != 0) {
                        say("ignored: line at " + std::to_string(heard) +
                            " baud, this sensor is at " + std::to_string(o.baud));
                        break;
                    }
                    const protocol::CommandFrame frame(item.bytes.data(), item.bytes.size());
                    act(model.receive(frame), now);
                    for (SensorModel& other : others) {
                        act(other.receive(frame), now);
                    }
                    break;
                }
                case ParsedItem::Kind::Rejected:
                    say("rx-bad " + hex);
                    break;
                case ParsedItem::Kind::Junk:
                    say("rx-junk " + hex);
                    break;
            }
        }
    };

    ExclusiveRelease release(pty.slavePath, pty.slave);
    say("pty " + pty.slavePath);
    say("ready " + (o.link.empty() ? pty.slavePath : o.link));
    if (o.streamAtStart) {
        act(model.startStreaming(), monoNow());
    }

    constexpr Nanos kNever = Nanos::max();
    std::string exitReason;
    bool masterQuiet = false;  // the master reported a hang-up: look again only now and then
    Nanos masterRetry{0};
    std::vector<ParsedItem> items;
    while (exitReason.empty()) {
        Nanos now = monoNow();
        // The next reading of continuous output goes on the line once less than a reply is
        // left to send, so that it follows the one before without a gap at the line's limit.
        const bool lineTakesMore = line.queued() < kMaxUnwritten;
        const bool wantReading =
            model.streaming() && lineTakesMore && line.backlog(now) < protocol::kReplySize;
        if (wantReading && now >= streamNext) {
            act(model.streamReading(), now);
            streamNext = std::max(streamNext + Nanos(model.streamPeriodNs()), now);
        }
        line.service(now);
        if (parser.pending() > 0 && now - lastRx >= frameGap) {
            items.clear();
            parser.expire(items);
            handle(items, now);
            lastRx = now;
        }
        if (masterQuiet && now >= masterRetry) {
            masterQuiet = false;
        }

        Nanos deadline = kNever;
        if (!line.empty() && !line.blocked()) {
            deadline = std::min(deadline, line.due());
        }
        if (model.streaming() && line.queued() < kMaxUnwritten) {
            deadline =
                std::min(deadline, std::max(streamNext, line.backlogBelow(protocol::kReplySize)));
        }
        if (parser.pending() > 0) {
            deadline = std::min(deadline, lastRx + frameGap);
        }
        if (masterQuiet) {
            deadline = std::min(deadline, masterRetry);
        }

        pollfd fds[5];
        nfds_t nfds = 0;
        fds[nfds++] = {wake, POLLIN, 0};
        nfds_t releaseIndex = 0;
        if (release.fd() >= 0) {
            releaseIndex = nfds;
            fds[nfds++] = {release.fd(), POLLIN, 0};
        }
        const nfds_t masterIndex = nfds;
        const short masterEvents = static_cast<short>(POLLIN | (line.blocked() ? POLLOUT : 0));
        // poll reports a hang-up whatever is asked for; a negative descriptor is left out.
        fds[nfds++] = {masterQuiet ? -1 : pty.master, masterEvents, 0};
        nfds_t stdinIndex = 0;
        if (watchStdin) {
            stdinIndex = nfds;
            fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
        }
        nfds_t stdoutIndex = 0;
        if (standardOutput().pending()) {
            stdoutIndex = nfds;
            fds[nfds++] = {STDOUT_FILENO, POLLOUT, 0};
        }

        now = monoNow();
        int timeoutMs = -1;
        bool fineSleep = false;
        if (deadline != kNever) {
            const Nanos left = deadline - now;
            if (left <= Nanos(0)) {
                timeoutMs = 0;
            } else if (left < kFineSleep) {
                timeoutMs = 0;
                fineSleep = true;
            } else {
                const auto ms = std::chrono::duration_cast<milliseconds>(left - milliseconds(1));
                timeoutMs = static_cast<int>(std::min<milliseconds::rep>(ms.count(), 60000));
            }
        }
        const int ready = poll(fds, nfds, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            exitReason = errorText("poll");
            break;
        }
        if (ready <= 0) {
            if (fineSleep) {
                sleepUntil(deadline);
            }
            if (caughtSignal() != 0) {
                exitReason = signalName(caughtSignal());
            }
            continue;
        }
        if (fds[0].revents != 0) {
            drainWakePipe(wake);
            if (caughtSignal() != 0) {
                exitReason = signalName(caughtSignal());
                break;
            }
        }
        if (releaseIndex != 0 && fds[releaseIndex].revents != 0 && release.onCloses()) {
            say("port left in exclusive mode by a program that is gone: released");
        }
        if (stdoutIndex != 0 && fds[stdoutIndex].revents != 0) {
            standardOutput().flush();
        }
        const short mr = fds[masterIndex].revents;
        if (mr & POLLOUT) {
            line.unblock();
        }
        if (mr & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buf[512];
            bool any = false;
            for (;;) {
                const ssize_t n = ::read(pty.master, buf, sizeof buf);
                if (n > 0) {
                    items.clear();
                    parser.feed(buf, static_cast<std::size_t>(n), items);
                    lastRx = monoNow();
                    line.inputSeen();
                    handle(items, lastRx);
                    any = true;
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            if (!any && (mr & (POLLHUP | POLLERR))) {
                // Not expected while the slave is held open; never spin on it.
                masterQuiet = true;
                masterRetry = monoNow() + kMasterRetry;
            }
        }
        if (watchStdin && (fds[stdinIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            // One read per wake-up: poll said it will not block. A line "angles X Y" (degrees)
            // sets the tilt table to new angles; anything else is not used.
            char buf[256];
            ssize_t n = 0;
            do {
                n = ::read(STDIN_FILENO, buf, sizeof buf);
            } while (n < 0 && errno == EINTR);
            if (n > 0) {
                stdinLine.append(buf, static_cast<std::size_t>(n));
                for (std::size_t eol; (eol = stdinLine.find('\n')) != std::string::npos;) {
                    const std::string command = stdinLine.substr(0, eol);
                    stdinLine.erase(0, eol + 1);
                    double x = 0, y = 0;
                    char tail = 0;
                    if (std::sscanf(command.c_str(), "angles %lf %lf %c", &x, &y, &tail) == 2) {
                        model.setBaseAngles(static_cast<int>(std::lround(x * 100)),
                                            static_cast<int>(std::lround(y * 100)));
                        say("angles " + command.substr(7));
                    }
                }
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                exitReason = "end of input";
            }
        }
    }

    if (!o.link.empty()) {
        removeLink(o.link, pty.slavePath);
    }
    say("exit " + exitReason);
    standardOutput().finish();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const std::string e = parseOptions(args, options); !e.empty()) {
        std::fprintf(stderr, "tiltcal-sensor-sim: %s\n", e.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::puts("tiltcal-sensor-sim " TILTCAL_SIM_VERSION);
        return 0;
    }
    return run(options);
}
