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

/// Removes the link, but only while it still points at `target`.
void removeLink(const std::string& link, const std::string& target);

}  // namespace tiltcal::sim
