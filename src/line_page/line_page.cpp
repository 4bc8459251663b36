// SPDX-License-Identifier: MIT
#include "line_page/line_page.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "check/judge.h"
#include "line_page/text.h"
#include "protocol/utc_offset.h"
#include "store/queries.h"

namespace tiltcal::line_page {

// The page's own files, compiled in (assets.cpp, made from src/line_page/assets).
extern const char kStyleCss[];
// asset() reads each of these arrays as a C string, so an asset is served up to its first zero
// byte; the bounds are not known here and sizeof cannot be used on them.
extern const char kLineJs[];
extern const char kYieldJs[];
extern const char kIconSvg[];

namespace {

using line_server::PgConnection;
using store::endingText;

// The UTF-8 byte order mark. csvResponse() puts it before the text so that spreadsheet programs
// which would otherwise assume a local code page show the Chinese headings correctly.
const char kBom[] = "\xEF\xBB\xBF";
// Limits the idle connections kept, not the connections open at once: take() opens a new one
// whenever the free list is empty. Twelve simultaneous requests may open twelve; if they all come
// back with none taken again, eight are kept and four are closed.
constexpr std::size_t kPoolSize = 8;

std::string number(std::int64_t v) {
    return std::to_string(v);
}
// An absent value becomes `none`, an empty cell by default, so that a page or CSV does not show a
// zero nobody measured. JSON uses jsonNumber() instead, which writes null.
std::string number(const std::optional<std::int64_t>& v, const char* none = "") {
    return v ? std::to_string(*v) : std::string(none);
}
std::string jsonNumber(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : std::string("null");
}
std::string jsonBool(bool v) {
    return v ? "true" : "false";
}
// The buffer takes 39 characters; snprintf cuts a longer text instead of writing past the end.
std::string fixed(double v, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}
// Hours are not folded into days: 3725 seconds give 01:02:05 and 90000 give 25:00:00. A missing
// duration, or a negative one (an end before the start), gives an empty text.
std::string duration(const std::optional<std::int64_t>& seconds) {
    if (!seconds || *seconds < 0)
        return "";
    char text[32];
    std::snprintf(
        text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(*seconds / 3600),
        static_cast<long long>(*seconds / 60 % 60), static_cast<long long>(*seconds % 60));
    return text;
}
// Three outcomes, not two: a line whose check result is unknown stays blank and is not counted as
// wrong.
std::string checkText(const std::optional<bool>& ok) {
    return !ok ? "" : *ok ? "正确" : "错误";
}
// Each limit is two of the next larger unit, so a count of one minute, hour or day does not
// appear: 119 gives 119 秒前, 120 gives 2 分钟前, 7200 gives 2 小时前 and 172800 gives 2 天前. Divisions
// truncate, so 179 seconds still read as 2 minutes. A negative age counts as 0.
std::string ageText(double seconds) {
    const auto s = static_cast<long long>(seconds < 0 ? 0 : seconds);
    if (s < 120)
        return std::to_string(s) + " 秒前";
    if (s < 7200)
        return std::to_string(s / 60) + " 分钟前";
    if (s < 172800)
        return std::to_string(s / 3600) + " 小时前";
    return std::to_string(s / 86400) + " 天前";
}

// The query's parameter, or "".
std::string param(const Request& r, const char* name) {
    auto it = r.query.find(name);
    // A missing parameter and an empty one look the same to the caller. The forms depend on this:
    // a field left blank is sent as `station=` and must act as if it had not been sent.
    return it == r.query.end() ? std::string() : it->second;
}

// The calendar day `iso` (2024-03-07) `days` later, at `hour` on the UTC clock.
std::time_t dayAt(const std::string& iso, int days = 0, int hour = 0) {
    // Expects a well-formed date: the number of fields sscanf read is not looked at, so text from
    // a request has to pass isoDay() before it comes here.
    std::tm tm{};
    std::sscanf(iso.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The day may fall outside its month, as timegm normalises it: 2024-03-01 with -1 day is day 0
    // of March, which becomes 2024-02-29.
    tm.tm_mday += days;
    tm.tm_hour = hour;
    // timegm takes the fields as UTC. mktime would apply the machine's own zone, and a
    // daylight-saving change would then make some days 23 or 25 hours long.
    return timegm(&tm);
}

// The calendar day of `t` on the UTC clock, as 2024-03-07.
std::string isoDayOf(std::time_t t) {
    std::tm tm{};
    // gmtime_r fills the caller's struct; gmtime's shared buffer could be overwritten by a request
    // answered at the same time.
    gmtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return text;
}

std::string shiftDay(const std::string& iso, int days) {
    // Goes by way of noon, half a day from either midnight, and reads the date back: 2024-01-01
    // with -1 gives 2023-12-31.
    return isoDayOf(dayAt(iso, days, 12));
}
int daysBetween(const std::string& from, const std::string& to) {
    // Both instants are midnight UTC, so the division leaves no remainder: 2024-02-28 to
    // 2024-03-01 gives 2. The result is negative when `to` comes first, which yieldPage() uses to
    // refuse the range.
    return static_cast<int>((dayAt(to) - dayAt(from)) / 86400);
}

// Query strings built by the page itself: the values are percent-encoded.
std::string urlEncode(const std::string& text) {
    std::string out;
    // Works byte by byte, so 工 becomes %E5%B7%A5. The unsigned type matters: isalnum is undefined
    // for negative values, and a sign-extended byte would print as more than two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the terminating zero.
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        }
    }
    return out;
}

// The path is both the link's target and the key that pageOf() compares with `current` to mark the
// open tab.
const char* const kTabs[][2] = {
    {"/", "线路"}, {"/runs", "运行"}, {"/sensor", "传感器"}, {"/yield", "合格率"}};

// `body` is inserted as markup, so the caller must already have escaped each value in it; the
// title is escaped here. `current` has to equal a path in kTabs to mark a tab, and an empty one
// marks none, as on the pages for a single run, a certificate or an error.
std::string pageOf(const std::string& current, const std::string& title, const std::string& body,
                   const std::vector<std::string>& scripts = {}) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
        html(title) +
        " · tiltcal 线路</title>\n<link rel=\"stylesheet\" href=\"/static/style.css\">\n"
        "<link rel=\"icon\" href=\"/static/icon.svg\" type=\"image/svg+xml\">\n"
        "</head>\n<body>\n<header><nav>";
    for (const auto& tab : kTabs) {
        out += "<a href=\"" + std::string(tab[0]) + "\"" +
               (current == tab[0] ? " class=\"current\" aria-current=\"page\"" : "") + ">" +
               tab[1] + "</a>";
    }
    out += "</nav></header>\n<main>\n" + body + "</main>\n";
    // The scripts stand after the content, so the elements they work on exist by the time they
    // run, and they run in the order of the list.
    for (const auto& s : scripts)
        out += "<script src=\"" + s + "\"></script>\n";
    return out + "</body>\n</html>\n";
}

Response htmlResponse(std::string body, int status = 200) {
    return {status, "text/html; charset=utf-8", std::move(body), {}};
}
Response jsonResponse(std::string body, int status = 200) {
    return {status, "application/json; charset=utf-8", std::move(body), {}};
}
// `name` goes between quotes as it is, so it must contain no quote or line break. The callers
// build it from fixed words, dates, a serial number or a run's id.
Response csvResponse(const std::string& name, std::string body) {
    return {200,
            "text/csv; charset=utf-8",
            kBom + body,
            {{"Content-Disposition", "attachment; filename=\"" + name + "\""}}};
}
// Only API requests get the error as JSON; a failed CSV request gets the HTML page with the same
// status. The parameter `json` hides the function of that name, which is why the call to it is
// qualified.
Response problem(int status, const std::string& text, bool json) {
    if (json)
        return jsonResponse("{\"error\":" + line_page::json(text) + "}\n", status);
    return htmlResponse(pageOf("", "出错",
                               "<h1>出错</h1>\n<p class=\"problem\">" + html(text) +
                                   "</p>\n<p><a href=\"/\">回到线路</a></p>\n"),
                        status);
}

// Joins the cells as they are: text that may contain a comma, a quote or a line break has to go
// through csvText() first. Lines end in CR LF, as is usual for CSV.
std::string csvLine(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            out += ',';
        out += cells[i];
    }
    return out + "\r\n";
}

// ---- a station's row ------------------------------------------------------------------------

std::string stationJson(const LiveStation& s) {
    // What only a heartbeat can tell (its age, interval and time) is null for a station not heard
    // from, so a client does not take the struct's zero defaults for measurements. The state is
    // sent twice, as its key for programs and as Chinese text for display.
    return "{\"station_id\":" + json(s.stationId) + ",\"name\":" + json(s.name) +
           ",\"host\":" + json(s.host) + ",\"state\":" + json(s.state) +
           ",\"state_text\":" + json(stateText(s.state)) + ",\"heard\":" + jsonBool(s.heard) +
           ",\"age_seconds\":" + (s.heard ? fixed(s.ageSeconds, 1) : "null") +
           ",\"age_text\":" + json(s.heard ? ageText(s.ageSeconds) : "从未") +
           ",\"interval_ms\":" + (s.heard ? number(s.intervalMs) : "null") +
           ",\"last_heard\":" + (s.heard ? json(s.lastHeard) : "null") +
           ",\"port_open\":" + jsonBool(s.portOpen) + ",\"port\":" + jsonNumber(s.port) +
           ",\"baud\":" + jsonNumber(s.baud) + ",\"bus_address\":" + jsonNumber(s.busAddress) +
           ",\"run_id\":" + json(s.runId) + ",\"serial_number\":" + jsonNumber(s.serial) +
           ",\"readings\":" + number(s.readings) + ",\"last_reading\":" + json(s.lastReading) +
           ",\"message\":" + json(s.message) + ",\"runs_waiting\":" + number(s.runsWaiting) +
           ",\"version\":" + json(s.version) + ",\"final\":" + jsonBool(s.final) +
           ",\"failed_checks\":" + jsonNumber(s.failedChecks) + ",\"verdict\":" + json(s.verdict) +
           "}";
}

// Builds for example "COM3 已打开 · 9600 · 地址 1", leaving out the parts the station did not report.
// Without a heartbeat it stays blank, because portOpen would then be just its default and would
// read as a closed port.
std::string portText(const LiveStation& s) {
    if (!s.heard)
        return "";
    std::string out = s.portOpen ? "已打开" : "关闭";
    if (s.port)
        out = "COM" + number(*s.port) + " " + out;
    if (s.baud)
        out += " · " + number(*s.baud);
    if (s.busAddress)
        out += " · 地址 " + number(*s.busAddress);
    return out;
}

// The same cells line.js makes from the JSON.
std::string stationRow(const LiveStation& s) {
    std::string run;
    // The link carries the whole id, which runDetail() needs; only its first eight characters are
    // shown to keep the column narrow.
    if (s.runId)
        run = "<a href=\"/run/" + html(*s.runId) + "\">" + html(s.runId->substr(0, 8)) + "</a>";
    std::string checks;
    // A count that is not known yet, because the run has not reached the server, looks the same as
    // zero: nothing is shown.
    if (s.failedChecks && *s.failedChecks > 0)
        checks = "<br><small>校验失败 " + number(*s.failedChecks) + "</small>";
    // The state can go into the class unescaped because it is one of the fixed words listed at
    // LiveStation::state. A change to the cells here needs the same change in line.js, or the rows
    // would differ after a refresh.
    return "<tr class=\"st-" + s.state + "\" data-station=\"" + html(s.stationId) + "\"><td>" +
           html(s.name.empty() ? s.stationId : s.name) + "<br><small>" + html(s.host) +
           "</small></td><td class=\"state\">" + html(stateText(s.state)) + "</td><td>" +
           (s.heard ? html(s.lastHeard) + "<br><small>" + html(ageText(s.ageSeconds)) + "</small>"
                    : "从未") +
           "</td><td>" + html(portText(s)) + "</td><td>" + run + checks + "</td><td>" +
           html(number(s.serial)) + "</td><td>" + (s.heard ? number(s.readings) : "") +
           (s.lastReading ? "<br><small>" + html(*s.lastReading) + "</small>" : "") +
           "</td><td class=\"message\">" + html(s.message) + "</td><td>" + number(s.runsWaiting) +
           "</td></tr>\n";
}

// ---- a run's row ------------------------------------------------------------------------------

std::string runJson(const RunRow& r) {
    // The text must end with the object's closing brace and nothing after it: runJsonAnswer()
    // removes that last character to add more fields.
    return "{\"run_id\":" + json(r.runId) + ",\"station\":" + json(r.station) +
           ",\"serial_number\":" + jsonNumber(r.serial) +
           ",\"production_date\":" + json(r.productionDate) + ",\"start\":" + json(r.start) +
           ",\"seconds\":" + jsonNumber(r.seconds) + ",\"lines\":" + number(r.lines) +
           ",\"failed_checks\":" + number(r.failedChecks) + ",\"ending\":" + json(r.ending) +
           ",\"verdict\":" + json(r.verdict) + "}";
}

const char kRunHead[] =
    "<tr><th>工位</th><th>序列号</th><th>生产日期</th><th>开始</th><th>时长</th><th>记录行</th>"
    "<th>校验失败</th><th>结束</th><th>判定</th></tr>";

std::string runRow(const RunRow& r) {
    // The class comes from the verdict's key, as in v-pass, and not from the displayed text, so
    // rewording the text does not disturb the styles. An unjudged run gets no class.
    const std::string verdictClass = r.verdict ? " class=\"v-" + html(*r.verdict) + "\"" : "";
    return "<tr><td>" + html(r.station) + "</td><td>" + html(number(r.serial)) + "</td><td>" +
           html(r.productionDate.value_or("")) + "</td><td><a href=\"/run/" + html(r.runId) +
           "\">" + html(r.start) + "</a></td><td>" + duration(r.seconds) + "</td><td>" +
           number(r.lines) + "</td><td" + (r.failedChecks > 0 ? " class=\"bad\"" : "") + ">" +
           number(r.failedChecks) + "</td><td>" + html(endingText(r.ending)) + "</td><td" +
           verdictClass + ">" + html(verdictText(r.verdict)) + "</td></tr>\n";
}

std::string runsCsv(const std::vector<RunRow>& runs) {
    std::string out = csvLine({"运行", "工位", "序列号", "生产日期", "开始", "时长", "记录行",
                               "校验失败", "结束", "判定"});
    for (const auto& r : runs) {
        // The cells follow the order of the headings above; nothing checks that the two lists
        // agree, so a new column has to be added to both.
        out += csvLine({csvText(r.runId), csvText(r.station), number(r.serial),
                        csvText(r.productionDate.value_or("")), r.start, duration(r.seconds),
                        number(r.lines), number(r.failedChecks), csvText(endingText(r.ending)),
                        csvText(verdictText(r.verdict))});
    }
    return out;
}

// `none` is the plain sentence shown in place of an empty table; it is escaped here, so callers
// pass text and not markup.
std::string runsTable(const std::vector<RunRow>& runs, const std::string& none) {
    if (runs.empty())
        return "<p class=\"none\">" + html(none) + "</p>\n";
    std::string out = "<div class=\"scroll\"><table class=\"runs\"><thead>" +
                      std::string(kRunHead) + "</thead><tbody>\n";
    for (const auto& r : runs)
        out += runRow(r);
    return out + "</tbody></table></div>\n";
}

// Must have an entry for each name that readFeatures() can put into lineColumns: the CSV and the
// run's page look headings up with at(), which throws std::out_of_range for an unknown one. Both
// spellings, ref_x and reference_x, lead to the same heading. The map is built once, on the first
// call.
const std::map<std::string, std::string>& judgementHeads() {
    static const std::map<std::string, std::string> heads = {
        {"kind", "类别"},      {"point_no", "点"},        {"reference_x", "参考 X"},
        {"ref_x", "参考 X"},   {"reference_y", "参考 Y"}, {"ref_y", "参考 Y"},
        {"error_x", "误差 X"}, {"error_y", "误差 Y"},     {"pass", "结果"},
        {"marginal", "临界"},  {"in_plan", "在计划内"}};
    return heads;
}
std::string judgementText(const std::string& column, const std::optional<std::string>& v) {
    // A null has to be caught first: the yes-or-no columns below would otherwise turn it into 不合格
    // or 否, a judgement that was not made.
    if (!v)
        return "";
    // Just "true" and "1" count as yes; any other text in a yes-or-no column reads as no.
    const bool yes = *v == "true" || *v == "1";
    if (column == "pass")
        return yes ? "合格" : "不合格";
    if (column == "marginal" || column == "in_plan")
        return yes ? "是" : "否";
    // A kind without a translation is shown as the server sent it, and so are the values of the
    // remaining columns, such as the errors and reference angles.
    if (column == "kind")
        return *v == "point"             ? "测点"
               : *v == "parameter_reply" ? "参数回复"
               : *v == "not_in_plan"     ? "计划外"
                                         : *v;
    return *v;
}

}  // namespace

// The last return covers "closed" and also any word not tested above, so a new state needs its own
// branch here to be told apart from a closed port.
std::string stateText(const std::string& state) {
    if (state == "silent")
        return "静默";
    if (state == "failing")
        return "有不合格";
    if (state == "ended")
        return "已结束";
    if (state == "streaming")
        return "采集中";
    if (state == "open")
        return "串口已打开";
    return "串口关闭";
}

std::string verdictText(const std::optional<std::string>& verdict) {
    if (!verdict)
        return "—";
    // A key that the check library does not know is shown as it stands, so an unfamiliar verdict
    // on the server stays visible and is not taken for an unjudged run.
    const auto v = check::verdictOfKey(*verdict);
    return v ? check::verdictText(*v) : *verdict;
}

const std::vector<std::pair<std::string, std::string>>& securityHeaders() {
    // Everything is refused by default and then opened for this server alone. Inline scripts and
    // style attributes are therefore blocked by the browser, so pages link their scripts and
    // styles as files and hand values over in data attributes. connect-src lets those scripts
    // fetch from /api/.
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
         "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cache-Control", "no-store"},
    };
    return headers;
}

LinePage::LinePage(LinePageConfig config) : config_(std::move(config)) {}
LinePage::~LinePage() = default;

std::string LinePage::today() const {
    // A configured function replaces the clock entirely, so the pages can be given a fixed day.
    if (config_.today)
        return config_.today();
    // The local date by the one offset every stored instant carries (the station's zone rules).
    const std::time_t now = std::time(nullptr);
    // The offset is added to the instant and the sum is read on the UTC clock: at +8 hours,
    // 2024-03-06 20:00 UTC gives 2024-03-07. Reading it with the machine's local time instead
    // would apply a zone twice. The offset function takes milliseconds, hence the factor.
    return isoDayOf(now + utcOffsetSecondsAt(static_cast<std::int64_t>(now) * 1000));
}

bool LinePage::check(std::string& why) {
    // Takes a connection just as a request does, so with an empty pool this tests the address, the
    // role and the schema queries in one go. The connection then waits in the pool for the next
    // request.
    auto c = take(why);
    if (!c)
        return false;
    give(std::move(c));
    return true;
}

std::unique_ptr<LinePage::Connection> LinePage::take(std::string& why) {
    {
        // The lock covers only the free list. Connecting and the queries after it run outside the
        // lock, so a slow server does not hold up requests that could use or return an idle
        // connection.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            // The connection returned last goes out first. It passed the role check when it was
            // opened and keeps the session setting and the features read then, so a change to the
            // server's schema is noticed by new connections only.
            auto c = std::move(free_.back());
            free_.pop_back();
            return c;
        }
    }
    auto c = std::make_unique<Connection>();
    c->conn = std::make_unique<PgConnection>();
    if (!c->conn->open(config_.conninfo, config_.limits)) {
        why = "无法连接线路服务器：" + c->conn->error();
        return nullptr;
    }
    // Read-only for the session as well: even a role that slipped through writes nothing here.
    if (!readOnlyRole(*c->conn, why) || !c->conn->run("SET default_transaction_read_only = on") ||
        !readFeatures(*c->conn, c->features)) {
        // readOnlyRole() gives its own reason when it refuses the role. If `why` is still empty,
        // the SET or the feature query failed and the connection's error explains it; this needs
        // `why` to be empty when take() is called.
        if (why.empty())
            why = "无法询问线路服务器：" + c->conn->error();
        return nullptr;
    }
    return c;
}

void LinePage::give(std::unique_ptr<Connection> c) {
    // A connection that is no longer open is dropped, so it is not handed to the next request,
    // which opens a new one if the pool is empty. A connection beyond the pool's limit is closed
    // the same way, when `c` goes out of scope.
    if (!c || !c->conn->isOpen())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kPoolSize)
        free_.push_back(std::move(c));
}

Response LinePage::withDatabase(const std::function<Response(Connection&)>& body) {
    std::string why;
    auto c = take(why);
    if (!c) {
        std::cerr << "tiltcal-line: " << why << "\n";
        // Without a connection the answer is plain text for pages, CSV and API alike. Status 503
        // with Retry-After asks the client to come back in five seconds; the same reason has gone
        // to the error log.
        return {503, "text/plain; charset=utf-8", why + "\n", {{"Retry-After", "5"}}};
    }
    // The reply is complete before the connection goes back, because bodies read conn->error()
    // while building it and another thread may take the connection right after give(). If the body
    // throws, the connection is destroyed with `c` and does not return to the pool.
    Response r = body(*c);
    give(std::move(c));
    return r;
}

Response LinePage::answer(const Request& request) {
    const std::string& path = request.path;
    if (path.rfind("/static/", 0) == 0)
        return asset(path.substr(8));
    if (path == "/favicon.ico")
        return asset("icon.svg");
    // One route serves three forms: /runs is the page, /runs.csv the table and /api/runs the JSON.
    // The lines below strip the prefix or the suffix and leave the same route for each.
    const bool api = path.rfind("/api/", 0) == 0;
    // Drops the four characters of "/api" and keeps the slash, so /api/runs becomes /runs and can
    // be compared with the page's path.
    const std::string page = api ? path.substr(4) : path;
    // The suffix is not looked for under /api/, so /api/runs.csv keeps it, matches no route and
    // gets the JSON 404.
    const bool csv = !api && page.size() > 4 && page.compare(page.size() - 4, 4, ".csv") == 0;
    const std::string route = csv ? page.substr(0, page.size() - 4) : page;

    Response r;
    // The start page needs a second name, since its other two forms are /line.csv and /api/line.
    if (route == "/" || route == "/line") {
        r = withDatabase([&](Connection& c) { return linePage(c, api, csv); });
    } else if (route == "/runs") {
        r = withDatabase([&](Connection& c) { return runsPage(c, request, api, csv); });
    } else if (route == "/sensor") {
        r = withDatabase([&](Connection& c) { return sensorPage(c, request, api, csv); });
    } else if (route == "/yield") {
        r = withDatabase([&](Connection& c) { return yieldPage(c, request, api, csv); });
    } else if (route.rfind("/run/", 0) == 0) {
        std::string id = route.substr(5);
        const std::string certificateTail = "/certificate";
        // A certificate exists only as a page. Under /api/ or with .csv the tail stays in the id,
        // where its slash fails the character test below and leads to 404. The id must be longer
        // than the tail, so a path with nothing before /certificate does not count either.
        const bool certificate = !api && !csv && id.size() > certificateTail.size() &&
                                 id.compare(id.size() - certificateTail.size(),
                                            certificateTail.size(), certificateTail) == 0;
        if (certificate)
            id.resize(id.size() - certificateTail.size());
        // A run's id is a station-made UUID: anything else names no run.
        bool plain = !id.empty() && id.size() <= 64;
        for (char ch : id)
            plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-');
        // Refused before withDatabase(), so a malformed id does not take a connection.
        if (!plain) {
            r = problem(404, "没有这个运行", api);
        } else if (certificate) {
            r = withDatabase([&](Connection& c) { return certificatePage(c, id); });
        } else {
            r = withDatabase([&](Connection& c) { return runPage(c, id, api, csv); });
        }
    } else {
        r = problem(404, "没有这一页", api);
    }
    return r;
}

Response LinePage::asset(const std::string& name) {
    // The name is compared with fixed words and is not used as a path, so a request cannot select
    // other files from the disk.
    if (name == "style.css")
        return {200, "text/css; charset=utf-8", kStyleCss, {}};
    if (name == "line.js")
        return {200, "text/javascript; charset=utf-8", kLineJs, {}};
    if (name == "icon.svg")
        return {200, "image/svg+xml", kIconSvg, {}};
    if (name == "yield.js")
        return {200, "text/javascript; charset=utf-8", kYieldJs, {}};
    if (name == "chart.min.js") {
        // The chart library is not compiled in but read from the configured path on each request,
        // so a replaced file is served without a restart. If it cannot be opened, the 404 names
        // the path and the package to install.
        std::ifstream in(config_.chartJs, std::ios::binary);
        if (!in)
            return {404,
                    "text/plain; charset=utf-8",
                    "Chart.js 不在 " + config_.chartJs + "（Debian 软件包 libjs-chart.js）\n",
                    {}};
        std::ostringstream body;
        body << in.rdbuf();
        return {200, "text/javascript; charset=utf-8", body.str(), {}};
    }
    return {404, "text/plain; charset=utf-8", "没有这个文件\n", {}};
}

Response LinePage::linePage(Connection& c, bool asJson, bool asCsv) {
    std::vector<LiveStation> stations;
    // A station counts as silent after silentFactor beat intervals: with a factor of 2 and a beat
    // each 5000 ms, once the last beat is more than 10 seconds old.
    if (!liveStations(*c.conn, c.features, stations, config_.silentFactor))
        return problem(503, "线路服务器暂时无法回答：" + c.conn->error(), asJson);
    if (asJson) {
        // The refresh period is sent here and also in the table's data-refresh attribute, both
        // from the same setting, so the page and the JSON agree on it.
        std::string out = "{\"refresh_ms\":" + number(config_.refreshMs) + ",\"stations\":[";
        for (std::size_t i = 0; i < stations.size(); ++i)
            out += (i ? "," : "") + stationJson(stations[i]);
        return jsonResponse(out + "]}\n");
    }
    if (asCsv) {
        std::string out =
            csvLine({"工位", "主机", "状态", "最后心跳", "串口", "波特率", "地址", "运行", "序列号",
                     "读数", "最后读数", "消息", "等待上传", "版本"});
        for (const auto& s : stations) {
            // The reading count is left blank for a station not heard from, so that its default 0
            // does not look like a report. Text sent by stations goes through csvText().
            out += csvLine({csvText(s.name), csvText(s.host), csvText(stateText(s.state)),
                            s.heard ? s.lastHeard : "", number(s.port), number(s.baud),
                            number(s.busAddress), csvText(s.runId.value_or("")), number(s.serial),
                            s.heard ? number(s.readings) : "", s.lastReading.value_or(""),
                            csvText(s.message), number(s.runsWaiting), csvText(s.version)});
        }
        return csvResponse("line.csv", out);
    }
    std::string body =
        "<h1>线路</h1>\n<p class=\"meta\"><span id=\"status\">共 " + number(stations.size()) +
        " 个工位</span> · <a href=\"/line.csv\">CSV</a> · <a href=\"/api/line\">JSON</a></p>\n"
        "<div class=\"scroll\"><table id=\"stations\" data-refresh=\"" +
        number(config_.refreshMs) +
        "\"><thead><tr><th>工位</th><th>状态</th><th>最后心跳</th><th>串口</th><th>运行</th>"
        "<th>序列号</th><th>读数</th><th>消息</th><th>等待上传</th></tr></thead><tbody>\n";
    for (const auto& s : stations)
        body += stationRow(s);
    body += "</tbody></table></div>\n";
    if (stations.empty())
        body += "<p class=\"none\">线路服务器上还没有工位。</p>\n";
    return htmlResponse(pageOf("/", "线路", body, {"/static/line.js"}));
}

Response LinePage::runsPage(Connection& c, const Request& request, bool asJson, bool asCsv) {
    // Read once for the whole answer, so the default day, the error's example and the links for
    // today and yesterday agree even if midnight passes meanwhile.
    const std::string now = today();
    const std::string asked = param(request, "date");
    // No date means today. A date isoDay() does not accept leaves this empty and is answered with
    // 400, not replaced by today, so a typing error cannot pass for an empty day.
    const auto day = asked.empty() ? std::optional<std::string>(now) : isoDay(asked);
    if (!day)
        return problem(400, "日期应为 年-月-日，例如 " + now, asJson);
    const std::string stationAsked = param(request, "station");
    // The form's 全部 choice sends an empty station. It has to become nullopt here, or the query
    // would look for a station whose name is empty.
    const std::optional<std::string> station =
        stationAsked.empty() ? std::nullopt : std::optional<std::string>(stationAsked);
    std::vector<RunRow> runs;
    if (!dayRuns(*c.conn, c.features, *day, station, runs))
        return problem(503, "线路服务器暂时无法回答：" + c.conn->error(), asJson);
    if (asJson) {
        std::string out =
            "{\"date\":" + json(*day) + ",\"station\":" + json(station) + ",\"runs\":[";
        for (std::size_t i = 0; i < runs.size(); ++i)
            out += (i ? "," : "") + runJson(runs[i]);
        return jsonResponse(out + "]}\n");
    }
    if (asCsv)
        return csvResponse("runs-" + *day + ".csv", runsCsv(runs));
    std::vector<std::string> names;
    // A failure here is not reported as an error: the runs are already at hand, and the names only
    // fill the selection list.
    stationNames(*c.conn, names);
    // Two encodings for two layers: the name is percent-encoded here for the address, and html()
    // later turns the ampersand into an entity for the attribute. Without the first, a name
    // containing & would split into another parameter.
    const std::string stationQuery = station ? "&station=" + urlEncode(*station) : "";
    std::string body =
        "<h1>运行 " + html(*day) +
        "</h1>\n<form class=\"pick\" method=\"get\" "
        "action=\"/runs\"><a href=\"/runs?date=" +
        now + html(stationQuery) + "\">今天</a> <a href=\"/runs?date=" + shiftDay(now, -1) +
        html(stationQuery) + "\">昨天</a> <label>日期 <input type=\"date\" name=\"date\" value=\"" +
        html(*day) +
        "\"></label> <label>工位 <select name=\"station\"><option value=\"\">全部"
        "</option>";
    for (const auto& n : names) {
        body += "<option value=\"" + html(n) + "\"" +
                (station && *station == n ? " selected" : "") + ">" + html(n) + "</option>";
    }
    body += "</select></label> <button type=\"submit\">查看</button></form>\n";
    body += "<p class=\"meta\">" + number(runs.size()) +
            " 个运行 · <a href=\"/runs.csv?date=" + *day + html(stationQuery) +
            "\">CSV</a> · <a href=\"/api/runs?date=" + *day + html(stationQuery) +
            "\">JSON</a></p>\n";
    body += runsTable(runs, "这一天没有运行。");
    return htmlResponse(pageOf("/runs", "运行 " + *day, body));
}

Response LinePage::sensorPage(Connection& c, const Request& request, bool asJson, bool asCsv) {
    const std::string asked = param(request, "serial");
    // The form is built first because it opens both the bare page and the page with results. It
    // repeats what was typed, hence the escaping.
    std::string body =
        "<h1>传感器</h1>\n<form class=\"pick\" method=\"get\" action=\"/sensor\"><label>序列号 "
        "<input type=\"number\" name=\"serial\" min=\"0\" max=\"65535\" required value=\"" +
        html(asked) + "\"></label> <button type=\"submit\">查找</button></form>\n";
    if (asked.empty()) {
        // The bare page is useful without a serial number, but JSON and CSV would have nothing to
        // contain, so there the missing parameter is an error.
        if (asJson || asCsv)
            return problem(400, "请给出序列号（serial=0 到 65535）", asJson);
        return htmlResponse(pageOf("/sensor", "传感器", body));
    }
    // From here on the parsed number is used in place of the typed text, so links, headings and
    // the file name contain digits only.
    const auto serial = serialOf(asked);
    if (!serial)
        return problem(400, "序列号应为 0 到 65535 的整数", asJson);
    std::vector<RunRow> runs;
    if (!sensorRuns(*c.conn, c.features, *serial, runs))
        return problem(503, "线路服务器暂时无法回答：" + c.conn->error(), asJson);
    if (asJson) {
        std::string out = "{\"serial_number\":" + number(*serial) + ",\"runs\":[";
        for (std::size_t i = 0; i < runs.size(); ++i)
            out += (i ? "," : "") + runJson(runs[i]);
        return jsonResponse(out + "]}\n");
    }
    if (asCsv)
        return csvResponse("sensor-" + number(*serial) + ".csv", runsCsv(runs));
    body += "<p class=\"meta\">序列号 " + number(*serial) + "：" + number(runs.size()) +
            " 个运行 · <a href=\"/sensor.csv?serial=" + number(*serial) +
            "\">CSV</a> · <a href=\"/api/sensor?serial=" + number(*serial) + "\">JSON</a></p>\n";
    body += runsTable(runs, "线路上没有序列号 " + number(*serial) + " 的运行。");
    return htmlResponse(pageOf("/sensor", "传感器 " + number(*serial), body));
}

namespace {

// A run as the API's JSON: the run's row, its details and its lines with their judgements.
Response runJsonAnswer(const RunDetail& d, const std::vector<std::string>& columns,
                       const std::string& certificateCommand) {
    const RunRow& r = d.run;
    std::string out = runJson(r);
    // Removes the closing brace that runJson() wrote, so the details and lines become fields of
    // the same object. The "]}" at the end closes the lines and then this object.
    out.pop_back();
    out += ",\"host\":" + json(d.host) + ",\"end\":" + json(d.end) +
           ",\"port\":" + jsonNumber(d.port) + ",\"baud\":" + jsonNumber(d.baud) +
           ",\"bus_address\":" + jsonNumber(d.busAddress) + ",\"header\":" + json(d.header) +
           ",\"data_log_name\":" + json(d.dataLogName) + ",\"readings\":" + number(d.readings) +
           ",\"imported\":" + jsonBool(d.imported) +
           ",\"certificate_command\":" + json(certificateCommand) + ",\"lines\":[";
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        const LineRow& l = d.lines[i];
        out += std::string(i ? "," : "") + "{\"line_no\":" + number(l.lineNo) +
               ",\"taken\":" + json(l.taken) + ",\"date_text\":" + json(l.dateText) +
               ",\"time_text\":" + json(l.timeText) + ",\"x_text\":" + json(l.xText) +
               ",\"y_text\":" + json(l.yText) +
               ",\"check_ok\":" + (l.checkOk ? jsonBool(*l.checkOk) : "null") +
               ",\"serial_number\":" + jsonNumber(l.serial) + ",\"file_name\":" + json(l.fileName) +
               ",\"written_at\":" + json(l.writtenAt) + ",\"put_aside_file\":" + json(l.putAside) +
               ",\"record_text\":" + json(l.recordText);
        // columns[k] and judgement[k] belong together: each line must carry a value, possibly
        // null, for each column in the same order, as the index is not checked. The values go out
        // as the server gave them; the CSV and the page translate them with judgementText().
        for (std::size_t k = 0; k < columns.size(); ++k)
            out += ",\"" + columns[k] + "\":" + json(l.judgement[k]);
        out += "}";
    }
    return jsonResponse(out + "]}\n");
}

// A run's lines as CSV, one a line.
Response runCsvAnswer(const RunDetail& d, const std::vector<std::string>& columns) {
    // These eight headings match the eight fixed cells built for each line below. The judgement
    // columns follow in both places, and the file name comes last.
    std::vector<std::string> head = {"行", "时间", "日期", "时刻", "X", "Y", "校验", "序列号"};
    for (const auto& col : columns)
        head.push_back(judgementHeads().at(col));
    head.push_back("文件");
    std::string out = csvLine(head);
    for (const auto& l : d.lines) {
        std::vector<std::string> cells = {
            number(l.lineNo), l.taken,          csvText(l.dateText),  csvText(l.timeText),
            csvText(l.xText), csvText(l.yText), checkText(l.checkOk), number(l.serial)};
        for (std::size_t k = 0; k < columns.size(); ++k)
            cells.push_back(csvText(judgementText(columns[k], l.judgement[k])));
        cells.push_back(csvText(l.fileName));
        out += csvLine(cells);
    }
    return csvResponse("run-" + d.run.runId + ".csv", out);
}

// A run as its page: the run's details, its lines and the factory record's text.
Response runHtmlAnswer(const RunDetail& d, const std::vector<std::string>& columns,
                       const std::string& certificateCommand) {
    const RunRow& r = d.run;
    std::string body = "<h1>运行 " + html(r.start) + "</h1>\n<dl class=\"run\">";
    // The value is inserted as markup because some items contain links or small text, so each call
    // escapes its own values. The lambda of the same name in certificatePage() does the escaping
    // itself.
    auto item = [&](const char* term, const std::string& value) {
        body += "<dt>" + std::string(term) + "</dt><dd>" + value + "</dd>";
    };
    item("工位", html(r.station) + " <small>" + html(d.host) + "</small>");
    item("序列号", r.serial ? "<a href=\"/sensor?serial=" + number(*r.serial) + "\">" +
                                  number(*r.serial) + "</a>"
                            : "");
    item("生产日期", html(r.productionDate.value_or("")));
    item("开始", html(r.start));
    // Only what the run has: an imported run has no end, port, rate or address.
    const auto joined = [](const std::vector<std::string>& parts) {
        std::string out;
        // The separator appears only between parts that have text: an empty end time followed by
        // an ending gives just the ending, without a leading dot.
        for (const auto& p : parts) {
            if (!p.empty())
                out += (out.empty() ? "" : " · ") + p;
        }
        return out;
    };
    item("结束", html(joined({d.end.value_or(""), endingText(r.ending)})));
    item("串口", html(joined({d.port ? "COM" + number(*d.port) : "", number(d.baud),
                              d.busAddress ? "地址 " + number(*d.busAddress) : ""})));
    item("读数", number(d.readings) + " · 校验失败 " + number(r.failedChecks));
    item("判定", html(verdictText(r.verdict)));
    item("数据文件", html(d.dataLogName.value_or("")));
    // The link appears only for a run with a verdict, since certificatePage() answers 404 for one
    // that was not judged. The PDF command is shown in either case.
    item("证书",
         (r.verdict ? "<a href=\"/run/" + html(r.runId) + "/certificate\">检验证书（可打印）</a> · "
                    : std::string()) +
             "PDF：<code>" + html(certificateCommand) + "</code>");
    item("运行编号", "<code>" + html(r.runId) + "</code>");
    body += "</dl>\n";
    if (d.header)
        body += "<h2>表头</h2>\n<pre class=\"header\">" + html(*d.header) + "</pre>\n";
    body += "<h2>记录行</h2>\n<p class=\"meta\">" + number(d.lines.size()) +
            " 行 · <a href=\"/run/" + html(r.runId) + ".csv\">CSV</a> · <a href=\"/api/run/" +
            html(r.runId) + "\">JSON</a></p>\n";
    if (!d.lines.empty()) {
        body +=
            "<div class=\"scroll\"><table class=\"lines\"><thead><tr><th>行</th><th>时间</th>"
            "<th>日期</th><th>时刻</th><th>X</th><th>Y</th><th>校验</th>";
        for (const auto& col : columns)
            body += "<th>" + judgementHeads().at(col) + "</th>";
        body += "<th>文件</th></tr></thead><tbody>\n";
        for (const auto& l : d.lines) {
            // The check's cell is marked bad only when the check is known to have failed; an
            // unknown result stays blank and unmarked.
            body += "<tr><td>" + number(l.lineNo) + "</td><td>" + html(l.taken) + "</td><td>" +
                    html(l.dateText) + "</td><td>" + html(l.timeText) + "</td><td>" +
                    html(l.xText) + "</td><td>" + html(l.yText) + "</td><td" +
                    (l.checkOk && !*l.checkOk ? " class=\"bad\"" : "") + ">" +
                    checkText(l.checkOk) + "</td>";
            for (std::size_t k = 0; k < columns.size(); ++k)
                body += "<td>" + html(judgementText(columns[k], l.judgement[k])) + "</td>";
            // For a line that was put aside, the name of that file takes the place of the usual
            // one.
            body += "<td>" + html(l.putAside ? *l.putAside : l.fileName) + "</td></tr>\n";
        }
        body += "</tbody></table></div>\n<h2>工厂记录</h2>\n<pre class=\"record\">";
        // The texts are joined with nothing between them, so line breaks in the record are those
        // the texts bring along, and <pre> keeps them as they are.
        for (const auto& l : d.lines)
            body += html(l.recordText);
        body += "</pre>\n";
    }
    return htmlResponse(pageOf("", "运行 " + r.start, body));
}

}  // namespace

Response LinePage::runPage(Connection& c, const std::string& id, bool asJson, bool asCsv) {
    std::optional<RunDetail> d;
    // Two outcomes have to be kept apart: false means the query failed and gives 503, while
    // success with an empty `d` means there is no such run and gives 404.
    if (!runDetail(*c.conn, c.features, id, d))
        return problem(503, "线路服务器暂时无法回答：" + c.conn->error(), asJson);
    if (!d)
        return problem(404, "没有这个运行", asJson);
    const auto& columns = c.features.lineColumns;
    // The certificate is a PDF made with Qt by tiltcal-records, from the server as well.
    const std::string certificateCommand =
        "tiltcal-records --server … certificate " + d->run.runId + " -o " + d->run.runId + ".pdf";
    if (asJson)
        return runJsonAnswer(*d, columns, certificateCommand);
    if (asCsv)
        return runCsvAnswer(*d, columns);
    return runHtmlAnswer(*d, columns, certificateCommand);
}

Response LinePage::certificatePage(Connection& c, const std::string& id) {
    std::optional<RunDetail> d;
    // This local hides the namespace `check` inside the function. The unqualified verdictText()
    // further down is the page's own, which takes the stored key.
    std::optional<CheckedRun> check;
    if (!runDetail(*c.conn, c.features, id, d) || !checkedRun(*c.conn, c.features, id, check))
        return problem(503, "线路服务器暂时无法回答：" + c.conn->error(), false);
    // The run is tested before its verdict, so an unknown id and a run that was not judged each
    // get their own message.
    if (!d)
        return problem(404, "没有这个运行", false);
    if (!check)
        return problem(404, "这个运行没有按检验计划判定，没有检验证书", false);
    const RunRow& r = d->run;
    const auto& columns = c.features.lineColumns;
    const auto at = [&](const LineRow& l, const char* column) -> std::string {
        // Looks a column up by name, because its position depends on which columns the server has.
        // A column that is absent, or null for this line, gives an empty cell, so the
        // certificate's table keeps its fixed layout.
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (columns[k] == column)
                return judgementText(column, l.judgement[k]);
        }
        return "";
    };
    std::string body =
        "<article class=\"certificate\">\n<h1>倾角传感器检验证书</h1>\n<dl class=\"run\">";
    // Escapes the value here, so the calls below pass plain text; markup given to it would show up
    // as text.
    auto item = [&](const char* term, const std::string& value) {
        body += "<dt>" + std::string(term) + "</dt><dd>" + html(value) + "</dd>";
    };
    item("工位", r.station);
    item("序列号", number(r.serial));
    item("生产日期", r.productionDate.value_or(""));
    item("软件号", number(check->softwareNumber));
    item("用户代码", number(check->userCode));
    item("日期时间", r.start);
    item("运行号", r.runId);
    item("检验计划", check->planName + "　版本 " + check->planVersion + "　参考点 " +
                         number(check->planPoints) + "（已测 " + number(check->pointsTaken) + "）");
    // The tolerances are printed as the stored text, without rounding: "0.10" appears as ±0.10°.
    // The marginal band is added only when the run has one.
    item("允差", "X ±" + check->toleranceX + "°　Y ±" + check->toleranceY + "°" +
                     (check->marginal ? "　临界带 " + *check->marginal + "°" : ""));
    // The rule is fixed text and is not taken from the run, so it must be changed together with
    // the way verdicts are made.
    item("判定规则",
         "每个参考点：|X − 参考 X| ≤ 允差 X 且 |Y − 参考 Y| ≤ 允差 Y 为合格；全部参考点合格"
         "为合格，任一点不合格为不合格，未测完为未完成");
    body +=
        "</dl>\n<div class=\"scroll\"><table class=\"lines\"><thead><tr><th>行</th><th>点</th>"
        "<th>参考 X</th><th>参考 Y</th><th>读数 X</th><th>读数 Y</th><th>误差 X</th>"
        "<th>误差 Y</th><th>结果</th></tr></thead><tbody>\n";
    for (const auto& l : d->lines) {
        // at() has already translated the kind, so the comparison below is with 测点 and not
        // "point"; rewording it in judgementText() needs the same change here. A line of another
        // kind shows that kind where the point's number would stand, and a line without a kind
        // shows its number.
        const std::string kind = at(l, "kind");
        body += "<tr><td>" + number(l.lineNo) + "</td><td>" +
                html(kind == "测点" || kind.empty() ? at(l, "point_no") : kind) + "</td><td>" +
                html(at(l, "ref_x")) + "</td><td>" + html(at(l, "ref_y")) + "</td><td>" +
                html(l.xText) + "</td><td>" + html(l.yText) + "</td><td>" + html(at(l, "error_x")) +
                "</td><td>" + html(at(l, "error_y")) + "</td><td>" + html(at(l, "pass")) +
                "</td></tr>\n";
    }
    body += "</tbody></table></div>\n<p class=\"verdict v-" + html(check->verdict) + "\">结论：" +
            html(verdictText(check->verdict)) +
            "</p>\n<h2>出厂记录（原样）</h2>\n"
            "<pre class=\"record\">";
    for (const auto& l : d->lines)
        body += html(l.recordText);
    body += "</pre>\n<p class=\"meta\">判定于 " + html(check->judgedAt) +
            " · 同一证书的 PDF：<code>tiltcal-records --server … certificate " + html(r.runId) +
            " -o " + html(r.runId) + ".pdf</code></p>\n</article>\n";
    return htmlResponse(pageOf("", "检验证书 " + number(r.serial), body));
}

Response LinePage::yieldPage(Connection& c, const Request& request, bool asJson, bool asCsv) {
    const std::string now = today();
    const std::string fromAsked = param(request, "from");
    const std::string toAsked = param(request, "to");
    const auto to = toAsked.empty() ? std::optional<std::string>(now) : isoDay(toAsked);
    // Without a start the range is the seven days ending at `to`: 2024-03-07 gives 2024-03-01. If
    // `to` was not a date, value_or only keeps this expression valid; the test below refuses the
    // request anyway.
    const auto from = fromAsked.empty() ? std::optional<std::string>(shiftDay(to.value_or(now), -6))
                                        : isoDay(fromAsked);
    if (!from || !to)
        return problem(400, "日期应为 年-月-日，例如 " + now, asJson);
    // The difference leaves out one of the two end days, so 0 is a single day and 6 is a week. The
    // limit of 366 still admits 2024-01-01 to 2025-01-01 and keeps one request from asking for an
    // unbounded period.
    const int days = daysBetween(*from, *to);
    if (days < 0 || days > 366)
        return problem(400, "起止日期应在 366 天之内，且起始不晚于结束", asJson);
    std::vector<YieldRow> rows;
    if (!yieldRows(*c.conn, c.features, *from, *to, rows))
        return problem(503, "线路服务器暂时无法回答：" + c.conn->error(), asJson);
    // First passes as a percentage of the sensors tested: 18 of 24 give 75.0. Without sensors it
    // returns 0, since 0/0 would print as "nan", which is not valid JSON.
    auto rate = [](const YieldRow& y) {
        return y.sensors == 0
                   ? 0.0
                   : 100.0 * static_cast<double>(y.firstPass) / static_cast<double>(y.sensors);
    };
    if (asJson) {
        // judged_by tells the reader which rule the numbers rest on: the stored verdicts where the
        // server keeps them, else the failed checks. The page explains the same choice in words.
        std::string out = "{\"from\":" + json(*from) + ",\"to\":" + json(*to) + ",\"judged_by\":" +
                          json(c.features.runVerdict ? "verdict" : "failed_checks") + ",\"rows\":[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const YieldRow& y = rows[i];
            out += std::string(i ? "," : "") + "{\"day\":" + json(y.day) +
                   ",\"station\":" + json(y.station) + ",\"sensors\":" + number(y.sensors) +
                   ",\"first_pass\":" + number(y.firstPass) +
                   ",\"after_repeat\":" + number(y.afterRepeat) +
                   ",\"failed\":" + number(y.failed) +
                   ",\"first_pass_yield\":" + fixed(rate(y), 1) + "}";
        }
        return jsonResponse(out + "]}\n");
    }
    if (asCsv) {
        std::string out = csvLine(
            {"日期", "工位", "传感器", "一次合格", "返工后合格", "不合格", "一次合格率(%)"});
        for (const auto& y : rows) {
            out += csvLine({y.day, csvText(y.station), number(y.sensors), number(y.firstPass),
                            number(y.afterRepeat), number(y.failed), fixed(rate(y), 1)});
        }
        return csvResponse("yield-" + *from + "-" + *to + ".csv", out);
    }
    // Both dates have passed the date check, so they need no percent-encoding; html() is still
    // applied in the attributes because of the ampersand. The chart's data-src uses the same
    // range, so the chart and the table cover the same days.
    const std::string range = "from=" + *from + "&to=" + *to;
    std::string body =
        "<h1>合格率</h1>\n<form class=\"pick\" method=\"get\" action=\"/yield\"><label>从 <input "
        "type=\"date\" name=\"from\" value=\"" +
        html(*from) + "\"></label> <label>到 <input type=\"date\" name=\"to\" value=\"" +
        html(*to) + "\"></label> <button type=\"submit\">查看</button></form>\n" +
        "<p class=\"meta\">一次合格率：每个工位每天测试的传感器中，当天第一次运行即" +
        (c.features.runVerdict ? "判定合格（没有判定的运行：无校验失败并正常结束）"
                               : "无校验失败并正常结束") +
        "的比例 · <a href=\"/yield.csv?" + html(range) + "\">CSV</a> · <a href=\"/api/yield?" +
        html(range) + "\">JSON</a></p>\n" +
        "<div class=\"chart\"><canvas id=\"chart\" data-src=\"/api/yield?" + html(range) +
        "\" role=\"img\" aria-label=\"一次合格率图\"></canvas></div>\n";
    if (rows.empty()) {
        body += "<p class=\"none\">这段时间没有测试过的传感器。</p>\n";
    } else {
        body +=
            "<div class=\"scroll\"><table class=\"yield\"><thead><tr><th>日期</th><th>工位</th>"
            "<th>传感器</th><th>一次合格</th><th>返工后合格</th><th>不合格</th>"
            "<th>一次合格率</th></tr></thead><tbody>\n";
        for (const auto& y : rows) {
            // Links to the runs behind the row, the same day and station. The name is
            // percent-encoded for the address first and escaped for the attribute after that.
            body += "<tr><td><a href=\"/runs?date=" + y.day +
                    "&amp;station=" + html(urlEncode(y.station)) + "\">" + y.day + "</a></td><td>" +
                    html(y.station) + "</td><td>" + number(y.sensors) + "</td><td>" +
                    number(y.firstPass) + "</td><td>" + number(y.afterRepeat) + "</td><td>" +
                    number(y.failed) + "</td><td>" + fixed(rate(y), 1) + "%</td></tr>\n";
        }
        body += "</tbody></table></div>\n";
    }
    // The chart library is listed before yield.js because the scripts run in this order and the
    // library has to be loaded first.
    return htmlResponse(
        pageOf("/yield", "合格率", body, {"/static/chart.min.js", "/static/yield.js"}));
}

}  // namespace tiltcal::line_page
