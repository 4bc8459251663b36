// SPDX-License-Identifier: MIT
// The line page's answers against a real PostgreSQL server holding a fixture line: each page's
// HTML, JSON and CSV, what a hostile text becomes on each, the order and colour of the
// stations, the verdicts when the server keeps them, and the roles: only a reader is served.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "line_fixture.h"
#include "line_page/line_page.h"
#include "line_page/password.h"
#include "line_page/serve.h"
#include "line_page/text.h"

namespace tiltcal::line_page {
namespace {

using test::kFixtureDay;
using test::LineFixture;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test's own body. It leaves `why` and `fixture` in the test's scope, and later
// lines of some tests use `why` again. Put it first in a test: what is declared after it, such as
// a page or a server, is then destroyed before the fixture stops PostgreSQL and removes its
// folder.
#define FIXTURE_OR_SKIP(name)                    \
    std::string why;                             \
    auto fixture = LineFixture::make(name, why); \
    if (!fixture) {                              \
        GTEST_SKIP() << why;                     \
    }

// The page's clock is pinned to the fixture's day, so requests without a date, such as a bare
// /runs or /yield, find the fixture's runs whatever day the tests run on. The login is the
// reader's; the roles test replaces it to see other logins refused.
LinePageConfig configFor(const LineFixture& f) {
    LinePageConfig c;
    c.conninfo = f.readerConninfo();
    c.today = [] { return std::string(kFixtureDay); };
    return c;
}

// Asks the page object directly, with no HTTP between, so the query holds plain decoded values,
// and a path may hold characters that a URL would have to encode.
Response ask(LinePage& page, const std::string& path,
             std::map<std::string, std::string> query = {}) {
    return page.answer({path, std::move(query)});
}

// The search resumes one character after each match, so overlapping matches would count too; the
// tags counted in these tests cannot overlap themselves.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One page object answers the whole table in order, so the good answers after the 404 and 400
// cases also show that a refused request leaves the page working.
TEST(LinePage, EachPageAnswersInItsFormWithTheFixturesFacts) {
    FIXTURE_OR_SKIP("pages");
    LinePage page(configFor(*fixture));
    ASSERT_TRUE(page.check(why)) << why;
    // `type` is compared as a prefix and each text in `holds` must occur somewhere in the body. An
    // empty `holds` leaves only the status and the type to be checked.
    struct Case {
        const char* name;
        std::string path;
        std::map<std::string, std::string> query;
        int status;
        const char* type;
        std::vector<std::string> holds;
    };
    // The first, failing run of sensor 1234. It starts at 01:00:00Z with an offset of 480 minutes,
    // so pages show 09:00:00, and it ends at 01:02:03Z, which gives the duration 00:02:03.
    const std::string run1 = "a1111111-0000-4000-8000-000000000001";
    // The expected facts follow from the fixture's rows, so a change there must be carried over
    // here. Sensor 1234 has three runs: two on the fixture day and one started at 15:59Z the day
    // before, which is 23:59 local and so belongs to 2026-03-06 although it ended after midnight.
    // In the yield, station s1 has one sensor whose first run has 2 failed checks and whose repeat
    // has none: first_pass 0, after_repeat 1. The refused serial 65536 is one more than 16 bits
    // can hold.
    const std::vector<Case> cases = {
        {"line",
         "/",
         {},
         200,
         "text/html",
         {"工位1", "工位2", "静默", "有不合格", "采集中", "记录未上传", "/static/line.js",
          "COM3 已打开"}},
        {"line json",
         "/api/line",
         {},
         200,
         "application/json",
         {"\"state\":\"silent\"", "\"state\":\"streaming\"", "\"runs_waiting\":3",
          "\"refresh_ms\":2000"}},
        {"runs of the day",
         "/runs",
         {},
         200,
         "text/html",
         {"运行 2026-03-07", "2026-03-07 09:00:00", "00:02:03", "关闭窗口", "导入", "今天", "昨天",
          "type=\"date\"", "<option value=\"工位2\">"}},
        {"runs of one station",
         "/api/runs",
         {{"date", "2026-3-7"}, {"station", "工位2"}},
         200,
         "application/json",
         {"\"date\":\"2026-03-07\"", "\"serial_number\":2000", "\"ending\":\"window_close\""}},
        {"the day before holds the run started at 23:59 local",
         "/api/runs",
         {{"date", "2026-03-06"}},
         200,
         "application/json",
         {"\"start\":\"2026-03-06 23:59:00\""}},
        {"sensor",
         "/sensor",
         {{"serial", "1234"}},
         200,
         "text/html",
         {"序列号 1234：3 个运行", "/run/" + run1}},
        {"sensor form", "/sensor", {}, 200, "text/html", {"name=\"serial\"", "查找"}},
        {"sensor json",
         "/api/sensor",
         {{"serial", "2000"}},
         200,
         "application/json",
         {"\"runs\":[{\"run_id\":\"b2222222"}},
        {"run",
         "/run/" + run1,
         {},
         200,
         "text/html",
         {"2026-03-07 09:01:30", "9.99", "错误", "序列号：1234",
          "tiltcal-records --server … certificate " + run1 + " -o " + run1 + ".pdf", "工厂记录"}},
        {"run json",
         "/api/run/" + run1,
         {},
         200,
         "application/json",
         {"\"line_no\":2", "\"check_ok\":false", "\"record_text\":\"9.99\\r\\n\""}},
        {"yield",
         "/yield",
         {},
         200,
         "text/html",
         {"<canvas id=\"chart\"", "/static/chart.min.js", "/static/yield.js", "50.0%", "100.0%"}},
        {"yield json",
         "/api/yield",
         {{"from", "2026-03-07"}, {"to", "2026-03-07"}},
         200,
         "application/json",
         {"\"station\":\"工位1\",\"sensors\":1,\"first_pass\":0,\"after_repeat\":1",
          "\"judged_by\":\"verdict\""}},
        {"no such run",
         "/run/ffffffff-0000-4000-8000-000000000000",
         {},
         404,
         "text/html",
         {"没有这个运行"}},
        {"a run id that is no id", "/run/x'; DROP TABLE x; --", {}, 404, "text/html", {}},
        {"no such page", "/nothing", {}, 404, "text/html", {"没有这一页"}},
        {"a date that is no day",
         "/runs",
         {{"date", "2026-02-30"}},
         400,
         "text/html",
         {"日期应为"}},
        {"a serial out of range",
         "/api/sensor",
         {{"serial", "65536"}},
         400,
         "application/json",
         {"\"error\":"}},
        {"a yield range backwards",
         "/yield",
         {{"from", "2026-03-08"}, {"to", "2026-03-01"}},
         400,
         "text/html",
         {}},
        {"the page's script", "/static/line.js", {}, 200, "text/javascript", {"textContent"}},
        {"Chart.js from Debian's package",
         "/static/chart.min.js",
         {},
         200,
         "text/javascript",
         {"Chart.js v3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Response r = ask(page, c.path, c.query);
        EXPECT_EQ(r.status, c.status) << r.body;
        // rfind with position 0 can match only at the start, so this is a prefix test, and a
        // charset after the type does not fail it.
        EXPECT_EQ(r.type.rfind(c.type, 0), 0u) << r.type;
        for (const auto& h : c.holds)
            EXPECT_NE(r.body.find(h), std::string::npos) << "missing " << h << " in\n" << r.body;
    }
}

// The steps build on each other: each update changes the rows the earlier ones left, so a step
// moved or dropped changes what every later line expects.
TEST(LinePage, SilentAndFailingStationsComeFirstAndASilentBeatTurnsBack) {
    FIXTURE_OR_SKIP("order");
    LinePage page(configFor(*fixture));
    // Reads the states off the HTML in page order. The 14 is the length of the searched text up to
    // and including "st-", so the piece cut out runs from there to the closing quote: a row of
    // class st-silent adds "silent " with its trailing space.
    auto states = [&] {
        std::string out;
        const std::string body = ask(page, "/").body;
        for (auto at = body.find("<tr class=\"st-"); at != std::string::npos;
             at = body.find("<tr class=\"st-", at + 1))
            out += body.substr(at + 14, body.find('"', at + 14) - at - 14) + " ";
        return out;
    };
    // By station this is s2, s3, s1: s2 was last heard ten minutes ago with an interval of 15 s,
    // s3's current run has 4 failed checks, and s1 was heard just now.
    EXPECT_EQ(states(), "silent failing streaming ");
    // s1 stops beating: older than two of its intervals, it is silent.
    ASSERT_TRUE(
        fixture->sql("UPDATE tiltcal.station_state SET received_at = now() - "
                     "interval '31 seconds' WHERE station_id = 's1'"));
    // Twice the 15 s interval is 30 s, so an age of 31 s is just past the limit. Both silent
    // stations now stand before the failing one.
    EXPECT_EQ(states(), "silent silent failing ");
    // s2 beats again, its port closed; s1's console ended its run with a last beat.
    ASSERT_TRUE(
        fixture->sql("UPDATE tiltcal.station_state SET received_at = now(), port_open = "
                     "false WHERE station_id = 's2'; UPDATE tiltcal.station_state SET "
                     "final = true WHERE station_id = 's1'"));
    // The order is now s3, s1, s2. The last beat of s1 is still more than 30 s old, but a beat
    // marked final makes the station ended and not silent.
    EXPECT_EQ(states(), "failing ended closed ");
    // A station known by its uploads only, never heard: silent.
    ASSERT_TRUE(
        fixture->sql("INSERT INTO tiltcal.station (station_id, name) VALUES ('s4', '工位4')"));
    // The new station has no row in station_state at all, yet it must be listed, and at the top.
    EXPECT_EQ(states(), "silent failing ended closed ");
}

// Markup reaches the pages by several ways: the name and the message of station s3, and the
// header, a measured text and a file name of the imported run. Each must come out escaped for the
// form it is shown in.
TEST(LinePage, HostileTextsAreShownAsTextEverywhere) {
    FIXTURE_OR_SKIP("hostile");
    LinePage page(configFor(*fixture));
    const std::string imported = "c3333333-0000-4000-8000-000000000001";
    const std::vector<std::string> paths = {"/", "/runs", "/run/" + imported, "/sensor", "/yield"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::map<std::string, std::string> q;
        // Without a serial /sensor gives only its search form. Sensor 3000 has its run at the
        // station with the hostile name, so the result has something to escape.
        if (path == "/sensor")
            q["serial"] = "3000";
        const std::string body = ask(page, path, q).body;
        // These four searches look for raw tags from the fixture's texts. They also bind the
        // page's own markup: a template of these pages that used img, i or b without attributes
        // would fail here though nothing hostile got through.
        EXPECT_EQ(body.find("<script>alert"), std::string::npos);
        EXPECT_EQ(body.find("<img"), std::string::npos);
        EXPECT_EQ(body.find("<i>"), std::string::npos);
        EXPECT_EQ(body.find("<b>"), std::string::npos);
        // The only scripts are the page's own files.
        EXPECT_EQ(count(body, "<script"), count(body, "<script src=\"/static/"));
        // The imported run's own page is left out of the search for the station's name; its
        // hostile texts are looked for after the loop.
        if (path != "/run/" + imported) {
            EXPECT_NE(body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
        }
    }
    const std::string run = ask(page, "/run/" + imported).body;
    EXPECT_NE(run.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
    // The factory record's code page 936 bytes, read as such, then escaped.
    EXPECT_NE(run.find("序列号&lt;i&gt;\r\n&lt;script&gt;\r\n"), std::string::npos) << run;
    EXPECT_NE(run.find("出厂&quot;记录&lt;.txt"), std::string::npos);
    const std::string json = ask(page, "/api/line").body;
    EXPECT_NE(json.find("\"name\":\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""),
              std::string::npos);
    EXPECT_NE(json.find("\"host\":\"pc-\\\"3\\\"\""), std::string::npos);
    // A production date a spreadsheet would run is written as text.
    const std::string csv = ask(page, "/sensor.csv", {{"serial", "3000"}}).body;
    // The apostrophe put before the equals sign makes the cell text; the commas in the search show
    // that nothing else is in the field.
    EXPECT_NE(csv.find(",'=2+3,"), std::string::npos) << csv;
}

TEST(LinePage, CsvIsUtf8WithBomCrlfAndPaddedDates) {
    FIXTURE_OR_SKIP("csv");
    LinePage page(configFor(*fixture));
    // The day is asked for without padding, while the file name below must carry it padded.
    const Response r = ask(page, "/runs.csv", {{"date", "2026-3-7"}, {"station", "工位1"}});
    EXPECT_EQ(r.type, "text/csv; charset=utf-8");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].second, "attachment; filename=\"runs-2026-03-07.csv\"");
    // The whole body is compared, so the columns, their order, the byte order mark and the CRLF
    // line ends are all fixed here. The number of record lines is that of the stored rows, 2 and
    // 1, not the runs' readings of 120 and 60. The dash stands where no verdict is stored, and the
    // production date stays as it was entered.
    EXPECT_EQ(r.body,
              "\xEF\xBB\xBF"
              "运行,工位,序列号,生产日期,开始,时长,记录行,校验失败,结束,判定\r\n"
              "a1111111-0000-4000-8000-000000000001,工位1,1234,2026-1-5,2026-03-07 09:00:00,"
              "00:02:03,2,2,结束,—\r\n"
              "a1111111-0000-4000-8000-000000000002,工位1,1234,2026-1-5,2026-03-07 10:00:00,"
              "00:00:30,1,0,结束,—\r\n");
    const std::string line = ask(page, "/line.csv").body;
    EXPECT_EQ(line.rfind("\xEF\xBB\xBF工位,主机,状态,", 0), 0u);
    // The host pc-"3" holds quotes, so its field is quoted and each inner quote doubled.
    EXPECT_NE(line.find("\"pc-\"\"3\"\"\""), std::string::npos) << line;
}

TEST(LinePage, VerdictsOfTheServerAreShownAndJudgeTheYield) {
    FIXTURE_OR_SKIP("verdict");
    // s1's first run of sensor 1234 failed its plan and its repeat passed; s2's run failed its
    // plan though no check failed; the imported run has no verdict and is judged by its checks.
    ASSERT_TRUE(fixture->sql(
        "INSERT INTO tiltcal.check_run (run_id, plan_name, plan_version, plan_text, plan_points, "
        "tolerance_x, tolerance_y, verdict, points_taken, judged_at) SELECT run_id, 'QA-1', '3', "
        "'[check]', 2, 0.05, 0.05, CASE WHEN run_id LIKE '%0001' THEN 'fail' ELSE 'pass' END, 2, "
        "now() FROM tiltcal.run WHERE run_id LIKE 'a1111111%' OR run_id LIKE 'b2222222%'; "
        "INSERT INTO tiltcal.check_line (run_id, line_no, kind, point_no, ref_x, ref_y, x, y, "
        "error_x, error_y, tolerance_x, tolerance_y, check_ok, pass) SELECT run_id, line_no, "
        "'point', line_no, 1.25, -0.3, x, y, x - 1.25, y + 0.3, 0.05, 0.05, check_ok, "
        "abs(x - 1.25) <= 0.05 FROM tiltcal.record_line WHERE run_id LIKE 'a1111111%'"));
    LinePage page(configFor(*fixture));
    const std::string runs = ask(page, "/runs").body;
    // The runs ending in 0001, one at s1 and one at s2, were given the verdict fail, and the
    // repeat at s1 pass. The two runs at s3 have no verdict and must add to neither count.
    EXPECT_EQ(count(runs, "<td class=\"v-fail\">不合格</td>"), 2u) << runs;
    EXPECT_EQ(count(runs, "<td class=\"v-pass\">合格</td>"), 1u);
    const std::string yield =
        ask(page, "/api/yield", {{"from", kFixtureDay}, {"to", kFixtureDay}}).body;
    EXPECT_NE(yield.find("\"judged_by\":\"verdict\""), std::string::npos);
    // At s1 the repeat saves the sensor: after_repeat 1. At s2 the verdict fail outweighs 0 failed
    // checks: failed 1. The last row is s3, searched without its name because JSON escapes it:
    // sensor 3000 has no failed check and passes at once, 3001 has 4 and fails.
    for (const char* row : {"\"station\":\"工位1\",\"sensors\":1,\"first_pass\":0,"
                            "\"after_repeat\":1,\"failed\":0",
                            "\"station\":\"工位2\",\"sensors\":1,\"first_pass\":0,"
                            "\"after_repeat\":0,\"failed\":1",
                            "\"sensors\":2,\"first_pass\":1,\"after_repeat\":0,\"failed\":1"}) {
        EXPECT_NE(yield.find(row), std::string::npos) << row << "\n" << yield;
    }
    const std::string run = ask(page, "/run/a1111111-0000-4000-8000-000000000001").body;
    // Point 2 read 9.99 against the reference 1.25, an error of 8.74 and so over the tolerance
    // 0.05. Point 1 read 1.28, an error of 0.03, and passes, so the table shows both results.
    for (const char* cell : {"<th>类别</th><th>点</th><th>参考 X</th><th>参考 Y</th><th>误差 X</th>"
                             "<th>误差 Y</th><th>结果</th><th>临界</th>",
                             "<td>测点</td><td>2</td><td>1.25</td><td>-0.3</td>", "<td>不合格</td>",
                             "<td>合格</td>"}) {
        EXPECT_NE(run.find(cell), std::string::npos) << cell << "\n" << run;
    }
    EXPECT_NE(run.find("<a href=\"/run/a1111111-0000-4000-8000-000000000001/certificate\">"),
              std::string::npos);
    // The printable certificate: identity, plan, each point, the verdict, the record as written.
    const Response certificate = ask(page, "/run/a1111111-0000-4000-8000-000000000001/certificate");
    EXPECT_EQ(certificate.status, 200);
    // The reading 9.99 is looked for with its trailing spaces, since the certificate shows the
    // text as recorded and not the number. The last text is the record's lines in order, each with
    // its own CRLF.
    for (const char* text :
         {"倾角传感器检验证书", "<dd>1234</dd>", "QA-1　版本 3　参考点 2", "X ±0.05°",
          "<td>2</td><td>2</td><td>1.25</td><td>-0.3</td><td>9.99    "
          "</td>",
          "结论：不合格", "1.28\r\n9.99\r\n"}) {
        EXPECT_NE(certificate.body.find(text), std::string::npos) << text << "\n"
                                                                  << certificate.body;
    }
    // The imported run exists but has no check_run row, and without a verdict there is no
    // certificate to show.
    EXPECT_EQ(ask(page, "/run/c3333333-0000-4000-8000-000000000001/certificate").status, 404);
    // s2's current run failed its plan: it would be listed as failing, were it not silent.
    EXPECT_NE(ask(page, "/api/line").body.find("\"verdict\":\"fail\""), std::string::npos);
}

TEST(LinePage, OnlyAReadersConnectionIsServed) {
    FIXTURE_OR_SKIP("roles");
    // `says` is a part of the reason that check must give, so that each login is refused for its
    // own fault and not for another one.
    struct Case {
        const char* role;
        bool served;
        const char* says;
    };
    const Case cases[] = {
        {"line_reader", true, ""},
        {"line_station", false, "tiltcal_station"},
        {"line_writer", false, "可以修改线路服务器上的记录（record_line）"},
        {"tiltcal", false, "超级用户"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        LinePageConfig config = configFor(*fixture);
        config.conninfo = fixture->conninfo(c.role);
        LinePage page(config);
        std::string said;
        EXPECT_EQ(page.check(said), c.served) << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        // Asked even when check has refused: the refusal must hold for each request too, with 503,
        // and not depend on the caller heeding check.
        const Response r = ask(page, "/api/line");
        EXPECT_EQ(r.status, c.served ? 200 : 503);
    }
    // A password in the connection string is refused, and never repeated.
    LinePageConfig config = configFor(*fixture);
    config.conninfo = fixture->readerConninfo() + " password=S3cretPw";
    LinePage withPassword(config);
    std::string said;
    EXPECT_FALSE(withPassword.check(said));
    EXPECT_NE(said.find(".pgpass"), std::string::npos) << said;
    EXPECT_EQ(said.find("S3cretPw"), std::string::npos) << said;
    // The reader's session is read-only even where a grant slipped through.
    line_server::PgConnection reader;
    ASSERT_TRUE(reader.open(fixture->readerConninfo()));
    EXPECT_FALSE(reader.exec("DELETE FROM tiltcal.run"));
}

TEST(LineServer, ServesOverHttpWithTheSecurityHeadersAndOnlyGet) {
    FIXTURE_OR_SKIP("http");
    ServeOptions options;
    options.conninfo = fixture->readerConninfo();
    // Port 0 lets the system choose a free port, so tests can run side by side. The real number is
    // known only after start, which is why the client is made later and asks the server for it.
    options.port = 0;
    LineServer server;
    ASSERT_TRUE(server.start(options, why)) << why;
    httplib::Client client("127.0.0.1", server.port());
    auto page = client.Get("/");
    // ASSERT and not EXPECT, because a result without a response is empty and the lines below
    // dereference it.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self';"),
              std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    auto post = client.Post("/", "x", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    // Here the query travels in the URL, so the server has to split it and hand it to the page;
    // the tests that use `ask` pass over that step.
    auto encoded = client.Get("/api/sensor?serial=1234");
    ASSERT_TRUE(encoded);
    EXPECT_NE(encoded->body.find("\"serial_number\":1234"), std::string::npos);
    server.stop();
}

TEST(LineServer, BasicAuthOverTlsWithSaltedHashes) {
    FIXTURE_OR_SKIP("tls");
    // Certificate, key and password file all lie in the fixture's folder and disappear with it.
    const std::string cert = (fixture->dir() / "cert.pem").string();
    const std::string key = (fixture->dir() / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
        "-days 2 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
        GTEST_SKIP() << "openssl could not make a certificate";
    const std::string passwords = (fixture->dir() / "passwords").string();
    {
        // The inner block closes the stream, which writes the file out in full before a server
        // reads it.
        std::ofstream out(passwords);
        // The first line is a comment that the reader of the file must skip, and the user's name
        // is not ASCII, so the login below also covers UTF-8 names.
        out << "# supervisors\n" << hashPasswordLine("主管", "s3cret", 1000) << "\n";
    }
    ServeOptions options;
    options.conninfo = fixture->readerConninfo();
    options.port = 0;
    options.passwordFile = passwords;
    LineServer plain;
    // Refused before a certificate is set. The same options with certificate and key must then
    // start, so TLS is the one thing that was lacking.
    EXPECT_FALSE(plain.start(options, why));  // a password file without TLS
    EXPECT_NE(why.find("TLS"), std::string::npos);
    options.tlsCert = cert;
    options.tlsKey = key;
    LineServer server;
    ASSERT_TRUE(server.start(options, why)) << why;
    httplib::SSLClient client("127.0.0.1", server.port());
    // The certificate was made just now and signed by itself, so the client could not verify it.
    client.enable_server_certificate_verification(false);
    struct Try {
        const char* user;
        const char* password;
        int status;
    };
    // The order matters: the client keeps the credentials it was last given, so the try without
    // any must come first. The good login follows two refusals, which must not lock it out, and is
    // made twice to see that it works again.
    for (const Try& t :
         {Try{nullptr, nullptr, 401}, Try{"主管", "wrong", 401}, Try{"someone", "s3cret", 401},
          Try{"主管", "s3cret", 200}, Try{"主管", "s3cret", 200}}) {
        SCOPED_TRACE(std::string(t.user ? t.user : "-") + "/" + (t.password ? t.password : "-"));
        if (t.user)
            client.set_basic_auth(t.user, t.password);
        auto r = client.Get("/api/line");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, t.status);
        if (t.status == 401) {
            EXPECT_NE(r->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
            // A refused answer must not give away the name of any station.
            EXPECT_EQ(r->body.find("工位"), std::string::npos);
        }
    }
    server.stop();
}

TEST(LineServer, RefusesUnsafeOptions) {
    struct Case {
        std::vector<const char*> args;
        int parsed;  // 1: parsed and safe, 0: parsed but refused, -1: usage error
        const char* says;
    };
    // Loopback addresses need nothing more. Other addresses need either TLS or an explicit
    // --insecure, but --insecure does not excuse a password file without TLS. A certificate
    // without its key, or no --server, is already a usage error.
    const std::vector<Case> cases = {
        {{"--server", "x"}, 1, ""},
        {{"--server", "x", "--listen", "[::1]:9000"}, 1, ""},
        {{"--server", "x", "--listen", "0.0.0.0:8410"}, 0, "--insecure"},
        {{"--server", "x", "--listen", "192.0.2.7:8410", "--insecure"}, 1, ""},
        {{"--server", "x", "--listen", "192.0.2.7:8410", "--tls-cert", "c", "--tls-key", "k"},
         1,
         ""},
        {{"--server", "x", "--password-file", "p", "--insecure"}, 0, "TLS"},
        {{"--server", "x", "--tls-cert", "c"}, -1, "--tls-key"},
        {{"--listen", "127.0.0.1:8410"}, -1, "--server"},
        {{"--server", "x", "--listen", "8410"}, -1, "地址:端口"},
        {{"--server", "x", "--bogus"}, -1, "--bogus"},
    };
    for (const auto& c : cases) {
        // The parser expects the arguments as main gets them, with the program's name first.
        std::vector<const char*> argv = {"tiltcal-line"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // In a longer case argv[3] is the first word after "--server x" and tells more than those
        // two; a case with at most three words is named by its last.
        SCOPED_TRACE(argv.size() > 3 ? argv[3] : argv.back());
        ServeOptions o;
        std::string error;
        const bool parsed = parseArguments(static_cast<int>(argv.size()), argv.data(), o, error);
        EXPECT_EQ(parsed, c.parsed >= 0) << error;
        // A usage error has left its message in `error`. Only when parsing succeeded is it
        // replaced by the safety reason, which is empty when the options may be used, so the
        // checks below serve all three outcomes.
        if (parsed)
            error = unsafeReason(o);
        EXPECT_EQ(error.empty(), c.parsed == 1) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(LinePageText, EscapesForEachPlace) {
    struct Case {
        const char* in;
        const char* html;
        const char* json;
        const char* csv;
    };
    // The forms differ on purpose. HTML escapes both kinds of quote, JSON only the double one, and
    // CSV leaves markup alone but quotes a field with commas, quotes or line ends and puts an
    // apostrophe before a leading equals sign. Each byte that is not UTF-8 becomes one replacement
    // character, so two bytes give two. The control character is escaped in JSON only.
    const Case cases[] = {
        {"<a href='x'>&</a>", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;",
         "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\"", "<a href='x'>&</a>"},
        {"a,\"b\"\r\n", "a,&quot;b&quot;\r\n", "\"a,\\\"b\\\"\\r\\n\"", "\"a,\"\"b\"\"\r\n\""},
        {"=cmd|' /C calc'!A0", "=cmd|&#39; /C calc&#39;!A0", "\"=cmd|' /C calc'!A0\"",
         "'=cmd|' /C calc'!A0"},
        {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x01工位", "\x01工位", "\"\\u0001工位\"", "\x01工位"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(html(c.in), c.html);
        EXPECT_EQ(json(std::string(c.in)), c.json);
        EXPECT_EQ(csvText(c.in), c.csv);
    }
    // The day is padded and checked against the calendar: 2024 is a leap year and has a 29
    // February, 2023 does not. Text after a good date is refused, not cut off.
    EXPECT_EQ(isoDay("2024-2-29").value_or("-"), "2024-02-29");
    EXPECT_FALSE(isoDay("2023-2-29"));
    EXPECT_FALSE(isoDay("2024-02-01x"));
    // Two bytes make one character here; the single last byte completes none and is replaced,
    // without harm to the three characters before it.
    EXPECT_EQ(fromCodePage936("\xd0\xf2\xc1\xd0\xba\xc5\xff"), "序列号\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tiltcal::line_page
