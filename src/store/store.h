// SPDX-License-Identifier: MIT
#pragma once
// The station's records database: every run, every factory-record line with the exact bytes
// that go to the file, every identity write and parameter reply, in one SQLite file in C:
// (never on the shared F:, where SQLite's locks do not hold).
//
// The plain files stay what the station and other tools read; this database is kept beside
// them so that records survive a crash before F: took them and can be found afterwards. It
// must never stop the station: every call returns false (and status() says why) instead of
// throwing, and the caller goes on with its files. A file made by a newer program is opened
// read-only, so that this program neither writes a schema it does not know nor takes it down
// to its own.
//
// One connection, its calls serialised by a mutex: the record queue's thread keeps lines, the
// store's own writer thread (StoreWriter) does the rest, tools read. No Qt.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite.h"

namespace tiltcal::store {

/// An instant as stored: UTC text and the station's offset from UTC then, in minutes.
struct Instant {
    std::string utc;  ///< "2024-03-07T06:05:00.000Z"
    int offsetMinutes = 0;
};
/// Now, by the system clock and the machine's time zone.
Instant instantNow();
/// The stored UTC text of an instant, "2024-03-07T06:05:00.123Z", from milliseconds since the
/// epoch; the one form every instant is stored and sent in.
std::string utcTextAt(std::int64_t msSinceEpoch);
/// The seconds since the epoch of such a text (its milliseconds dropped); none when it is none.
std::optional<std::int64_t> utcSecondsOf(const std::string& utcText);
/// The local wall-clock text of an instant: "2024-3-7 14:05:00".
std::string localText(const Instant& at);

/// A new random id in UUID form (version 4): station ids, run ids.
std::string newId();
/// The number an angle's text says, kept beside the text as written (" 1.234  "); none when
/// the text does not begin with one.
std::optional<double> numberOf(const std::string& text);

enum class StoreState {
    Closed,       ///< not opened (the station runs without a database)
    Ready,        ///< open for reading and writing
    ReadOnly,     ///< opened read-only as asked (tools)
    TooNew,       ///< made by a newer program: opened read-only, nothing is written
    Unavailable,  ///< cannot be opened, read or written; `reason` says why
};

struct StoreStatus {
    StoreState state = StoreState::Closed;
    std::filesystem::path file;
    int version = 0;     ///< the file's user_version
    SqlError error;      ///< SQLite's own code and text of the last failure
    std::string reason;  ///< Chinese, for the operator (UTF-8)
    std::string advice;  ///< Chinese: what to do
    bool writable() const { return state == StoreState::Ready; }
};

/// A factory-record line as kept before the file is tried.
struct LineRow {
    std::string runId;
    std::int64_t lineNo = 0;
    Instant taken;
    std::string dateText, timeText;
    std::string xText, yText;  ///< as written (8 characters, trailing blanks)
    std::optional<double> x, y;
    std::optional<std::int64_t> rawX, rawY, address, checkOk, serialNumber;
    std::optional<std::string> headerBytes;  ///< when this line carries the run's header
    std::string lineBytes;
    std::string fileName;  ///< the factory record's name (UTF-8)
    std::optional<std::string> writtenUtc;
    std::optional<std::string> putAsideFile;
    /// Where the last write that reached the file was to put it (see noteAppending).
    std::optional<std::int64_t> fDevice, fInode, fOffset;
    bool parameterReply = false;  ///< recorded from a parameter reply (its X and Y are no angles)
};

struct RunStart {
    std::string runId;
    std::string stationId;
    Instant started;
    std::optional<std::int64_t> port, baud, busAddress;
};

/// What a run's end adds; unset fields stay as they are.
struct RunEnd {
    std::string ending;  ///< "end_button" or "window_close"
    Instant ended;
    std::optional<std::string> dataLogName;
    std::optional<std::int64_t> dataLogLines;
    std::optional<std::string> dataLogSha256;
};

/// The run's readings summed up.
struct RunFigures {
    std::int64_t readings = 0;      ///< measurement replies (a parameter reply is none)
    std::int64_t failedChecks = 0;  ///< among the readings
    std::int64_t parameterReplies = 0;
    std::optional<double> xMean, xSd, xMin, xMax, yMean, ySd, yMin, yMax;
};

struct IdentityEvent {
    std::string runId;
    std::string kind;  ///< "write" or "reply"
    Instant at;
    std::optional<std::string> productionDate;  ///< "2024-3-7"
    std::optional<std::int64_t> softwareNumber, userCode, serialNumber;
    std::string frame;
};

/// A sensor's serial number met in an earlier run under another production date.
struct EarlierSensor {
    std::string productionDate;
    std::string runStartLocal;  ///< "2024-3-7 14:05:00"
    std::string stationName;
};

/// The tool tip's note on the sensor a parameter reply (or a write) named: for a serial number
/// met before under another production date, that it may be another sensor's number; for 0,
/// that the sensor has none (0 is what a sensor never given one says, and what the factory
/// record writes as "无"), so the database cannot tell it by its number; empty otherwise.
std::string sensorNote(std::int64_t serialNumber, const std::optional<EarlierSensor>& met);

class RecordStore {
  public:
    enum class Mode { ReadWrite, ReadOnly };
    /// How long a call waits for another connection's lock.
    static constexpr std::chrono::milliseconds kBusyTimeout{250};

    /// The write-ahead log's size kept between runs (journal_size_limit).
    static constexpr std::uintmax_t kWalKeptBytes = 4194304;

    RecordStore() = default;
    ~RecordStore() { close(); }
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    /// Opens (ReadWrite: creates the file and its folder, brings the schema to this program's
    /// version in one transaction). Never throws; the status tells the outcome.
    const StoreStatus& open(const std::filesystem::path& file, Mode mode);
    void close();
    /// Not opened for a reason of the caller's (a file on the shared F:): the status says it.
    void refuse(const std::filesystem::path& file, std::string reason, std::string advice);
    StoreStatus status() const;
    bool writable() const { return status().writable(); }
    /// The state without waiting for a write in progress (the window's thread asks this).
    StoreState quickState() const { return quickState_.load(std::memory_order_relaxed); }

    // --- the station's writes ------------------------------------------------------------------
    /// At a start, in one transaction (one wait for the disk): the station's row, the runs an
    /// earlier process of it left open marked 'never', this run's row.
    bool beginRun(const std::string& name, const std::string& host, const RunStart& run);
    /// beginRun's first and last statements alone, for tools and tests that make a station's
    /// rows (and leave its earlier runs as they are).
    bool ensureStation(const std::string& stationId, const std::string& name,
                       const std::string& host);
    bool startRun(const RunStart& run);
    bool endRun(const std::string& runId, const RunEnd& end, const RunFigures& figures);
    /// The log folded into the main file (the run end, the close), so that the file alone holds
    /// every ended run.
    bool checkpoint();
    bool setRunIdentity(const std::string& runId, std::optional<std::int64_t> serialNumber,
                        std::optional<std::string> productionDate);
    bool setRunPort(const std::string& runId, std::optional<std::int64_t> port,
                    std::optional<std::int64_t> baud, std::optional<std::int64_t> busAddress);
    /// A record line, committed before the factory record is tried; with the run's header text
    /// when the line carries it (one transaction).
    bool keepLine(const LineRow& line, const std::optional<std::string>& headerText);
    /// Lines at once, in one transaction (a queue that fell behind catches up in one commit).
    struct KeptLine {
        LineRow row;
        std::optional<std::string> headerText;
    };
    bool keepLines(const std::vector<KeptLine>& lines);
    /// The reading's own values, which come after the record step has queued the line.
    bool setLineReading(const std::string& runId, std::int64_t lineNo, std::int64_t rawX,
                        std::int64_t rawY, std::int64_t address, bool checkOk,
                        bool parameterReply = false);
    bool noteWritten(const std::string& runId, const std::vector<std::int64_t>& lineNos,
                     const std::string& utc);
    bool notePutAside(const std::string& runId, const std::vector<std::int64_t>& lineNos,
                      const std::string& file);
    bool addIdentityEvent(const IdentityEvent& event);
    /// Under F:'s lock, before the write: the file's identity and where each line's bytes go
    /// (one transaction). Cleared (`clearAppending`) when that write failed and was taken back.
    bool noteAppending(const std::string& runId, const std::vector<std::int64_t>& lineNos,
                       std::int64_t device, std::int64_t inode,
                       const std::vector<std::int64_t>& offsets);
    bool clearAppending(const std::string& runId, const std::vector<std::int64_t>& lineNos);

    // --- reads ---------------------------------------------------------------------------------
    /// Lines of other runs that reached neither the factory record nor a put-aside file,
    /// oldest run first, in line order; the header's bytes with the first of each run (taken
    /// from the run's line that carried it when that line is not among them).
    std::vector<LineRow> unsettledLines(const std::string& exceptRunId);
    /// The newest other run that had this serial number under another production date. Never
    /// for 0: every sensor without a serial number says 0, so each would meet all the others.
    std::optional<EarlierSensor> earlierSensor(std::int64_t serialNumber,
                                               const std::string& productionDate,
                                               const std::string& exceptRunId);

    /// For tools: the connection, under the store's lock while `use` runs.
    template <typename F>
    auto withConnection(F&& use) {
        std::lock_guard<std::mutex> lock(mutex_);
        return use(db_);
    }

  private:
    // The helpers below run with mutex_ held.
    const StoreStatus& openLocked(const std::filesystem::path& file, Mode mode);
    bool fail(const SqlError& e);
    /// PRAGMA quick_check: SQLITE_CORRUPT with its first finding when the file is damaged.
    SqlError checkSound();
    /// canWrite_, and the file at the path still the one opened (else Unavailable, said).
    bool writableLocked();
    static std::optional<std::pair<std::uint64_t, std::uint64_t>> identityOf(
        const std::filesystem::path& file);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_;
    void recovered();
    bool insertLineLocked(const LineRow& line, const std::optional<std::string>& headerText);
    bool writeLocked(const char* sql, const std::function<void(Statement&)>& bind);
    bool migrate();
    bool noteLines(const char* sql, const std::string& runId,
                   const std::vector<std::int64_t>& lineNos, const std::string& value);
    bool write(const char* sql, const std::function<void(Statement&)>& bind);
    /// Takes the lock and runs `steps` (with the lock held) in one transaction, committed when
    /// they all succeed; false (said by fail) when the store cannot write or a step fails.
    bool writeTogether(const std::function<bool()>& steps);

    mutable std::mutex mutex_;
    Connection db_;
    bool canWrite_ = false;
    StoreStatus status_;
    std::atomic<StoreState> quickState_{StoreState::Closed};
};

/// The Chinese reason for a SQLite failure and the advice that goes with it.
void describe(const SqlError& e, std::string& reason, std::string& advice);

}  // namespace tiltcal::store
