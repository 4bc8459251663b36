// SPDX-License-Identifier: MIT
#pragma once
// The factory-record lines of a run on their way to the file. A record step never waits for the
// file: it puts its line (with the run's header line when that is still to be written) into this
// queue, and the lines are written in the order they came, as soon as the file takes them. The
// file may be on a drive that several stations share, held locked by another station for a
// while, or on a share that is not mounted; then the lines wait here, each with the bytes its own
// reading made, and are tried again.
//
// A share can also hang: a call into it (open, write, even a look at the folder) may not return
// for minutes, or ever. So the run end never waits on the writer without a bound and never joins
// a thread that may be stuck. The writer claims the lines of a write before it starts it; the run
// end waits at most its bound, then stops the writer: a writer between writes ends at once, one
// inside a file step is left to finish (or not) on its own and to the process's exit. Lines not
// claimed are handed over (takeAll) and are never written by the queue afterwards; the claimed
// ones (takeClaimed) are the only ones a hung share may still take late, and the queue never
// tries them again, so that no line can reach the file twice.
//
// With an outbox (the station database) every line is kept there the moment it is pushed, by a
// keeper thread that does nothing else (never a file step), so that a process killed while lines
// wait leaves them for the next start, whatever F: is doing: a share hung in open() or write()
// holds up the writer, never the keeper. The writer takes a line only once it is kept. The outbox
// is told of written lines only by a writer nobody has stopped: one left in a hung share touches
// it no more, and the lines it still holds are handed over as possibly late, never as written.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    /// not write it, so that lines that could not be written are put aside with their header, and
    /// so that it can be written again where another station's lines came in between.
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

/// Where record lines are kept before the file is tried: the station database. keep() is called
/// for each line as soon as it is queued, on the queue's keeper thread (or the owner's thread
/// without a writer), and returns only when the line is safe, so that a process killed while the
/// line waits leaves it behind for the next start; written() (on the writer thread) once the
/// file took lines. An outbox that fails must not stop the queue: its calls return nothing.
class RecordOutbox {
  public:
    virtual ~RecordOutbox() = default;
    virtual void keep(const RecordEntry& line) = 0;
    /// Lines that came while the last keep was under way, in order: one commit for all of them
    /// where the outbox can (a keeper that fell behind catches up at once).
    virtual void keep(const std::vector<const RecordEntry*>& lines) {
        for (const RecordEntry* e : lines) {
            keep(*e);
        }
    }
    virtual void written(const std::vector<const RecordEntry*>& lines,
                         const std::filesystem::path& file) = 0;
    /// The run end (or a later start) put these lines into `file` instead. `mayArriveLate`: a
    /// write a hung share still holds had them, so they may yet reach the factory record too.
    virtual void putAside(const std::vector<RecordEntry>& lines, const std::filesystem::path& file,
                          bool mayArriveLate) = 0;
    /// On the writer thread, under the file's lock, just before the write: `lines` go to `file`
    /// (whose identity is `at`), line i's own bytes starting at `offsets[i]`. Returns once noted,
    /// so that a start after a kill can tell exactly whether these lines reached the file.
    virtual void appending(const std::vector<const RecordEntry*>& lines,
                           const std::vector<std::uint64_t>& offsets, const FileEnd& at) {
        (void)lines;
        (void)offsets;
        (void)at;
    }
    /// The write noted by appending() did not happen (it failed and was taken back).
    virtual void notAppended(const std::vector<const RecordEntry*>& lines) { (void)lines; }
};

/// The outcome of one attempt to write what waits.
struct RecordWriteAttempt {
    bool driveMissing = false;
    char drive = 'F';
    FileOpResult op;             ///< the file step's outcome (when the drive was there)
    std::filesystem::path file;  ///< the file tried; empty when the drive was missing
    bool noted = false;          ///< the outbox noted where the lines were to go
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

    /// The file step of one write (appendShared; tests put their own).
    using FileStep =
        std::function<SharedAppendResult(const std::filesystem::path&, const SharedAppend&)>;

    /// `roots` must outlive every write the queue starts: a writer left in a hung file step
    /// has asked the roots already and touches nothing but the queue's own state afterwards.
    explicit RecordQueue(const DriveRoots& roots);
    /// Stops the writer thread as stop() does; entries still waiting are dropped (drain first).
    ~RecordQueue();
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    /// Before the first write only.
    void setFileStep(FileStep step);
    /// Set before the first push; nullptr: none (also to let an outbox go before the queue:
    /// it returns once no call into the old one is under way).
    void setOutbox(RecordOutbox* outbox);

    void push(RecordEntry entry);
    /// How many entries wait (those being written included).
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
    /// a failure; never after stop() has returned.
    void startWriter(std::function<void()> changed);
    bool writerRunning() const;

    /// Waits up to `wait` for everything to be written (writer thread); true when nothing
    /// waits. Does not stop the writer.
    bool waitWritten(std::chrono::milliseconds wait);
    /// No new write starts from now on (the run end's wait is over); a write under way goes on.
    void hold();
    /// A write has claimed entries and not yet come back from its file step.
    bool writeUnderWay() const;
    /// The write under way: how long it has been at it by `now`, and its file (empty while
    /// the drive's root is still being asked for); none when no write is under way.
    struct WriteUnderWay {
        std::chrono::steady_clock::duration elapsed{};
        std::filesystem::path file;
    };
    std::optional<WriteUnderWay> writeUnderWay(std::chrono::steady_clock::time_point now) const;
    /// Waits up to `wait` until no write is under way; true when none is.
    bool waitNoWriteUnderWay(std::chrono::milliseconds wait);
    /// How long a write may take without a hung share: the lock wait of one attempt, and time
    /// for the file step itself.
    static constexpr std::chrono::milliseconds kWriteGrace =
        kWriterLockWait + std::chrono::milliseconds(300);

    /// Stops the writer without waiting for a write under way: nothing is claimed or written
    /// after this returns, and no `changed` runs any more. A writer inside a file step is
    /// left to it (detached); what it claimed stays claimed.
    void stop();

    /// Run end: waits up to `wait` for everything to be written (writer thread), or makes one
    /// attempt with `lockWait` (no writer); then stop(). True when nothing waits any more.
    bool drain(std::chrono::milliseconds wait, std::chrono::milliseconds lockWait);

    /// What is left at the run end, taken out of the queue at one moment; call after drain()
    /// or stop(). The queue never writes any of it afterwards.
    struct Left {
        /// Entries no write had claimed, oldest first: they were not written.
        std::vector<RecordEntry> unwritten;
        /// The entries of the write still under way when the writer was stopped, oldest first:
        /// a hung share may yet take them, or not. Empty when no write was under way.
        std::vector<RecordEntry> claimed;
    };
    Left takeLeft();

    /// The last attempt's outcome (ok before the first attempt) and what waits now.
    struct Status {
        std::size_t waiting = 0;
        RecordWriteAttempt last;
    };
    Status status() const;
    /// The last write attempt failed (status().last is not ok), told without a lock.
    bool lastAttemptFailed() const;

  private:
    struct Shared;
    /// The entries at the front that go to one file, marked as being written: their bytes in
    /// one piece, and the request for the file step. False when nothing (more) may be written.
    struct Claim {
        std::size_t count = 0;
        char drive = 'F';
        Text fileName;
        std::string bytes;
        std::string header;  // written first when another writer appended in between
    };
    static bool claim(Shared& s, Claim& c);
    static bool heldForKeeper(const Shared& s, const RecordEntry& e);  // s.mutex held
    static bool claimable(const Shared& s);                            // s.mutex held
    static void keeper(std::shared_ptr<Shared> s);
    /// The file step for a claim, outside the lock; touches only the roots and the file.
    static SharedAppendResult writeClaim(Shared& s, const DriveRoots& roots, const Claim& c,
                                         std::chrono::milliseconds lockWait,
                                         RecordWriteAttempt& attempt);
    /// What the write did: written entries leave the queue, others wait for the next attempt.
    static void settle(Shared& s, const Claim& c, const SharedAppendResult& r,
                       const RecordWriteAttempt& attempt);
    /// Hands every line not yet kept to the outbox (the writing thread, without the lock);
    /// nothing once the queue is stopped.
    static void keepNew(Shared& s);
    static bool unkeptWaiting(const Shared& s);  // s.mutex held
    static RecordWriteAttempt attempt(Shared& s, const DriveRoots& roots,
                                      std::chrono::milliseconds lockWait);
    static void run(std::shared_ptr<Shared> s, const DriveRoots* roots);

    const DriveRoots& roots_;
    // Shared with the writer thread, which may outlive the queue (left inside a hung step).
    std::shared_ptr<Shared> shared_;
    std::thread keeper_;
    std::thread writer_;
};

}  // namespace tiltcal::records
