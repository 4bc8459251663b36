// SPDX-License-Identifier: MIT
#pragma once
// What the bench programs share: the process figures the kernel keeps, quantiles, a scratch
// folder, another station holding a file's lock, and the one form a run's result is printed in
// (a JSON object on one line, which scripts/bench collects and scripts/bench-tables renders).
//
// What the kernel's scheduler charged a process, summed over all its threads: time on a CPU in
// nanoseconds (/proc/PID/task/*/schedstat, first field) and context switches, voluntary and
// involuntary (/proc/PID/task/*/status), the wake-ups of the process. Linux only. A thread that
// ends between two samples takes its figures with it; the benchmarks start none that do.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#ifdef QT_CORE_LIB
#include <QObject>
#include <QTimer>
#endif

namespace tiltcal::bench {

inline std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct ProcSample {
    std::int64_t wallNs = 0;
    std::int64_t cpuNs = 0;
    long long switches = 0;
    int threads = 0;

    /// The process `pid` now; 0 is this process.
    static ProcSample of(pid_t pid = 0) {
        namespace fs = std::filesystem;
        ProcSample s;
        const fs::path tasks =
            fs::path("/proc") / (pid == 0 ? std::string("self") : std::to_string(pid)) / "task";
        std::error_code ec;
        for (const fs::directory_entry& task : fs::directory_iterator(tasks, ec)) {
            std::ifstream sched(task.path() / "schedstat");
            long long onCpu = 0;
            if (sched >> onCpu) {
                s.cpuNs += onCpu;
                ++s.threads;
            }
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                    s.switches += std::stoll(line.substr(line.find(':') + 1));
                }
            }
        }
        s.wallNs = monotonicNs();
        return s;
    }
};

/// Per cent of one core from `a` to `b`.
inline double cpuPercent(const ProcSample& a, const ProcSample& b) {
    const auto wall = static_cast<double>(b.wallNs - a.wallNs);
    return wall > 0 ? 100.0 * static_cast<double>(b.cpuNs - a.cpuNs) / wall : 0.0;
}

/// Context switches a second from `a` to `b`.
inline double wakeupsPerSecond(const ProcSample& a, const ProcSample& b) {
    const auto wall = static_cast<double>(b.wallNs - a.wallNs);
    return wall > 0 ? 1e9 * static_cast<double>(b.switches - a.switches) / wall : 0.0;
}

/// The value at fraction q of the values (nearest rank); NaN when there are none.
inline double quantile(std::vector<double> v, double q) {
    if (v.empty()) {
        return NAN;
    }
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

inline double median(std::vector<double> v) {
    return quantile(std::move(v), 0.5);
}

inline double maxOf(const std::vector<double>& v) {
    return quantile(v, 1.0);
}

/// Milliseconds from `fromNs` (monotonicNs) to now.
inline double msSince(std::int64_t fromNs) {
    return static_cast<double>(monotonicNs() - fromNs) / 1e6;
}

inline std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Lines ended by CR LF in `bytes`, as the data log and the factory record end them.
inline std::size_t crlfLines(const std::string& bytes) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find("\r\n"); at != std::string::npos;
         at = bytes.find("\r\n", at + 2)) {
        ++n;
    }
    return n;
}

/// A fresh folder /tmp/tiltcal-bench-NAME-XXXXXX with the drives C and F in it; empty when it
/// could not be made.
inline std::filesystem::path scratchFolder(const std::string& name) {
    std::string pattern = "/tmp/tiltcal-bench-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    const std::filesystem::path dir = pattern;
    std::filesystem::create_directories(dir / "C");
    std::filesystem::create_directories(dir / "F");
    return dir;
}

/// Starts `sim` (a testing::SimulatorProcess) with `args`; says so on stderr when it did not.
template <typename Simulator>
bool startSimulator(Simulator& sim, const std::vector<std::string>& args) {
    if (sim.start(args)) {
        return true;
    }
    std::fprintf(stderr, "bench: the simulator did not start\n");
    return false;
}

/// Another station: a child process that holds an exclusive flock on `file` from start() for
/// `seconds`, or until it is destroyed if that comes first. It lets go on its own time, so that
/// a window that never returns to its event loop while the lock is held still gets it back.
class LockHolder {
  public:
    bool start(const std::filesystem::path& file, int seconds) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
            char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            [[maybe_unused]] const ssize_t w = ::write(ready[1], &c, 1);
            pollfd until{done[0], POLLIN, 0};
            ::poll(&until, 1, seconds * 1000);  // the holder's end (EOF) or the time is up
            _exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char c = 'n';
        const bool held = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        return held;
    }
    /// Lets go now.
    void release() {
        if (done_ >= 0) {
            ::close(done_);
            done_ = -1;
            waitpid(pid_, nullptr, 0);
        }
    }
    ~LockHolder() { release(); }

  private:
    pid_t pid_ = -1;
    int done_ = -1;
};

#ifdef QT_CORE_LIB
/// The event loop's lag: a precise timer of `periodNs` whose every tick notes how much later
/// than one period after the previous tick it came, in ms. A window that stalls shows here.
class LagProbe {
  public:
    explicit LagProbe(std::int64_t periodNs) : periodNs_(periodNs) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(static_cast<int>(periodNs / 1'000'000));
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const std::int64_t now = monotonicNs();
            lagMs.push_back(
                static_cast<double>(std::max<std::int64_t>(0, now - last_ - periodNs_)) / 1e6);
            last_ = now;
        });
    }
    void start() {
        last_ = monotonicNs();
        timer_.start();
    }
    void stop() { timer_.stop(); }

    std::vector<double> lagMs;

  private:
    std::int64_t periodNs_;
    std::int64_t last_ = 0;
    QTimer timer_;
};
#endif

/// One run's result: a JSON object on one line, {"mode":"...", "key":value, ...}. Numbers that
/// are not finite are null.
class Result {
  public:
    explicit Result(const std::string& mode) { add("mode", mode); }
    Result& add(const char* key, const std::string& value) {
        std::string quoted = "\"";
        for (const char ch : value) {
            if (ch == '"' || ch == '\\') {
                quoted += '\\';
            }
            if (static_cast<unsigned char>(ch) < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", ch);
                quoted += esc;
                continue;
            }
            quoted += ch;
        }
        return raw(key, quoted + '"');
    }
    Result& add(const char* key, const char* value) { return add(key, std::string(value)); }
    Result& add(const char* key, double value, int decimals = 2) {
        if (!std::isfinite(value)) {
            return raw(key, "null");
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        return raw(key, text);
    }
    template <typename Int, typename = std::enable_if_t<std::is_integral_v<Int>>>
    Result& add(const char* key, Int value) {
        return raw(key, std::to_string(value));
    }
    void print() const {
        std::printf("{%s}\n", body_.c_str());
        std::fflush(stdout);
    }

  private:
    Result& raw(const char* key, const std::string& json) {
        body_ += (body_.empty() ? "\"" : ",\"") + std::string(key) + "\":" + json;
        return *this;
    }
    std::string body_;
};

}  // namespace tiltcal::bench
