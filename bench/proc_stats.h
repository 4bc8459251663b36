#pragma once
// What the kernel's scheduler charged a process, summed over all its threads: time on a CPU in
// nanoseconds (/proc/PID/task/*/schedstat, first field) and context switches, voluntary and
// involuntary (/proc/PID/task/*/status), the wake-ups of the process. Linux only. A thread that
// ends between two samples takes its figures with it; the benchmarks start none that do.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace tiltcal::bench
