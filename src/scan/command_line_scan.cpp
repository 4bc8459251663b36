// SPDX-License-Identifier: MIT
#include "scan/command_line_scan.h"

#include <QEventLoop>
#include <QTimer>
#include <algorithm>

#include "console/toolkit.h"
#include "scan/bus_scan.h"
#include "serial/intake.h"

namespace tiltcal::scan {

namespace {

// Runs a bus scan to its end without a window: found sensors go to `out`, while progress, refusals
// and the outcome go to `err`. The options are checked before the port is numbered or opened, so a
// usage error leaves it alone. Then the port is opened, the scan is started on it, and
// runScanToEnd() steps it on two wake-ups: bytes arriving and the scan's next deadline. A callback
// after each step prints what is new. Once opened, the port is closed again before the exit status
// is returned.
void print(std::FILE* to, const Text& text) {
    const std::string bytes = toUtf8(text) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), to);
    std::fflush(to);
}

int usage(std::FILE* err, const Text& why) {
    print(err, U"tiltcal: " + why);
    print(err, U"用法: tiltcal --scan-port 串口号 [--rates 波特率,...] [--addresses 起-止]");
    return kExitUsage;
}

}  // namespace

void runScanToEnd(BusScan& scan, serial::SerialPort& port, const Clock& clock,
                  const std::function<void()>& afterStep) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    auto after = [&] {
        if (afterStep) {
            afterStep();
        }
        // No deadline means the scan is over. afterStep has already run, so the wait is measured
        // from the present and the time it spent printing is not added.
        if (const std::optional<MonotonicTime> due = scan.deadline()) {
            // QTimer counts whole milliseconds: round up, never early.
            const auto ms =
                std::chrono::ceil<std::chrono::milliseconds>(*due - clock.monotonicNow());
            // Starting a running timer restarts it, so at most one wake-up is pending. 2.3 ms left
            // gives 3 ms; a deadline 4.2 ms past gives -4, raised to 0 to fire on the next turn of
            // the loop.
            timer.start(std::max(ms, std::chrono::milliseconds(0)));
        } else {
            loop.quit();
        }
    };
    // The handler captures locals by reference, so it must be taken off before this function
    // returns.
    port.setArrivalHandler([&] {
        scan.bytesArrived();
        after();
    });
    QObject::connect(&timer, &QTimer::timeout, [&] {
        scan.timePassed();
        after();
    });
    after();
    // A scan that ended at once must not enter the loop: quit() before exec() has no effect, and
    // nothing would be left to end the wait.
    if (scan.active()) {
        loop.exec();
    }
    // A sensor that answers after the end is no longer listened to.
    port.setArrivalHandler({});
}

int runCommandLineScan(serial::SerialPort& port, const Clock& clock, const ScanRequest& request,
                       std::FILE* out, std::FILE* err) {
    if (!request.port) {
        return usage(err, U"--rates 和 --addresses 只能与 --scan-port 一起用");
    }
    bool ok = false;
    const int number = request.port->trimmed().toInt(&ok);
    if (!ok || number < 1 || number > 32767) {
        return usage(err, U"串口号须为 1 到 32767 的整数：" + console::fromQString(*request.port));
    }
    ScanPlan plan = defaultPlan(port.settings().baud);
    if (request.rates) {
        const std::optional<std::vector<int>> rates =
            parseRates(console::fromQString(request.rates->trimmed()));
        if (!rates) {
            return usage(err,
                         U"波特率须为 1200、2400、4800、9600、19200、38400 中的一个或几个，"
                         U"以逗号分隔，各一次：" +
                             console::fromQString(*request.rates));
        }
        plan.rates = *rates;
    }
    if (request.addresses &&
        !parseAddresses(console::fromQString(request.addresses->trimmed()), plan)) {
        return usage(err, U"地址须为 0 到 255，写成 起-止（如 0-255）或一个地址：" +
                              console::fromQString(*request.addresses));
    }

    port.setCommPort(number);
    if (const serial::PortResult failure = port.open()) {
        Text text = failure->text;
        if (const Text detail = port.failureDetail(*failure); !detail.empty()) {
            text += U"：" + detail;
        }
        print(err, U"tiltcal: " + text);
        return kExitPortFailed;
    }

    BusScan scan(port, clock);
    if (const std::optional<Text> refused = scan.start(plan)) {
        print(err, U"tiltcal: " + *refused);
        port.close();
        return kExitPortFailed;
    }
    int rateShown = 0;
    std::size_t foundShown = 0;
    runScanToEnd(scan, port, clock, [&] {
        const ScanProgress p = scan.progress();
        if (scan.active() && p.baud != rateShown) {
            rateShown = p.baud;
            print(err, U"正在查找：" + decimalText(p.baud) + U" 波特，地址 " +
                           addressesText(scan.plan()) + U"（第 " +
                           decimalText(static_cast<long long>(p.rateNumber)) + U"/" +
                           decimalText(static_cast<long long>(p.rateCount)) + U" 个波特率）");
        }
        // foundShown counts the lines already printed, so a step that adds two sensors prints
        // both, and none twice.
        for (; foundShown < scan.found().size(); ++foundShown) {
            print(out, sensorLine(scan.found()[foundShown]));
        }
    });
    // Found ones the last reply added are printed before the outcome.
    for (; foundShown < scan.found().size(); ++foundShown) {
        print(out, sensorLine(scan.found()[foundShown]));
    }
    print(err, outcomeText(scan));
    port.close();
    // Finds count before the state: a scan that failed after one find returns 0, one that failed
    // with none returns 3.
    if (!scan.found().empty()) {
        return kExitFound;
    }
    return scan.state() == ScanState::Failed ? kExitPortFailed : kExitNoneFound;
}

}  // namespace tiltcal::scan
