// The console against the simulated sensor, measured from outside: what reaches the data log
// (each line stamped when it is in the file) and the character display, and what the kernel's
// scheduler charged the process. Runs the real window (CalibrationForm) with the real serial
// port (QtSerialPort over the simulator's pseudo-terminal) and the real record files
// (RecordFilesBinding over scratch drive roots), offscreen. Nothing here looks inside the
// pollers, so the same modes measure any intake behind the window.
//
//   loss DELIVERY BAUD RATE COUNT [both]   COUNT readings at RATE a second, delivered by the
//                                          simulator's model DELIVERY (paced, whole, 16550,
//                                          usb:MS); with "both" the ASCII poller is on as well
//   stream BAUD SECONDS                    replies back to back at the line's limit
//   cpu DELIVERY BAUD RATE SECONDS         the console's CPU and wake-ups while it takes readings
//   reference DELIVERY BAUD RATE SECONDS READER
//                                          the same for READER (tiltcal-bench-reader), a plain
//                                          serial terminal, against the same simulator settings
//   idle SECONDS                           port open, hex poller on, no traffic
//   window SECONDS                         window only, port closed
//   startup RUNS BINARY                    exec of BINARY to its window shown
//
// Each prints one line of key=value pairs (scripts/bench makes the tables).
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

#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "proc_stats.h"
#include "protocol/clock.h"
#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "records/drive_roots.h"
#include "serial/qt_serial_port.h"
#include "support/sim_process.h"

namespace fs = std::filesystem;
using namespace tiltcal;
using bench::monotonicNs;
using bench::ProcSample;

namespace {

constexpr int kBitsPerReply = 150;  // 15 bytes of 10 bits

/// The poll period the console works to: max(3 ms, two byte times), rounded up to whole ms.
double pollPeriodMs(int baud) {
    return std::max(3.0, std::ceil(2 * 10 * 1000.0 / baud));
}

/// This process's peak resident memory so far, in kB (getrusage).
long maxRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

/// The value at fraction q of the sorted values (nearest rank).
double quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

/// Bytes of a hex text such as "AA AA 0C 02 ..." (one or two digits a byte).
std::vector<std::uint8_t> hexBytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        out.push_back(static_cast<std::uint8_t>(std::strtol(word.c_str(), nullptr, 16)));
    }
    return out;
}

/// One output line: mode=... key=value ...
class Fields {
  public:
    explicit Fields(const char* mode) : line_(std::string("mode=") + mode) {}
    void add(const char* key, const std::string& value) {
        line_ += std::string(" ") + key + "=" + value;
    }
    void add(const char* key, double value, int decimals = 2) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        add(key, std::string(text));
    }
    template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
    void add(const char* key, Int value) {
        add(key, std::to_string(value));
    }
    void print() const { std::printf("%s\n", line_.c_str()); }

  private:
    std::string line_;
};

/// Scratch drive roots for one run, removed afterwards.
class ScratchDrives {
  public:
    ScratchDrives() {
        char dir[] = "/tmp/tiltcal-bench-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            dir_ = dir;
            fs::create_directories(dir_ / "C");
            fs::create_directories(dir_ / "F");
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
std::string anglesOfLogLine(const std::string& line) {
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
std::string anglesOfReply(const protocol::ReplyBytes& bytes) {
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
        if (!port.portOpen() || !pickRate(baud)) {
            std::fprintf(stderr, "bench: port not open or rate not picked\n");
            return false;
        }
        return true;
    }

    /// Lines in the data log now.
    std::size_t dataLogLines() const {
        std::ifstream file(drives.dataLog(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)), {});
        std::size_t n = 0;
        for (std::size_t at = content.find("\r\n"); at != std::string::npos;
             at = content.find("\r\n", at + 2)) {
            ++n;
        }
        return n;
    }

    serial::QtSerialPort port;
    SystemClock clock;
    ScratchDrives drives;
    console::CalibrationForm form{port, clock};
    console::RecordFilesBinding binding{form, drives.roots, clock};
};

void runFor(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

/// The simulator's arguments for continuous output at `rate` a second delivered by `delivery`.
/// The noise of 5 degrees makes every reading's angles (nearly) unique, so that a data-log
/// line names the reply it came from.
std::vector<std::string> simArgs(const std::string& delivery, int baud, double rate, long count) {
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
void runUntilSent(testing::SimulatorProcess& sim, std::size_t count,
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
void startOutput(ConsoleUnderTest& c, bool both) {
    c.click(both ? "ASCII" : "Hexx");
    runFor(std::chrono::milliseconds(200));  // the mode command reaches the sensor
    c.click("LX_shuchu");
}

int loss(const std::string& delivery, int baud, double rate, int count, bool both) {
    testing::SimulatorProcess sim;
    if (!sim.start(simArgs(delivery, baud, rate, count))) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    if (!c.open(baud)) {
        return 1;
    }
    DataLogWatcher log(c.drives.dataLog());
    DisplayWatcher display(c.form.console());
    startOutput(c, both);
    const auto expected = std::chrono::milliseconds(static_cast<long>(1000.0 * count / rate));
    runUntilSent(sim, static_cast<std::size_t>(count), std::chrono::milliseconds(600),
                 expected + std::chrono::seconds(15));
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
        if (display.seen.count(toUtf8(protocol::asciiDumpText(sent.bytes[i]))) ||
            display.seen.count(toUtf8(protocol::hexDumpText(sent.bytes[i])))) {
            ++onDisplayOnly;
            continue;
        }
        ++(sent.isLate(i) ? lostLate : lost);
    }
    Fields f("loss");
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
    f.add("period_ms", pollPeriodMs(baud), 0);
    f.add("latency_median_ms", quantile(m.latencyMs, 0.5));
    f.add("latency_p99_ms", quantile(m.latencyMs, 0.99));
    f.add("latency_max_ms", quantile(m.latencyMs, 1.0));
    f.add("max_rss_kb", maxRssKb());
    f.print();
    return 0;
}

/// Replies back to back at the line's limit for `seconds`: how many reach the data log, and
/// how long after their last byte, in reply times.
int stream(int baud, int seconds) {
    const double replyMs = 1000.0 * kBitsPerReply / baud;
    const long count = std::lround(1000.0 * seconds / replyMs);
    testing::SimulatorProcess sim;
    if (!sim.start(simArgs("stream", baud, 0, count))) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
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
        replyTimes.push_back(ms / replyMs);
    }
    const auto logged = std::count(m.logged.begin(), m.logged.end(), true);
    std::size_t lostLate = 0;
    for (std::size_t i = 0; i < sent.ns.size(); ++i) {
        lostLate += !m.logged[i] && sent.isLate(i) ? 1 : 0;
    }
    const double sentOnTime = static_cast<double>(sent.ns.size() - lostLate);
    Fields f("stream");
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

void addUsage(Fields& f, const ProcSample& a, const ProcSample& b) {
    f.add("cpu_percent", bench::cpuPercent(a, b), 3);
    f.add("wakeups_per_s", bench::wakeupsPerSecond(a, b), 1);
    f.add("threads", b.threads);
    f.add("wall_s", static_cast<double>(b.wallNs - a.wallNs) / 1e9);
}

/// The console's CPU and wake-ups while it takes readings for `seconds` (after one second of
/// warming up).
int cpu(const std::string& delivery, int baud, double rate, int seconds) {
    testing::SimulatorProcess sim;
    if (!sim.start(simArgs(delivery, baud, rate, 0))) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    if (!c.open(baud)) {
        return 1;
    }
    startOutput(c, false);
    runFor(std::chrono::seconds(1));
    const std::size_t linesBefore = c.dataLogLines();
    const ProcSample a = ProcSample::of();
    runFor(std::chrono::seconds(seconds));
    const ProcSample b = ProcSample::of();
    const std::size_t lines = c.dataLogLines() - linesBefore;
    sim.stop();
    Fields f("cpu");
    f.add("delivery", delivery);
    f.add("baud", baud);
    f.add("rate", rate, 1);
    f.add("logged_per_s",
          static_cast<double>(lines) / (static_cast<double>(b.wallNs - a.wallNs) / 1e9));
    addUsage(f, a, b);
    f.print();
    return 0;
}

/// The same for the reference reader, a child process, measured from here.
int reference(const std::string& delivery, int baud, double rate, int seconds,
              const std::string& reader) {
    testing::SimulatorProcess sim;
    if (!sim.start(simArgs(delivery, baud, rate, 0))) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }
    const protocol::CommandFrame a1 =
        protocol::buildCommandFrame(2, protocol::SensorCommand::ContinuousOutput);
    std::string command;
    for (std::uint8_t b : a1) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        command += hex;
    }
    std::string baudText = std::to_string(baud);
    std::vector<std::string> all = {reader, sim.link(), baudText, command};
    std::vector<char*> argv;
    for (std::string& s : all) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "bench: %s did not start\n", reader.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t txBefore = (sim.drain(), sim.linesStartingWith("tx ").size());
    const ProcSample a = ProcSample::of(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcSample b = ProcSample::of(pid);
    sim.drain();
    const std::size_t sentInWindow = sim.linesStartingWith("tx ").size() - txBefore;
    int status = 0;
    const bool ranThrough = waitpid(pid, &status, WNOHANG) == 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    sim.stop();
    if (!ranThrough) {
        std::fprintf(stderr, "bench: %s ended early\n", reader.c_str());
        return 1;
    }
    Fields f("reference");
    f.add("delivery", delivery);
    f.add("baud", baud);
    f.add("rate", rate, 1);
    f.add("sent_per_s",
          static_cast<double>(sentInWindow) / (static_cast<double>(b.wallNs - a.wallNs) / 1e9));
    addUsage(f, a, b);
    f.print();
    return 0;
}

/// CPU and wake-ups of the console while nothing arrives: with `portOpen` the port is open at
/// 9600 and the hex poller is on, otherwise the window is alone with the port closed.
int idle(int seconds, bool portOpen) {
    testing::SimulatorProcess sim;
    if (!sim.start({"--baud", "9600"})) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    c.form.show();
    if (portOpen) {
        if (!c.open(9600)) {
            return 1;
        }
        c.click("Hexx");
    }
    runFor(std::chrono::milliseconds(1000));
    if (portOpen && !c.port.portOpen()) {
        std::fprintf(stderr, "bench: the port did not stay open\n");
        return 1;
    }
    const ProcSample a = ProcSample::of();
    runFor(std::chrono::seconds(seconds));
    const ProcSample b = ProcSample::of();
    const bool stayedOpen = c.port.portOpen();
    sim.stop();
    Fields f(portOpen ? "idle" : "window");
    f.add("seconds", seconds);
    f.add("port_open_at_end", stayedOpen ? 1 : 0);
    addUsage(f, a, b);
    f.print();
    return 0;
}

/// Exec of `binary` (with TILTCAL_EXIT_WHEN_SHOWN: it ends right after its window is shown) to
/// its end, `runs` times; the median and the child's peak resident memory.
int startup(int runs, const std::string& binary) {
    ScratchDrives drives;
    const fs::path c = drives.dataLog().parent_path();
    setenv("TILTCAL_DRIVE_C", c.c_str(), 1);
    setenv("TILTCAL_DRIVE_F", (c.parent_path() / "F").c_str(), 1);
    setenv("TILTCAL_EXIT_WHEN_SHOWN", "1", 1);
    std::vector<double> ms;
    long maxRss = 0;
    for (int i = 0; i < runs; ++i) {
        const std::int64_t t0 = monotonicNs();
        const pid_t pid = fork();
        if (pid == 0) {
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage ru{};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "bench: %s did not run to its end\n", binary.c_str());
            return 1;
        }
        ms.push_back(static_cast<double>(monotonicNs() - t0) / 1e6);
        maxRss = std::max(maxRss, ru.ru_maxrss);
    }
    std::printf(
        "mode=startup runs=%d startup_median_ms=%.1f startup_min_ms=%.1f "
        "startup_max_ms=%.1f max_rss_kb=%ld\n",
        runs, quantile(ms, 0.5), quantile(ms, 0.0), quantile(ms, 1.0), maxRss);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tiltcal-bench-console loss DELIVERY BAUD RATE COUNT [both] | stream BAUD "
                 "SECONDS | cpu DELIVERY BAUD RATE SECONDS | reference DELIVERY BAUD RATE SECONDS "
                 "READER | idle SECONDS | window SECONDS | "
                 "startup RUNS BINARY\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    if (mode == "startup") {
        return argc == 4 ? startup(std::atoi(argv[2]), argv[3]) : usage();
    }
    if (mode == "reference") {
        return argc == 7 ? reference(argv[2], std::atoi(argv[3]), std::atof(argv[4]),
                                     std::atoi(argv[5]), argv[6])
                         : usage();
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (mode == "loss" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "both"))) {
        return loss(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]), argc == 7);
    }
    if (mode == "stream" && argc == 4) {
        return stream(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (mode == "cpu" && argc == 6) {
        return cpu(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
    }
    if ((mode == "idle" || mode == "window") && argc == 3) {
        return idle(std::atoi(argv[2]), mode == "idle");
    }
    return usage();
}
