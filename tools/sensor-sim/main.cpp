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

// Extra sensors on the same line answer frames to their own addresses, at the first one's rate.
std::vector<SensorModel> otherSensors(const Options& o) {
    std::vector<SensorModel> others;
    for (const ExtraSensor& extra : o.extraSensors) {
        SensorSettings settings = o.sensor;
        settings.address = extra.address;
        if (extra.ownParameters) {
            settings.parameters = extra.parameters;
        }
        others.emplace_back(settings);
    }
    return others;
}

// poll's timeout for a deadline: -1 for none, 0 when it is due or so close that the loop then
// sleeps to it exactly (`fineSleep`).
int pollTimeoutMs(Nanos deadline, Nanos now, bool& fineSleep) {
    fineSleep = false;
    if (deadline == Nanos::max()) {
        return -1;
    }
    const Nanos left = deadline - now;
    if (left <= Nanos(0)) {
        return 0;
    }
    if (left < kFineSleep) {
        fineSleep = true;
        return 0;
    }
    const auto ms = std::chrono::duration_cast<milliseconds>(left - milliseconds(1));
    return static_cast<int>(std::min<milliseconds::rep>(ms.count(), 60000));
}

// The simulator once the pseudo-terminal is up: the sensors, the line and the loop that waits
// for the next thing to do (a byte due on the line, a reading of continuous output, a frame
// from the far end, a signal, a line on stdin) and does it.
class Simulation {
  public:
    Simulation(const Options& o, int wake, const Pty& pty)
        : o_(o),
          wake_(wake),
          pty_(pty),
          watchStdin_(o.watchStdin && stdinIsPipe()),
          // The line starts at the sensor's rate, so that a reader that sets no speed hears it.
          // A rate the terminal has no speed for (or no line time at all) is heard at any speed.
          checkSpeed_(o.baud > 0 && setTerminalBaud(pty.slave, o.baud)),
          model_(o.sensor),
          others_(otherSensors(o)),
          faults_(o.faults),
          line_(pty.master, pty.slave, o.baud, o.delivery, o.logReplies, monoNow()),
          frameGap_(
              std::max(kFrameGap, 20 * (o.baud > 0 ? Nanos(10'000'000'000LL / o.baud) : Nanos(0)))),
          release_(pty.slavePath, pty.slave) {}

    // Runs until a signal, the end of stdin or a failed poll; the reason.
    std::string run() {
        say("pty " + pty_.slavePath);
        say("ready " + (o_.link.empty() ? pty_.slavePath : o_.link));
        if (o_.streamAtStart) {
            act(model_.startStreaming(), monoNow());
        }
        while (exitReason_.empty()) {
            serviceDue(monoNow());
            waitAndServe();
        }
        return exitReason_;
    }

  private:
    // The rate the far end has set on the line, when it differs from the sensor's: what the
    // sensor then hears is garbage, and what it sends is garbage to the far end. 0: the same
    // (or not checked, or a speed that cannot be read).
    long wrongLineSpeed() const {
        if (!checkSpeed_) {
            return 0;
        }
        const long heard = terminalBaud(pty_.master);
        return heard > 0 && heard != o_.baud ? heard : 0;
    }

    void act(const Outcome& out, Nanos now) {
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
            const std::vector<OutChunk> chunks = faults_.chunksFor(reply);
            line_.enqueue(chunks, faults_.replies(), now);
        }
        if (out.streamStarted) {
            streamNext_ = now;
        }
    }

    void handle(const std::vector<ParsedItem>& items, Nanos now) {
        for (const auto& item : items) {
            const std::string hex = hexBytes(item.bytes.data(), item.bytes.size());
            switch (item.kind) {
                case ParsedItem::Kind::Frame: {
                    say("rx " + hex);
                    if (const long heard = wrongLineSpeed(); heard != 0) {
                        say("ignored: line at " + std::to_string(heard) +
                            " baud, this sensor is at " + std::to_string(o_.baud));
                        break;
                    }
                    const protocol::CommandFrame frame(item.bytes.data(), item.bytes.size());
                    act(model_.receive(frame), now);
                    for (SensorModel& other : others_) {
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
    }

    // What is due now: the next reading of continuous output, bytes on the line, a frame
    // begun and given up.
    void serviceDue(Nanos now) {
        // The next reading of continuous output goes on the line once less than a reply is
        // left to send, so that it follows the one before without a gap at the line's limit.
        const bool lineTakesMore = line_.queued() < kMaxUnwritten;
        const bool wantReading =
            model_.streaming() && lineTakesMore && line_.backlog(now) < protocol::kReplySize;
        if (wantReading && now >= streamNext_) {
            act(model_.streamReading(), now);
            streamNext_ = std::max(streamNext_ + Nanos(model_.streamPeriodNs()), now);
        }
        line_.service(now);
        if (parser_.pending() > 0 && now - lastRx_ >= frameGap_) {
            items_.clear();
            parser_.expire(items_);
            handle(items_, now);
            lastRx_ = now;
        }
        if (masterQuiet_ && now >= masterRetry_) {
            masterQuiet_ = false;
        }
    }

    // When something is next due; Nanos::max() for nothing.
    Nanos deadline() const {
        Nanos deadline = Nanos::max();
        if (!line_.empty() && !line_.blocked()) {
            deadline = std::min(deadline, line_.due());
        }
        if (model_.streaming() && line_.queued() < kMaxUnwritten) {
            deadline =
                std::min(deadline, std::max(streamNext_, line_.backlogBelow(protocol::kReplySize)));
        }
        if (parser_.pending() > 0) {
            deadline = std::min(deadline, lastRx_ + frameGap_);
        }
        if (masterQuiet_) {
            deadline = std::min(deadline, masterRetry_);
        }
        return deadline;
    }

    // One poll until the deadline, and what the descriptors that are ready ask for.
    void waitAndServe() {
        const Nanos due = deadline();
        pollfd fds[5];
        nfds_t nfds = 0;
        fds[nfds++] = {wake_, POLLIN, 0};
        nfds_t releaseIndex = 0;
        if (release_.fd() >= 0) {
            releaseIndex = nfds;
            fds[nfds++] = {release_.fd(), POLLIN, 0};
        }
        const nfds_t masterIndex = nfds;
        const short masterEvents = static_cast<short>(POLLIN | (line_.blocked() ? POLLOUT : 0));
        // poll reports a hang-up whatever is asked for; a negative descriptor is left out.
        fds[nfds++] = {masterQuiet_ ? -1 : pty_.master, masterEvents, 0};
        nfds_t stdinIndex = 0;
        if (watchStdin_) {
            stdinIndex = nfds;
            fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
        }
        nfds_t stdoutIndex = 0;
        if (standardOutput().pending()) {
            stdoutIndex = nfds;
            fds[nfds++] = {STDOUT_FILENO, POLLOUT, 0};
        }

        bool fineSleep = false;
        const int ready = poll(fds, nfds, pollTimeoutMs(due, monoNow(), fineSleep));
        if (ready < 0 && errno != EINTR) {
            exitReason_ = errorText("poll");
            return;
        }
        if (ready <= 0) {
            if (fineSleep) {
                sleepUntil(due);
            }
            if (caughtSignal() != 0) {
                exitReason_ = signalName(caughtSignal());
            }
            return;
        }
        if (fds[0].revents != 0) {
            drainWakePipe(wake_);
            if (caughtSignal() != 0) {
                exitReason_ = signalName(caughtSignal());
                return;
            }
        }
        if (releaseIndex != 0 && fds[releaseIndex].revents != 0 && release_.onCloses()) {
            say("port left in exclusive mode by a program that is gone: released");
        }
        if (stdoutIndex != 0 && fds[stdoutIndex].revents != 0) {
            standardOutput().flush();
        }
        readMaster(fds[masterIndex].revents);
        if (watchStdin_ && (fds[stdinIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            readStdin();
        }
    }

    // The far end's bytes: frames for the sensors.
    void readMaster(short revents) {
        if (revents & POLLOUT) {
            line_.unblock();
        }
        if (!(revents & (POLLIN | POLLHUP | POLLERR))) {
            return;
        }
        std::uint8_t buf[512];
        bool any = false;
        for (;;) {
            const ssize_t n = ::read(pty_.master, buf, sizeof buf);
            if (n > 0) {
                items_.clear();
                parser_.feed(buf, static_cast<std::size_t>(n), items_);
                lastRx_ = monoNow();
                line_.inputSeen();
                handle(items_, lastRx_);
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        if (!any && (revents & (POLLHUP | POLLERR))) {
            // Not expected while the slave is held open; never spin on it.
            masterQuiet_ = true;
            masterRetry_ = monoNow() + kMasterRetry;
        }
    }

    // One read per wake-up: poll said it will not block. A line "angles X Y" (degrees) sets the
    // tilt table to new angles; anything else is not used. Its end ends the simulator.
    void readStdin() {
        char buf[256];
        ssize_t n = 0;
        do {
            n = ::read(STDIN_FILENO, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            stdinLine_.append(buf, static_cast<std::size_t>(n));
            for (std::size_t eol; (eol = stdinLine_.find('\n')) != std::string::npos;) {
                const std::string command = stdinLine_.substr(0, eol);
                stdinLine_.erase(0, eol + 1);
                double x = 0, y = 0;
                char tail = 0;
                if (std::sscanf(command.c_str(), "angles %lf %lf %c", &x, &y, &tail) == 2) {
                    model_.setBaseAngles(static_cast<int>(std::lround(x * 100)),
                                         static_cast<int>(std::lround(y * 100)));
                    say("angles " + command.substr(7));
                }
            }
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            exitReason_ = "end of input";
        }
    }

    const Options& o_;
    const int wake_;
    const Pty& pty_;
    const bool watchStdin_;
    const bool checkSpeed_;
    FrameParser parser_;
    SensorModel model_;
    std::string stdinLine_;  // a command from stdin not yet ended by its newline
    std::vector<SensorModel> others_;
    FaultInjector faults_;
    LineWriter line_;
    const Nanos frameGap_;
    Nanos lastRx_{0};
    Nanos streamNext_{0};
    ExclusiveRelease release_;
    std::string exitReason_;
    bool masterQuiet_ = false;  // the master reported a hang-up: look again only now and then
    Nanos masterRetry_{0};
    std::vector<ParsedItem> items_;
};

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
    Simulation simulation(o, wake, pty);
    const std::string exitReason = simulation.run();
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
