// SPDX-License-Identifier: MIT
#pragma once
// The built simulated sensor as a child process: started with --link in a private temporary
// directory, its stdout read line by line ("ready ...", "rx ...", "tx ..."). For tests, the
// end-to-end run and the benchmarks. It ends with its test, also when the test fails early or
// crashes (support/owned_child.h). Linux only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "owned_child.h"

namespace tiltcal::testing {

class SimulatorProcess {
  public:
    using Clock = std::chrono::steady_clock;

    /// Path of the simulator binary; TILTCAL_SENSOR_SIM_PATH is set by the build.
    static std::string binary() { return TILTCAL_SENSOR_SIM_PATH; }

    SimulatorProcess() = default;
    SimulatorProcess(const SimulatorProcess&) = delete;
    SimulatorProcess& operator=(const SimulatorProcess&) = delete;
    ~SimulatorProcess() {
        stop();
        if (!dir_.empty()) {
            ::unlink(link_.c_str());
            ::rmdir(dir_.c_str());
        }
    }

    /// Starts `tiltcal-sensor-sim --link <dir>/ttySIM <args>` and waits for its "ready" line.
    /// False when it did not start or did not get ready within `deadline`.
    bool start(const std::vector<std::string>& args,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        char dir[] = "/tmp/tiltcal-sim-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return false;
        }
        dir_ = dir;
        link_ = dir_ + "/ttySIM";
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> all = {binary(), "--link", link_};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = startOwnedChild(all, nullptr, {{STDIN_FILENO, in[0]}, {STDOUT_FILENO, out[1]}});
        const bool started = pid_ > 0;
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (!started) {
            pid_ = -1;
            return false;
        }
        return waitForLine("ready ", deadline) == "ready " + link_;
    }

    /// The pseudo-terminal link the console opens.
    const std::string& link() const { return link_; }

    /// The next stdout line that starts with `prefix` (lines before it are kept in lines());
    /// empty when none comes before the deadline or the simulator ends.
    std::string waitForLine(const std::string& prefix,
                            std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto end = Clock::now() + deadline;
        for (;;) {
            for (; scanned_ < lines_.size(); ++scanned_) {
                if (lines_[scanned_].rfind(prefix, 0) == 0) {
                    return lines_[scanned_++];
                }
            }
            if (!readMore(end)) {
                return {};
            }
        }
    }

    /// Waits until `count` lines starting with `prefix` have been read in all (whether or not
    /// waitForLine passed them); false when the deadline passes or the simulator ends first.
    bool waitForLineCount(const std::string& prefix, std::size_t count,
                          std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto end = Clock::now() + deadline;
        while (linesStartingWith(prefix).size() < count) {
            if (!readMore(end)) {
                return false;
            }
        }
        return true;
    }

    /// Reads whatever stdout has now, without waiting.
    void drain() {
        while (readMore(Clock::now())) {
        }
    }

    /// Every stdout line read so far.
    const std::vector<std::string>& lines() const { return lines_; }

    /// The lines read so far that start with `prefix`.
    std::vector<std::string> linesStartingWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.rfind(prefix, 0) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }

    pid_t pid() const { return pid_; }

    /// Writes `line` and a newline to the simulator's stdin ("angles 10 0").
    bool send(const std::string& line) {
        const std::string all = line + "\n";
        return stdin_ >= 0 &&
               ::write(stdin_, all.data(), all.size()) == static_cast<ssize_t>(all.size());
    }

    /// Closes the simulator's stdin (end of input ends it).
    void closeStdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    /// Waits for the simulator to end by itself; true with its wait status in `status` when it
    /// did before the deadline.
    bool waitForExit(int& status, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto end = Clock::now() + deadline;
        while (pid_ > 0 && Clock::now() < end) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                drain();
                return true;
            }
            readMore(Clock::now() + std::chrono::milliseconds(10));
        }
        return false;
    }

    /// SIGTERM, then waits for the end (SIGKILL after 5 s). Reads the last lines first.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        const auto end = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            readMore(Clock::now() + std::chrono::milliseconds(10));
        }
        pid_ = -1;
        drain();
        closeStdin();
        if (stdout_ >= 0) {
            ::close(stdout_);
            stdout_ = -1;
        }
    }

  private:
    // Reads one chunk of stdout into lines_; false when nothing came before `end`.
    bool readMore(Clock::time_point end) {
        if (stdout_ < 0) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{stdout_, POLLIN, 0};
        if (poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
        }
        return true;
    }

    std::string dir_, link_;
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    std::size_t scanned_ = 0;
};

}  // namespace tiltcal::testing
