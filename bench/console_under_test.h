// SPDX-License-Identifier: MIT
#pragma once
// The console under the bench: the real window (CalibrationForm) with the real serial port
// (QtSerialPort over the simulator's pseudo-terminal) and the real record files
// (RecordFilesBinding over scratch drive roots), offscreen, and what watches it from outside:
// the data log (each line stamped when it is in the file), the character display, and the
// replies the simulator says it sent. Nothing here looks inside the console's reception, so the
// same modes measure any intake behind the window.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench_support.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "protocol/station_clock.h"
#include "records/drive_roots.h"
#include "serial/qt_serial_port.h"
#include "support/sim_process.h"

namespace tiltcal::bench {

namespace fs = std::filesystem;

constexpr int kBitsPerReply = 150;  // 15 bytes of 10 bits

/// The quiet window the console works to: max(3 ms, two byte times), rounded up to whole ms.
inline double quietWindowMs(int baud) {
    return std::max(3.0, std::ceil(2 * 10 * 1000.0 / baud));
}

/// getrusage of this process, for the modes that compare with it (timers, sleeps).
struct Usage {
    std::int64_t wallNs = 0;
    std::int64_t cpuNs = 0;
    long switches = 0;
    long maxRssKb = 0;

    static Usage now() {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        const auto ns = [](const timeval& tv) {
            return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000'000 + tv.tv_usec * 1000LL;
        };
        return {monotonicNs(), ns(ru.ru_utime) + ns(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw,
                ru.ru_maxrss};
    }
};

inline double cpuPercent(const Usage& from, const Usage& to) {
    const auto wall = static_cast<double>(to.wallNs - from.wallNs);
    return wall > 0 ? 100.0 * static_cast<double>(to.cpuNs - from.cpuNs) / wall : 0.0;
}

/// Bytes of a hex text such as "AA AA 0C 02 ..." (one or two digits a byte).
inline std::vector<std::uint8_t> hexBytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        out.push_back(static_cast<std::uint8_t>(std::strtol(word.c_str(), nullptr, 16)));
    }
    return out;
}

class ScratchDrives {
  public:
    ScratchDrives() {
        dir_ = scratchFolder("console");
        if (!dir_.empty()) {
            roots.map('C', dir_ / "C");
            roots.map('F', dir_ / "F");
        }
    }
    ~ScratchDrives() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    ScratchDrives(const ScratchDrives&) = delete;
    ScratchDrives& operator=(const ScratchDrives&) = delete;

    fs::path dataLog() const { return dir_ / "C" / fs::u8path("倾角数据记录.txt"); }

    records::MappedDriveRoots roots;

  private:
    fs::path dir_;
};

/// The angles of a data-log line ("1 X轴：1.25  Y轴：-0.80 ... date time", code page 936) as
/// "X Y"; empty when the line has none. The two angles are the first two words made only of
/// digits, '-' and one '.'.
inline std::string anglesOfLogLine(const std::string& line) {
    std::string ascii = line;
    for (char& ch : ascii) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ch = ' ';
        }
    }
    std::istringstream in(ascii);
    std::string word, key;
    int found = 0;
    while (found < 2 && in >> word) {
        if (word.find('.') != std::string::npos &&
            word.find_first_not_of("-0123456789.") == std::string::npos) {
            key += (found++ == 0 ? "" : " ") + word;
        }
    }
    return found == 2 ? key : std::string();
}

/// The same key for a reply as the console would log it.
inline std::string anglesOfReply(const protocol::ReplyBytes& bytes) {
    const protocol::ReplyFrame f = protocol::decodeReply(bytes);
    return toUtf8(protocol::angleText(f.xAngle)) + " " + toUtf8(protocol::angleText(f.yAngle));
}

/// Watches the data log from a thread of its own (inotify on its folder) and stamps every
/// complete line (CLOCK_MONOTONIC) as soon as it is in the file. Only the loss and stream modes
/// run it; the CPU modes count the lines at the end.
class DataLogWatcher {
  public:
    struct Line {
        std::int64_t ns;
        std::string angles;
    };

    explicit DataLogWatcher(fs::path file) : file_(std::move(file)) {
        notify_ = inotify_init1(IN_CLOEXEC);
        if (notify_ >= 0) {
            inotify_add_watch(notify_, file_.parent_path().c_str(),
                              IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
        }
        if (pipe(stop_) != 0) {
            stop_[0] = stop_[1] = -1;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~DataLogWatcher() {
        stop();
        for (int fd : {notify_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    DataLogWatcher(const DataLogWatcher&) = delete;
    DataLogWatcher& operator=(const DataLogWatcher&) = delete;

    /// Reads what is left and ends the thread.
    void stop() {
        if (thread_.joinable()) {
            const char c = 0;
            [[maybe_unused]] const ssize_t n = ::write(stop_[1], &c, 1);
            thread_.join();
            readNew();
        }
    }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    void run() {
        pollfd p[2] = {{notify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        char events[4096];
        while (poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN)) {
            if (p[0].revents & POLLIN) {
                [[maybe_unused]] const ssize_t n = ::read(notify_, events, sizeof events);
                readNew();
            }
        }
    }

    void readNew() {
        const std::int64_t now = monotonicNs();
        std::ifstream in(file_, std::ios::binary);
        if (!in) {
            return;
        }
        in.seekg(static_cast<std::streamoff>(offset_));
        const std::string more((std::istreambuf_iterator<char>(in)), {});
        offset_ += more.size();
        pending_ += more;
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t end = pending_.find("\r\n"); end != std::string::npos;
             end = pending_.find("\r\n")) {
            lines_.push_back({now, anglesOfLogLine(pending_.substr(0, end))});
            pending_.erase(0, end + 2);
        }
    }

    fs::path file_;
    int notify_ = -1;
    int stop_[2] = {-1, -1};
    std::size_t offset_ = 0;
    std::string pending_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::thread thread_;
};

/// Every text Label1 showed, noted each time the event loop is about to wait: a reading's
/// characters (ASCII poller) or hex (hex poller) that were on the display at least once.
class DisplayWatcher {
  public:
    explicit DisplayWatcher(const console::Console& console) : console_(console) {
        connection_ = QObject::connect(QAbstractEventDispatcher::instance(),
                                       &QAbstractEventDispatcher::aboutToBlock, [this] { look(); });
    }
    ~DisplayWatcher() { QObject::disconnect(connection_); }
    DisplayWatcher(const DisplayWatcher&) = delete;
    DisplayWatcher& operator=(const DisplayWatcher&) = delete;

    void look() {
        if (console_.display().label1 != last_) {
            last_ = console_.display().label1;
            seen.insert(toUtf8(last_));
        }
    }

    std::set<std::string> seen;

  private:
    const console::Console& console_;
    Text last_;
    QMetaObject::Connection connection_;
};

/// The console as the program wires it, but over scratch drives and with the simulator's
/// pseudo-terminal as port 1.
struct ConsoleUnderTest {
    explicit ConsoleUnderTest(const std::string& link) {
        qputenv("TILTCAL_COM1", QByteArray::fromStdString(link));
        form.setEndProgram([] {});
        form.setMessagePresenter([](const Text&) {});
    }

    void click(const char* name) { form.controlAs<QAbstractButton>(name)->click(); }

    /// Picks `baud` from the rate list with the arrow keys, as an operator can.
    bool pickRate(int baud) {
        auto* combo = form.controlAs<QComboBox>("Combo1");
        const int target = combo->findText(QString::number(baud));
        if (target < 0) {
            return false;
        }
        combo->setFocus();
        while (combo->currentIndex() != target) {
            QTest::keyClick(combo, combo->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        }
        return combo->currentText() == QString::number(baud);
    }

    /// Opens the port at `baud`; false (with a message) when that did not work.
    bool open(int baud) {
        form.show();
        click("Command1");
        (void)QTest::qWaitFor([&] { return port.portOpen(); }, 30000);  // the open may follow
        if (!port.portOpen() || !pickRate(baud)) {
            std::fprintf(stderr, "bench: port not open or rate not picked\n");
            return false;
        }
        return true;
    }

    /// Lines in the data log now.
    std::size_t dataLogLines() const { return crlfLines(readAll(drives.dataLog())); }

    serial::QtSerialPort port;
    SystemClock clock;
    ScratchDrives drives;
    console::CalibrationForm form{port, clock};
    console::RecordFilesBinding binding{form, drives.roots, clock};
};

inline void runFor(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

/// The simulator's arguments for continuous output at `rate` a second delivered by `delivery`.
/// The noise of 5 degrees makes every reading's angles (nearly) unique, so that a data-log
/// line names the reply it came from.
inline std::vector<std::string> simArgs(const std::string& delivery, int baud, double rate,
                                        long count) {
    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "%g", rate);
    std::vector<std::string> args = {
        "--baud", std::to_string(baud), "--delivery", delivery, "--delivery-seed", "7", "--noise",
        "5",      "--log-replies"};
    if (delivery != "stream") {
        args.insert(args.end(), {"--rate", rateText});
    }
    if (count > 0) {
        args.insert(args.end(), {"--count", std::to_string(count)});
    }
    return args;
}

/// What the simulator said it sent: each reply's time after its last byte and its bytes, and
/// the numbers (from 1) of the replies it wrote behind its own model.
struct Sent {
    std::vector<std::int64_t> ns;
    std::vector<protocol::ReplyBytes> bytes;
    std::set<std::size_t> late;

    static Sent from(const testing::SimulatorProcess& sim) {
        Sent s;
        for (const std::string& line : sim.linesStartingWith("tx ")) {
            const std::size_t space = line.find(' ', 3);
            const std::vector<std::uint8_t> b = hexBytes(line.substr(space + 1));
            if (b.size() != protocol::kReplySize) {
                continue;
            }
            s.ns.push_back(std::stoll(line.substr(3, space - 3)));
            protocol::ReplyBytes r{};
            std::copy(b.begin(), b.end(), r.begin());
            s.bytes.push_back(r);
        }
        for (const std::string& line : sim.linesStartingWith("late ")) {
            s.late.insert(static_cast<std::size_t>(std::stoul(line.substr(5))));
        }
        return s;
    }
    bool isLate(std::size_t index) const { return late.count(index + 1) != 0; }
};

/// Data-log lines matched, in order, with the replies they came from; the latency of each.
struct Matched {
    std::vector<bool> logged;
    std::vector<double> latencyMs;
    std::size_t unmatched = 0;

    Matched(const Sent& sent, const std::vector<DataLogWatcher::Line>& lines)
        : logged(sent.ns.size(), false) {
        std::vector<std::string> keys;
        for (const protocol::ReplyBytes& b : sent.bytes) {
            keys.push_back(anglesOfReply(b));
        }
        std::size_t next = 0;
        for (const DataLogWatcher::Line& l : lines) {
            std::size_t k = next;
            while (k < keys.size() && keys[k] != l.angles) {
                ++k;
            }
            if (k == keys.size()) {
                ++unmatched;
                continue;
            }
            logged[k] = true;
            latencyMs.push_back(static_cast<double>(l.ns - sent.ns[k]) / 1e6);
            next = k + 1;
        }
    }
};

/// Runs the event loop until the simulator has sent `count` replies and `quiet` has passed
/// since (or `limit` is over).
inline void runUntilSent(testing::SimulatorProcess& sim, std::size_t count,
                         std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    QEventLoop loop;
    const std::int64_t start = monotonicNs();
    std::int64_t allSentAt = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        sim.drain();
        const std::int64_t now = monotonicNs();
        if (allSentAt == 0 && sim.linesStartingWith("tx ").size() >= count) {
            allSentAt = now;
        }
        if ((allSentAt != 0 && now - allSentAt > quiet.count() * 1'000'000LL) ||
            now - start > limit.count() * 1'000'000LL) {
            loop.quit();
        }
    });
    watch.start(100);
    loop.exec();
}

/// Starts continuous output: hex (Hexx) or, with `both`, the ASCII poller and then the hex
/// poller as well (ascii输出, then 连续输出), the sensor sending ASCII readings.
inline void startOutput(ConsoleUnderTest& c, bool both) {
    c.click(both ? "ASCII" : "Hexx");
    runFor(std::chrono::milliseconds(200));  // the mode command reaches the sensor
    c.click("LX_shuchu");
}

// The modes of tiltcal-bench-console, each in the file of what it measures.
int loss(const std::string& delivery, int baud, double rate, int count, bool both);
int stream(int baud, int seconds);
int cpu(const std::string& delivery, int baud, double rate, int seconds);
int burst(int baud, double rate, int per, int bursts);
int ascii(const std::string& delivery, int baud, double gapBytes, int count,
          const std::string& layoutName);
int reference(const std::string& delivery, int baud, double rate, int seconds,
              const std::string& reader);
int idle(int seconds, bool portOpen);
int startup(int runs, const std::string& binary);
int timersOnly(int seconds);
int sleepsOnly(int seconds);

}  // namespace tiltcal::bench
