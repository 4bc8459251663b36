// SPDX-License-Identifier: MIT
#pragma once
// The data log's lines on their way to C:, written by a thread of their own. C: is most often the
// station's own disk and answers at once, but it can stop answering: a dying disk, a scanner that
// holds the file, a file that is no file (a pipe in its place). An open() or write() that does
// not come back must not hold the window, which takes a reading every few milliseconds.
//
// So the window hands each line over and waits a few milliseconds for it (the caller's bound):
// when C: answers the line is in the file when the hand-over returns, as if the window had
// written it itself, and its outcome (written, or the failure to tell) comes back at once. When
// it does not, the window goes on; later lines wait behind it in their order, and each outcome
// is kept for the window to take (takeOutcomes), with a call on the writer's thread to say one
// is there.
//
// Each line is one step: open, one write, close, so that a console that dies loses no line it
// wrote. A line that could not be written is not counted: the line number (the first six bytes
// of every line) is set by the writer just before the step, and moves on only when it succeeds.
//
// The run end waits for the lines at most its bound, then stops the writer as the record queue
// does: a writer between lines ends at once, one inside a step that hangs is left to it and to
// the process's exit, touching only the queue's shared state afterwards. Qt-free.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "records/file_ops.h"

namespace tiltcal::records {

class DataLogQueue {
  public:
    /// How long one line may take when C: answers (open, write, close on a busy local disk);
    /// a step under way longer than this is told as C: not answering.
    static constexpr std::chrono::milliseconds kWriteGrace{300};

    /// The file step of one line (appendToFile without a lock; tests put their own).
    using FileStep = std::function<FileOpResult(const std::filesystem::path&, const std::string&)>;

    struct Outcome {
        std::uint64_t id = 0;
        std::filesystem::path file;
        FileOpResult op;
    };

    DataLogQueue();
    /// Stops the writer as stop() does.
    ~DataLogQueue();
    DataLogQueue(const DataLogQueue&) = delete;
    DataLogQueue& operator=(const DataLogQueue&) = delete;

    /// Before start() only.
    void setFileStep(FileStep step);
    /// Starts the writer thread. `outcome` runs on it (without the queue's lock) after a line
    /// whose outcome nobody was waiting for; never after stop() has returned.
    void start(std::function<void()> outcome);
    bool running() const;

    /// Queues one line: `bytes` with CR LF, its first six bytes the place of the line number.
    /// `counterWhenIdle`: the number of the next line, taken when nothing is on its way (the
    /// caller's state is then the truth); otherwise the queue's own count goes on. Returns the
    /// line's id; after stop() the line is dropped (the run has ended) and 0 is returned.
    std::uint64_t push(std::filesystem::path file, std::string bytes, std::int64_t counterWhenIdle);
    /// Waits for line `id`'s step to come back: while a step is under way at most `stepWait`
    /// of its own time, and `most` in all; true when it has come back.
    bool waitDone(std::uint64_t id, std::chrono::milliseconds stepWait,
                  std::chrono::milliseconds most);

    /// The outcomes not yet taken, oldest first, and the number of the next line, at one moment.
    struct Taken {
        std::vector<Outcome> outcomes;
        std::int64_t counter = 1;
    };
    Taken takeOutcomes();

    /// Lines not yet written (the one under way included).
    std::size_t waiting() const;
    /// The step under way: how long by `now`, and its file; none when no step is under way.
    struct UnderWay {
        std::chrono::steady_clock::duration elapsed{};
        std::filesystem::path file;
    };
    std::optional<UnderWay> writeUnderWay(std::chrono::steady_clock::time_point now) const;
    bool writeUnderWay() const;
    /// Waits up to `wait` until no line waits; true when none does.
    bool waitWritten(std::chrono::milliseconds wait);
    /// No new step starts from now on; one under way goes on.
    void hold();
    /// Ends the writer without waiting for a step under way (left to it, detached); no line is
    /// written and no `outcome` runs after this returns, and pushes are dropped.
    void stop();
    /// After stop(): how many lines never came back from their step (the one a hung step still
    /// holds included); they are dropped.
    std::size_t takeLeft();

  private:
    struct Shared;
    static void run(std::shared_ptr<Shared> s);

    std::shared_ptr<Shared> shared_;
    std::thread writer_;
};

}  // namespace tiltcal::records
