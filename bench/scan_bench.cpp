// SPDX-License-Identifier: MIT
// The bus scan against the simulated sensor, over the real serial port on the simulator's
// pseudo-terminal, for the scan's targets:
//
//   tiltcal-bench-scan silent BAUD   one rate, addresses 0-255, nobody answering: the time the
//                                    scan takes against 256 x (frame time + wait)
//   tiltcal-bench-scan first BAUD    a sensor at address 0 of the current rate: the time from
//                                    the scan's start to the sensor listed
//
// "Nobody answering" is a sensor at another rate (1200 baud, or 2400 when BAUD is 1200): on the
// line it is the same silence. Prints one line of key=value pairs.
#include <time.h>

#include <QCoreApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "protocol/station_clock.h"
#include "scan/bus_scan.h"
#include "scan/command_line_scan.h"
#include "serial/qt_serial_port.h"
#include "support/sim_process.h"

using namespace tiltcal;

namespace {

std::int64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int usage() {
    std::fprintf(stderr, "usage: tiltcal-bench-scan silent|first BAUD\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        return usage();
    }
    const std::string mode = argv[1];
    const int baud = std::atoi(argv[2]);
    if ((mode != "silent" && mode != "first") ||
        scan::parseRates(fromUtf8(argv[2])) == std::nullopt) {
        return usage();
    }
    const bool silent = mode == "silent";
    const int sensorBaud = silent ? (baud == 1200 ? 2400 : 1200) : baud;
    testing::SimulatorProcess sim;
    if (!sim.start({"--address", silent ? "37" : "0", "--baud", std::to_string(sensorBaud)})) {
        std::fprintf(stderr, "tiltcal-bench-scan: the simulator did not start\n");
        return 1;
    }
    setenv("TILTCAL_COM9", sim.link().c_str(), 1);
    serial::QtSerialPort port;
    port.setCommPort(9);
    port.setSettings(serial::PortSettings{baud});
    if (port.open()) {
        std::fprintf(stderr, "tiltcal-bench-scan: the port did not open\n");
        return 1;
    }
    SystemClock clock;
    scan::BusScan busScan(port, clock);
    scan::ScanPlan plan;
    plan.rates = {baud};
    const std::int64_t began = monotonicUs();
    std::int64_t listedAt = -1;
    if (busScan.start(plan)) {
        return 1;
    }
    scan::runScanToEnd(busScan, port, clock, [&] {
        if (listedAt < 0 && !busScan.found().empty()) {
            listedAt = monotonicUs();
            busScan.cancel();  // the rest of the addresses would add nothing here
        }
    });
    const std::int64_t ended = monotonicUs();
    port.close();
    const double expectedMs =
        static_cast<double>(scan::silentAddressCost(baud).count()) * 256 / 1000.0;
    const double tookMs = static_cast<double>(ended - began) / 1000.0;
    if (silent) {
        tiltcal::bench::Result("silent")
            .add("baud", baud)
            .add("addresses", 256)
            .add("found", busScan.found().size())
            .add("took_ms", tookMs, 1)
            .add("expected_ms", expectedMs, 1)
            .add("frame_ms",
                 static_cast<double>(scan::lineTime(protocol::kPlainFrameSize, baud).count()) /
                     1000.0,
                 3)
            .add("wait_ms", static_cast<double>(scan::replyWait(baud).count()) / 1000.0, 3)
            .add("ratio", tookMs / expectedMs, 4)
            .print();
    } else {
        tiltcal::bench::Result("first")
            .add("baud", baud)
            .add("found", busScan.found().size())
            .add("listed_ms", listedAt < 0 ? -1.0 : static_cast<double>(listedAt - began) / 1000.0,
                 1)
            .add("took_ms", tookMs, 1)
            .print();
    }
    return 0;
}
