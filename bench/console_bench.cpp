// The console against the simulated sensor, measured: intake at one rate, idle cost, start-up of
// the built console. Runs the real window (CalibrationForm) with the real serial port
// (QtSerialPort over the simulator's pseudo-terminal) and the real record files
// (RecordFilesBinding over scratch drive roots), offscreen.
//
//   tiltcal-bench-console intake BAUD COUNT [MS]  the simulator streams COUNT readings at BAUD,
//                                              two poll periods (and MS more) between replies
//   tiltcal-bench-console idle SECONDS         port open, hex poller on, no traffic
//   tiltcal-bench-console window SECONDS       window only: Timer4, port closed
//   tiltcal-bench-console timers SECONDS       no console: an empty window, a 1 ms and a 3 ms
//                                              timer doing nothing (the platform's floor)
//   tiltcal-bench-console sleeps SECONDS       no Qt: sleeps to a 1 ms and a 3 ms schedule
//   tiltcal-bench-console startup RUNS BINARY  exec of BINARY to its window shown
//
// Each prints one line of key=value pairs (scripts/bench makes the table).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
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
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "protocol/clock.h"
#include "protocol/reply_frame.h"
#include "records/drive_roots.h"
#include "serial/pollers.h"
#include "serial/qt_serial_port.h"
#include "support/sim_process.h"

namespace fs = std::filesystem;
using namespace tiltcal;

namespace {

constexpr int kBitsPerReply = 150;  // 15 bytes of 10 bits

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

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

double cpuPercent(const Usage& from, const Usage& to) {
    const auto wall = static_cast<double>(to.wallNs - from.wallNs);
    return wall > 0 ? 100.0 * static_cast<double>(to.cpuNs - from.cpuNs) / wall : 0.0;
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

/// Bytes of a hex text such as "AA AA C 2 0 ..." (one or two digits a byte).
std::vector<int> hexBytes(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        out.push_back(static_cast<int>(std::strtol(word.c_str(), nullptr, 16)));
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

/// The real port, passed through, noting the size and time of every take of the waiting bytes:
/// a batch of any size but 15 is a reply taken in pieces or with another one.
class TracingPort final : public serial::SerialPort {
  public:
    TracingPort() {
        port_.setHangUpHandler([this](const serial::PortError& e) { reportHangUp(e); });
        port_.setArrivalHandler([this] { reportArrival(); });
        takes.reserve(1 << 16);
        counts.reserve(1 << 18);
    }
    int commPort() const override { return port_.commPort(); }
    void setCommPort(int number) override { port_.setCommPort(number); }
    Text settings() const override { return port_.settings(); }
    void setSettings(const Text& settings) override { port_.setSettings(settings); }
    bool portOpen() const override { return port_.portOpen(); }
    serial::PortResult open() override { return port_.open(); }
    void close() override { port_.close(); }
    int inBufferCount() override {
        const int n = port_.inBufferCount();
        counts.push_back({monotonicNs(), static_cast<std::size_t>(n)});
        return n;
    }
    std::size_t input(std::vector<std::uint8_t>& out) override {
        const std::size_t n = port_.input(out);
        takes.push_back({monotonicNs(), n});
        return n;
    }
    using serial::SerialPort::output;
    serial::PortResult output(const std::uint8_t* data, std::size_t size) override {
        return port_.output(data, size);
    }

    struct Take {
        std::int64_t ns;
        std::size_t bytes;
    };
    std::vector<Take> takes;
    std::vector<Take> counts;

  private:
    serial::QtSerialPort port_;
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
        return serial::baudOfSettings(port.settings()) == baud;
    }

    TracingPort port;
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

int intake(int baud, int count, double extraGapMs) {
    const auto period = serial::pollPeriodForBaud(baud);
    const double replyMs = 1000.0 * kBitsPerReply / baud;
    // The fastest rate that leaves at least two poller periods (and extraGapMs) between replies.
    const int rate = static_cast<int>(
        std::floor(1000.0 / (replyMs + 2.0 * static_cast<double>(period.count()) + extraGapMs)));

    testing::SimulatorProcess sim;
    if (!sim.start({"--baud", std::to_string(baud), "--rate", std::to_string(rate), "--count",
                    std::to_string(count), "--log-replies"})) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    c.form.show();
    c.click("Command1");
    if (!c.port.portOpen() || !c.pickRate(baud)) {
        std::fprintf(stderr, "bench: port not open or rate not picked\n");
        return 1;
    }

    // Every data-log line, stamped right after its append returns, with the reading's bytes.
    struct Logged {
        std::int64_t ns;
        Text hex;
    };
    std::vector<Logged> logged;
    logged.reserve(static_cast<std::size_t>(count));
    QEventLoop loop;
    console::Console& console = c.form.console();
    auto append = console.hooks.appendDataLogLine;
    console.hooks.appendDataLogLine = [&](console::RunState& state,
                                          const console::AngleTexts& angles) {
        append(state, angles);
        logged.push_back({monotonicNs(), console.display().label1});
        if (logged.size() >= static_cast<std::size_t>(count)) {
            loop.quit();
        }
    };

    c.click("Hexx");
    runFor(std::chrono::milliseconds(200));  // the mode command reaches the sensor
    c.port.takes.clear();
    c.port.counts.clear();
    const Usage before = Usage::now();
    c.click("LX_shuchu");
    // Ends when every reading is in the data log; with readings lost, once the stream is over
    // and nothing more came for half a second.
    const std::int64_t start = monotonicNs();
    const std::int64_t expectedNs = 1'000'000'000LL * count / rate;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const std::int64_t now = monotonicNs();
        const std::int64_t last = logged.empty() ? start : logged.back().ns;
        if ((now - start > expectedNs && now - last > 500'000'000) ||
            now - start > expectedNs + 10'000'000'000LL) {
            loop.quit();
        }
    });
    watch.start(100);
    loop.exec();
    watch.stop();
    const Usage after = Usage::now();
    runFor(std::chrono::milliseconds(100));  // a stray late line would still be counted

    // What the simulator sent.
    const auto quiet = std::chrono::milliseconds(500);
    for (std::size_t seen = 0;;) {
        sim.waitForLine("exit ", quiet);
        const std::size_t now = sim.linesStartingWith("tx ").size();
        if (now >= static_cast<std::size_t>(count) || now == seen) {
            break;
        }
        seen = now;
    }
    std::vector<std::pair<std::int64_t, std::vector<int>>> sent;
    for (const std::string& line : sim.linesStartingWith("tx ")) {
        const std::size_t space = line.find(' ', 3);
        sent.emplace_back(std::stoll(line.substr(3, space - 3)), hexBytes(line.substr(space + 1)));
    }
    sim.stop();

    std::ifstream file(c.drives.dataLog(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), {});
    std::size_t inLog = 0;
    for (std::size_t at = content.find("\r\n"); at != std::string::npos;
         at = content.find("\r\n", at + 2)) {
        ++inLog;
    }

    // Timer3's ticks, from the port: each tick reads the count one to three times in a row.
    std::vector<std::int64_t> ticks;
    for (const TracingPort::Take& t : c.port.counts) {
        if (ticks.empty() || t.ns - ticks.back() > 200'000) {
            ticks.push_back(t.ns);
        }
    }
    // Each logged reading matched, in order, with the reply it came from.
    std::vector<double> latencyMs;
    std::vector<bool> taken(sent.size(), false);
    std::size_t next = 0;
    for (const Logged& l : logged) {
        const std::vector<int> bytes = hexBytes(toUtf8(l.hex));
        while (next < sent.size() && sent[next].second != bytes) {
            ++next;
        }
        if (next == sent.size()) {
            break;
        }
        latencyMs.push_back(static_cast<double>(l.ns - sent[next].first) / 1e6);
        taken[next] = true;
        ++next;
    }

    // Why each lost reply was lost. The poller takes a reply at its second tick after the last
    // byte, so it needs two ticks between that byte and the first byte of the next reply. When
    // the simulator itself left less than two periods there (its writer woke late), or the
    // console's ticks came too late to fit two in, the platform's timing lost it; with two
    // ticks in that window the console lost it.
    const double byteNs = 1e9 * 10.0 / baud;
    const auto periodNs = static_cast<double>(std::chrono::nanoseconds(period).count());
    std::size_t lostShortGap = 0, lostLateTicks = 0, lostConsole = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (taken[i]) {
            continue;
        }
        // The reply before a lost one, or this one, may have been the one held up.
        bool shortGap = false, lateTicks = false;
        for (std::size_t k = (i == 0 ? 0 : i - 1); k <= i && k + 1 < sent.size(); ++k) {
            const double last = static_cast<double>(sent[k].first);
            const double firstOfNext = static_cast<double>(sent[k + 1].first) - 14 * byteNs;
            if (firstOfNext - last < 2 * periodNs) {
                shortGap = true;
                continue;
            }
            const auto inWindow = std::count_if(ticks.begin(), ticks.end(), [&](std::int64_t t) {
                return static_cast<double>(t) > last && static_cast<double>(t) < firstOfNext;
            });
            if (inWindow < 2) {
                lateTicks = true;
            }
        }
        if (shortGap) {
            ++lostShortGap;
        } else if (lateTicks) {
            ++lostLateTicks;
        } else {
            ++lostConsole;
        }
        if (qEnvironmentVariableIsSet("TILTCAL_BENCH_TRACE") && i > 0) {
            // The counts seen from the last byte of the reply before to the next reply.
            const std::int64_t from = sent[i - 1].first - 3'000'000;
            const std::int64_t to = i + 1 < sent.size() ? sent[i + 1].first : from + 40'000'000;
            std::fprintf(stderr, "lost reply %zu (%s):", i,
                         shortGap    ? "short gap"
                         : lateTicks ? "late ticks"
                                     : "console");
            for (const TracingPort::Take& t : c.port.counts) {
                if (t.ns >= from && t.ns <= to) {
                    std::fprintf(stderr, " %.2f:%zu",
                                 static_cast<double>(t.ns - sent[i - 1].first) / 1e6, t.bytes);
                }
            }
            for (std::size_t k = i - 1; k <= i + 1 && k < sent.size(); ++k) {
                std::fprintf(stderr, " | tx%zu at %.2f", k,
                             static_cast<double>(sent[k].first - sent[i - 1].first) / 1e6);
            }
            std::fprintf(stderr, "\n");
        }
    }

    // Timer3's ticks: how far apart they came, against the period asked for.
    std::vector<double> gapsMs;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        gapsMs.push_back(static_cast<double>(ticks[i] - ticks[i - 1]) / 1e6);
    }
    // How late each tick came after the time its timer was due: a periodic timer is due one
    // period after it was last due, or one period after a tick that came more than a period
    // late.
    std::vector<double> lateMs;
    if (!ticks.empty()) {
        const std::int64_t p = std::chrono::nanoseconds(period).count();
        std::int64_t due = ticks.front();
        for (std::size_t i = 1; i < ticks.size(); ++i) {
            due = due + p < ticks[i - 1] ? ticks[i - 1] + p : due + p;
            lateMs.push_back(static_cast<double>(ticks[i] - due) / 1e6);
        }
    }
    // The simulator's own pacing: replies that came closer than asked (its writer descheduled
    // and catching up) leave the console less than two periods between them.
    double txIntervalMinMs = NAN;
    std::size_t txTooClose = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        const double ms = static_cast<double>(sent[i].first - sent[i - 1].first) / 1e6;
        txIntervalMinMs = std::isnan(txIntervalMinMs) ? ms : std::min(txIntervalMinMs, ms);
        if (ms < replyMs + 2.0 * static_cast<double>(period.count())) {
            ++txTooClose;
        }
    }
    std::size_t brokenTakes = 0;
    std::string brokenSizes;
    for (const TracingPort::Take& t : c.port.takes) {
        if (t.bytes != protocol::kReplySize) {
            ++brokenTakes;
            if (brokenSizes.size() < 60) {
                brokenSizes += (brokenSizes.empty() ? "" : ",") + std::to_string(t.bytes);
            }
        }
    }

    const auto perSecond = [](std::size_t n, std::int64_t fromNs, std::int64_t toNs) {
        return n > 1 && toNs > fromNs
                   ? static_cast<double>(n - 1) * 1e9 / static_cast<double>(toNs - fromNs)
                   : 0.0;
    };
    const double sentRate =
        sent.empty() ? 0.0 : perSecond(sent.size(), sent.front().first, sent.back().first);
    const double loggedRate =
        logged.empty() ? 0.0 : perSecond(logged.size(), logged.front().ns, logged.back().ns);
    Fields f("intake");
    f.add("baud", baud);
    f.add("period_ms", static_cast<long long>(period.count()));
    f.add("extra_gap_ms", extraGapMs);
    f.add("rate_asked", rate);
    f.add("sent", sent.size());
    f.add("logged", inLog);
    f.add("lost", static_cast<long long>(sent.size()) - static_cast<long long>(inLog));
    f.add("unmatched", logged.size() - latencyMs.size());
    f.add("line_limit", static_cast<double>(baud) / kBitsPerReply, 1);
    f.add("sent_per_s", sentRate);
    f.add("logged_per_s", loggedRate);
    f.add("latency_median_ms", quantile(latencyMs, 0.5));
    f.add("latency_p99_ms", quantile(latencyMs, 0.99));
    f.add("latency_max_ms", quantile(latencyMs, 1.0));
    f.add("cpu_percent", cpuPercent(before, after));
    f.add("wall_s", static_cast<double>(after.wallNs - before.wallNs) / 1e9);
    f.add("max_rss_kb", Usage::now().maxRssKb);
    f.add("tick_min_ms", quantile(gapsMs, 0.0));
    f.add("tick_p1_ms", quantile(gapsMs, 0.01));
    f.add("tick_median_ms", quantile(gapsMs, 0.5));
    f.add("tick_p99_ms", quantile(gapsMs, 0.99));
    f.add("tick_max_ms", quantile(gapsMs, 1.0));
    f.add("late_median_ms", quantile(lateMs, 0.5), 3);
    f.add("late_p90_ms", quantile(lateMs, 0.9), 3);
    f.add("late_p99_ms", quantile(lateMs, 0.99), 3);
    f.add("lost_short_gap", lostShortGap);
    f.add("lost_late_ticks", lostLateTicks);
    f.add("lost_console", lostConsole);
    f.add("broken_takes", brokenTakes);
    f.add("broken_sizes", brokenSizes.empty() ? std::string("-") : brokenSizes);
    f.add("tx_interval_min_ms", txIntervalMinMs);
    f.add("tx_too_close", txTooClose);
    f.print();
    return 0;
}

/// CPU of the console while nothing arrives: with `portOpen` the port is open at 9600 and the
/// hex poller runs (Timer3 and Timer4), otherwise only Timer4 runs.
int idle(int seconds, bool portOpen) {
    testing::SimulatorProcess sim;
    if (!sim.start({"--baud", "9600"})) {
        std::fprintf(stderr, "bench: the simulator did not start\n");
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    c.form.show();
    if (portOpen) {
        c.click("Command1");
        c.click("Hexx");
        if (!c.port.portOpen() || !c.form.console().timer3Enabled()) {
            std::fprintf(stderr, "bench: port not open or hex poller off\n");
            return 1;
        }
    }
    runFor(std::chrono::milliseconds(500));
    const Usage before = Usage::now();
    runFor(std::chrono::seconds(seconds));
    const Usage after = Usage::now();
    sim.stop();
    std::printf("mode=%s seconds=%d cpu_percent=%.3f switches_per_s=%.0f\n",
                portOpen ? "idle" : "window", seconds, cpuPercent(before, after),
                static_cast<double>(after.switches - before.switches) /
                    (static_cast<double>(after.wallNs - before.wallNs) / 1e9));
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

/// The same event loop with nothing of the console: an empty shown window and two precise
/// timers of 1 ms and 3 ms whose ticks do nothing. What the platform charges for the ticks alone.
int timersOnly(int seconds) {
    QWidget window;
    window.show();
    QTimer t1ms, t3ms;
    int ticks = 0;
    for (QTimer* t : {&t1ms, &t3ms}) {
        t->setTimerType(Qt::PreciseTimer);
        QObject::connect(t, &QTimer::timeout, [&ticks] { ++ticks; });
    }
    t1ms.start(1);
    t3ms.start(3);
    runFor(std::chrono::milliseconds(500));
    const int ticksBefore = ticks;
    const Usage before = Usage::now();
    runFor(std::chrono::seconds(seconds));
    const Usage after = Usage::now();
    const double wall = static_cast<double>(after.wallNs - before.wallNs) / 1e9;
    std::printf("mode=timers seconds=%d cpu_percent=%.3f switches_per_s=%.0f ticks_per_s=%.0f\n",
                seconds, cpuPercent(before, after),
                static_cast<double>(after.switches - before.switches) / wall,
                static_cast<double>(ticks - ticksBefore) / wall);
    return 0;
}

/// No Qt at all: one thread sleeping to the next due time of a 1 ms and a 3 ms schedule. What
/// the machine charges for waking up that often.
int sleepsOnly(int seconds) {
    const std::int64_t start = monotonicNs();
    const std::int64_t end = start + seconds * 1'000'000'000LL;
    std::int64_t due1 = start + 1'000'000, due3 = start + 3'000'000;
    long wakeups = 0;
    std::vector<double> lateMs;
    lateMs.reserve(static_cast<std::size_t>(seconds) * 1400);
    const Usage before = Usage::now();
    for (std::int64_t now = start; now < end; now = monotonicNs()) {
        const std::int64_t due = std::min(due1, due3);
        const timespec ts{static_cast<time_t>(due / 1'000'000'000),
                          static_cast<long>(due % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        ++wakeups;
        now = monotonicNs();
        lateMs.push_back(static_cast<double>(now - due) / 1e6);
        // As a periodic timer: the next due time from the last one, never in the past.
        while (due1 <= now) {
            due1 += 1'000'000;
        }
        while (due3 <= now) {
            due3 += 3'000'000;
        }
    }
    const Usage after = Usage::now();
    const double wall = static_cast<double>(after.wallNs - before.wallNs) / 1e9;
    std::printf(
        "mode=sleeps seconds=%d cpu_percent=%.3f wakeups_per_s=%.0f late_median_ms=%.3f "
        "late_p90_ms=%.3f late_p99_ms=%.3f\n",
        seconds, cpuPercent(before, after), static_cast<double>(wakeups) / wall,
        quantile(lateMs, 0.5), quantile(lateMs, 0.9), quantile(lateMs, 0.99));
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tiltcal-bench-console intake BAUD COUNT [EXTRA_GAP_MS] | idle SECONDS | "
                 "window SECONDS "
                 "| timers SECONDS | sleeps SECONDS | startup RUNS BINARY\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    if (mode == "sleeps") {
        return sleepsOnly(std::atoi(argv[2]));
    }
    if (mode == "startup") {
        return argc == 4 ? startup(std::atoi(argv[2]), argv[3]) : usage();
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (mode == "intake" && (argc == 4 || argc == 5)) {
        return intake(std::atoi(argv[2]), std::atoi(argv[3]), argc == 5 ? std::atof(argv[4]) : 0.0);
    }
    if (mode == "timers" && argc == 3) {
        return timersOnly(std::atoi(argv[2]));
    }
    if ((mode == "idle" || mode == "window") && argc == 3) {
        return idle(std::atoi(argv[2]), mode == "idle");
    }
    return usage();
}
