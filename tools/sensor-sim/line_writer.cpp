// SPDX-License-Identifier: MIT
#include "line_writer.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "frame_parser.h"
#include "mono_clock.h"
#include "stdout_writer.h"

namespace tiltcal::sim {

namespace {

// A guard that holds the output looks again after this long.
constexpr Nanos kHoldRetry = std::chrono::milliseconds(1);

// About two seconds of output, within what the terminal's input buffer holds.
std::size_t unreadLimit(long baud) {
    // At 10 bits a byte, baud / 5 is two seconds: 9600 gives 1920 bytes, 2400 is raised from 480
    // to 1024, and 19200 is cut from 3840 to 3500.
    return static_cast<std::size_t>(baud > 0 ? std::clamp(baud / 5, 1024L, 3500L) : 3500L);
}

}  // namespace

LineWriter::LineWriter(int master, int slave, long baud, const DeliverySettings& delivery,
                       bool logReplies, Nanos start)
    : master_(master),
      slave_(slave),
      logReplies_(logReplies),
      delivery_(delivery, baud, start),
      guard_(unreadLimit(baud)) {}

void LineWriter::enqueue(const std::vector<OutChunk>& chunks, unsigned reply, Nanos now) {
    delivery_.enqueue(chunks, reply, now);
}

// Each pass plans and writes one piece, until nothing is due, the guard holds the output or the
// terminal is full.
void LineWriter::service(Nanos now) {
    while (!blocked_ && now >= holdUntil_) {
        const std::optional<PlannedWrite> plan = delivery_.due(now);
        if (!plan) {
            return;
        }
        // The guard is asked only when a chunk would begin; a write that merely continues one goes
        // out without asking. If the count of unread bytes can't be had, the write goes ahead too.
        if (plan->opensChunk) {
            int waiting = 0;
            if (ioctl(slave_, FIONREAD, &waiting) == 0) {
                const UnreadGuard::Decision d =
                    guard_.beforeWrite(static_cast<std::size_t>(std::max(waiting, 0)), now);
                if (!d.note.empty()) {
                    say(d.note);
                }
                if (d.action == UnreadGuard::Action::Hold) {
                    holdUntil_ = now + kHoldRetry;
                    return;
                }
                if (d.action == UnreadGuard::Action::Flush) {
                    tcflush(slave_, TCIFLUSH);
                    // The flush may have taken the part of this chunk already written, so its
                    // remaining bytes must not follow.
                    if (plan->midChunk) {
                        delivery_.dropRestOfChunk();
                    }
                    // The queue may have changed, so the plan is stale and has to be made again.
                    continue;
                }
            }
        }
        const std::vector<std::uint8_t> bytes = delivery_.front(plan->count);
        const ssize_t r = ::write(master_, bytes.data(), bytes.size());
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The bytes stay queued, and service() does nothing more until unblock() is called.
            blocked_ = true;
            return;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A short write keeps the rest at the front; any other failure loses the bytes, as a
        // line would.
        const std::size_t done = r < 0 ? bytes.size() : static_cast<std::size_t>(r);
        // The clock is read again because `now` dates from before the write; lateness should
        // include the time spent in this loop.
        const Nanos written = monoNow();
        guard_.wrote(done);
        // Must follow the due() of the same pass, since lateness is measured against the plan that
        // call stored.
        report(delivery_.written(done, written), written);
    }
}

void LineWriter::report(const std::vector<SentChunk>& sent, Nanos written) {
    if (!logReplies_) {
        return;
    }
    for (const SentChunk& c : sent) {
        say(std::string(c.isReply ? "tx " : "tx-stray ") + std::to_string(written.count()) + " " +
            hexBytes(c.bytes.data(), c.bytes.size()));
        // Only the chunk that ends a reply carries its worst lateness, so a reply gets at most one
        // such line; 1.5 ms is printed as 1500.
        if (c.endsReply && c.worstLateness > kLateAfter) {
            say("late " + std::to_string(c.reply) + " " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::microseconds>(c.worstLateness)
                        .count()));
        }
    }
}

}  // namespace tiltcal::sim
