// SPDX-License-Identifier: MIT
// The port numbering against station files of many entries (adapters seen over the years):
//
//   tiltcal-bench-ports list N CONSOLE   CONSOLE --list-ports with N entries in its settings
//                                        file (its own XDG_CONFIG_HOME); median of 5 runs, ms
//   tiltcal-bench-ports click N          the open click of the real window (offscreen, the real
//                                        port on a pseudo-terminal) with N entries: how long the
//                                        click's handler holds the window, and the time from the
//                                        click to the open port; 5 clicks, median and max
//   tiltcal-bench-ports number N         one numbering of a new adapter into N entries (a fake
//                                        device tree: this machine may have no adapter), which
//                                        reads the file under its lock and writes it once;
//                                        median of 5, ms
//
// Prints one line of key=value pairs. Nothing is asserted. POSIX only.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "console/calibration_form.h"
#include "protocol/station_clock.h"
#include "serial/port_map.h"
#include "serial/qt_serial_port.h"
#include "settings/program_settings.h"

extern char** environ;

using tiltcal::bench::maxOf;
using tiltcal::bench::median;
using tiltcal::bench::Result;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A station file of `entries` numbers from 3 up, each an adapter no longer plugged in.
bool writeStationFile(const QString& path, int entries) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray text = "[ports]\n";
    for (int n = 3; n < 3 + entries; ++n) {
        text += QByteArray::number(n) + "=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A" +
                QByteArray::number(n) + "-if00-port0\n";
    }
    return f.write(text) == text.size();
}

int list(int entries, const char* console) {
    QTemporaryDir config;
    if (!writeStationFile(config.filePath("tiltcal/tiltcal.conf"), entries)) {
        return 1;
    }
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.path().toStdString()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind("TILTCAL_", 0) != 0) {
            env.push_back(entry);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = console;
    std::string option = "--list-ports";
    char* argv[] = {program.data(), option.data(), nullptr};
    std::vector<double> ms;
    for (int round = 0; round < kRounds; ++round) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const auto start = Clock::now();
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) {
            return 1;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        ms.push_back(msSince(start));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 1;
        }
    }
    Result("list")
        .add("entries", entries)
        .add("median_ms", median(ms), 1)
        .add("max_ms", maxOf(ms), 1)
        .print();
    return 0;
}

int click(int entries) {
    const QString path = tiltcal::settings::programSettingsPath();
    if (!writeStationFile(path, entries)) {
        return 1;
    }
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return 1;
    }
    setenv("TILTCAL_COM1", ptsname(master), 1);
    tiltcal::serial::QtSerialPort port;
    tiltcal::SystemClock clock;
    tiltcal::console::CalibrationForm form(port, clock);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form)) {
        return 1;
    }
    std::vector<double> handler;
    std::vector<double> opened;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        QTest::mouseClick(form.controlWidget("Command1"), Qt::LeftButton);
        handler.push_back(msSince(start));
        if (!QTest::qWaitFor([&] { return port.portOpen(); }, 60000)) {
            std::fprintf(stderr, "bench: the port did not open: %s\n",
                         qPrintable(form.controlAs<QLabel>("Label22")->text()));
            return 1;
        }
        opened.push_back(msSince(start));
        port.close();
        // A new number typed: the next click takes the open branch again.
        form.controlAs<QLineEdit>("Text6")->setText(QString());
        form.controlAs<QLineEdit>("Text6")->setText(QStringLiteral("1"));
    }
    Result("click")
        .add("entries", entries)
        .add("handler_median_ms", median(handler), 1)
        .add("handler_max_ms", maxOf(handler), 1)
        .add("open_median_ms", median(opened), 1)
        .add("open_max_ms", maxOf(opened), 1)
        .print();
    return 0;
}

int number(int entries) {
    QTemporaryDir dir;
    const QString root = dir.path();
    QDir(root).mkpath("dev/serial/by-id");
    QFile(root + "/dev/ttyUSB0").open(QIODevice::WriteOnly);
    QFile::link("../../ttyUSB0",
                root + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_NEW-if00-port0");
    const QString station = dir.filePath("config/tiltcal.conf");
    std::vector<double> ms;
    for (int round = 0; round < kRounds; ++round) {
        if (!writeStationFile(station, entries)) {
            return 1;
        }
        tiltcal::serial::PortMap map(root, station, QProcessEnvironment());
        map.setSerialNodeTest([](const QString& node) { return QFileInfo(node).isFile(); });
        const auto start = Clock::now();
        const bool kept = static_cast<bool>(map.numberAdapters());
        const bool found = map.lookUp(3 + entries).found();
        ms.push_back(msSince(start));
        if (!kept || !found) {
            return 1;
        }
    }
    Result("number")
        .add("entries", entries)
        .add("median_ms", median(ms), 1)
        .add("max_ms", maxOf(ms), 1)
        .print();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tiltcal-bench-ports list N CONSOLE | click N | number N\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int entries = std::atoi(argv[2]);
    if (mode == "list" && argc == 4) {
        return list(entries, argv[3]);
    }
    // The program's settings file in a folder of this run only.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (mode == "click") {
        return click(entries);
    }
    if (mode == "number") {
        return number(entries);
    }
    return 2;
}
