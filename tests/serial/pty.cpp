// SPDX-License-Identifier: MIT
#include "pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace tiltcal::serial::testing {

// The slave descriptor stays open here as well, so the line outlives a port under test that closes
// and reopens it.
Pty::Pty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    slavePath_ = name;
    // Without raw mode the terminal layer would echo input, hold it back until a newline and
    // translate some control bytes.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    hangUp();
}

// The master is non-blocking: a full line makes the write fail, and the loop waits up to 10 ms for
// room before trying the remainder.
void Pty::write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else {
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

// May return more than `n`: with `n` 1 and five bytes waiting, one read takes all five.
std::vector<std::uint8_t> Pty::read(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
            std::uint8_t buffer[256];
            const ssize_t k = ::read(master_, buffer, sizeof buffer);
            if (k > 0) {
                got.insert(got.end(), buffer, buffer + k);
            }
        }
    }
    return got;
}

void Pty::hangUp() {
    if (slave_ >= 0) {
        ::close(slave_);
        // -1 marks it closed, so the destructor can follow an explicit call without closing a
        // reused descriptor number.
        slave_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

}  // namespace tiltcal::serial::testing
