// SPDX-License-Identifier: MIT
#pragma once
// What the simulator does with output nobody reads. While the console has the port closed,
// nobody reads the slave side and the output would pile up there, to be delivered stale at the
// next open. A real line loses what nobody receives, and so does this one: once more output
// lies unread than a reader would ever leave (about two seconds of it), it is discarded, and
// from then on whatever piles up beyond three replies is discarded too, until a reader shows
// up. No I/O: it is told how many bytes the reader's side holds (FIONREAD) and what was
// written, and says what to do before a write that begins a chunk.
//
// The terminal moves written bytes to the reader's side a little later (on a busy machine,
// many writes later), so the count it reports may lag behind what was written. Without a
// reader that count never goes down between two discards: when it does, somebody read. And
// output is only discarded once the count has caught up with everything written since the last
// discard, so the lag can never leave more than three replies for a late reader.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "delivery.h"
#include "protocol/reply_frame.h"

namespace tiltcal::sim {

class UnreadGuard {
  public:
    enum class Action {
        Write,  // go ahead
        Flush,  // discard what the reader's side holds, then ask again
        Hold,   // wait a little and ask again: the count has not caught up yet
    };
    struct Decision {
        Action action = Action::Write;
        std::string note;  // a line for stdout, or empty
    };

    /// Unread bytes left for a reader that comes back: three replies.
    static constexpr std::size_t kKept = 3 * protocol::kReplySize;
    /// A count that stays behind what was written for this long means a reader took bytes.
    static constexpr std::chrono::seconds kHoldLimit{1};

    /// `limit`: unread bytes that mean nobody reads.
    explicit UnreadGuard(std::size_t limit) : limit_(limit) {}

    /// Before a write that holds the first byte of a chunk; `waiting` is what the reader's
    /// side holds now.
    Decision beforeWrite(std::size_t waiting, Nanos now);
    /// `n` bytes were written.
    void wrote(std::size_t n) { sinceFlush_ += n; }
    /// Bytes came in from the port: somebody has it open.
    void inputSeen() { inputSeen_ = unread_; }

    bool dropping() const { return unread_; }

  private:
    Decision flush(std::size_t dropped, std::string note = {});
    Decision readerBack();

    std::size_t limit_;
    bool unread_ = false;  // nobody reads the port: unread output is being dropped
    bool inputSeen_ = false;
    std::size_t lastWaiting_ = 0;
    std::size_t sinceFlush_ = 0;  // bytes written since the last discard
    std::size_t dropped_ = 0;
    std::optional<Nanos> holdSince_;
};

}  // namespace tiltcal::sim
