// SPDX-License-Identifier: MIT
#pragma once
// What the console and `tiltcal-records` know of the line server, without libpq.
//
// libpq and what it pulls in (libcrypto, gnutls, Kerberos, LDAP, ...) are two dozen libraries
// and several megabytes mapped and relocated at every start. Most stations have no line server,
// and most of the records command's questions are the station's own database. So the code that
// speaks to the server is a plugin of our own (`tiltcal-line-server`, plugin.h), loaded only
// where `[records] server=` (or `--server`) names a server; the console and the records
// command link only this header's types and the plugin's loader. No Qt, no libpq.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/check_store.h"
#include "store/queries.h"

namespace tiltcal::line_server {

/// How long a connection attempt and a statement may take before the call gives up.
struct PgLimits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds statement{15000};
};

struct UploaderConfig {
    std::filesystem::path database;  ///< the station database
    std::string conninfo;            ///< the line server ([records] server=)
    PgLimits limits;
    std::chrono::milliseconds firstBackoff{1000};
    std::chrono::milliseconds lastBackoff{60000};
    /// Looked at again this often even without news, for runs another process added.
    std::chrono::milliseconds rescan{30000};
    /// How often the console sends its heartbeat (written with each, so that the line's page
    /// knows when this station is overdue).
    std::chrono::milliseconds heartbeat{15000};
};

/// What the console is doing now, for the line's page: one row of the station's own on the
/// server (tiltcal.station_state), overwritten by each beat. Texts in UTF-8.
struct StationBeat {
    bool portOpen = false;
    std::optional<std::int64_t> port;
    std::optional<std::int64_t> baud;
    std::optional<std::int64_t> busAddress;
    std::string runId;
    std::optional<std::int64_t> serialNumber;  ///< of the last parameter reply or write
    std::int64_t readings = 0;                 ///< taken in this run
    std::optional<std::chrono::system_clock::time_point> lastReading;
    std::string message;  ///< the message label's text
    std::string version;  ///< the program's
    bool final = false;   ///< the run's end: the console is closing
};

/// A run the server refused for what it holds: set aside, so that the runs after it go on.
struct SetAsideRun {
    std::string runId;
    std::string startedLocal;  ///< "2024-3-7 14:05:00", the station's clock
    std::string reason;        ///< Chinese: why, and what to do
    std::string serverText;    ///< the server's own words (English), may be empty
};

struct UploadStatus {
    enum class State {
        Starting,      ///< no pass yet
        UpToDate,      ///< the server has every run (but those set aside)
        Waiting,       ///< runs wait: the server is down, hung or failing (error says why)
        ServerTooOld,  ///< the server's schema is older than this station needs
        Refused,       ///< the connection string cannot be used as it stands (error says why)
    };
    State state = State::Starting;
    std::int64_t runsWaiting = 0;
    /// Since when the oldest waiting change has waited (UTC): the first pass that found runs
    /// waiting, or the start of the oldest waiting run at start-up.
    std::optional<std::chrono::system_clock::time_point> waitingSince;
    std::optional<std::chrono::system_clock::time_point> lastUpload;
    int serverVersion = 0;
    std::string error;  ///< the last failure, Chinese where known, the server's text after
    std::vector<SetAsideRun> setAside;
};

struct UploadPass {
    bool ok = false;
    std::int64_t uploaded = 0;  ///< runs sent in this pass
    std::int64_t waiting = 0;   ///< runs still waiting after it
    std::int64_t setAside = 0;  ///< runs the server refused, this pass or before
    bool refused = false;       ///< the connection string cannot be used (error says why)
    std::string error;
};

/// The station's uploader (uploader.h): a thread of its own, never waited for by the window.
class UploadService {
  public:
    virtual ~UploadService() = default;
    /// Called on the uploader's thread after every pass whose outcome differs from the last.
    virtual void onStatus(std::function<void(const UploadStatus&)> callback) = 0;
    virtual void start() = 0;
    /// New changes in the station database: upload soon (not before the back-off of a failure).
    virtual void poke() = 0;
    /// One last pass for what waits now (the run just ended), given at most `budget`; then
    /// the thread ends. Never longer than the budget and a tenth of a second.
    virtual void finish(std::chrono::milliseconds budget) = 0;
    /// Ends the thread; a call under way gives up within 100 ms. Never waits for the server.
    virtual void stop() = 0;
    virtual UploadStatus status() const = 0;
    /// The console's heartbeat: kept and written on the uploader's thread at once (a later
    /// beat replaces one not yet written). Never waits: the window's thread calls it.
    virtual void beat(StationBeat state) = 0;
    /// Heartbeats written to the server so far (tests, benchmarks).
    virtual std::int64_t beatsWritten() const = 0;
    /// One pass on the caller's thread: every waiting run, oldest first (`tiltcal-records
    /// sync`). Not while the thread runs.
    virtual UploadPass syncOnce() = 0;
};

/// A station as the line server knows it.
struct StationSummary {
    std::string stationId;
    std::string name;
    std::string host;
    /// Local time of the server's clock when the station last spoke, "2024-3-7 14:05:00".
    std::optional<std::string> lastUpload;
    std::int64_t runs = 0;
    std::int64_t runsWaiting = 0;  ///< as the station said then
    std::optional<std::string> oldestWaiting;
    std::optional<std::string> login;  ///< the login bound to it
};

struct ServerMigrationOutcome {
    bool ok = false;
    int from = 0;  ///< the version found
    int to = 0;    ///< the version left
    std::string error;
};

/// The records command's questions of the whole line (server_queries.h), on one connection.
/// Each returns false with error() on failure.
class ServerSession {
  public:
    virtual ~ServerSession() = default;
    virtual const std::string& error() const = 0;
    virtual bool findRuns(const store::RunFilter& f, std::vector<store::RunSummary>& out) = 0;
    virtual bool listRuns(const store::RunFilter& f, std::vector<store::RunSummary>& out) = 0;
    virtual bool showRun(const std::string& id, std::optional<store::RunDetail>& out,
                         bool& ambiguous) = 0;
    virtual bool exportLines(const store::RunFilter& f,
                             const std::function<void(const store::ExportRow&)>& each) = 0;
    virtual bool stations(std::vector<StationSummary>& out) = 0;
    virtual ServerMigrationOutcome migrate() = 0;
    /// Binds a login to a station id before the station first uploads (the owner's).
    virtual bool bindLogin(const std::string& login, const std::string& stationId) = 0;
    virtual int schemaVersion() const = 0;  ///< the version this program needs
    /// The check's questions (line_server/server_checks.h).
    virtual bool checkOfRun(const std::string& runId, std::optional<store::CheckRunRow>& run,
                            std::vector<store::CheckLineRow>& lines) = 0;
    virtual bool judgedRuns(const std::string& from, const std::string& to,
                            const std::optional<std::string>& station,
                            std::vector<store::JudgedRun>& out) = 0;
    virtual bool lastIdentity(const std::string& runId, std::optional<store::RunIdentity>& out) = 0;
};

/// The plugin's entry: one table, checked by its version before anything is called.
struct Api {
    int version;
    std::unique_ptr<UploadService> (*makeUploader)(const UploaderConfig& config);
    /// Connects; null with `error` (no secret in it) when it cannot.
    std::unique_ptr<ServerSession> (*connect)(const std::string& conninfo, std::string& error);
};

inline constexpr int kApiVersion = 2;

/// What the message label shows for the upload: empty while all is well; the tool tip's line
/// "N 个记录等待上传，自 HH:MM" while runs wait, each run set aside with its reason, and the
/// label's 记录未上传 only once the oldest has waited longer than `warningMinutes`
/// ([records] upload_warning_minutes) or a run is set aside.
struct UploadNotice {
    bool labelWarning = false;
    std::string toolTip;  ///< UTF-8; empty when nothing waits
};
/// `clockText` gives an instant's local "HH:MM" as the station's clock shows it.
UploadNotice uploadNotice(
    const UploadStatus& status, std::chrono::system_clock::time_point now, int warningMinutes,
    const std::function<std::string(std::chrono::system_clock::time_point)>& clockText);

}  // namespace tiltcal::line_server
