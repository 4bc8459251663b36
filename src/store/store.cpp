// SPDX-License-Identifier: MIT
#include "store/store.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "protocol/utc_offset.h"
#include "records/file_ops.h"
#include "store/line_rows.h"
#include "store/migrations.h"

namespace tiltcal::store {

namespace fs = std::filesystem;

namespace {

// Pads to two digits, 7 giving "07" and 12 giving "12". Meant for clock and calendar fields, which
// are not negative.
std::string two(int v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm), so that a stored
// instant turns back into a local text without the machine's time zone.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, so that a leap day is the last day
    // of its counted year. 1970-01-01 is therefore handled as year 1969.
    y -= m <= 2;
    // C++ division rounds towards zero, so a negative year is shifted by 399 first to round down:
    // year -1 falls in era -1, not 0. That keeps yoe within 0 to 399, which the unsigned
    // arithmetic below needs.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March. For 1 January the month index is 10, so this is (153 *
    // 10 + 2) / 5 + 1 - 1 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 era is 4 and doe is 369 * 365 + 92 - 3 + 306 = 135080, so the sum is 584388 +
    // 135080 - 719468 = 0. Later dates are positive, earlier ones negative.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil(); both must use the same shift and the same year starting in
// March, or a stored instant would not come back as the same date. Day 0 gives era 4, yoe 369, doy
// 306 and mp 10, hence 1970-1-1.
void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365, since a plain division would move into the
    // next year too early near the end of a long era. For doe 135080 it is (135080 - 92 + 3 - 0) /
    // 365 = 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 were counted with the year before, so one year is added back here. m must
    // already be set when this line runs.
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// The station's one row: made, or its name and host brought up to date (ensureStation alone,
// beginRun with the run).
constexpr char kUpsertStation[] =
    "INSERT INTO station (station_id, name, host, first_utc) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (station_id) DO UPDATE SET name = excluded.name, host = excluded.host "
    "WHERE name <> excluded.name OR host <> excluded.host";
void bindStation(Statement& st, const std::string& stationId, const std::string& name,
                 const std::string& host) {
    st.bindAll(stationId, name, host, instantNow().utc);
}

// A run's first row, alone (startRun) or with its station (beginRun).
constexpr char kInsertRun[] =
    "INSERT INTO run (run_id, station_id, started_utc, started_offset, port, baud, bus_address) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
void bindRunStart(Statement& st, const RunStart& run) {
    st.bindAll(run.runId, run.stationId, run.started.utc,
               static_cast<std::int64_t>(run.started.offsetMinutes), run.port, run.baud,
               run.busAddress);
}

// The station's runs still open but `exceptRunId` were left by a console that did not end them.
constexpr char kCloseAbandoned[] =
    "UPDATE run SET ending = 'never' WHERE ending = 'open' AND station_id = ?1 AND run_id <> ?2";

}  // namespace

Instant instantNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return {utcTextAt(ms), utcOffsetSecondsAt(ms) / 60};
}

std::string utcTextAt(std::int64_t ms) {
    const std::int64_t days = ms >= 0 ? ms / 86'400'000 : (ms - 86'399'999) / 86'400'000;
    const std::int64_t rest = ms - days * 86'400'000;  // milliseconds into the day
    int y = 0, mo = 0, d = 0;
    civilFromDays(days, y, mo, d);
    const int milli = static_cast<int>(rest % 1000);
    const auto seconds = static_cast<int>(rest / 1000);
    return std::to_string(y) + "-" + two(mo) + "-" + two(d) + "T" + two(seconds / 3600) + ":" +
           two(seconds / 60 % 60) + ":" + two(seconds % 60) + "." +
           (milli < 100 ? (milli < 10 ? "00" : "0") : "") + std::to_string(milli) + "Z";
}

std::optional<std::int64_t> utcSecondsOf(const std::string& utcText) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(utcText.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
        return std::nullopt;
    }
    return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
           h * 3600 + mi * 60 + s;
}

std::string localText(const Instant& at) {
    const std::optional<std::int64_t> utc = utcSecondsOf(at.utc);
    if (!utc) {
        return at.utc;
    }
    const std::int64_t t = *utc + static_cast<std::int64_t>(at.offsetMinutes) * 60;
    const std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const std::int64_t rest = t - days * 86400;
    int y = 0, mo = 0, d = 0;
    civilFromDays(days, y, mo, d);
    return std::to_string(y) + "-" + std::to_string(mo) + "-" + std::to_string(d) + " " +
           two(static_cast<int>(rest / 3600)) + ":" + two(static_cast<int>(rest / 60 % 60)) + ":" +
           two(static_cast<int>(rest % 60));
}

std::string sensorNote(std::int64_t serialNumber, const std::optional<EarlierSensor>& met) {
    // Serial 0 is a sensor never given its number: it meets every other such sensor, so the
    // earlier one is named but no duplicate is suggested, and the note says how to mend it.
    const std::string unset =
        "传感器的序列号为 0，即未设序列号（出厂记录的序列号行写“无”），记录库无法"
        "凭序列号认出它。请用“写入参数”给它设序列号。";
    if (!met) {
        return serialNumber == 0 ? unset : std::string();
    }
    const std::string earlier = "序列号 " + std::to_string(serialNumber) +
                                " 在记录库中已有生产日期为 " + met->productionDate + " 的传感器：" +
                                met->runStartLocal + "，工位 " + met->stationName + "。";
    return earlier + (serialNumber == 0 ? unset : "可能是另一个传感器用了同一个序列号。");
}

std::optional<double> numberOf(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) {
        return std::nullopt;
    }
    return v;
}

// Makes a random id in the UUID text form. The generator is seeded once for the process and shared
// by all threads, so both draws are made under the lock, while the formatting needs only the local
// copies.
std::string newId() {
    static std::mutex m;
    static std::mt19937_64 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    std::uint64_t hi = 0, lo = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        hi = gen();
        lo = gen();
    }
    // Only the four version bits are replaced, the other random bits stay: low bits 0xABCD become
    // 0x4BCD, so the third group starts with 4.
    hi = (hi & ~0xF000ULL) | 0x4000ULL;                         // version 4
    // Clears the top two bits and sets the highest, so the fourth group starts with 8, 9, a or b.
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 1
    // The text takes 32 hex digits, 4 dashes and the closing zero, 37 bytes in all.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
                  static_cast<unsigned long long>(hi >> 32),
                  static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                  static_cast<unsigned long long>(hi & 0xFFFF),
                  static_cast<unsigned long long>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return buf;
}

// The store out of use: why, what the operator can do, and SQLite's side of it.
void setUnavailable(StoreStatus& s, std::string reason, std::string advice, SqlError error) {
    s.state = StoreState::Unavailable;
    s.reason = std::move(reason);
    s.advice = std::move(advice);
    s.error = std::move(error);
}

// What a failure of each kind tells the operator, and what to do about it. Whatever the
// database does, the record files are written as ever: every advice says so.
struct FailureText {
    int codes[4];  // SQLite's primary result codes (unused places 0)
    const char* reason;
    const char* advice;
};
constexpr FailureText kFailureTexts[] = {
    {{SQLITE_BUSY, SQLITE_LOCKED},
     "记录库被另一个程序占用",
     "请关闭正在使用它的程序（如 sqlite3）；"},
    {{SQLITE_FULL}, "磁盘已满", "请腾出记录库所在磁盘的空间后重启本程序；"},
    {{SQLITE_CORRUPT, SQLITE_NOTADB},
     "记录库文件已损坏",
     "请把它改名留存（供查看），重启本程序会新建记录库；"},
    {{SQLITE_CANTOPEN, SQLITE_PERM, SQLITE_READONLY, SQLITE_AUTH},
     "记录库文件无法打开或不可写",
     "请检查文件夹是否存在、本用户能否写入；"},
    {{SQLITE_IOERR}, "读写记录库时磁盘出错", "请检查磁盘；"},
};

void describe(const SqlError& e, std::string& reason, std::string& advice) {
    const std::string sqlite = e.text.empty() ? std::string() : "（SQLite：" + e.text + "）";
    reason = "记录库出错";
    advice.clear();
    for (const FailureText& t : kFailureTexts) {
        for (const int code : t.codes) {
            if (code != SQLITE_OK && code == e.primary()) {
                reason = t.reason;
                advice = t.advice;
            }
        }
    }
    reason += sqlite;
    advice += "本程序照常写数据记录和出厂记录";
}

bool RecordStore::fail(const SqlError& e) {
    status_.error = e;
    if (status_.state == StoreState::Ready || status_.state == StoreState::Unavailable ||
        status_.state == StoreState::Closed) {
        status_.state = StoreState::Unavailable;
        describe(e, status_.reason, status_.advice);
        // After an I/O error the file may be damaged: looked at once, so that the message says so.
        if (e.primary() == SQLITE_IOERR && db_.isOpen()) {
            if (const SqlError damaged = checkSound(); damaged.primary() == SQLITE_CORRUPT) {
                status_.error = damaged;
                describe(damaged, status_.reason, status_.advice);
            }
        }
    }
    quickState_ = status_.state;
    return false;
}

// openLocked() has many ways out and sets only status_ on several of them, so quickState_ is
// brought into line once here.
const StoreStatus& RecordStore::open(const fs::path& file, Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& result = openLocked(file, mode);
    quickState_ = status_.state;
    return result;
}

const StoreStatus& RecordStore::openLocked(const fs::path& file, Mode mode) {
    db_.close();
    canWrite_ = false;
    status_ = {};
    status_.file = file;
    const auto unavailable = [this](SqlError e) -> const StoreStatus& {
        fail(e);
        db_.close();
        return status_;
    };
    if (file.empty()) {
        setUnavailable(status_, "没有记录库的位置（C盘不存在）",
                       "请接好C盘后重启本程序；本程序照常写数据记录和出厂记录",
                       SqlError{SQLITE_CANTOPEN, "no file"});
        return status_;
    }
    if (mode == Mode::ReadWrite && !file.parent_path().empty()) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) {
            setUnavailable(status_, "记录库的文件夹无法建立（" + ec.message() + "）",
                           "请检查C盘是否存在、本用户能否写入；本程序照常写数据记录和出厂记录",
                           SqlError{SQLITE_CANTOPEN, ec.message()});
            return status_;
        }
    } else if (!fs::exists(file)) {
        return unavailable({SQLITE_CANTOPEN, "no such file"});
    }
    // Looked at before SQLite opens the file, which makes a new, empty log beside it (a reader
    // that opened the copy before leaves such an empty one).
    std::error_code ec;
    const std::uintmax_t mainSize = fs::file_size(file, ec);
    const bool mainThere = !ec && mainSize > 0;
    const std::uintmax_t logSize = fs::file_size(fs::path(file) += "-wal", ec);
    const bool logMissing = mainThere && (ec || logSize == 0);
    const int flags =
        mode == Mode::ReadWrite ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    if (SqlError e = db_.open(file.u8string(), flags); !e.ok()) {
        return unavailable(e);
    }
    // Every setting is made here, none is left to the library's defaults: a record the station
    // reported must survive a power cut (FULL), a reader must never block the writer (WAL), and
    // a line must never point at a run that is not there.
    if (SqlError e = db_.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeout.count()));
        !e.ok()) {
        return unavailable(e);
    }
    std::int64_t appId = 0;
    if (SqlError e = db_.queryInt("PRAGMA application_id", appId); !e.ok()) {
        return unavailable(e);
    }
    std::int64_t version = 0;
    if (SqlError e = db_.queryInt("PRAGMA user_version", version); !e.ok()) {
        return unavailable(e);
    }
    // Only a file this program made, or one with nothing in it yet, is ever written: another
    // program's database in its place is left exactly as it is.
    std::int64_t objects = 0;
    if (appId == 0) {
        if (SqlError e = db_.queryInt("SELECT count(*) FROM sqlite_master", objects); !e.ok()) {
            return unavailable(e);
        }
    }
    // A database keeps its newest pages in "<file>-wal" until they are checkpointed: a copy of
    // the main file alone looks like an empty database. Said so, and never taken for a new one.
    if (appId == 0 && objects == 0 && version == 0 && logMissing) {
        db_.close();
        setUnavailable(
            status_,
            "记录库旁边的 -wal 文件不见了（“" + file.filename().u8string() +
                "-wal”，最近的记录在那个文件里），这个文件单独看是空的",
            "请把同一文件夹里的 -wal 文件一起复制过来（复制整个文件夹），然后再试；"
            "这个文件不会被改动（若它是新建时就中断的空记录库，把它改名后重启本程序即可）",
            SqlError{SQLITE_NOTADB, "the -wal file beside the database is missing"});
        return status_;
    }
    if ((appId != 0 && appId != kApplicationId) || (appId == 0 && (objects > 0 || version > 0))) {
        db_.close();
        setUnavailable(
            status_, "这个文件不是 tiltcal 的记录库（是另一个程序的数据库）",
            "本程序不会改动它；请把它移走，或在配置文件 [records] database= 里改用别的位置，"
            "然后重启本程序；本程序照常写数据记录和出厂记录",
            SqlError{SQLITE_NOTADB, "not a tiltcal records database"});
        return status_;
    }
    // A damaged page is found now, not by the first line that lands on it.
    if (mode == Mode::ReadWrite && appId == kApplicationId) {
        if (SqlError e = checkSound(); !e.ok()) {
            return unavailable(e);
        }
    }
    status_.version = static_cast<int>(version);
    if (SqlError e = db_.exec("PRAGMA foreign_keys = ON"); !e.ok()) {
        return unavailable(e);
    }
    // The station maps the file (its long-lived connection reads it often); a tool's one-shot
    // read takes a larger page cache instead, as a fresh mapping costs a fault for each page.
    if (SqlError e = db_.exec(mode == Mode::ReadOnly
                                  ? "PRAGMA mmap_size = 0; PRAGMA cache_size = -32768"
                                  : "PRAGMA mmap_size = 268435456; PRAGMA cache_size = -8192");
        !e.ok()) {
        return unavailable(e);
    }
    if (version > schemaVersion()) {
        // Written by a newer program: read it, never write it.
        db_.close();
        if (SqlError e = db_.open(file.u8string(), SQLITE_OPEN_READONLY); !e.ok()) {
            return unavailable(e);
        }
        db_.exec("PRAGMA busy_timeout = " + std::to_string(kBusyTimeout.count()));
        db_.exec("PRAGMA query_only = ON");
        status_.state = StoreState::TooNew;
        status_.reason = "记录库由较新版本的程序建立（记录库版本 " + std::to_string(version) +
                         "，本程序只认识到版本 " + std::to_string(schemaVersion()) + "）";
        status_.advice = "本程序只读不写这个记录库；请把本工位的 tiltcal 升级到新版本";
        return status_;
    }
    if (mode == Mode::ReadOnly) {
        db_.exec("PRAGMA query_only = ON");
        status_.state = StoreState::ReadOnly;
        return status_;
    }
    std::string journal;
    if (SqlError e = db_.queryText("PRAGMA journal_mode = WAL", journal); !e.ok()) {
        return unavailable(e);
    }
    if (journal != "wal") {
        return unavailable({SQLITE_CANTOPEN, "journal_mode is " + journal + ", not wal"});
    }
    // The write-ahead log's file stays between runs (emptied, not deleted, so that a start makes
    // no new one); its pages are folded into the main file at the run end and at the close
    // (checkpoint()), not by SQLite's own close, so that the main file alone holds every ended
    // run. A log left by a crash is read back at the next open.
    int keep = 1;
    sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    for (const char* pragma : {"PRAGMA synchronous = FULL", "PRAGMA wal_autocheckpoint = 1000",
                               // the log kept between runs stays small: a reader that opens
                               // the file reads all of it first
                               "PRAGMA journal_size_limit = 4194304",  // kWalKeptBytes
                               "PRAGMA secure_delete = OFF", "PRAGMA recursive_triggers = OFF"}) {
        if (SqlError e = db_.exec(pragma); !e.ok()) {
            return unavailable(e);
        }
    }
    // Up to date: no write lock is needed to open it, so a reader's long transaction in
    // another program does not keep the station from starting with its database.
    if (version < schemaVersion() && !migrate()) {
        db_.close();
        return status_;
    }
    canWrite_ = true;
    status_.state = StoreState::Ready;
    status_.version = schemaVersion();
    identity_ = identityOf(file);
    return status_;
}

SqlError RecordStore::checkSound() {
    std::string verdict;
    if (SqlError e = db_.queryText("PRAGMA quick_check", verdict); !e.ok()) {
        return e;
    }
    if (verdict != "ok") {
        return {SQLITE_CORRUPT, "quick_check: " + verdict.substr(0, 200)};
    }
    return {};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> RecordStore::identityOf(
    const fs::path& file) {
    const auto at = records::fileIdentity(file);
    if (!at) {
        return std::nullopt;
    }
    return std::make_pair(at->device, at->inode);
}

// The file this connection writes must still be the one at its path: a database deleted or
// replaced while the console runs would take every later line into a file nobody will open.
bool RecordStore::writableLocked() {
    if (!canWrite_) {
        return false;
    }
    if (identity_ && identityOf(status_.file) == identity_) {
        return true;
    }
    canWrite_ = false;
    setUnavailable(
        status_, "记录库文件在本程序运行时被删除或替换了",
        "本程序不再写它，记录行照常写入出厂记录；请把原来的记录库文件（连同旁边的 -wal 文件）"
        "放回原处后重启本程序，不要删除C盘 tiltcal 文件夹里的文件",
        SqlError{SQLITE_IOERR, "the database file was deleted or replaced"});
    quickState_ = status_.state;
    return false;
}

// Every step missing from the file, with the new version and the application id, in one
// transaction: a station killed half-way keeps its old version whole.
bool RecordStore::migrate() {
    Transaction t(db_);
    if (SqlError e = t.begin(); !e.ok()) {
        return fail(e);
    }
    // Read again inside the transaction, because another process may have migrated the file since
    // openLocked() read the version.
    std::int64_t version = 0;
    if (SqlError e = db_.queryInt("PRAGMA user_version", version); !e.ok()) {
        return fail(e);
    }
    if (version >= schemaVersion()) {
        return true;  // another process migrated meanwhile (the transaction rolls back nothing)
    }
    // Steps run in the order migrations() lists them. A file at version 1 with steps 1, 2 and 3
    // skips the first and runs the other two; a new file at version 0 runs them all.
    for (const Migration& m : migrations()) {
        if (m.version <= version) {
            continue;
        }
        if (SqlError e = db_.exec(m.sql); !e.ok()) {
            return fail(e);
        }
    }
    // Both values live in the database header and are part of the transaction, so the version
    // number cannot be ahead of the tables.
    if (SqlError e = db_.exec("PRAGMA user_version = " + std::to_string(schemaVersion()) +
                              "; PRAGMA application_id = " + std::to_string(kApplicationId));
        !e.ok()) {
        return fail(e);
    }
    if (SqlError e = t.commit(); !e.ok()) {
        return fail(e);
    }
    return true;
}

void RecordStore::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Everything is folded into the main file at the close (the run end did so already), so
    // that the file alone holds every ended run: a copy of it is a whole database.
    if (canWrite_) {
        db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    db_.close();
    canWrite_ = false;
    status_.state = StoreState::Closed;
    quickState_ = status_.state;
}

void RecordStore::refuse(const fs::path& file, std::string reason, std::string advice) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_.close();
    canWrite_ = false;
    status_ = {};
    status_.file = file;
    setUnavailable(status_, std::move(reason), std::move(advice),
                   SqlError{SQLITE_CANTOPEN, "refused"});
    quickState_ = status_.state;
}

// Returns a copy made under the lock, since a write on another thread can change the texts through
// fail() or recovered() at any moment.
StoreStatus RecordStore::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

bool RecordStore::writeTogether(const std::function<bool()>& steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writableLocked()) {
        return false;
    }
    Transaction t(db_);
    if (SqlError e = t.begin(); !e.ok()) {
        return fail(e);
    }
    if (!steps()) {
        return false;
    }
    if (SqlError e = t.commit(); !e.ok()) {
        return fail(e);
    }
    return true;
}

bool RecordStore::write(const char* sql, const std::function<void(Statement&)>& bind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeLocked(sql, bind);
}

bool RecordStore::writeLocked(const char* sql, const std::function<void(Statement&)>& bind) {
    if (!writableLocked()) {
        return false;
    }
    Statement st;
    if (SqlError e = st.prepare(db_, sql); !e.ok()) {
        return fail(e);
    }
    bind(st);
    if (SqlError e = st.run(); !e.ok()) {
        return fail(e);
    }
    recovered();
    return true;
}

// Called after each successful statement, so one that failed because the disk was full or the file
// was locked clears its message once writing works again. Inside a transaction this happens before
// the commit, and a failing commit sets Unavailable again through fail().
void RecordStore::recovered() {
    if (status_.state == StoreState::Unavailable) {
        status_.state = StoreState::Ready;
        status_.reason.clear();
        status_.advice.clear();
        status_.error = {};
        quickState_ = status_.state;
    }
}

bool RecordStore::ensureStation(const std::string& stationId, const std::string& name,
                                const std::string& host) {
    return write(kUpsertStation, [&](Statement& st) { bindStation(st, stationId, name, host); });
}

bool RecordStore::startRun(const RunStart& run) {
    return write(kInsertRun, [&](Statement& st) { bindRunStart(st, run); });
}

bool RecordStore::beginRun(const std::string& name, const std::string& host, const RunStart& run) {
    return writeTogether([&] {
        return writeLocked(kUpsertStation,
                           [&](Statement& st) { bindStation(st, run.stationId, name, host); }) &&
               writeLocked(kCloseAbandoned,
                           [&](Statement& st) { st.bindAll(run.stationId, run.runId); }) &&
               writeLocked(kInsertRun, [&](Statement& st) { bindRunStart(st, run); });
    });
}

bool RecordStore::endRun(const std::string& runId, const RunEnd& end, const RunFigures& f) {
    return write(
        "UPDATE run SET ending = ?2, ended_utc = ?3, ended_offset = ?4, "
        "data_log_name = coalesce(?5, data_log_name), "
        "data_log_lines = coalesce(?6, data_log_lines), "
        "data_log_sha256 = coalesce(?7, data_log_sha256), readings = ?8, failed_checks = ?9, "
        "x_mean = ?10, x_sd = ?11, x_min = ?12, x_max = ?13, "
        "y_mean = ?14, y_sd = ?15, y_min = ?16, y_max = ?17, parameter_replies = ?18 "
        "WHERE run_id = ?1",
        [&](Statement& st) {
            st.bindAll(runId, end.ending, end.ended.utc,
                       static_cast<std::int64_t>(end.ended.offsetMinutes), end.dataLogName,
                       end.dataLogLines, end.dataLogSha256, f.readings, f.failedChecks, f.xMean,
                       f.xSd, f.xMin, f.xMax, f.yMean, f.ySd, f.yMin, f.yMax, f.parameterReplies);
        });
}

bool RecordStore::checkpoint() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!writableLocked()) {
        return false;
    }
    // A reader that holds the log keeps it from being folded in whole: tried, not waited for.
    return db_.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok();
}

bool RecordStore::setRunIdentity(const std::string& runId, std::optional<std::int64_t> serial,
                                 std::optional<std::string> productionDate) {
    return write("UPDATE run SET serial_number = ?2, production_date = ?3 WHERE run_id = ?1",
                 [&](Statement& st) { st.bindAll(runId, serial, productionDate); });
}

bool RecordStore::setRunPort(const std::string& runId, std::optional<std::int64_t> port,
                             std::optional<std::int64_t> baud,
                             std::optional<std::int64_t> busAddress) {
    return write("UPDATE run SET port = ?2, baud = ?3, bus_address = ?4 WHERE run_id = ?1",
                 [&](Statement& st) { st.bindAll(runId, port, baud, busAddress); });
}

bool RecordStore::insertLineLocked(const LineRow& l, const std::optional<std::string>& headerText) {
    if (headerText && !writeLocked("UPDATE run SET header_text = ?2 WHERE run_id = ?1",
                                   [&](Statement& st) { st.bindAll(l.runId, *headerText); })) {
        return false;
    }
    if (!writeLocked(
            "INSERT INTO record_line (run_id, line_no, taken_utc, taken_offset, date_text, "
            "time_text, x_text, y_text, x, y, raw_x, raw_y, address, check_ok, serial_number, "
            "header_bytes, line_bytes, file_name, written_utc, put_aside_file, f_device, "
            "f_inode, f_offset, parameter_reply) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)",
            [&](Statement& st) {
                st.bindAll(l.runId, l.lineNo, l.taken.utc,
                           static_cast<std::int64_t>(l.taken.offsetMinutes), l.dateText, l.timeText,
                           l.xText, l.yText, l.x, l.y, l.rawX, l.rawY, l.address, l.checkOk,
                           l.serialNumber, blobOf(l.headerBytes), blobOf(l.lineBytes), l.fileName,
                           l.writtenUtc, l.putAsideFile, l.fDevice, l.fInode, l.fOffset,
                           l.parameterReply);
            })) {
        return false;
    }
    return true;
}

bool RecordStore::keepLine(const LineRow& l, const std::optional<std::string>& headerText) {
    return keepLines({{l, headerText}});
}

bool RecordStore::keepLines(const std::vector<KeptLine>& lines) {
    return writeTogether([&] {
        for (const KeptLine& k : lines) {
            if (!insertLineLocked(k.row, k.headerText)) {
                return false;
            }
        }
        return true;
    });
}

bool RecordStore::setLineReading(const std::string& runId, std::int64_t lineNo, std::int64_t rawX,
                                 std::int64_t rawY, std::int64_t address, bool checkOk,
                                 bool parameterReply) {
    return write(
        "UPDATE record_line SET raw_x = ?3, raw_y = ?4, address = ?5, check_ok = ?6, "
        "parameter_reply = ?7 WHERE run_id = ?1 AND line_no = ?2",
        [&](Statement& st) {
            st.bindAll(runId, lineNo, rawX, rawY, address, checkOk, parameterReply);
        });
}

bool RecordStore::noteLines(const char* sql, const std::string& runId,
                            const std::vector<std::int64_t>& lineNos, const std::string& value) {
    return writeTogether([&] {
        for (const std::int64_t n : lineNos) {
            if (!writeLocked(sql, [&](Statement& st) { st.bindAll(runId, n, value); })) {
                return false;
            }
        }
        return true;
    });
}

// Sets written_utc, which takes the lines out of the result of unsettledLines().
bool RecordStore::noteWritten(const std::string& runId, const std::vector<std::int64_t>& lineNos,
                              const std::string& utc) {
    return noteLines("UPDATE record_line SET written_utc = ?3 WHERE run_id = ?1 AND line_no = ?2",
                     runId, lineNos, utc);
}

// Settles lines as noteWritten() does, but through put_aside_file, so the two outcomes can still
// be told apart later.
bool RecordStore::notePutAside(const std::string& runId, const std::vector<std::int64_t>& lineNos,
                               const std::string& file) {
    return noteLines(
        "UPDATE record_line SET put_aside_file = ?3 WHERE run_id = ?1 AND line_no = ?2", runId,
        lineNos, file);
}

bool RecordStore::noteAppending(const std::string& runId, const std::vector<std::int64_t>& lineNos,
                                std::int64_t device, std::int64_t inode,
                                const std::vector<std::int64_t>& offsets) {
    return writeTogether([&] {
        for (std::size_t i = 0; i < lineNos.size() && i < offsets.size(); ++i) {
            if (!writeLocked("UPDATE record_line SET f_device = ?3, f_inode = ?4, f_offset = ?5 "
                             "WHERE run_id = ?1 AND line_no = ?2",
                             [&](Statement& st) {
                                 st.bindAll(runId, lineNos[i], device, inode, offsets[i]);
                             })) {
                return false;
            }
        }
        return true;
    });
}

bool RecordStore::clearAppending(const std::string& runId,
                                 const std::vector<std::int64_t>& lineNos) {
    return writeTogether([&] {
        for (const std::int64_t n : lineNos) {
            if (!writeLocked(
                    "UPDATE record_line SET f_device = NULL, f_inode = NULL, f_offset = NULL "
                    "WHERE run_id = ?1 AND line_no = ?2",
                    [&](Statement& st) { st.bindAll(runId, n); })) {
                return false;
            }
        }
        return true;
    });
}

bool RecordStore::addIdentityEvent(const IdentityEvent& ev) {
    return write(
        "INSERT INTO identity_event (run_id, seq, kind, at_utc, at_offset, production_date, "
        "software_number, user_code, serial_number, frame) VALUES (?1, "
        "(SELECT coalesce(max(seq), 0) + 1 FROM identity_event WHERE run_id = ?1), "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        [&](Statement& st) {
            st.bindAll(ev.runId, ev.kind, ev.at.utc, static_cast<std::int64_t>(ev.at.offsetMinutes),
                       ev.productionDate, ev.softwareNumber, ev.userCode, ev.serialNumber,
                       blobOf(ev.frame));
        });
}

std::vector<LineRow> RecordStore::unsettledLines(const std::string& exceptRunId) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LineRow> out;
    if (!db_.isOpen()) {
        return out;
    }
    Statement st;
    SqlError e = st.prepare(
        db_, std::string("SELECT ") + kLineColumns +
                 ", (SELECT h.header_bytes FROM record_line h WHERE h.run_id = l.run_id AND "
                 "h.header_bytes IS NOT NULL ORDER BY h.line_no LIMIT 1) AS run_header_bytes, "
                 "l.f_device AS f_device, l.f_inode AS f_inode, l.f_offset AS f_offset "
                 "FROM record_line l JOIN run r ON r.run_id = l.run_id "
                 "WHERE l.written_utc IS NULL AND l.put_aside_file IS NULL AND l.run_id <> ?1 "
                 "ORDER BY r.started_utc, l.run_id, l.line_no");
    if (!e.ok()) {
        fail(e);
        return out;
    }
    st.bind(1, exceptRunId);
    const ColumnIndex c = st.columns();
    int rc = 0;
    while ((rc = st.step()) == SQLITE_ROW) {
        LineRow l = lineOf(st, c);
        // A line without a header of its own carries its run's first: the run's first line left
        // unsettled need not be the one that carried it.
        if (const int h = c["run_header_bytes"]; !l.headerBytes && !st.isNull(h)) {
            l.headerBytes = st.blob(h);
        }
        l.fDevice = st.optInteger(c["f_device"]);
        l.fInode = st.optInteger(c["f_inode"]);
        l.fOffset = st.optInteger(c["f_offset"]);
        out.push_back(std::move(l));
    }
    if (rc != SQLITE_DONE) {
        fail(db_.lastError());
    }
    return out;
}

std::optional<EarlierSensor> RecordStore::earlierSensor(std::int64_t serialNumber,
                                                        const std::string& productionDate,
                                                        const std::string& exceptRunId) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_.isOpen()) {
        return std::nullopt;
    }
    Statement st;
    if (SqlError e = st.prepare(
            db_,
            "SELECT r.production_date AS production_date, r.started_utc AS started_utc, "
            "r.started_offset AS started_offset, s.name AS station FROM run r "
            "JOIN station s ON s.station_id = r.station_id WHERE r.serial_number = ?1 AND "
            "r.production_date IS NOT NULL AND r.production_date <> ?2 AND r.run_id <> ?3 "
            "ORDER BY r.started_utc DESC LIMIT 1");
        !e.ok()) {
        return std::nullopt;
    }
    st.bindAll(serialNumber, productionDate, exceptRunId);
    if (st.step() != SQLITE_ROW) {
        return std::nullopt;
    }
    const ColumnIndex c = st.columns();
    EarlierSensor s;
    s.productionDate = st.text(c["production_date"]);
    s.runStartLocal =
        localText({st.text(c["started_utc"]), static_cast<int>(st.integer(c["started_offset"]))});
    s.stationName = st.text(c["station"]);
    return s;
}

}  // namespace tiltcal::store
