// SPDX-License-Identifier: MIT
// Start-up to the mapped window, as an operator sees it: under an X server (DISPLAY), the time
// from the exec of a program to the X server mapping its first top-level window (a MapNotify on
// the root window; with no window manager the map request is the mapping).
//
//   tiltcal-bench-startup RUNS BINARY
//       BINARY is the console: TILTCAL_EXIT_WHEN_SHOWN ends it right after its window has been
//       shown, so the time to its end is measured too. RUNS runs, with C: and F: on scratch
//       folders (removed afterwards), so that each run takes the station's lock and writes its
//       data log as at a station; medians and the child's peak resident memory.
//   tiltcal-bench-startup --beside RUNS CONSOLE TERMINAL [ARG...]
//       The console beside another program with a window (a serial terminal), in the same run:
//       each round starts the console on a new station (C: and F: empty), the console on an
//       existing station (C: holding a station database with some runs, made beforehand by
//       the console itself) and TERMINAL with its ARGs, in an order that turns round by round.
//       None of them is asked to end by itself: each is measured to its first mapped window,
//       then sent SIGTERM (SIGKILL if it is still there after 5 s) and reaped before the next
//       starts. The console's settings and the terminal's are in scratch folders of their own;
//       each program runs once unmeasured first (so the terminal finds its settings file and
//       every binary is in the page cache). Medians of each and the console's against the
//       terminal's.
//
// Prints one JSON line.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;
using tiltcal::bench::median;

namespace {

/// The X server's connection, watching the root window for the mapping of top-level windows.
class MapWatch {
  public:
    MapWatch() : x_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(x_)) {
            return;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(x_, root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(x_);
        ok_ = true;
    }
    ~MapWatch() { xcb_disconnect(x_); }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    bool ok() const { return ok_; }
    /// Forgets what was mapped before.
    void drain() {
        while (xcb_generic_event_t* old = xcb_poll_for_event(x_)) {
            std::free(old);
        }
    }
    /// Waits for the next MapNotify; false when the connection ends first.
    bool waitForMap() {
        while (xcb_generic_event_t* e = xcb_wait_for_event(x_)) {
            const bool map = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
            std::free(e);
            if (map) {
                return true;
            }
        }
        return false;
    }

  private:
    xcb_connection_t* x_;
    bool ok_ = false;
};

pid_t spawn(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        // What the program prints is not the bench's: standard output carries only its line.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

/// Sends SIGTERM, then SIGKILL when `pid` has not ended within 5 s, and reaps it.
void endAndReap(pid_t pid) {
    kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// Exec of `args` to its first mapped window, in ms; the program is ended and reaped after.
/// -1 when it ended (or the X connection did) before mapping one.
double toMappedWindow(MapWatch& watch, const std::vector<std::string>& args) {
    watch.drain();
    const std::int64_t t0 = tiltcal::bench::monotonicNs();
    const pid_t pid = spawn(args);
    if (pid < 0) {
        return -1;
    }
    const bool mapped = watch.waitForMap();
    const double ms = tiltcal::bench::msSince(t0);
    endAndReap(pid);
    return mapped ? ms : -1;
}

/// The environment of the console on the station at `dir`: its drives and its settings.
void useStation(const fs::path& dir) {
    setenv("TILTCAL_DRIVE_C", (dir / "C").c_str(), 1);
    setenv("TILTCAL_DRIVE_F", (dir / "F").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
}

/// A station at `dir` with empty drives and a settings file naming it.
void makeStation(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir / "C");
    fs::create_directories(dir / "F");
    fs::create_directories(dir / "config" / "tiltcal");
    std::ofstream(dir / "config" / "tiltcal" / "tiltcal.conf") << "[station]\nname=bench\n";
}

/// Runs of the console on the station at `dir` until its database holds `runs` runs: each is
/// started, left until the database is there, and ended as a logout ends it (SIGTERM: the
/// window closes and the run ends as at a station).
bool makeRuns(const fs::path& dir, const std::string& console, int runs) {
    useStation(dir);
    const fs::path database = dir / "C" / "tiltcal" / "records.sqlite3";
    for (int i = 0; i < runs; ++i) {
        const pid_t pid = spawn({console});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(database) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        endAndReap(pid);
        if (!fs::exists(database)) {
            return false;
        }
    }
    return true;
}

struct Figures {
    std::vector<double> ms;
    void add(tiltcal::bench::Result& r, const std::string& name) const {
        r.add((name + "_median_ms").c_str(), median(ms), 1);
        r.add((name + "_min_ms").c_str(), *std::min_element(ms.begin(), ms.end()), 1);
        r.add((name + "_max_ms").c_str(), *std::max_element(ms.begin(), ms.end()), 1);
    }
};

int beside(int runs, const std::string& console, const std::vector<std::string>& terminal) {
    MapWatch watch;
    if (!watch.ok()) {
        std::fprintf(stderr, "tiltcal-bench-startup: no X server (DISPLAY)\n");
        return 1;
    }
    const fs::path dir = tiltcal::bench::scratchFolder("startup-beside");
    if (dir.empty()) {
        std::perror("tiltcal-bench-startup: mkdtemp");
        return 1;
    }
    unsetenv("TILTCAL_EXIT_WHEN_SHOWN");
    const fs::path fresh = dir / "new";
    const fs::path existing = dir / "existing";
    makeStation(existing);
    const bool made = makeRuns(existing, console, 3);
    const fs::path terminalConfig = dir / "terminal";
    fs::create_directories(terminalConfig);
    enum Case { New, Existing, Terminal };
    const auto once = [&](Case c) {
        switch (c) {
            case New:
                makeStation(fresh);
                useStation(fresh);
                return toMappedWindow(watch, {console});
            case Existing:
                useStation(existing);
                return toMappedWindow(watch, {console});
            case Terminal:
                setenv("XDG_CONFIG_HOME", terminalConfig.c_str(), 1);
                return toMappedWindow(watch, terminal);
        }
        return -1.0;
    };
    Figures figures[3];
    bool ok = made && once(Existing) >= 0 && once(Terminal) >= 0;
    for (int i = 0; ok && i < runs; ++i) {
        for (int k = 0; k < 3; ++k) {
            const Case c = static_cast<Case>((i + k) % 3);
            const double ms = once(c);
            ok = ok && ms >= 0;
            figures[c].ms.push_back(ms);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ok) {
        std::fprintf(stderr, "tiltcal-bench-startup: a program did not map its window%s\n",
                     made ? "" : " (the existing station's runs were not made)");
        return 1;
    }
    tiltcal::bench::Result r("startup_beside");
    r.add("runs", runs).add("terminal", fs::path(terminal.front()).filename().string());
    figures[New].add(r, "new");
    figures[Existing].add(r, "existing");
    figures[Terminal].add(r, "terminal");
    r.add("new_ratio", median(figures[New].ms) / median(figures[Terminal].ms), 3);
    r.add("existing_ratio", median(figures[Existing].ms) / median(figures[Terminal].ms), 3);
    r.print();
    return 0;
}

int exitWhenShown(int runs, const char* binary) {
    MapWatch watch;
    if (!watch.ok()) {
        std::fprintf(stderr, "tiltcal-bench-startup: no X server (DISPLAY)\n");
        return 1;
    }
    const fs::path drives = tiltcal::bench::scratchFolder("startup");
    if (drives.empty()) {
        std::perror("tiltcal-bench-startup: mkdtemp");
        return 1;
    }
    setenv("TILTCAL_DRIVE_C", (drives / "C").c_str(), 1);
    setenv("TILTCAL_DRIVE_F", (drives / "F").c_str(), 1);
    setenv("TILTCAL_EXIT_WHEN_SHOWN", "1", 1);
    std::vector<double> mapped, ended;
    long maxRss = 0;
    for (int i = 0; i < runs; ++i) {
        watch.drain();
        const std::int64_t t0 = tiltcal::bench::monotonicNs();
        const pid_t pid = spawn({binary});
        const bool map = pid > 0 && watch.waitForMap();
        const double mappedMs = tiltcal::bench::msSince(t0);
        int status = 0;
        rusage ru{};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0 || !map) {
            std::fprintf(stderr, "tiltcal-bench-startup: %s did not map its window and end\n",
                         binary);
            std::error_code ec;
            fs::remove_all(drives, ec);
            return 1;
        }
        ended.push_back(tiltcal::bench::msSince(t0));
        mapped.push_back(mappedMs);
        maxRss = std::max(maxRss, ru.ru_maxrss);
    }
    std::error_code ec;
    fs::remove_all(drives, ec);
    tiltcal::bench::Result("mapped")
        .add("runs", runs)
        .add("mapped_median_ms", median(mapped), 1)
        .add("mapped_min_ms", *std::min_element(mapped.begin(), mapped.end()), 1)
        .add("mapped_max_ms", *std::max_element(mapped.begin(), mapped.end()), 1)
        .add("ended_median_ms", median(ended), 1)
        .add("max_rss_kb", maxRss)
        .print();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc >= 5 && std::strcmp(argv[1], "--beside") == 0) {
        return beside(std::atoi(argv[2]), argv[3], std::vector<std::string>(argv + 4, argv + argc));
    }
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: tiltcal-bench-startup RUNS BINARY\n"
                     "       tiltcal-bench-startup --beside RUNS CONSOLE TERMINAL [ARG...]\n");
        return 2;
    }
    return exitWhenShown(std::atoi(argv[1]), argv[2]);
}
