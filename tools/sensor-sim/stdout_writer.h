// SPDX-License-Identifier: MIT
#pragma once
// Standard output. Every line is handed to the system at once, so a test reading the pipe sees
// it. When stdout is a pipe or socket, lines the reader has not taken yet wait here, and are
// written only when poll says there is room: a slow reader never holds up the line's timing.
// The descriptor's flags are left alone (it may be shared with the program that started us).

#include <cstddef>
#include <string>

namespace tiltcal::sim {

class StdoutWriter {
  public:
    /// Looks at what stdout is; call once before the first line.
    void init();

    /// One line (without its line end). Beyond 64 MB waiting, lines are counted, not kept.
    void say(const std::string& line);

    /// Lines wait for room in the pipe.
    bool pending() const { return !broken_ && offset_ < buffer_.size(); }

    /// Writes what the pipe takes now without blocking.
    void flush();

    /// On the way out: gives a reader that is still there a little time to take the rest.
    void finish();

  private:
    static constexpr std::size_t kLimit = 64u << 20;
    std::string buffer_;
    std::size_t offset_ = 0;
    unsigned long lost_ = 0;
    bool pipe_ = false;
    bool broken_ = false;
};

/// The simulator's one stdout.
StdoutWriter& standardOutput();

/// A line on stdout.
inline void say(const std::string& line) {
    standardOutput().say(line);
}

}  // namespace tiltcal::sim
