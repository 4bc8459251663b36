// SPDX-License-Identifier: MIT
#include "stdout_writer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "mono_clock.h"

namespace tiltcal::sim {

// Queues output lines and passes them to stdout without letting a slow pipe reader hold up the
// caller. say() appends to buffer_ and calls flush(), which writes from offset_ onward and leaves
// the rest for a later flush(). init() must come first, because it decides whether flush() asks
// poll for room before each write.
void StdoutWriter::init() {
    struct stat st {};
    pipe_ = fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void StdoutWriter::say(const std::string& line) {
    if (broken_) {
        return;
    }
    if (buffer_.size() - offset_ > kLimit) {
        ++lost_;
        return;
    }
    if (lost_ > 0 && offset_ == buffer_.size()) {
        buffer_ += std::to_string(lost_) + " lines of output lost: stdout not read\n";
        lost_ = 0;
    }
    buffer_ += line;
    buffer_ += '\n';
    flush();
}

void StdoutWriter::flush() {
    while (pending()) {
        std::size_t n = buffer_.size() - offset_;
        if (pipe_) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
                if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    broken_ = true;
                }
                break;
            }
            // With room reported, a write of this size fits without blocking.
            n = std::min<std::size_t>(n, 512);
        }
        const ssize_t w = ::write(STDOUT_FILENO, buffer_.data() + offset_, n);
        if (w > 0) {
            offset_ += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // This also makes pending() false, which ends the loop here and the one in finish().
            broken_ = true;  // the reader has gone; nothing more to say
        }
    }
    if (offset_ == buffer_.size()) {
        buffer_.clear();
        // Waiting until over half is written keeps the bytes moved below the bytes already sent.
        offset_ = 0;
    } else if (offset_ > buffer_.size() / 2) {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
}

void StdoutWriter::finish() {
    using std::chrono::milliseconds;
    const Nanos end = monoNow() + milliseconds(2000);
    flush();
    while (pending()) {
        const Nanos left = end - monoNow();
        if (left <= Nanos(0)) {
            break;
        }
        pollfd p{STDOUT_FILENO, POLLOUT, 0};
        // The cast rounds down, so the last 0.4 ms would give a timeout of 0 and a busy loop;
        // adding 1 makes it wait 1 ms.
        poll(&p, 1, static_cast<int>(std::chrono::duration_cast<milliseconds>(left).count()) + 1);
        flush();
    }
}

StdoutWriter& standardOutput() {
    static StdoutWriter out;
    return out;
}

}  // namespace tiltcal::sim
