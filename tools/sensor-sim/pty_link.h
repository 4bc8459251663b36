// SPDX-License-Identifier: MIT
#pragma once
// The pseudo-terminal the simulated sensor sits on, and the symbolic link that publishes it.

#include <string>

namespace tiltcal::sim {

/// `what: <strerror(errno)>`.
std::string errorText(const char* what);

bool setNonBlocking(int fd);

/// The pseudo-terminal, both sides non-blocking, the slave raw. The simulator keeps a
/// descriptor of the slave side open for its whole life, so the master never sees a hang-up
/// when the console closes the port, and the console can open it again at any time.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;

    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty();

    /// Empty on success, else what failed.
    std::string open();
};

/// The line speed set on the terminal, in baud (tcgetattr's output speed), 0 when it is not one
/// of the standard rates or cannot be read. On Linux a pty master's termios requests act on its
/// slave, so the speed the console set on its side is read from the master as well.
long terminalBaud(int fd);

/// Sets the terminal's input and output speed to `baud`; false when it is no standard rate or
/// the terminal refuses it.
bool setTerminalBaud(int fd, long baud);

/// Publishes `target` as a symbolic link at `link`, replacing a link already there atomically;
/// any other file there is an error. Empty on success, else what failed.
std::string makeLink(const std::string& link, const std::string& target);

/// A console killed while it held the port leaves the terminal in exclusive mode (TIOCEXCL
/// belongs to the terminal, not to the descriptor, and lives as long as any descriptor does:
/// ours does for the simulator's whole life), so every later open by a non-root account would
/// fail with "port in use". The simulator therefore watches the slave for closes (inotify) and,
/// once nobody but itself holds it, clears exclusive mode again, as a real port's close would.
class ExclusiveRelease {
  public:
    ExclusiveRelease(const ExclusiveRelease&) = delete;
    ExclusiveRelease& operator=(const ExclusiveRelease&) = delete;
    /// Watches `slavePath`; `slave` is the simulator's own descriptor of it. Without inotify the
    /// watch is off (fd() is -1) and nothing else changes.
    ExclusiveRelease(const std::string& slavePath, int slave);
    ~ExclusiveRelease();

    /// The descriptor to poll for POLLIN, -1 when off.
    int fd() const { return watch_; }

    /// After POLLIN on fd(): takes the events and, when no other process holds the slave open,
    /// clears exclusive mode. True when it cleared a mode that was set.
    bool onCloses();

  private:
    bool heldByAnother() const;

    std::string slavePath_;
    int slave_;
    int watch_ = -1;
};

/// Removes the link, but only while it still points at `target`.
void removeLink(const std::string& link, const std::string& target);

}  // namespace tiltcal::sim
