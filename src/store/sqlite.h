// SPDX-License-Identifier: MIT
#pragma once
// The few pieces of the SQLite C API the store uses, owned: a connection and a prepared
// statement that finalize themselves, and an error that keeps SQLite's own code and text so that
// the operator's message can name the reason.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/columns.h"

namespace tiltcal::store {

/// A failed SQLite call: its extended result code and SQLite's text for it.
struct SqlError {
    int code = SQLITE_OK;
    std::string text;
    bool ok() const { return code == SQLITE_OK; }
    int primary() const { return code & 0xff; }
};

class Statement;

/// Bytes bound as a BLOB where a string would be bound as TEXT; none binds NULL.
struct Blob {
    std::optional<std::string_view> bytes;
};
inline Blob blobOf(std::string_view bytes) {
    return {bytes};
}
inline Blob blobOf(const std::string& bytes) {
    return {std::string_view(bytes)};
}
inline Blob blobOf(const std::optional<std::string>& bytes) {
    return bytes ? Blob{std::string_view(*bytes)} : Blob{};
}

class Connection {
  public:
    Connection() = default;
    ~Connection() { close(); }
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// sqlite3_open_v2 with `flags`; the connection is kept even on failure, so that its error
    /// text can be read.
    SqlError open(const std::string& path, int flags);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }

    /// Runs one or more statements that return no rows.
    SqlError exec(std::string_view sql);
    /// The first column of the first row of `sql` as an integer (a pragma's value).
    SqlError queryInt(std::string_view sql, std::int64_t& out);
    SqlError queryText(std::string_view sql, std::string& out);
    SqlError lastError() const;

  private:
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept : st_(other.st_) { other.st_ = nullptr; }
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    SqlError prepare(const Connection& db, std::string_view sql);
    bool prepared() const { return st_ != nullptr; }
    sqlite3_stmt* handle() const { return st_; }

    // Binding, 1-based as SQLite counts.
    void bindNull(int i);
    void bind(int i, std::int64_t v);
    void bind(int i, double v);
    void bind(int i, std::string_view text);
    void bind(int i, const std::string& text) { bind(i, std::string_view(text)); }
    void bind(int i, const char* text) { bind(i, std::string_view(text)); }
    void bindBlob(int i, std::string_view bytes);
    void bind(int i, const std::optional<std::int64_t>& v);
    void bind(int i, const std::optional<double>& v);
    void bind(int i, const std::optional<std::string>& v);
    void bind(int i, int v) { bind(i, static_cast<std::int64_t>(v)); }
    /// A flag as SQLite keeps one: 1 or 0.
    void bind(int i, bool v) { bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    void bind(int i, const Blob& b) { b.bytes ? bindBlob(i, *b.bytes) : bindNull(i); }
    /// Any other pointer would become a bool above: refused, so that it fails to build.
    template <typename T>
    void bind(int i, const T* v) = delete;
    /// Binds ?1, ?2, ... in the order given: a statement's parameters read as its SQL names them,
    /// with no number to keep in step by hand.
    template <typename... Values>
    void bindAll(const Values&... values) {
        int i = 0;
        (bind(++i, values), ...);
    }

    /// SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    /// step() to the end for a statement without rows: ok or the error.
    SqlError run();
    void reset();

    /// The result's columns by name (each named with AS in its SELECT).
    ColumnIndex columns() const;
    int columnCount() const;
    /// SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int type(int col) const;

    bool isNull(int col) const;
    std::int64_t integer(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    /// The text without a copy: valid until the next step, reset or finalize.
    std::string_view textView(int col) const;
    std::string blob(int col) const;
    std::optional<std::int64_t> optInteger(int col) const;
    std::optional<double> optReal(int col) const;
    std::optional<std::string> optText(int col) const;

  private:
    sqlite3_stmt* st_ = nullptr;
};

/// One transaction: BEGIN IMMEDIATE (the write lock at once, so that a busy database fails here
/// and not half-way), ROLLBACK unless commit() succeeded.
class Transaction {
  public:
    explicit Transaction(Connection& db) : db_(db) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    SqlError begin();
    SqlError commit();

  private:
    Connection& db_;
    bool open_ = false;
};

}  // namespace tiltcal::store
