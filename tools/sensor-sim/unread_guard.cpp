// SPDX-License-Identifier: MIT
#include "unread_guard.h"

namespace tiltcal::sim {

UnreadGuard::Decision UnreadGuard::flush(std::size_t dropped, std::string note) {
    dropped_ += dropped;
    sinceFlush_ = 0;
    // The discard itself lowers the count, so comparison restarts from zero; otherwise the next
    // call would take that drop for a reader.
    lastWaiting_ = 0;
    holdSince_.reset();
    return {Action::Flush, std::move(note)};
}

UnreadGuard::Decision UnreadGuard::readerBack() {
    unread_ = false;
    inputSeen_ = false;
    holdSince_.reset();
    return {Action::Write,
            "port read again, " + std::to_string(dropped_) + " unread bytes dropped"};
}

UnreadGuard::Decision UnreadGuard::beforeWrite(std::size_t waiting, Nanos now) {
    if (!unread_) {
        if (waiting < limit_) {
            return {};
        }
        unread_ = true;
        dropped_ = 0;
        return flush(waiting, "nobody is reading the port: unread output is dropped");
    }
    if (inputSeen_ || waiting < lastWaiting_) {
        return readerBack();
    }
    lastWaiting_ = waiting;
    if (sinceFlush_ < kKept) {
        holdSince_.reset();
        return {};
    }
    // More can be waiting than was written since the last discard, because bytes written before it
    // may arrive after it.
    if (waiting >= sinceFlush_) {
        return flush(waiting);
    }
    // Not caught up: the terminal is behind, or a reader took what we are waiting for.
    if (!holdSince_) {
        holdSince_ = now;
    }
    // A reader may take bytes between two calls while late ones refill the count, so no drop
    // shows; without this limit the hold could last forever.
    if (now - *holdSince_ >= kHoldLimit) {
        return readerBack();
    }
    return {Action::Hold, {}};
}

}  // namespace tiltcal::sim
