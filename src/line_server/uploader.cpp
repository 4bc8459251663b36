// SPDX-License-Identifier: MIT
#include "line_server/uploader.h"

#include <utility>
#include <vector>

#include "line_server/server_schema.h"
#include "line_server/set_aside.h"
#include "protocol/utc_offset.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace tiltcal::line_server {

using store::Connection;
using store::SqlError;
using store::Statement;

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

const std::vector<Column> kCheckRunColumns = {
    {"run_id", "run_id"},
    {"plan_name", "plan_name"},
    {"plan_version", "plan_version"},
    {"plan_text", "plan_text"},
    {"plan_points", "plan_points"},
    {"tolerance_x", "tolerance_x"},
    {"tolerance_y", "tolerance_y"},
    {"marginal", "marginal"},
    {"verdict", "verdict"},
    {"points_taken", "points_taken"},
    {"judged_utc", "judged_at"},
};

const std::vector<Column> kCheckLineColumns = {
    {"run_id", "run_id"},
    {"line_no", "line_no"},
    {"kind", "kind"},
    {"point_no", "point_no"},
    {"ref_x", "ref_x"},
    {"ref_y", "ref_y"},
    {"x", "x"},
    {"y", "y"},
    {"error_x", "error_x"},
    {"error_y", "error_y"},
    {"tolerance_x", "tolerance_x"},
    {"tolerance_y", "tolerance_y"},
    {"check_ok", "check_ok"},
    {"pass", "pass"},
    {"marginal", "marginal"},
    {"settled", "settled"},
    {"spread_x", "spread_x"},
    {"spread_y", "spread_y"},
    {"settle_readings", "settle_readings"},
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
PgParam paramOf(const Statement& st, int col) {
    switch (st.type(col)) {
        case SQLITE_NULL:
            return PgParam::null();
        case SQLITE_INTEGER:
            return PgParam::of(st.integer(col));
        case SQLITE_FLOAT:
            return PgParam::of(st.real(col));
        case SQLITE_BLOB:
            return PgParam::bytes(st.blob(col));
        default:
            return PgParam::of(st.text(col));
    }
}

// Rows of one station query, each as the server's parameters (`runId` bound to ?1 when the
// query has it).
bool rowsOf(Connection& db, const std::string& sql, const std::string& runId,
            std::vector<std::vector<PgParam>>& rows, std::string& error) {
    Statement st;
    if (const SqlError e = st.prepare(db, sql); !e.ok()) {
        error = e.text;
        return false;
    }
    st.bind(1, runId);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        std::vector<PgParam> row;
        for (int c = 0; c < st.columnCount(); ++c)
            row.push_back(paramOf(st, c));
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE)
        error = db.lastError().text;
    return rc == SQLITE_DONE;
}

std::optional<SysClock::time_point> parseUtc(const std::string& text) {
    const std::optional<std::int64_t> seconds = store::utcSecondsOf(text);
    if (!seconds)
        return std::nullopt;
    return SysClock::time_point(std::chrono::seconds(*seconds));
}

// The instant as the station database writes it, to the whole second.
std::string utcText(SysClock::time_point at) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return store::utcTextAt(static_cast<std::int64_t>(seconds) * 1000);
}

// Minutes east of UTC of the station's clock at `at`, as the run's offsets are kept.
int localOffsetMinutes(SysClock::time_point at) {
    return utcOffsetSecondsAt(
               std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch())
                   .count()) /
           60;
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

void Uploader::finish(std::chrono::milliseconds budget) {
    if (!thread_.joinable())
        return;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        finishing_ = true;
        poked_ = true;
        const std::uint64_t after = passesBegun_;
        wake_.notify_one();
        // A pass that began after this call has seen what the caller just wrote.
        passed_.wait_until(lock, deadline, [&] { return passesEnded_ > after; });
    }
    stop();  // a pass still under way gives up within a tenth of a second
}

void Uploader::stop() {
    {
        // Set under the lock the thread's wait checks it under: set outside it, it could fall
        // between that check and the wait's sleep, and the wake-up would find nobody waiting
        // (the thread then sleeps out the rescan, an hour, with stop() joining it).
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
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
        {
            // A beat that came during the last pass (the run end's, before the last pass
            // that finish() asks for) goes first; before the first pass (which opens the
            // station database) it waits for the pass.
            std::unique_lock<std::mutex> lock(mutex_);
            if (beat_ && local_->db.isOpen())
                writePendingBeat(lock);
            ++passesBegun_;
        }
        const Pass result = pass();
        publish(result);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            passesEnded_ = passesBegun_;
        }
        passed_.notify_all();
        // After a failure: wait the back-off, news or not (a server that just failed is not
        // asked again at once). After success: wait for news, or the rescan. A heartbeat is
        // written whenever it comes, and the wait goes on.
        const auto wait = result.ok ? config_.rescan : backoff;
        backoff = result.ok ? config_.firstBackoff : std::min(backoff * 2, config_.lastBackoff);
        const auto until = std::chrono::steady_clock::now() + wait;
        std::unique_lock<std::mutex> lock(mutex_);
        // News ends the wait: a poke after a success, the run end's last pass after a failure.
        const auto news = [&] { return result.ok ? poked_ : finishing_; };
        for (;;) {
            const bool woken = wake_.wait_until(
                lock, until, [&] { return stop_.load() || news() || beat_.has_value(); });
            if (!woken || stop_ || news())
                break;
            writePendingBeat(lock);
        }
        poked_ = false;
    }
}

void Uploader::writePendingBeat(std::unique_lock<std::mutex>& lock) {
    const StationBeat state = std::move(*beat_);
    beat_.reset();
    lock.unlock();
    writeBeat(state);
    lock.lock();
}

void Uploader::beat(StationBeat state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        beat_ = std::move(state);
    }
    wake_.notify_one();
}

std::int64_t Uploader::beatsWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return beatsWritten_;
}

void Uploader::writeBeat(const StationBeat& state) {
    Connection& db = local_->db;
    if (!db.isOpen() || beatRefused_)
        return;  // the pass before it could not open the station database: nothing to name
    std::vector<std::vector<PgParam>> station;
    std::string error;
    if (!rowsOf(db, "SELECT station_id, name, host FROM station LIMIT 1", "", station, error) ||
        station.size() != 1)
        return;
    if (!server_.isOpen()) {
        versionChecked_ = false;
        if (!server_.open(config_.conninfo, config_.limits, &stop_))
            return;
    }
    // A station's login writes its own row only: bound to this station as its first upload
    // binds it (the owner is bound to nothing). Asked once; a refusal stops the beats.
    if (!beatClaimed_) {
        const auto claim = server_.exec("SELECT tiltcal.claim_run($1, NULL)", {station[0][0]});
        if (!claim || claim->rows() != 1)
            return;
        if (!claim->isNull(0, 0)) {
            beatRefused_ = true;
            return;
        }
        beatClaimed_ = true;
    }
    const auto now = SysClock::now();
    std::vector<PgParam> row = station[0];
    row.push_back(PgParam::of(utcText(now)));
    row.push_back(PgParam::of(localOffsetMinutes(now)));
    row.push_back(PgParam::of(static_cast<std::int64_t>(config_.heartbeat.count())));
    row.push_back(PgParam::of(state.portOpen));
    row.push_back(PgParam::of(state.port));
    row.push_back(PgParam::of(state.baud));
    row.push_back(PgParam::of(state.busAddress));
    row.push_back(state.runId.empty() ? PgParam::null() : PgParam::of(state.runId));
    row.push_back(PgParam::of(state.serialNumber));
    row.push_back(PgParam::of(state.readings));
    row.push_back(state.lastReading ? PgParam::of(utcText(*state.lastReading)) : PgParam::null());
    row.push_back(PgParam::of(state.message));
    row.push_back(PgParam::of(status().runsWaiting));
    row.push_back(PgParam::of(state.version));
    row.push_back(PgParam::of(state.final));
    static const std::string sql =
        "INSERT INTO tiltcal.station_state (station_id, name, host, sent_at, sent_offset, "
        "interval_ms, port_open, port, baud, bus_address, run_id, serial_number, readings, "
        "last_reading_at, message, runs_waiting, version, final) VALUES (" +
        placeholders(18) +
        ") ON CONFLICT (station_id) DO UPDATE SET name = EXCLUDED.name, host = EXCLUDED.host, "
        "sent_at = EXCLUDED.sent_at, sent_offset = EXCLUDED.sent_offset, interval_ms = "
        "EXCLUDED.interval_ms, port_open = EXCLUDED.port_open, port = EXCLUDED.port, baud = "
        "EXCLUDED.baud, bus_address = EXCLUDED.bus_address, run_id = EXCLUDED.run_id, "
        "serial_number = EXCLUDED.serial_number, readings = EXCLUDED.readings, last_reading_at "
        "= EXCLUDED.last_reading_at, message = EXCLUDED.message, runs_waiting = "
        "EXCLUDED.runs_waiting, version = EXCLUDED.version, final = EXCLUDED.final, beats = "
        "tiltcal.station_state.beats + 1, received_at = now()";
    // A beat that fails is simply lost: the next one says the same, newer.
    if (server_.exec(sql, row)) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++beatsWritten_;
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
        } else if (result.refused) {
            status_.state = UploadStatus::State::Refused;
            status_.error = result.error;
        } else if (status_.state != UploadStatus::State::ServerTooOld) {
            status_.state = UploadStatus::State::Waiting;
            status_.error = result.error;
        } else {
            status_.error = result.error;
        }
        status_.runsWaiting = result.waiting;
        if (result.waiting == 0)
            status_.waitingSince.reset();
        const auto ids = [](const std::vector<SetAsideRun>& runs) {
            std::string all;
            for (const auto& r : runs)
                all += r.runId + r.reason;
            return all;
        };
        const bool changed =
            before.state != status_.state || before.runsWaiting != status_.runsWaiting ||
            before.error != status_.error || before.waitingSince != status_.waitingSince ||
            ids(before.setAside) != ids(status_.setAside);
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
    Connection& db = local_->db;
    if (!db.isOpen()) {
        const SqlError e = local_->db.open(config_.database.u8string(),
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        if (!e.ok()) {
            result.error = "本工位记录库 " + config_.database.u8string() + "：" + e.text;
            local_->db.close();
            return result;
        }
        local_->db.exec("PRAGMA busy_timeout = 250");
        const SqlError made = ensureSetAsideTable(local_->db);
        if (!made.ok()) {
            result.error = "本工位记录库 " + config_.database.string() + "：" + made.text;
            local_->db.close();
            return result;
        }
    }

    // What waits, oldest first, but the runs set aside; counted before the server is asked, so
    // that the tool tip can say how much waits while the server is down.
    std::vector<std::string> waiting;
    std::vector<std::string> starts;
    std::optional<std::string> oldestStart;
    {
        Statement st;
        if (const SqlError e =
                st.prepare(db, std::string("SELECT run_id, started_utc FROM run r WHERE changes > "
                                           "uploaded_changes AND ") +
                                   kNotSetAside + " ORDER BY started_utc, run_id");
            !e.ok()) {
            result.error = "本工位记录库：" + e.text;
            return result;
        }
        while (st.step() == SQLITE_ROW) {
            waiting.push_back(st.text(0));
            starts.push_back(st.text(1));
            if (!oldestStart)
                oldestStart = starts.back();
        }
    }
    std::vector<SetAsideRun> setAsideNow;
    setAsideRuns(local_->db, setAsideNow);
    result.waiting = static_cast<std::int64_t>(waiting.size());
    result.setAside = static_cast<std::int64_t>(setAsideNow.size());
    const auto noteWaiting = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (result.waiting > 0 && !status_.waitingSince) {
            // At the first pass the backlog is as old as its oldest run; later, as old as the
            // moment it was first seen.
            status_.waitingSince = status_.state == UploadStatus::State::Starting && oldestStart
                                       ? parseUtc(*oldestStart)
                                       : SysClock::now();
            if (!status_.waitingSince)
                status_.waitingSince = SysClock::now();
        }
        status_.runsWaiting = result.waiting;
        status_.setAside = setAsideNow;
    };
    noteWaiting();
    if (waiting.empty()) {
        result.ok = true;
        return result;
    }

    if (!server_.isOpen()) {
        versionChecked_ = false;
        if (!server_.open(config_.conninfo, config_.limits, &stop_)) {
            result.refused = server_.sqlState() == kConninfoState;
            result.error = server_.describedError();
            return result;
        }
    }
    if (!versionChecked_) {
        const int version = serverVersion(server_);
        if (version < 0) {
            result.error = server_.describedError();
            server_.close();
            return result;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        status_.serverVersion = version;
        if (version < serverSchemaVersion()) {
            status_.state = UploadStatus::State::ServerTooOld;
            result.error = "线路服务器的表是版本 " + std::to_string(version) + "，本工位需要 " +
                           std::to_string(serverSchemaVersion()) +
                           "（请工程师执行 tiltcal-records migrate --server）";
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
        const Sent sent = uploadRun(runId, remaining, oldest, changes, error);
        if (sent == Sent::Failed) {
            result.error = error;
            return result;
        }
        --result.waiting;
        if (sent == Sent::SetAside) {
            ++result.setAside;
            setAsideRuns(local_->db, setAsideNow);
            noteWaiting();
            continue;
        }
        // Noted only after the server's commit: a crash before this line repeats an upload
        // that changes nothing.
        Statement st;
        SqlError e = st.prepare(db,
                                "UPDATE run SET uploaded_changes = max(uploaded_changes, ?1), "
                                "uploaded_utc = ?2 WHERE run_id = ?3");
        if (e.ok()) {
            st.bind(1, changes);
            st.bind(2, utcText(SysClock::now()));
            st.bind(3, runId);
            e = st.run();
        }
        if (!e.ok()) {
            result.error = "本工位记录库：" + e.text;
            return result;
        }
        ++result.uploaded;
    }
    result.ok = true;
    return result;
}

namespace {

// A refusal for what the run holds: sending it again unchanged gets the same answer, so it is
// set aside and the pass goes on. Everything else (the link, the server's load, a statement
// timeout, a deadlock) may go the next time and is retried with the back-off.
bool refusedForItsData(const std::string& sqlState) {
    const std::string cls = sqlState.size() == 5 ? sqlState.substr(0, 2) : "";
    return cls == "22" || cls == "23" || sqlState == "42501";
}

// claim_run's answers, and what a person does about each.
std::string claimReason(const std::string& why) {
    if (why == "other_station")
        return "本工位的登录名在线路服务器上已绑定另一个工位号，服务器拒收并已记录。请工程师用 "
               "tiltcal-records stations 核对绑定，必要时用 tiltcal-records bind 改正，再执行 "
               "tiltcal-records retry 运行号";
    if (why == "station_taken")
        return "这个工位号在线路服务器上已绑定另一个登录名，服务器拒收并已记录。每个工位用自己的"
               "登录名；请工程师核对后执行 tiltcal-records retry 运行号";
    if (why == "other_run")
        return "这个运行号在线路服务器上属于另一个工位（记录库可能是从别的工位复制来的），服务器拒"
               "收"
               "并已记录。请工程师核对记录库，再执行 tiltcal-records retry 运行号";
    return "线路服务器拒收（" + why + "）。请工程师核对后执行 tiltcal-records retry 运行号";
}

}  // namespace

bool Uploader::setAsideRun(const std::string& runId, std::int64_t changes,
                           const std::string& reason, const std::string& serverText,
                           std::string& error) {
    const SqlError e = setAside(local_->db, runId, changes, reason, serverText);
    if (!e.ok()) {
        error = "本工位记录库：" + e.text;
        return false;
    }
    return true;
}

Uploader::Sent Uploader::uploadRun(const std::string& runId, std::int64_t remainingAfter,
                                   const std::optional<std::string>& oldestWaiting,
                                   std::int64_t& changes, std::string& error) {
    Connection& db = local_->db;
    std::vector<std::vector<PgParam>> station, run, lines, events, checkRun, checkLines;
    // One read transaction: the change count read goes with the rows read.
    db.exec("BEGIN");
    const bool read =
        rowsOf(db,
               selectOf(kStationColumns, "station",
                        "station_id = (SELECT station_id FROM run WHERE run_id = ?1)"),
               runId, station, error) &&
        rowsOf(db, selectOf(kRunColumns, "run", "run_id = ?1"), runId, run, error) &&
        rowsOf(db, selectOf(kLineColumns, "record_line", "run_id = ?1 ORDER BY line_no"), runId,
               lines, error) &&
        rowsOf(db, selectOf(kEventColumns, "identity_event", "run_id = ?1 ORDER BY seq"), runId,
               events, error) &&
        rowsOf(db, selectOf(kCheckRunColumns, "check_run", "run_id = ?1"), runId, checkRun,
               error) &&
        rowsOf(db, selectOf(kCheckLineColumns, "check_line", "run_id = ?1 ORDER BY line_no"), runId,
               checkLines, error);
    db.exec("COMMIT");
    if (!read) {
        error = "本工位记录库：" + error;
        return Sent::Failed;
    }
    if (station.size() != 1 || run.size() != 1) {
        error = "本工位记录库：运行 " + runId + " 没有工位";
        return Sent::Failed;
    }
    changes = std::stoll(*run[0].back().value);
    const std::string stationId = *station[0][0].value;

    // Asked on its own, before the run's transaction, so that the server's note of a refusal
    // stays when the run does not go.
    const auto claim = server_.exec("SELECT tiltcal.claim_run($1, $2)",
                                    {PgParam::of(stationId), PgParam::of(runId)});
    if (!claim) {
        error = server_.describedError();
        return Sent::Failed;
    }
    if (claim->rows() == 1 && !claim->isNull(0, 0)) {
        return setAsideRun(runId, changes, claimReason(claim->text(0, 0)), "", error)
                   ? Sent::SetAside
                   : Sent::Failed;
    }

    auto fail = [&](const char* what) {
        const std::string state = server_.sqlState();
        const std::string text = server_.error();
        if (server_.isOpen())
            server_.run("ROLLBACK");
        if (refusedForItsData(state)) {
            const std::string reason = describeFailure(state, "") + "，在" + what +
                                       "。修正后执行 tiltcal-records retry 运行号";
            return setAsideRun(runId, changes, reason, text, error) ? Sent::SetAside : Sent::Failed;
        }
        error = describeFailure(state, text);
        return Sent::Failed;
    };
    if (!server_.run("BEGIN"))
        return fail("开始事务时");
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
        return fail("工位一行");
    if (!server_.exec(runUpsert(), run[0]))
        return fail("运行一行");
    const std::string lineSql = lineUpsert();
    for (const auto& line : lines) {
        if (!server_.exec(lineSql, line))
            return fail(("记录行 " + *line[1].value).c_str());
    }
    const std::string eventSql = insertOf(kEventColumns, "identity_event", "DO NOTHING");
    for (const auto& event : events) {
        if (!server_.exec(eventSql, event))
            return fail("身份事件");
    }
    // The check's verdict: a later judgement of the run replaces an earlier one, never the
    // other way; a line's judgement is written once.
    static const std::string checkRunSql = insertOf(
        kCheckRunColumns, "check_run",
        "(run_id) DO UPDATE SET verdict = EXCLUDED.verdict, points_taken = EXCLUDED.points_taken, "
        "judged_at = EXCLUDED.judged_at WHERE tiltcal.check_run.judged_at < EXCLUDED.judged_at");
    for (const auto& row : checkRun) {
        if (!server_.exec(checkRunSql, row))
            return fail("检验判定");
    }
    static const std::string checkLineSql = insertOf(kCheckLineColumns, "check_line", "DO NOTHING");
    for (const auto& row : checkLines) {
        if (!server_.exec(checkLineSql, row))
            return fail(("记录行 " + *row[1].value + " 的检验").c_str());
    }
    if (!server_.run("COMMIT"))
        return fail("提交时");
    return Sent::Yes;
}

}  // namespace tiltcal::line_server
