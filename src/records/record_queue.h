#pragma once
// The factory-record lines of a run on their way to the file. A record step never waits for the
// file: it puts its line (with the run's header line when that is still to be written) into this
// queue, and the lines are written in the order they came, as soon as the file takes them. The
// file may be on a drive that several stations share, held locked by another station for a
// while, or on a share that is not mounted; then the lines wait here, each with the bytes its own
// reading made, and are tried again.
//
// Without a writer thread the owner writes by calling writeWaiting() (tests, tools). With one
// (startWriter) a thread of the queue's own does all writing, so that the caller's thread never
// waits for a lock or a slow share. Qt-free.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/text.h"
#include "records/drive_roots.h"
#include "records/file_ops.h"

namespace tiltcal::records {

/// One record step's lines, or the closing blank line of a run.
struct RecordEntry {
    char drive = 'F';  ///< the drive whose root holds the file
    Text fileName;     ///< the file in that root
    /// The run's header line ("序列号：..."), its bytes with CR LF; also kept when this entry does
    /// not write it, so that lines that could not be written are put aside with their header.
    Text headerText;
    std::string headerBytes;
    bool writesHeader = false;  ///< the header goes into the file just before this line
    Text lineText;              ///< the record line; empty for the blank line
    std::string lineBytes;      ///< its bytes with CR LF (CR LF alone for the blank line)
    bool blankLine = false;
    /// What the line was made from, for the station database: its number in the run, the
    /// texts as written, and the serial number known at the record step.
    struct Facts {
        std::int64_t lineNo = 0;
        Text dateText, timeText, xText, yText;
        std::uint16_t serialNumber = 0;
        /// The run it belongs to when an earlier process left it (the outbox's key); empty:
        /// this run.
        std::string outboxRun;
    } facts;
    bool kept = false;  ///< the outbox has it (set by the queue)

    std::string bytes() const { return writesHeader ? headerBytes + lineBytes : lineBytes; }
};

/// Where record lines are kept before the file is tried: the station database. The queue calls
/// it on the thread that writes (the writer thread, or the owner's without one): keep() for
/// each line before its first attempt, and returns only when the line is safe, so that a
/// process killed while the line waits leaves it behind for the next start; written() once the
/// file took lines. An outbox that fails must not stop the queue: its calls return nothing.
class RecordOutbox {
  public:
    virtual ~RecordOutbox() = default;
    virtual void keep(const RecordEntry& line) = 0;
    virtual void written(const std::vector<const RecordEntry*>& lines,
                         const std::filesystem::path& file) = 0;
    /// The run end (or a later start) put these lines into `file` instead.
    virtual void putAside(const std::vector<RecordEntry>& lines,
                          const std::filesystem::path& file) = 0;
};

/// The outcome of one attempt to write what waits.
struct RecordWriteAttempt {
    bool driveMissing = false;
    char drive = 'F';
    FileOpResult op;             ///< the file step's outcome (when the drive was there)
    std::filesystem::path file;  ///< the file tried; empty when the drive was missing
    bool ok() const { return !driveMissing && op.ok(); }
};

class RecordQueue {
  public:
    /// How long the writer thread waits for another station's lock in one attempt, and how long
    /// it pauses after a failed attempt before the next.
    static constexpr std::chrono::milliseconds kWriterLockWait{100};
    static constexpr std::chrono::milliseconds kRetryPause{100};
    /// With an outbox: how often a locked file is tried again within one attempt.
    static constexpr std::chrono::milliseconds kLockPoll{10};

    explicit RecordQueue(const DriveRoots& roots) : roots_(roots) {}
    /// Stops the writer thread; entries still waiting are dropped (drain first).
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    /// Set before the first push; nullptr: none (also to let an outbox go before the queue).
    void setOutbox(RecordOutbox* outbox) { outbox_ = outbox; }

    void push(RecordEntry entry);
    /// How many entries wait (the one being written included).
    std::size_t waiting() const;
    /// How many record lines (not blank lines) wait.
    std::size_t linesWaiting() const;

    /// Without a writer thread: one attempt, on the caller's thread, to write everything that
    /// waits, waiting up to `lockWait` for the lock. With a writer running it writes nothing and
    /// returns the writer's last attempt.
    RecordWriteAttempt writeWaiting(std::chrono::milliseconds lockWait);

    /// Starts the writer thread. `changed` is called on that thread (without the queue's lock
    /// held) whenever an attempt turns out otherwise than the one before (a failure after
    /// success, another failure, success after a failure) and whenever the queue empties after
    /// a failure.
    void startWriter(std::function<void()> changed);
    bool writerRunning() const { return writer_.joinable(); }

    /// Run end: waits up to `wait` for everything to be written (writer thread), or makes one
    /// attempt with `lockWait` (no writer). Then stops the writer, so that nothing is written
    /// after this returns. True when nothing waits any more.
    bool drain(std::chrono::milliseconds wait, std::chrono::milliseconds lockWait);

    /// Everything still waiting, oldest first; the queue is empty afterwards. Call after drain().
    std::vector<RecordEntry> takeAll();

    /// The last attempt's outcome (ok before the first attempt) and what waits now.
    struct Status {
        std::size_t waiting = 0;
        RecordWriteAttempt last;
    };
    Status status() const;

  private:
    RecordWriteAttempt attempt(std::chrono::milliseconds lockWait);
    /// Hands every line not yet kept to the outbox (the writing thread, without the lock).
    void keepNew();
    bool unkeptWaiting() const;  // mutex_ held
    void run();

    const DriveRoots& roots_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the writer: something to write, or stop
    std::condition_variable drained_;  // drain(): the queue emptied
    std::deque<RecordEntry> entries_;
    RecordWriteAttempt last_;
    bool stop_ = false;
    std::function<void()> changed_;
    std::atomic<RecordOutbox*> outbox_{nullptr};
    std::thread writer_;
};

}  // namespace tiltcal::records
