// SPDX-License-Identifier: MIT
// CPU and wake-ups: the console taking readings, the reference reader beside it, the console idle.
#include "console_under_test.h"

namespace tiltcal::bench {

namespace {

/// The head of a CPU run's result: what was measured.
Result cpuResult(const char* mode, const std::string& delivery, int baud, double rate) {
    Result f(mode);
    f.add("delivery", delivery).add("baud", baud).add("rate", rate, 1);
    return f;
}

void addUsage(Result& f, const ProcSample& a, const ProcSample& b) {
    f.add("cpu_percent", bench::cpuPercent(a, b), 3);
    f.add("wakeups_per_s", bench::wakeupsPerSecond(a, b), 1);
    f.add("threads", b.threads);
    f.add("wall_s", static_cast<double>(b.wallNs - a.wallNs) / 1e9);
}

}  // namespace

/// The console's CPU and wake-ups while it takes readings for `seconds` (after one second of
/// warming up).
int cpu(const std::string& delivery, int baud, double rate, int seconds) {
    testing::SimulatorProcess sim;
    if (!startSimulator(sim, simArgs(delivery, baud, rate, 0))) {
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    if (!c.open(baud)) {
        return 1;
    }
    startOutput(c, false);
    runFor(std::chrono::seconds(1));
    const std::size_t linesBefore = c.dataLogLines();
    const ProcSample a = ProcSample::of();
    runFor(std::chrono::seconds(seconds));
    const ProcSample b = ProcSample::of();
    const std::size_t lines = c.dataLogLines() - linesBefore;
    sim.stop();
    Result f = cpuResult("cpu", delivery, baud, rate);
    f.add("logged_per_s",
          static_cast<double>(lines) / (static_cast<double>(b.wallNs - a.wallNs) / 1e9));
    addUsage(f, a, b);
    f.print();
    return 0;
}

/// The same for the reference reader, a child process, measured from here.
int reference(const std::string& delivery, int baud, double rate, int seconds,
              const std::string& reader) {
    testing::SimulatorProcess sim;
    if (!startSimulator(sim, simArgs(delivery, baud, rate, 0))) {
        return 1;
    }
    const protocol::CommandFrame a1 =
        protocol::buildCommandFrame(2, protocol::SensorCommand::ContinuousOutput);
    std::string command;
    for (std::uint8_t b : a1) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b);
        command += hex;
    }
    std::string baudText = std::to_string(baud);
    std::vector<std::string> all = {reader, sim.link(), baudText, command};
    std::vector<char*> argv;
    for (std::string& s : all) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "bench: %s did not start\n", reader.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t txBefore = (sim.drain(), sim.linesStartingWith("tx ").size());
    const ProcSample a = ProcSample::of(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcSample b = ProcSample::of(pid);
    sim.drain();
    const std::size_t sentInWindow = sim.linesStartingWith("tx ").size() - txBefore;
    int status = 0;
    const bool ranThrough = waitpid(pid, &status, WNOHANG) == 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    sim.stop();
    if (!ranThrough) {
        std::fprintf(stderr, "bench: %s ended early\n", reader.c_str());
        return 1;
    }
    Result f = cpuResult("reference", delivery, baud, rate);
    f.add("sent_per_s",
          static_cast<double>(sentInWindow) / (static_cast<double>(b.wallNs - a.wallNs) / 1e9));
    addUsage(f, a, b);
    f.print();
    return 0;
}

/// CPU and wake-ups of the console while nothing arrives: with `portOpen` the port is open at
/// 9600 and the hex poller is on, otherwise the window is alone with the port closed.
int idle(int seconds, bool portOpen) {
    testing::SimulatorProcess sim;
    if (!startSimulator(sim, {"--baud", "9600"})) {
        return 1;
    }
    ConsoleUnderTest c(sim.link());
    c.form.show();
    if (portOpen) {
        if (!c.open(9600)) {
            return 1;
        }
        c.click("Hexx");
    }
    runFor(std::chrono::milliseconds(1000));
    if (portOpen && !c.port.portOpen()) {
        std::fprintf(stderr, "bench: the port did not stay open\n");
        return 1;
    }
    const ProcSample a = ProcSample::of();
    runFor(std::chrono::seconds(seconds));
    const ProcSample b = ProcSample::of();
    const bool stayedOpen = c.port.portOpen();
    sim.stop();
    Result f(portOpen ? "idle" : "window");
    f.add("seconds", seconds);
    f.add("port_open_at_end", stayedOpen ? 1 : 0);
    addUsage(f, a, b);
    f.print();
    return 0;
}

/// Exec of `binary` (with TILTCAL_EXIT_WHEN_SHOWN: it ends right after its window is shown) to

}  // namespace tiltcal::bench
