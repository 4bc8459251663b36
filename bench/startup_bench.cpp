// SPDX-License-Identifier: MIT
// Start-up to the mapped window, as an operator sees it: under an X server (DISPLAY), the time
// from the exec of BINARY to the X server mapping its first top-level window (a MapNotify on the
// root window; with no window manager the map request is the mapping), and to the program's
// end, which TILTCAL_EXIT_WHEN_SHOWN brings right after the window has been shown. RUNS runs,
// with C: and F: on scratch folders (removed afterwards), so that each run takes the station's
// lock and writes its data log as at a station; medians and the child's peak resident memory.
// Prints one line of key=value pairs.
//
//   tiltcal-bench-startup RUNS BINARY
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

using tiltcal::bench::median;

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tiltcal-bench-startup RUNS BINARY\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const char* binary = argv[2];
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "tiltcal-bench-startup: no X server (DISPLAY)\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);
    const std::filesystem::path drives = tiltcal::bench::scratchFolder("startup");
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
        while (xcb_generic_event_t* old = xcb_poll_for_event(x)) {
            std::free(old);
        }
        const std::int64_t t0 = tiltcal::bench::monotonicNs();
        const pid_t pid = fork();
        if (pid == 0) {
            execl(binary, binary, static_cast<char*>(nullptr));
            _exit(127);
        }
        double mappedMs = -1;
        while (xcb_generic_event_t* e = xcb_wait_for_event(x)) {
            const bool map = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
            std::free(e);
            if (map) {
                mappedMs = tiltcal::bench::msSince(t0);
                break;
            }
        }
        int status = 0;
        rusage ru{};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0 || mappedMs < 0) {
            std::fprintf(stderr, "tiltcal-bench-startup: %s did not map its window and end\n",
                         binary);
            std::error_code ec;
            std::filesystem::remove_all(drives, ec);
            return 1;
        }
        ended.push_back(tiltcal::bench::msSince(t0));
        mapped.push_back(mappedMs);
        maxRss = std::max(maxRss, ru.ru_maxrss);
    }
    xcb_disconnect(x);
    std::error_code ec;
    std::filesystem::remove_all(drives, ec);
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
