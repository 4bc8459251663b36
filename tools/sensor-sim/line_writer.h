// SPDX-License-Identifier: MIT
#pragma once
// The output side of the line: writes what the delivery model hands over, when it hands it
// over, to the pseudo-terminal's master; discards what nobody reads (UnreadGuard); and with
// --log-replies says on stdout what went out ("tx", "tx-stray") and which replies went out
// later than the model said ("late").

#include <cstddef>
#include <cstdint>
#include <vector>

#include "delivery.h"
#include "faults.h"
#include "unread_guard.h"

namespace tiltcal::sim {

class LineWriter {
  public:
    LineWriter(int master, int slave, long baud, const DeliverySettings& delivery, bool logReplies,
               Nanos start);

    /// The chunks of reply number `reply` (its copy and stray byte too), put on the line now.
    void enqueue(const std::vector<OutChunk>& chunks, unsigned reply, Nanos now);

    bool empty() const { return delivery_.empty(); }
    /// Bytes not written yet.
    std::size_t queued() const { return delivery_.queued(); }
    /// Bytes on the line that have not arrived at the receiver yet, and when fewer than `n`
    /// are left: the sensor sends its next reading when its transmitter is nearly free.
    std::size_t backlog(Nanos now) const { return delivery_.backlog(now); }
    Nanos backlogBelow(std::size_t n) const { return delivery_.backlogBelow(n); }
    /// When service() has something to do; only meaningful while !empty() and !blocked().
    Nanos due() const { return std::max(delivery_.nextTime(), holdUntil_); }
    /// The last write found the terminal full: wait for POLLOUT on the master, then unblock().
    bool blocked() const { return blocked_; }
    void unblock() { blocked_ = false; }
    /// Bytes came in from the port: somebody has it open.
    void inputSeen() { guard_.inputSeen(); }

    /// Writes everything due by `now`.
    void service(Nanos now);

  private:
    void report(const std::vector<SentChunk>& sent, Nanos written);

    int master_;
    int slave_;
    bool logReplies_;
    Delivery delivery_;
    UnreadGuard guard_;
    Nanos holdUntil_{0};
    bool blocked_ = false;
};

}  // namespace tiltcal::sim
