// SPDX-License-Identifier: MIT
#pragma once
// The line server's connection: the few pieces of libpq the uploader and `tiltcal-records` use,
// owned, and never waiting without a bound.
//
// libpq's plain calls (PQconnectdb, PQexec) block for as long as the server takes. A server
// that is down answers at once, but one that hangs (a stopped process, a dead link on a network
// without keepalives, a Unix socket whose server is frozen) holds such a call for ever, and the
// server-side statement_timeout cannot help when the server itself does not run. So every call
// here goes through libpq's asynchronous interface and waits on the socket with a deadline and
// a stop flag: a hung server costs the caller its deadline, and a station that ends is never
// held by its uploader. No Qt.

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line_server/api.h"
#include "store/columns.h"

namespace tiltcal::line_server {

/// What the server answered: its rows as texts (NULL as nullopt).
class PgResult {
  public:
    PgResult() = default;
    explicit PgResult(PGresult* result) : result_(result, &PQclear) {}
    int rows() const { return result_ ? PQntuples(result_.get()) : 0; }
    int columns() const { return result_ ? PQnfields(result_.get()) : 0; }
    bool isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
    std::string text(int row, int column) const {
        return std::string(PQgetvalue(result_.get(), row, column),
                           static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
    }
    std::optional<std::string> optText(int row, int column) const {
        if (isNull(row, column))
            return std::nullopt;
        return text(row, column);
    }
    std::int64_t integer(int row, int column) const { return std::stoll(text(row, column)); }
    std::optional<std::int64_t> optInteger(int row, int column) const {
        if (isNull(row, column))
            return std::nullopt;
        return integer(row, column);
    }
    double real(int row, int column) const;
    std::optional<double> optReal(int row, int column) const {
        if (isNull(row, column))
            return std::nullopt;
        return real(row, column);
    }
    /// A bytea column in the server's text form ("\x" and two hexadecimal digits a byte) as
    /// its bytes; empty when the text is not in that form.
    std::string bytes(int row, int column) const;
    std::string columnName(int column) const { return PQfname(result_.get(), column); }
    /// The result's columns by name, found once for all its rows (each named with AS).
    store::ColumnIndex columnIndex() const {
        std::vector<std::string> names;
        for (int c = 0; c < columns(); ++c)
            names.push_back(columnName(c));
        return store::ColumnIndex(std::move(names));
    }
    PGresult* get() const { return result_.get(); }

  private:
    std::shared_ptr<PGresult> result_;
};

/// A parameter of a query: text, NULL, or bytes (bytea, sent in binary).
struct PgParam {
    std::optional<std::string> value;
    bool binary = false;
    static PgParam null() { return {}; }
    static PgParam bytes(std::string b) { return {std::move(b), true}; }
    template <typename T>
    static PgParam of(const std::optional<T>& v) {
        if (!v)
            return {};
        return of(*v);
    }
    static PgParam of(const std::string& s) { return {s, false}; }
    static PgParam of(const char* s) { return {std::string(s), false}; }
    static PgParam of(std::int64_t v) { return {std::to_string(v), false}; }
    static PgParam of(int v) { return {std::to_string(v), false}; }
    static PgParam of(double v);
    static PgParam of(bool v) { return {std::string(v ? "true" : "false"), false}; }
};

/// Why `conninfo` cannot be used as it stands, in Chinese, naming keywords and never values:
/// libpq cannot read it, or it holds a password. Empty when it can be used.
std::string conninfoProblem(const std::string& conninfo);
extern const char kPasswordInConninfo[];
/// The SQLSTATE-like code of a connection string refused before any connection ("" is libpq's
/// own failure, a code of five characters the server's).
inline constexpr const char* kConninfoState = "conninfo";

/// A failure in Chinese where its kind is known (schema too old, date out of range, permission
/// refused, ...), the server's or libpq's own text after it.
std::string describeFailure(const std::string& sqlState, const std::string& text);

class PgConnection {
  public:
    using Limits = PgLimits;

    PgConnection() = default;
    ~PgConnection() { close(); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    /// Connects with `conninfo` (a libpq connection string; the password comes from
    /// ~/.pgpass). Adds keepalives and a server-side statement timeout unless the string sets
    /// them. `stop`, when given, ends the wait as soon as it turns true.
    bool open(const std::string& conninfo, Limits limits = Limits(),
              const std::atomic<bool>* stop = nullptr);
    void close();
    bool isOpen() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

    /// Runs one statement with parameters ($1, $2, ...). nullopt on failure (error() says why).
    std::optional<PgResult> exec(const std::string& sql, const std::vector<PgParam>& params = {});
    /// Runs statements that take no parameters (several, separated by semicolons).
    bool run(const std::string& sql);

    /// libpq's or the server's text of the last failure (English, as the server gives it).
    const std::string& error() const { return error_; }
    /// The SQLSTATE of the last failure ("" when it was not the server's).
    const std::string& sqlState() const { return sqlState_; }
    /// The last failure as describeFailure says it.
    std::string describedError() const { return describeFailure(sqlState_, error_); }

    /// Sets the failure told by error(): for answers this program gives itself.
    void failWith(const std::string& text, const std::string& state = {});

  private:
    bool waitSocket(bool forWrite, std::chrono::steady_clock::time_point deadline);
    std::optional<PgResult> finish(std::chrono::steady_clock::time_point deadline);

    PGconn* conn_ = nullptr;
    Limits limits_;
    const std::atomic<bool>* stop_ = nullptr;
    std::string error_;
    std::string sqlState_;
    /// Values of the connection string that no message may show (replaced by their keyword).
    std::vector<std::pair<std::string, std::string>> hidden_;
};

}  // namespace tiltcal::line_server
