#include "line_server/uploader.h"

#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "line_server/server_schema.h"
#include "store/sqlite.h"

namespace tiltcal::line_server {

using store::Connection;
using store::SqlError;

namespace {

using SysClock = std::chrono::system_clock;

// A station column and the line server's column it goes to: instants are texts in UTC on the
// station and timestamptz on the server, which takes the station's ISO 8601 text as it is.
struct Column {
    const char* station;
    const char* server;
};

const std::vector<Column> kStationColumns = {
    {"station_id", "station_id"}, {"name", "name"}, {"host", "host"}, {"first_utc", "first_at"}};

const std::vector<Column> kRunColumns = {
    {"run_id", "run_id"},
    {"station_id", "station_id"},
    {"started_utc", "started_at"},
    {"started_offset", "started_offset"},
    {"ended_utc", "ended_at"},
    {"ended_offset", "ended_offset"},
    {"ending", "ending"},
    {"port", "port"},
    {"baud", "baud"},
    {"bus_address", "bus_address"},
    {"serial_number", "serial_number"},
    {"production_date", "production_date"},
    {"header_text", "header_text"},
    {"data_log_name", "data_log_name"},
    {"data_log_lines", "data_log_lines"},
    {"data_log_sha256", "data_log_sha256"},
    {"readings", "readings"},
    {"failed_checks", "failed_checks"},
    {"x_mean", "x_mean"},
    {"x_sd", "x_sd"},
    {"x_min", "x_min"},
    {"x_max", "x_max"},
    {"y_mean", "y_mean"},
    {"y_sd", "y_sd"},
    {"y_min", "y_min"},
    {"y_max", "y_max"},
    {"imported", "imported"},
    {"changes", "changes"},
};

const std::vector<Column> kLineColumns = {
    {"run_id", "run_id"},
    {"line_no", "line_no"},
    {"taken_utc", "taken_at"},
    {"taken_offset", "taken_offset"},
    {"date_text", "date_text"},
    {"time_text", "time_text"},
    {"x_text", "x_text"},
    {"y_text", "y_text"},
    {"x", "x"},
    {"y", "y"},
    {"raw_x", "raw_x"},
    {"raw_y", "raw_y"},
    {"address", "address"},
    {"check_ok", "check_ok"},
    {"serial_number", "serial_number"},
    {"header_bytes", "header_bytes"},
    {"line_bytes", "line_bytes"},
    {"file_name", "file_name"},
    {"written_utc", "written_at"},
    {"put_aside_file", "put_aside_file"},
};

const std::vector<Column> kEventColumns = {
    {"run_id", "run_id"},
    {"seq", "seq"},
    {"kind", "kind"},
    {"at_utc", "at"},
    {"at_offset", "at_offset"},
    {"production_date", "production_date"},
    {"software_number", "software_number"},
    {"user_code", "user_code"},
    {"serial_number", "serial_number"},
    {"frame", "frame"},
};

std::string join(const std::vector<Column>& columns, bool server) {
    std::string out;
    for (const auto& c : columns) {
        if (!out.empty())
            out += ", ";
        out += server ? c.server : c.station;
    }
    return out;
}

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) {
        if (i > 1)
            out += ", ";
        out += "$" + std::to_string(i);
    }
    return out;
}

std::string selectOf(const std::vector<Column>& columns, const char* table, const char* where) {
    return "SELECT " + join(columns, false) + " FROM " + table + " WHERE " + where;
}

std::string insertOf(const std::vector<Column>& columns, const char* table,
                     const std::string& conflict) {
    return std::string("INSERT INTO tiltcal.") + table + " (" + join(columns, true) + ") VALUES (" +
           placeholders(columns.size()) + ") ON CONFLICT " + conflict;
}

// The run: the newer copy wins, so that a station database restored from an old copy cannot
// take a run back to what it was.
std::string runUpsert() {
    std::string set;
    for (const auto& c : kRunColumns) {
        if (std::string(c.server) == "run_id")
            continue;
        set += std::string(c.server) + " = EXCLUDED." + c.server + ", ";
    }
    return insertOf(kRunColumns, "run",
                    "(run_id) DO UPDATE SET " + set +
                        "updated_at = now() WHERE tiltcal.run.changes < EXCLUDED.changes");
}

// A line's text and bytes never change; what comes later (the reading's raw values, when the
// factory record took it or where it was put aside) fills what the server does not have yet.
std::string lineUpsert() {
    const char* later[] = {"raw_x", "raw_y", "address", "check_ok", "written_at", "put_aside_file"};
    std::string set;
    std::string any;
    for (const char* c : later) {
        if (!set.empty()) {
            set += ", ";
            any += " OR ";
        }
        set += std::string(c) + " = coalesce(tiltcal.record_line." + c + ", EXCLUDED." + c + ")";
        any += std::string("(tiltcal.record_line.") + c + " IS NULL AND EXCLUDED." + c +
               " IS NOT NULL)";
    }
    return insertOf(kLineColumns, "record_line",
                    "(run_id, line_no) DO UPDATE SET " + set + " WHERE " + any);
}

// A station column as a parameter of the server's statement, by the type SQLite holds.
PgParam paramOf(sqlite3_stmt* st, int col) {
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_NULL:
            return PgParam::null();
        case SQLITE_INTEGER:
            return PgParam::of(static_cast<std::int64_t>(sqlite3_column_int64(st, col)));
        case SQLITE_FLOAT:
            return PgParam::of(sqlite3_column_double(st, col));
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
            return PgParam::bytes(std::string(
                p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))));
        }
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
            return PgParam::of(std::string(
                p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))));
        }
    }
}

// Rows of one station query, each as the server's parameters.
bool rowsOf(sqlite3* db, const std::string& sql, const std::string& runId,
            std::vector<std::vector<PgParam>>& rows, std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    sqlite3_bind_text(st, 1, runId.c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<PgParam> row;
        for (int c = 0; c < sqlite3_column_count(st); ++c)
            row.push_back(paramOf(st, c));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE)
        error = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

std::optional<SysClock::time_point> parseUtc(const std::string& text) {
    std::tm tm{};
    int y, mo, d, h, mi, s;
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
        return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
#ifdef _WIN32
    const std::time_t t = _mkgmtime(&tm);
#else
    const std::time_t t = timegm(&tm);
#endif
    return SysClock::from_time_t(t);
}

std::string utcText(SysClock::time_point at) {
    const std::time_t t = SysClock::to_time_t(at);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace

struct Uploader::Local {
    Connection db;
};

Uploader::Uploader(UploaderConfig config)
    : config_(std::move(config)), local_(std::make_unique<Local>()) {}

Uploader::~Uploader() {
    stop();
}

void Uploader::onStatus(std::function<void(const UploadStatus&)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

void Uploader::start() {
    if (thread_.joinable())
        return;
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
}

void Uploader::poke() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        poked_ = true;
    }
    wake_.notify_one();
}

void Uploader::stop() {
    stop_ = true;
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

UploadStatus Uploader::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

Uploader::Pass Uploader::syncOnce() {
    Pass result = pass();
    publish(result);
    return result;
}

void Uploader::loop() {
    auto backoff = config_.firstBackoff;
    while (!stop_) {
        const Pass result = pass();
        publish(result);
        // After a failure: wait the back-off, news or not (a server that just failed is not
        // asked again at once). After success: wait for news, or the rescan.
        const auto wait = result.ok ? config_.rescan : backoff;
        backoff = result.ok ? config_.firstBackoff : std::min(backoff * 2, config_.lastBackoff);
        std::unique_lock<std::mutex> lock(mutex_);
        if (result.ok) {
            wake_.wait_for(lock, wait, [&] { return stop_.load() || poked_; });
        } else {
            wake_.wait_for(lock, wait, [&] { return stop_.load(); });
        }
        poked_ = false;
    }
}

void Uploader::publish(const Pass& result) {
    std::function<void(const UploadStatus&)> callback;
    UploadStatus now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const UploadStatus before = status_;
        if (result.ok) {
            status_.state =
                result.waiting == 0 ? UploadStatus::State::UpToDate : UploadStatus::State::Waiting;
            status_.error.clear();
            if (result.uploaded > 0)
                status_.lastUpload = SysClock::now();
        } else if (status_.state != UploadStatus::State::ServerTooOld) {
            status_.state = UploadStatus::State::Waiting;
            status_.error = result.error;
        } else {
            status_.error = result.error;
        }
        status_.runsWaiting = result.waiting;
        if (result.waiting == 0)
            status_.waitingSince.reset();
        const bool changed =
            before.state != status_.state || before.runsWaiting != status_.runsWaiting ||
            before.error != status_.error || before.waitingSince != status_.waitingSince;
        if (!changed)
            return;
        now = status_;
        callback = callback_;
    }
    if (callback)
        callback(now);
}

Uploader::Pass Uploader::pass() {
    Pass result;
    sqlite3* db = local_->db.handle();
    if (db == nullptr) {
        const SqlError e = local_->db.open(config_.database.u8string(),
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        if (!e.ok()) {
            result.error = "station database " + config_.database.u8string() + ": " + e.text;
            local_->db.close();
            return result;
        }
        local_->db.exec("PRAGMA busy_timeout = 250");
        db = local_->db.handle();
    }

    // What waits, oldest first; counted before the server is asked, so that the tool tip can
    // say how much waits while the server is down.
    std::vector<std::string> waiting;
    std::vector<std::string> starts;
    std::optional<std::string> oldestStart;
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT run_id, started_utc FROM run WHERE changes > "
                               "uploaded_changes ORDER BY started_utc, run_id",
                               -1, &st, nullptr) != SQLITE_OK) {
            result.error = sqlite3_errmsg(db);
            return result;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            waiting.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            starts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
            if (!oldestStart)
                oldestStart = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        }
        sqlite3_finalize(st);
    }
    result.waiting = static_cast<std::int64_t>(waiting.size());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!waiting.empty() && !status_.waitingSince) {
            // At the first pass the backlog is as old as its oldest run; later, as old as the
            // moment it was first seen.
            status_.waitingSince = status_.state == UploadStatus::State::Starting && oldestStart
                                       ? parseUtc(*oldestStart)
                                       : SysClock::now();
            if (!status_.waitingSince)
                status_.waitingSince = SysClock::now();
        }
        status_.runsWaiting = result.waiting;
    }
    if (waiting.empty()) {
        result.ok = true;
        return result;
    }

    if (!server_.isOpen()) {
        versionChecked_ = false;
        if (!server_.open(config_.conninfo, config_.limits, &stop_)) {
            result.error = server_.error();
            return result;
        }
    }
    if (!versionChecked_) {
        const int version = serverVersion(server_);
        if (version < 0) {
            result.error = server_.error();
            server_.close();
            return result;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        status_.serverVersion = version;
        if (version < serverSchemaVersion()) {
            status_.state = UploadStatus::State::ServerTooOld;
            result.error = "the line server's schema is version " + std::to_string(version) +
                           ", this station needs " + std::to_string(serverSchemaVersion()) +
                           " (tiltcal-records migrate --server)";
            server_.close();
            return result;
        }
        if (status_.state == UploadStatus::State::ServerTooOld)
            status_.state = UploadStatus::State::Waiting;
        versionChecked_ = true;
    }

    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const std::string& runId = waiting[i];
        if (stop_) {
            result.error = "stopped";
            return result;
        }
        std::int64_t changes = 0;
        std::string error;
        const auto remaining = static_cast<std::int64_t>(waiting.size() - i - 1);
        const std::optional<std::string> oldest =
            remaining > 0 ? std::optional<std::string>(starts[i + 1]) : std::nullopt;
        if (!uploadRun(runId, remaining, oldest, changes, error)) {
            result.error = error;
            return result;
        }
        // Noted only after the server's commit: a crash before this line repeats an upload
        // that changes nothing.
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "UPDATE run SET uploaded_changes = max(uploaded_changes, ?1), "
                           "uploaded_utc = ?2 WHERE run_id = ?3",
                           -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, changes);
        const std::string now = utcText(SysClock::now());
        sqlite3_bind_text(st, 2, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, runId.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            result.error = std::string("station database: ") + sqlite3_errmsg(db);
            return result;
        }
        ++result.uploaded;
        --result.waiting;
    }
    result.ok = true;
    return result;
}

bool Uploader::uploadRun(const std::string& runId, std::int64_t remainingAfter,
                         const std::optional<std::string>& oldestWaiting, std::int64_t& changes,
                         std::string& error) {
    sqlite3* db = local_->db.handle();
    std::vector<std::vector<PgParam>> station, run, lines, events;
    // One read transaction: the change count read goes with the rows read.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    const bool read =
        rowsOf(db,
               selectOf(kStationColumns, "station",
                        "station_id = (SELECT station_id FROM run WHERE run_id = ?1)"),
               runId, station, error) &&
        rowsOf(db, selectOf(kRunColumns, "run", "run_id = ?1"), runId, run, error) &&
        rowsOf(db, selectOf(kLineColumns, "record_line", "run_id = ?1 ORDER BY line_no"), runId,
               lines, error) &&
        rowsOf(db, selectOf(kEventColumns, "identity_event", "run_id = ?1 ORDER BY seq"), runId,
               events, error);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (!read) {
        error = "station database: " + error;
        return false;
    }
    if (station.size() != 1 || run.size() != 1) {
        error = "station database: run " + runId + " has no station";
        return false;
    }
    changes = std::stoll(*run[0].back().value);

    auto fail = [&](const char* what) {
        error = std::string(what) + ": " + server_.error();
        if (server_.isOpen())
            server_.run("ROLLBACK");
        return false;
    };
    if (!server_.run("BEGIN"))
        return fail("BEGIN");
    // The station row also tells the supervisor how much this station still has to send.
    std::vector<PgParam> stationRow = station[0];
    stationRow.push_back(PgParam::of(remainingAfter));
    stationRow.push_back(remainingAfter > 0 && oldestWaiting ? PgParam::of(*oldestWaiting)
                                                             : PgParam::null());
    static const std::string stationSql =
        "INSERT INTO tiltcal.station (" + join(kStationColumns, true) +
        ", last_upload_at, runs_waiting, oldest_waiting) VALUES (" +
        placeholders(kStationColumns.size()) + ", now(), $" +
        std::to_string(kStationColumns.size() + 1) + ", $" +
        std::to_string(kStationColumns.size() + 2) +
        ") ON CONFLICT (station_id) DO UPDATE SET name = EXCLUDED.name, host = EXCLUDED.host, "
        "last_upload_at = now(), runs_waiting = EXCLUDED.runs_waiting, oldest_waiting = "
        "EXCLUDED.oldest_waiting";
    if (!server_.exec(stationSql, stationRow))
        return fail("station");
    if (!server_.exec(runUpsert(), run[0]))
        return fail("run");
    const std::string lineSql = lineUpsert();
    for (const auto& line : lines) {
        if (!server_.exec(lineSql, line))
            return fail("record line");
    }
    const std::string eventSql = insertOf(kEventColumns, "identity_event", "DO NOTHING");
    for (const auto& event : events) {
        if (!server_.exec(eventSql, event))
            return fail("identity event");
    }
    if (!server_.run("COMMIT"))
        return fail("COMMIT");
    return true;
}

UploadNotice uploadNotice(const UploadStatus& status, SysClock::time_point now, int warningMinutes,
                          const std::function<std::string(SysClock::time_point)>& clockText) {
    UploadNotice notice;
    if (status.runsWaiting <= 0 || !status.waitingSince)
        return notice;
    notice.toolTip = std::to_string(status.runsWaiting) + " 个记录等待上传，自 " +
                     clockText(*status.waitingSince);
    if (status.state == UploadStatus::State::ServerTooOld)
        notice.toolTip += "（服务器的记录库版本过旧，请先执行 tiltcal-records migrate --server）";
    notice.labelWarning = now - *status.waitingSince > std::chrono::minutes(warningMinutes);
    return notice;
}

}  // namespace tiltcal::line_server
