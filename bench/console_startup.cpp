// SPDX-License-Identifier: MIT
// Start-up: exec of the program to its window shown.
#include "console_under_test.h"

namespace tiltcal::bench {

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
        ms.push_back(msSince(t0));
        maxRss = std::max(maxRss, ru.ru_maxrss);
    }
    Result("startup")
        .add("runs", runs)
        .add("startup_median_ms", quantile(ms, 0.5), 1)
        .add("startup_min_ms", quantile(ms, 0.0), 1)
        .add("startup_max_ms", quantile(ms, 1.0), 1)
        .add("max_rss_kb", maxRss)
        .print();
    return 0;
}

/// The same event loop with nothing of the console: an empty shown window and two precise

}  // namespace tiltcal::bench
