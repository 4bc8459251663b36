// SPDX-License-Identifier: MIT
#pragma once
// The line's page: every answer of `tiltcal-line` made from the line server at the moment it is
// asked, so that any number of these programs can run side by side behind a proxy and none
// keeps anything but its open connections. An answer is a plain value (status, type, body), made
// here without any HTTP library, so that the tests and the benchmark ask it directly and the
// server (serve.h) only carries it.
//
// What it guarantees whoever asks: every value from the database is escaped for where it goes
// (text.h); every query is bound (line_data.h); the connection's role must be a reader's, or no
// answer is given; no script is inline (the pages' scripts are files of their own, so the
// Content-Security-Policy can forbid every other); nothing the program serves comes from the
// network (Chart.js from Debian's libjs-chart.js, read from its file).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "line_page/line_data.h"
#include "line_server/pg.h"

namespace tiltcal::line_page {

struct Request {
    std::string path;                          ///< "/runs", "/run/ID", "/api/line", ...
    std::map<std::string, std::string> query;  ///< decoded query parameters
};

struct Response {
    int status = 200;
    std::string type;  ///< Content-Type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  ///< besides the security headers
};

struct LinePageConfig {
    std::string conninfo;
    line_server::PgLimits limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
    /// A station is silent after this many of its beat intervals without a beat.
    double silentFactor = 2.0;
    /// How often the line page asks for news (milliseconds).
    int refreshMs = 2000;
    /// Chart.js as Debian's libjs-chart.js installs it.
    std::string chartJs = "/usr/share/javascript/chart.js/chart.min.js";
    /// Today's date ("YYYY-MM-DD") as the line's clocks show it; the local date by default.
    std::function<std::string()> today;
};

/// The headers every answer carries (the strict Content-Security-Policy among them).
const std::vector<std::pair<std::string, std::string>>& securityHeaders();

class LinePage {
  public:
    explicit LinePage(LinePageConfig config);
    ~LinePage();
    LinePage(const LinePage&) = delete;
    LinePage& operator=(const LinePage&) = delete;

    /// Connects once and checks the role: false with `why` (Chinese) when the server cannot be
    /// reached, has no records, or the role could write.
    bool check(std::string& why);
    /// The answer to one GET. Safe to call from several threads at once.
    Response answer(const Request& request);

  private:
    struct Connection {
        std::unique_ptr<line_server::PgConnection> conn;
        SchemaFeatures features;
    };
    /// A checked connection, opened when none is free; null with `why` on failure.
    std::unique_ptr<Connection> take(std::string& why);
    void give(std::unique_ptr<Connection> c);
    Response withDatabase(const std::function<Response(Connection&)>& body);

    Response linePage(Connection& c, bool json, bool csv);
    Response runsPage(Connection& c, const Request& r, bool json, bool csv);
    Response sensorPage(Connection& c, const Request& r, bool json, bool csv);
    Response runPage(Connection& c, const std::string& id, bool json, bool csv);
    Response certificatePage(Connection& c, const std::string& id);
    Response yieldPage(Connection& c, const Request& r, bool json, bool csv);
    Response asset(const std::string& name);

    std::string today() const;

    LinePageConfig config_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> free_;
};

/// Chinese texts of a station's state and a run's verdict (its ending: store::endingText).
std::string stateText(const std::string& state);
std::string verdictText(const std::optional<std::string>& verdict);

}  // namespace tiltcal::line_page
