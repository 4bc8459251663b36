#pragma once
// The station's uploader: sends the station database (its outbox) to the line's PostgreSQL
// server, on a thread of its own, with a SQLite connection of its own.
//
// What a line needs of it, and what goes wrong elsewhere when it is done badly:
// - nothing lost while the server is down: the station database keeps every run, and a run
//   counts its changes; a run whose count is ahead of the count the server last confirmed is
//   sent again, whole;
// - nothing doubled by a retry: every row is keyed by what the station made (station id, run
//   id, line number, event sequence) and inserted with ON CONFLICT, one transaction a run; a
//   crash between the server's commit and the station's note of it only repeats an upload that
//   changes nothing;
// - a station database restored from an old copy sends a smaller change count, and the server
//   keeps the newer run;
// - the station never waits for the server: every call here has a deadline and a stop flag
//   (line_server/pg.h), failures back off from 1 s to 60 s, and stopping the uploader takes at most
//   a tenth of a second. The files and the station database carry on regardless.
// No Qt.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "line_server/pg.h"

namespace tiltcal::line_server {

struct UploaderConfig {
    std::filesystem::path database;  ///< the station database
    std::string conninfo;            ///< the line server ([records] server=)
    PgLimits limits;
    std::chrono::milliseconds firstBackoff{1000};
    std::chrono::milliseconds lastBackoff{60000};
    /// Looked at again this often even without news, for runs another process added.
    std::chrono::milliseconds rescan{30000};
};

struct UploadStatus {
    enum class State {
        Starting,      ///< no pass yet
        UpToDate,      ///< the server has every run
        Waiting,       ///< runs wait: the server is down, hung or failing (error says why)
        ServerTooOld,  ///< the server's schema is older than this station needs
    };
    State state = State::Starting;
    std::int64_t runsWaiting = 0;
    /// Since when the oldest waiting change has waited (UTC): the first pass that found runs
    /// waiting, or the start of the oldest waiting run at start-up.
    std::optional<std::chrono::system_clock::time_point> waitingSince;
    std::optional<std::chrono::system_clock::time_point> lastUpload;
    int serverVersion = 0;
    std::string error;  ///< the last failure as the server or libpq gave it
};

class Uploader {
  public:
    explicit Uploader(UploaderConfig config);
    ~Uploader();
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    /// Called on the uploader's thread after every pass whose outcome differs from the last.
    void onStatus(std::function<void(const UploadStatus&)> callback);
    void start();
    /// New changes in the station database: upload soon (not before the back-off of a failure).
    void poke();
    /// Ends the thread; a call under way gives up within 100 ms. Never waits for the server.
    void stop();
    UploadStatus status() const;

    struct Pass {
        bool ok = false;
        std::int64_t uploaded = 0;  ///< runs sent in this pass
        std::int64_t waiting = 0;   ///< runs still waiting after it
        std::string error;
    };
    /// One pass on the caller's thread: every waiting run, oldest first (`tiltcal-records
    /// sync`, tests). Not while the thread runs.
    Pass syncOnce();

  private:
    void loop();
    Pass pass();
    bool uploadRun(const std::string& runId, std::int64_t remainingAfter,
                   const std::optional<std::string>& oldestWaiting, std::int64_t& changes,
                   std::string& error);
    void publish(const Pass& result);

    UploaderConfig config_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool poked_ = false;
    UploadStatus status_;
    std::function<void(const UploadStatus&)> callback_;
    PgConnection server_;
    bool versionChecked_ = false;
    struct Local;
    std::unique_ptr<Local> local_;
};

/// What the message label shows for the upload: empty while all is well; the tool tip's line
/// "N 个记录等待上传，自 HH:MM" while runs wait, and the label's 记录未上传 only once the oldest
/// has waited longer than `warningMinutes` ([records] upload_warning_minutes).
struct UploadNotice {
    bool labelWarning = false;
    std::string toolTip;  ///< UTF-8; empty when nothing waits
};
/// `clockText` gives an instant's local "HH:MM" as the station's clock shows it.
UploadNotice uploadNotice(
    const UploadStatus& status, std::chrono::system_clock::time_point now, int warningMinutes,
    const std::function<std::string(std::chrono::system_clock::time_point)>& clockText);

}  // namespace tiltcal::line_server
