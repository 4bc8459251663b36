// SPDX-License-Identifier: MIT
#include "store/sqlite.h"

namespace tiltcal::store {

namespace {

// Wraps SQLite's C handles so that each is released by its owner, and turns result codes into
// SqlError. A statement is prepared on a connection, bound, stepped and read column by column,
// then reset or finalized; the query helpers do all of that in one call. Failures with a code at
// hand pass through errorOf, which takes the connection's extended code and text only if its low
// byte matches: 2067 goes with 19, as 2067 & 0xff is 19. A transaction rolls back when destroyed
// unless its commit succeeded.
SqlError errorOf(sqlite3* db, int code) {
    SqlError e;
    e.code = code;
    if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
        e.text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        if (db != nullptr) {
            e.code = sqlite3_extended_errcode(db);
            if ((e.code & 0xff) != (code & 0xff)) {
                e.code = code;  // the connection's last error belongs to another call
                e.text = sqlite3_errstr(code);
            }
        }
    } else {
        e.code = SQLITE_OK;
    }
    return e;
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The connection held so far is closed before the other's is taken over; clearing the
        // source keeps its destructor from closing the same handle.
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

SqlError Connection::open(const std::string& path, int flags) {
    close();
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    return errorOf(db_, rc);
}

void Connection::close() {
    if (db_ != nullptr) {
        // The v2 form accepts statements that are still unfinalized: SQLite then frees the
        // connection when the last of them is finalized.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

SqlError Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    const std::string s(sql);
    return errorOf(db_, sqlite3_exec(db_, s.c_str(), nullptr, nullptr, nullptr));
}

// A query with no row gives 0 and ok, as does a NULL value, so the caller cannot tell these from a
// stored 0. On an error `out` is left as it was.
SqlError Connection::queryInt(std::string_view sql, std::int64_t& out) {
    Statement st;
    if (SqlError e = st.prepare(*this, sql); !e.ok()) {
        return e;
    }
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
        out = st.integer(0);
        return {};
    }
    if (rc == SQLITE_DONE) {
        out = 0;
        return {};
    }
    return errorOf(db_, rc);
}

// As with queryInt, no row is no error: `out` becomes empty.
SqlError Connection::queryText(std::string_view sql, std::string& out) {
    Statement st;
    if (SqlError e = st.prepare(*this, sql); !e.ok()) {
        return e;
    }
    const int rc = st.step();
    if (rc == SQLITE_ROW) {
        out = st.text(0);
        return {};
    }
    if (rc == SQLITE_DONE) {
        out.clear();
        return {};
    }
    return errorOf(db_, rc);
}

// Reports whatever the connection's most recent call left, so it must be asked directly after the
// failure, before another call on the same connection. Without a connection it answers
// SQLITE_CANTOPEN.
SqlError Connection::lastError() const {
    SqlError e;
    e.code = db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_CANTOPEN;
    e.text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(SQLITE_CANTOPEN);
    return e;
}

Statement::~Statement() {
    // Finalizing a null statement does nothing, so an unprepared or moved-from object needs no
    // check.
    sqlite3_finalize(st_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(st_);
        st_ = other.st_;
        other.st_ = nullptr;
    }
    return *this;
}

SqlError Statement::prepare(const Connection& db, std::string_view sql) {
    // Preparing again discards the earlier statement. The pointer is cleared so that it cannot be
    // finalized twice.
    sqlite3_finalize(st_);
    st_ = nullptr;
    const int rc =
        sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
    return errorOf(db.handle(), rc);
}

void Statement::bindNull(int i) {
    sqlite3_bind_null(st_, i);
}
void Statement::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
}
void Statement::bind(int i, double v) {
    sqlite3_bind_double(st_, i, v);
}
void Statement::bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may be a
    // temporary.
    sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bindBlob(int i, std::string_view bytes) {
    sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}
void Statement::bind(int i, const std::optional<std::int64_t>& v) {
    v ? bind(i, *v) : bindNull(i);
}
void Statement::bind(int i, const std::optional<double>& v) {
    v ? bind(i, *v) : bindNull(i);
}
void Statement::bind(int i, const std::optional<std::string>& v) {
    v ? bind(i, std::string_view(*v)) : bindNull(i);
}

int Statement::step() {
    return sqlite3_step(st_);
}

// Steps past any rows without reading them. The error is taken before the reset, and the reset
// leaves the statement ready to run again with its bindings kept.
SqlError Statement::run() {
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) {
        rc = step();
    }
    SqlError e = errorOf(sqlite3_db_handle(st_), rc);
    sqlite3_reset(st_);
    return e;
}

// Also clears the bindings, so a parameter not bound again is NULL in the next execution, not the
// old value.
void Statement::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

ColumnIndex Statement::columns() const {
    std::vector<std::string> names;
    for (int i = 0; i < columnCount(); ++i) {
        const char* name = sqlite3_column_name(st_, i);
        // A missing name is stored as an empty one, so later names keep their column positions.
        names.emplace_back(name != nullptr ? name : "");
    }
    return ColumnIndex(std::move(names));
}
int Statement::columnCount() const {
    return sqlite3_column_count(st_);
}
int Statement::type(int col) const {
    return sqlite3_column_type(st_, col);
}

bool Statement::isNull(int col) const {
    return sqlite3_column_type(st_, col) == SQLITE_NULL;
}
std::int64_t Statement::integer(int col) const {
    return sqlite3_column_int64(st_, col);
}
double Statement::real(int col) const {
    return sqlite3_column_double(st_, col);
}
std::string Statement::text(int col) const {
    // The text is fetched before its length, because fetching may convert the value and so change
    // the byte count. Using the length keeps any zero bytes inside the text.
    const auto* p = sqlite3_column_text(st_, col);
    const int n = sqlite3_column_bytes(st_, col);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
                        : std::string();
}
std::string_view Statement::textView(int col) const {
    const auto* p = sqlite3_column_text(st_, col);
    const int n = sqlite3_column_bytes(st_, col);
    return p != nullptr
               ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
               : std::string_view();
}
std::string Statement::blob(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    const int n = sqlite3_column_bytes(st_, col);
    // SQLite returns a null pointer for an empty blob as well as for NULL, so both become an empty
    // string; isNull tells them apart.
    return p != nullptr ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))
                        : std::string();
}
std::optional<std::int64_t> Statement::optInteger(int col) const {
    // Checked before reading, because SQLite itself reads a NULL as 0.
    if (isNull(col)) {
        return std::nullopt;
    }
    return integer(col);
}
std::optional<double> Statement::optReal(int col) const {
    if (isNull(col)) {
        return std::nullopt;
    }
    return real(col);
}
std::optional<std::string> Statement::optText(int col) const {
    if (isNull(col)) {
        return std::nullopt;
    }
    return text(col);
}

Transaction::~Transaction() {
    // True only between a successful begin and a successful commit, so nothing is rolled back when
    // begin failed.
    if (open_) {
        db_.exec("ROLLBACK");
    }
}

SqlError Transaction::begin() {
    SqlError e = db_.exec("BEGIN IMMEDIATE");
    open_ = e.ok();
    return e;
}

SqlError Transaction::commit() {
    SqlError e = db_.exec("COMMIT");
    // After a failed commit `open_` stays true, so the caller can try again or let the destructor
    // roll back.
    if (e.ok()) {
        open_ = false;
    }
    return e;
}

}  // namespace tiltcal::store
