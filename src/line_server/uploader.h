// SPDX-License-Identifier: MIT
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
// - one run the server refuses for what it holds (text that is not UTF-8, an impossible date,
//   another station's run or station id) never holds back the others: it is set aside in the
//   station database with its reason (set_aside.h) and the pass goes on; only a fault of the link
//   or the server (which a retry may mend) ends the pass and backs off;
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

#include "line_server/api.h"
#include "line_server/pg.h"

namespace tiltcal::line_server {

class Uploader : public UploadService {
  public:
    explicit Uploader(UploaderConfig config);
    Uploader(const Uploader&) = delete;
    Uploader& operator=(const Uploader&) = delete;

    ~Uploader() override;

    void onStatus(std::function<void(const UploadStatus&)> callback) override;
    void start() override;
    void poke() override;
    void finish(std::chrono::milliseconds budget) override;
    void stop() override;
    UploadStatus status() const override;
    void beat(StationBeat state) override;
    std::int64_t beatsWritten() const override;

    using Pass = UploadPass;
    Pass syncOnce() override;

  private:
    void loop();
    Pass pass();
    enum class Sent { Yes, SetAside, Failed };
    /// One run in one transaction. SetAside: the server refused it for what it holds (the
    /// reason noted in the station database); Failed: the server or the link failed (`error`).
    Sent uploadRun(const std::string& runId, std::int64_t remainingAfter,
                   const std::optional<std::string>& oldestWaiting, std::int64_t& changes,
                   std::string& error);
    bool setAsideRun(const std::string& runId, std::int64_t changes, const std::string& reason,
                     const std::string& serverText, std::string& error);
    void publish(const Pass& result);
    void writeBeat(const StationBeat& state);
    /// Writes beat_ with the mutex let go meanwhile (held on entry and on return).
    void writePendingBeat(std::unique_lock<std::mutex>& lock);

    UploaderConfig config_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable passed_;  // a pass ended (finish() waits for it)
    bool poked_ = false;
    bool finishing_ = false;
    std::uint64_t passesBegun_ = 0;
    std::uint64_t passesEnded_ = 0;
    std::optional<StationBeat> beat_;  // the beat not yet written
    std::int64_t beatsWritten_ = 0;
    bool beatClaimed_ = false;  // the login is bound to this station (uploader's thread only)
    bool beatRefused_ = false;  // the server gave this station to another login
    UploadStatus status_;
    std::function<void(const UploadStatus&)> callback_;
    PgConnection server_;
    bool versionChecked_ = false;
    struct Local;
    std::unique_ptr<Local> local_;
};

}  // namespace tiltcal::line_server
