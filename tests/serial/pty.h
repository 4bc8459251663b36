// SPDX-License-Identifier: MIT
#pragma once
// A pseudo-terminal pair for tests of the real port: the test holds the master (the far end of
// the line); the port under test opens the slave by its path.

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tiltcal::serial::testing {

class Pty {
  public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    int slaveFd() const { return slave_; }

    /// The far end sends.
    void write(const std::vector<std::uint8_t>& bytes);
    /// What the far end received within `timeout`, stopping once `n` bytes are there.
    std::vector<std::uint8_t> read(std::size_t n,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// The far end goes away (the master is closed; the slave the test held too).
    void hangUp();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

/// Runs the event loop until `done` holds or `timeout` has passed; returns `done()`.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

/// Runs the event loop for `duration`.
inline void pumpFor(std::chrono::milliseconds duration) {
    pumpUntil([] { return false; }, duration);
}

}  // namespace tiltcal::serial::testing
