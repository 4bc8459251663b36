// SPDX-License-Identifier: MIT
// The console against the simulated sensor, measured from outside: what reaches the data log
// (each line stamped when it is in the file) and the character display, and what the kernel's
// scheduler charged the process. Runs the real window (CalibrationForm) with the real serial
// port (QtSerialPort over the simulator's pseudo-terminal) and the real record files
// (RecordFilesBinding over scratch drive roots), offscreen.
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
//   timers SECONDS                         no console: an empty window, a 1 ms and a 3 ms
//                                          timer doing nothing (the platform's floor)
//   sleeps SECONDS                         no Qt: sleeps to a 1 ms and a 3 ms schedule
//   startup RUNS BINARY                    exec of BINARY to its window shown
//   burst BAUD RATE PER BURSTS             bursts of PER readings at RATE a second: the last
//                                          reading of each on the screen, paints a second
//   ascii DELIVERY BAUD GAP COUNT LAYOUT   ASCII readings GAP byte times apart, the layout named
//                                          ("width") or not ("none"): shown, twice, made up
//
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console_under_test.h"

using namespace tiltcal::bench;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tiltcal-bench-console loss DELIVERY BAUD RATE COUNT [both] | stream BAUD "
                 "SECONDS | cpu DELIVERY BAUD RATE SECONDS | reference DELIVERY BAUD RATE SECONDS "
                 "READER | idle SECONDS | window SECONDS | timers SECONDS | sleeps SECONDS | "
                 "startup RUNS BINARY | burst BAUD RATE PER BURSTS | ascii DELIVERY BAUD GAP COUNT "
                 "LAYOUT\n");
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
    if (mode == "burst" && argc == 6) {
        return burst(std::atoi(argv[2]), std::atof(argv[3]), std::atoi(argv[4]),
                     std::atoi(argv[5]));
    }
    if (mode == "ascii" && argc == 7) {
        return ascii(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]), argv[6]);
    }
    if (mode == "timers" && argc == 3) {
        return timersOnly(std::atoi(argv[2]));
    }
    if ((mode == "idle" || mode == "window") && argc == 3) {
        return idle(std::atoi(argv[2]), mode == "idle");
    }
    return usage();
}
