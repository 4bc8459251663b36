// SPDX-License-Identifier: MIT
#include "line_server/pg.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "line_server/socket_wait.h"

namespace tiltcal::line_server {

namespace {

using Clock = std::chrono::steady_clock;

// What every station connection carries unless the connection string says otherwise: TCP
// keepalives and a user timeout, so that a link that dies without a word is noticed in seconds
// (the client-side deadlines below are the last word), and a statement timeout on the server,
// so that a statement the server cannot finish does not hold its locks for ever.
std::map<std::string, std::string> withDefaults(std::map<std::string, std::string> options,
                                                const PgConnection::Limits& limits) {
    auto setDefault = [&](const char* key, std::string value) {
        if (options.find(key) == options.end())
            options[key] = std::move(value);
    };
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.connect).count();
    setDefault("connect_timeout", std::to_string(seconds < 2 ? 2 : seconds));
    setDefault("keepalives", "1");
    setDefault("keepalives_idle", "10");
    setDefault("keepalives_interval", "5");
    setDefault("keepalives_count", "3");
    setDefault("tcp_user_timeout", std::to_string(limits.statement.count()));
    setDefault("application_name", "tiltcal");
    if (options.find("options") == options.end()) {
        options["options"] = "-c statement_timeout=" + std::to_string(limits.statement.count());
    }
    return options;
}

}  // namespace

std::string describeFailure(const std::string& sqlState, const std::string& text) {
    const std::string cls = sqlState.size() == 5 ? sqlState.substr(0, 2) : "";
    std::string what;
    if (sqlState == kConninfoState)
        return text;
    if (sqlState == "42501")
        what = "服务器拒绝：本工位的登录名没有这个权限（每个工位只能写自己的记录）";
    else if (sqlState == "22008" || sqlState == "22007")
        what = "服务器拒收：日期或时间超出范围";
    else if (sqlState == "22021")
        what = "服务器拒收：文字不是有效的 UTF-8（多半是旧出厂记录里的 GBK 文字）";
    else if (cls == "22")
        what = "服务器拒收这次运行的数据（数据有误）";
    else if (cls == "23")
        what = "服务器拒收：与服务器上已有的记录冲突";
    else if (sqlState == "28P01" || sqlState == "28000")
        what = "服务器拒绝登录：登录名或密码不对（密码在 .pgpass）";
    else if (sqlState == "3D000")
        what = "服务器上没有这个数据库";
    else if (sqlState == "42P01" || sqlState == "42883")
        what = "服务器的表比本程序需要的旧（请工程师执行 tiltcal-records migrate）";
    else if (sqlState == "57014")
        what = "服务器的语句超时";
    else if (sqlState.empty())
        what = "无法连接线路服务器或连接中断";
    else
        what = "线路服务器出错";
    return text.empty() ? what : what + "（" + text + "）";
}

double PgResult::real(int row, int column) const {
    return std::strtod(text(row, column).c_str(), nullptr);
}

std::string PgResult::bytes(int row, int column) const {
    const std::string hex = text(row, column);
    std::string out;
    if (hex.size() < 2 || hex[0] != '\\' || hex[1] != 'x')
        return out;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 2; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

PgParam PgParam::of(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return {std::string(text), false};
}

void PgConnection::failWith(const std::string& text, const std::string& state) {
    error_ = text;
    for (const auto& [keyword, value] : hidden_) {
        for (std::size_t at = error_.find(value); at != std::string::npos;
             at = error_.find(value, at + keyword.size() + 2)) {
            error_.replace(at, value.size(), "<" + keyword + ">");
        }
    }
    while (!error_.empty() && (error_.back() == '\n' || error_.back() == ' '))
        error_.pop_back();
    sqlState_ = state;
}

std::string conninfoProblem(const std::string& conninfo) {
    // libpq's own parse errors quote the string they could not read, a URI's whole: never
    // shown, since the string may hold a password.
    char* parseError = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parseError);
    PQfreemem(parseError);
    if (parsed == nullptr)
        return "线路服务器的连接串写法有误，libpq 读不懂（连接串不显示，以免泄露密码）；"
               "写法如 host=lineserver dbname=tiltcal user=工位登录名 sslmode=verify-full";
    std::string problem;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
        if (o->val != nullptr && std::string(o->keyword) == "password" && *o->val != '\0') {
            problem = kPasswordInConninfo;
        }
    }
    PQconninfoFree(parsed);
    return problem;
}

const char kPasswordInConninfo[] =
    "线路服务器的连接串里写了密码（password）：密码不放在配置文件或命令行里。请把它写进本工位账户的"
    " "
    ".pgpass 文件（Windows：%APPDATA%\\postgresql\\pgpass.conf，一行 "
    "主机:端口:数据库:登录名:密码），"
    "再从连接串去掉 password";

bool PgConnection::open(const std::string& conninfo, Limits limits, const std::atomic<bool>* stop) {
    close();
    limits_ = limits;
    stop_ = stop;
    const std::string problem = conninfoProblem(conninfo);
    if (!problem.empty()) {
        failWith(problem, kConninfoState);
        return false;
    }
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), nullptr);
    if (parsed == nullptr) {
        failWith("out of memory");
        return false;
    }
    std::map<std::string, std::string> options;
    hidden_.clear();
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
        if (o->val == nullptr)
            continue;
        options[o->keyword] = o->val;
        // Where the server is and who logs in stay readable; every other value the string set
        // (libpq quotes a value it cannot use) is named by its keyword only.
        const std::string key = o->keyword;
        if (key != "host" && key != "hostaddr" && key != "port" && key != "dbname" &&
            key != "user" && std::string(o->val).size() >= 2)
            hidden_.emplace_back(key, o->val);
    }
    PQconninfoFree(parsed);
    options = withDefaults(std::move(options), limits);

    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : options) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);

    const auto deadline = Clock::now() + limits.connect;
    conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
    if (conn_ == nullptr) {
        failWith("out of memory");
        return false;
    }
    if (PQstatus(conn_) == CONNECTION_BAD) {
        failWith(PQerrorMessage(conn_));
        close();
        return false;
    }
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    while (poll != PGRES_POLLING_OK) {
        if (poll == PGRES_POLLING_FAILED) {
            failWith(PQerrorMessage(conn_));
            close();
            return false;
        }
        if (!waitSocket(poll == PGRES_POLLING_WRITING, deadline)) {
            close();
            return false;
        }
        poll = PQconnectPoll(conn_);
    }
    // The server's notices ("already exists, skipping") are no failures; nothing prints them.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    if (PQsetnonblocking(conn_, 1) != 0) {
        failWith(PQerrorMessage(conn_));
        close();
        return false;
    }
    error_.clear();
    sqlState_.clear();
    return true;
}

void PgConnection::close() {
    if (conn_ != nullptr) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
}

bool PgConnection::waitSocket(bool forWrite, Clock::time_point deadline) {
    const int fd = PQsocket(conn_);
    if (fd < 0) {
        failWith("the connection has no socket");
        return false;
    }
    for (;;) {
        if (stop_ != nullptr && stop_->load()) {
            failWith("stopped");
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            failWith("the server did not answer in time");
            return false;
        }
        // Short slices, so that a stop is seen within 100 ms.
        const int slice = static_cast<int>(left.count() < 100 ? left.count() : 100);
        const char* why = nullptr;
        const SocketWait waited = waitOnSocket(fd, forWrite, slice, &why);
        if (waited == SocketWait::Ready)
            return true;
        if (waited == SocketWait::Failed) {
            failWith(why);
            return false;
        }
    }
}

std::optional<PgResult> PgConnection::finish(Clock::time_point deadline) {
    // Send what libpq still holds, then read until the whole answer is in.
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed == 0)
            break;
        if (flushed < 0 || !waitSocket(true, deadline)) {
            if (flushed < 0)
                failWith(PQerrorMessage(conn_));
            close();
            return std::nullopt;
        }
    }
    std::optional<PgResult> last;
    std::string failure;
    std::string failureState;
    for (;;) {
        while (PQisBusy(conn_) != 0) {
            if (!waitSocket(false, deadline)) {
                close();
                return std::nullopt;
            }
            if (PQconsumeInput(conn_) == 0) {
                failWith(PQerrorMessage(conn_));
                close();
                return std::nullopt;
            }
        }
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr)
            break;
        const ExecStatusType status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failure.empty()) {
            failure = PQresultErrorMessage(r);
            const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
            failureState = state != nullptr ? state : "";
            if (failure.empty())
                failure = PQresStatus(status);
        }
        last = PgResult(r);
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        failWith(failure.empty() ? PQerrorMessage(conn_) : failure, failureState);
        close();
        return std::nullopt;
    }
    if (!failure.empty()) {
        failWith(failure, failureState);
        return std::nullopt;
    }
    error_.clear();
    sqlState_.clear();
    return last ? last : PgResult();
}

std::optional<PgResult> PgConnection::exec(const std::string& sql,
                                           const std::vector<PgParam>& params) {
    if (conn_ == nullptr) {
        failWith("not connected");
        return std::nullopt;
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto& p : params) {
        values.push_back(p.value ? p.value->data() : nullptr);
        lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
        formats.push_back(p.binary ? 1 : 0);
    }
    const auto deadline = Clock::now() + limits_.statement;
    if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                          values.data(), lengths.data(), formats.data(), 0) == 0) {
        failWith(PQerrorMessage(conn_));
        close();
        return std::nullopt;
    }
    return finish(deadline);
}

bool PgConnection::run(const std::string& sql) {
    if (conn_ == nullptr) {
        failWith("not connected");
        return false;
    }
    const auto deadline = Clock::now() + limits_.statement;
    if (PQsendQuery(conn_, sql.c_str()) == 0) {
        failWith(PQerrorMessage(conn_));
        close();
        return false;
    }
    return finish(deadline).has_value();
}

}  // namespace tiltcal::line_server
