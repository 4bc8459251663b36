// SPDX-License-Identifier: MIT
#pragma once
// The station's side of the records database while the console runs: the outbox of the record
// queue (a line is committed here before F: is tried, and noted when F: took it or when it was
// put aside), the run's own row (start, identity, end, figures), identity writes and parameter
// replies, and at start-up the lines an earlier process left on their way.
//
// Threads: keep()/written() run on the record queue's thread and return once the row is
// committed; everything the window reports (readings, identity, the run end) goes to a writer
// thread of the store's own, so that the window's thread never waits for the disk. A database
// that cannot be opened or written changes nothing else: status() says why, and the caller
// shows it. No Qt.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "records/drive_roots.h"
#include "records/record_queue.h"
#include "records/records.h"
#include "store/store.h"

namespace tiltcal::store {

/// <C:>/tiltcal/records.sqlite3; empty when C: is missing.
std::filesystem::path defaultDatabasePath(const records::DriveRoots& roots);

/// The label's short text for a state that is not Ready: "记录库不可用", "记录库版本过新";
/// empty for Ready, Closed and ReadOnly.
std::string labelText(const StoreStatus& status);
/// The tool tip: the file, the reason, what to do.
std::string toolTipText(const StoreStatus& status);

class StationStore final : public records::RecordOutbox {
  public:
    struct Setup {
        /// Empty: defaultDatabasePath(roots).
        std::filesystem::path database;
        std::string stationName;
    };

    StationStore(const records::DriveRoots& roots, Setup setup);
    ~StationStore() override;
    StationStore(const StationStore&) = delete;
    StationStore& operator=(const StationStore&) = delete;

    /// Opens the database, makes (once) the station's id, starts this run and marks the runs
    /// an earlier process left open; starts the writer thread.
    void open();
    /// The database's state as the station has it: Unavailable also while the run's row could
    /// not be made yet or lines wait in memory for a commit (the reason says how many), though
    /// the last write worked.
    StoreStatus status() const;
    /// The same without waiting for a write in progress (the window's thread).
    StoreState quickState() const;
    /// Lines kept in memory because the database could not take them; committed, in order,
    /// before any later line once it can.
    std::size_t linesInMemory() const { return backlogSize_.load(); }
    const std::string& runId() const { return runId_; }
    const std::string& stationId() const { return stationId_; }
    RecordStore& store() { return store_; }

    /// What the start found of the lines earlier runs left on their way.
    struct EarlierLines {
        /// To be put aside, with their headers, in order.
        std::vector<records::RecordEntry> lines;
        /// Of those, the lines whose place in F: could not be looked at: F: did not answer
        /// within the wait (the file's stat, open or read had not come back). They may still
        /// stand in F:.
        std::size_t unchecked = 0;
        /// The factory record that did not answer (the first, when there were several).
        std::filesystem::path silentFile;
    };
    /// How long the start waits for F: to answer the look at an earlier line's place, as the
    /// run end waits for F:.
    static constexpr std::chrono::milliseconds kEarlierCheckWait = records::kRunEndRecordWait;

    /// Start-up: the lines of earlier runs that reached neither F: nor a put-aside file, with
    /// their headers. A line whose own bytes stand in F: exactly where its last write noted it
    /// would go (the same file, the same offset: killed between the append and its note) is
    /// noted as written there instead; identical bytes anywhere else are another's. A line whose
    /// place F: does not show within `wait` (a share that hangs) is put aside as one whose file
    /// is gone: never taken as written. On the caller's thread.
    EarlierLines earlierLines(std::chrono::milliseconds wait = kEarlierCheckWait);
    std::vector<records::RecordEntry> earlierUnsettled() { return earlierLines().lines; }
    /// earlierLines() on a thread of the store's own, so that the caller (the window) never
    /// waits for F: or the database; `found` is told on that thread. Once open() has run.
    void settleEarlier(std::chrono::milliseconds wait, std::function<void(EarlierLines)> found);
    /// Stops waiting for F: and ends settleEarlier's thread (`found` is not told then unless
    /// it already was); before whatever `found` uses goes.
    void stopSettling();

    // From the window's thread; queued for the writer thread.
    /// The run's port, rate and bus address; the same values again queue nothing once they
    /// went in.
    void setPort(std::optional<std::int64_t> port, std::optional<std::int64_t> baud,
                 std::optional<std::int64_t> busAddress);
    /// Every hex reading; `recordedLine` the run's line number when this reading was recorded.
    /// The run's figures are of readings only: a parameter reply is counted apart (and a line
    /// recorded from one is marked so).
    void readingTaken(const protocol::ReplyFrame& frame, std::optional<std::int64_t> recordedLine);
    void identityWritten(const protocol::ParameterBlock& block, const std::string& frame);
    void runEnded(const std::string& ending, std::optional<std::string> dataLogName,
                  std::optional<std::int64_t> dataLogLines);
    /// An earlier run of this serial number under another production date, if any.
    std::optional<EarlierSensor> earlierSensor(std::int64_t serialNumber,
                                               const std::string& productionDate);

    /// Waits up to `wait` until the writer thread has written everything posted so far; true
    /// when it has.
    bool waitIdle(std::chrono::milliseconds wait);
    /// The run's end is in the database (or there is none to write): the window may go.
    bool runEndSettled() const;
    /// Waits up to `wait` for what the writer thread still has, then stops it.
    void finish(std::chrono::milliseconds wait);

    // records::RecordOutbox, on the record queue's thread.
    void keep(const records::RecordEntry& line) override;
    void keep(const std::vector<const records::RecordEntry*>& lines) override;
    void written(const std::vector<const records::RecordEntry*>& lines,
                 const std::filesystem::path& file) override;
    void putAside(const std::vector<records::RecordEntry>& lines, const std::filesystem::path& file,
                  bool mayArriveLate) override;
    void appending(const std::vector<const records::RecordEntry*>& lines,
                   const std::vector<std::uint64_t>& offsets, const records::FileEnd& at) override;
    void notAppended(const std::vector<const records::RecordEntry*>& lines) override;

    /// `committed` is told, on the thread that committed it, once a record line's row (or the
    /// values of the reading it was made from) or the run's end is in the database: whoever
    /// takes the rows further (the line server's uploader) need not guess when. Set and reset
    /// from any thread; once reset, it is told no more.
    void onCommitted(std::function<void()> committed) {
        std::lock_guard<std::mutex> lock(committedMutex_);
        committed_ = std::move(committed);
    }

    /// Tests: runs inside keep() just before the line's row is committed.
    void setKeepSeam(std::function<void()> seam) { keepSeam_ = std::move(seam); }

  private:
    void tellCommitted() {
        std::lock_guard<std::mutex> lock(committedMutex_);
        if (committed_) {
            committed_();
        }
    }
    std::mutex committedMutex_;
    std::function<void()> committed_;
    struct ReadingValues {
        std::int64_t rawX, rawY, address;
        bool checkOk;
        bool parameterReply;
    };
    std::function<void()> keepSeam_;
    /// A line the database could not take yet, with what happened to it meanwhile.
    struct Held {
        LineRow row;
        std::optional<std::string> header;
    };
    /// backlogMutex_ held: the run's row made when it is not (the database reopened when it was
    /// only locked), then the lines held committed in order; true when none is left.
    bool flushLocked();
    bool ensureRunLocked();
    Held* heldLocked(const std::string& run, std::int64_t lineNo);
    /// True when the values went into the line's row in the database.
    bool applyReading(const std::string& run, std::int64_t lineNo, const ReadingValues& v);
    mutable std::mutex backlogMutex_;
    std::deque<Held> backlog_;
    std::atomic<std::size_t> backlogSize_{0};
    std::atomic<bool> runMade_{false};
    std::filesystem::path file_;
    RunStart start_;
    StoreStatus lastFailure_;
    void post(std::function<void(RecordStore&)> job);
    void run();
    LineRow rowOf(const records::RecordEntry& line);

    const records::DriveRoots& roots_;
    Setup setup_;
    RecordStore store_;
    std::string stationId_;
    std::string runId_;  // made with the store, so that lines kept before open() have their run
    Instant started_ = instantNow();

    std::mutex linesMutex_;  // kept_ and pending_: the queue's thread and the window's
    std::set<std::int64_t> kept_;
    std::map<std::int64_t, ReadingValues> pending_;

    /// The port last posted (the window's thread), and whether its write failed (the writer's).
    struct PortNote {
        std::optional<std::int64_t> port, baud, busAddress;
        bool operator==(const PortNote& o) const {
            return port == o.port && baud == o.baud && busAddress == o.busAddress;
        }
    };
    std::optional<PortNote> portPosted_;
    std::atomic<bool> portFailed_{false};

    // The run's figures, on the window's thread only.
    RunFigures figures_;
    double xSum_ = 0, xSq_ = 0, ySum_ = 0, ySq_ = 0;

    /// The run's end until the database has it: tried again while the database is busy, and
    /// left beside it for the next start when the console ends first.
    struct PendingEnd {
        RunEnd end;
        RunFigures figures;
    };
    std::optional<PendingEnd> pendingEnd_;  // under jobsMutex_
    bool endGivenUp_ = false;
    std::atomic<bool> stopping_{false};
    /// The next start: run ends an earlier console could not write, written now.
    void completeEarlierEnds();
    void leaveEndForNextStart(const PendingEnd& pending);

    std::thread settler_;
    std::atomic<bool> settleStop_{false};

    mutable std::mutex jobsMutex_;
    std::condition_variable jobsWake_, jobsDone_;
    std::deque<std::function<void(RecordStore&)>> jobs_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread writer_;
};

}  // namespace tiltcal::store
