// SPDX-License-Identifier: MIT
// The line page in a real browser (Debian's chromium, headless) against the built tiltcal-line
// and a fixture line: the page loads without a console error (no refused script, style or
// request under its Content-Security-Policy), shows the stations, turns a station silent when
// its beats stop, shows a new run without a reload, draws the yield chart, and the sensor
// search finds a serial.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "browser.h"
#include "line_fixture.h"

namespace tiltcal::line_page {
namespace {

using test::Browser;
using test::LineFixture;

// The built program on a port the system chooses, its URL read from its first line.
class LineProgram {
  public:
    LineProgram(const std::string& conninfo, std::string& url) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl(TILTCAL_LINE_PATH, TILTCAL_LINE_PATH, "--server", conninfo.c_str(), "--listen",
                    "127.0.0.1:0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* in = ::fdopen(out[0], "r");
        char line[512] = {};
        if (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
            const std::string text = line;
            const auto at = text.find("http://");
            if (at != std::string::npos)
                url = text.substr(at, text.find_first_of(" \n", at) - at);
        }
        if (in != nullptr)
            std::fclose(in);
    }
    ~LineProgram() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }

  private:
    pid_t pid_ = -1;
};

struct LineInBrowser {
    std::unique_ptr<LineFixture> fixture;
    std::unique_ptr<LineProgram> program;
    std::unique_ptr<Browser> browser;
    std::string url;
};

std::string setUp(LineInBrowser& s, const std::string& name) {
    std::string why;
    s.fixture = LineFixture::make(name, why);
    if (!s.fixture)
        return why;
    s.browser = Browser::start(s.fixture->dir() / "profile", why);
    if (!s.browser)
        return why;
    s.program = std::make_unique<LineProgram>(s.fixture->readerConninfo(), s.url);
    if (s.url.empty())
        return "tiltcal-line did not start";
    return "";
}

#define SET_UP_OR_SKIP(name)                              \
    LineInBrowser s;                                      \
    if (std::string why = setUp(s, name); !why.empty()) { \
        GTEST_SKIP() << why;                              \
    }

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& e : v)
        out += e + "\n";
    return out;
}

const char kRowStates[] =
    "Array.from(document.querySelectorAll('#stations tbody tr')).map(r => r.className).join(' ')";

TEST(LinePageBrowser, ShowsTheLineAndFollowsBeatsAndRunsWithoutAReload) {
    SET_UP_OR_SKIP("browser-line");
    // s1 beats every half second while the thread runs, as a console set to that would.
    ASSERT_TRUE(s.fixture->sql(
        "UPDATE tiltcal.station_state SET interval_ms = 500 WHERE station_id = 's1'"));
    std::atomic<bool> beating{true};
    std::thread beats([&] {
        line_server::PgConnection conn;
        conn.open(s.fixture->server().conninfo());
        while (beating) {
            conn.run(
                "UPDATE tiltcal.station_state SET received_at = now() WHERE station_id = 's1'");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    struct Join {
        std::thread& t;
        std::atomic<bool>& flag;
        ~Join() {
            flag = false;
            if (t.joinable())
                t.join();
        }
    } join{beats, beating};

    ASSERT_TRUE(s.browser->open(s.url));
    EXPECT_EQ(s.browser->text("document.title"), "线路 · tiltcal 线路");
    EXPECT_EQ(s.browser->text(kRowStates), "st-silent st-failing st-streaming");
    // The hostile name is the row's text, and no element came of it.
    EXPECT_EQ(s.browser->text("document.querySelector('tr.st-failing td').firstChild.textContent"),
              "<script>alert(1)</script>");
    EXPECT_EQ(s.browser->eval("document.querySelectorAll('main script').length").toInt(), 0);
    // After a refresh the rows are the script's, made from the JSON: the same.
    ASSERT_TRUE(s.browser->waitUntil("Number(document.body.dataset.refreshed || 0) >= 1", 20));
    EXPECT_EQ(s.browser->text(kRowStates), "st-silent st-failing st-streaming");
    EXPECT_EQ(s.browser->text("document.querySelector('tr.st-failing td').firstChild.textContent"),
              "<script>alert(1)</script>");

    // The beats stop: two intervals later the page says so.
    beating = false;
    beats.join();
    EXPECT_TRUE(s.browser->waitUntil(
        "document.querySelector('tr[data-station=\"s1\"]').className == 'st-silent'", 20))
        << s.browser->text(kRowStates);
    EXPECT_EQ(s.browser->text("document.querySelector('tr[data-station=\"s1\"] td.state')"
                              ".textContent"),
              "静默");

    // A new run at s2: the page shows it on its next refresh.
    ASSERT_TRUE(s.fixture->sql(
        "INSERT INTO tiltcal.run (run_id, station_id, started_at, started_offset, ending, "
        "serial_number, changes) VALUES ('e5555555-0000-4000-8000-000000000001', 's2', now(), "
        "480, 'open', 4321, 1); UPDATE tiltcal.station_state SET run_id = "
        "'e5555555-0000-4000-8000-000000000001', serial_number = 4321, received_at = now(), "
        "interval_ms = 60000 WHERE station_id = 's2'"));
    const auto changed = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        s.browser->waitUntil("document.querySelector('tr[data-station=\"s2\"] a[href=\"/run/"
                             "e5555555-0000-4000-8000-000000000001\"]') !== null",
                             20));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
    RecordProperty("new_run_shown_after_s", std::to_string(seconds));
    std::printf("the new run was on the page %.2f s after its commit\n", seconds);
    EXPECT_EQ(s.browser->text("document.querySelector('tr[data-station=\"s2\"]').className"),
              "st-streaming");
    EXPECT_TRUE(s.browser->errors().empty()) << joined(s.browser->errors());
}

TEST(LinePageBrowser, DrawsTheYieldChart) {
    SET_UP_OR_SKIP("browser-yield");
    ASSERT_TRUE(s.browser->open(s.url + "yield?from=2026-03-07&to=2026-03-07"));
    ASSERT_TRUE(s.browser->waitUntil("document.body.dataset.chart == 'drawn'", 20))
        << joined(s.browser->errors());
    const QJsonValue rect = s.browser->eval(
        "(() => { const r = document.getElementById('chart').getBoundingClientRect(); "
        "return [r.x, r.y, r.width, r.height]; })()");
    const QJsonArray box = rect.toArray();
    ASSERT_EQ(box.size(), 4);
    const QImage shot = s.browser->screenshot(box[0].toDouble(), box[1].toDouble(),
                                              box[2].toDouble(), box[3].toDouble());
    ASSERT_FALSE(shot.isNull());
    // The stations sort <script…>, 工位1, 工位2, so their bars are blue (50 %), green (0 %: only
    // its legend box) and red (100 %): the red bar is twice the blue.
    auto pixels = [&](QRgb colour) {
        long n = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                const QRgb p = shot.pixel(x, y);
                if (std::abs(qRed(p) - qRed(colour)) <= 3 &&
                    std::abs(qGreen(p) - qGreen(colour)) <= 3 &&
                    std::abs(qBlue(p) - qBlue(colour)) <= 3)
                    ++n;
            }
        }
        return n;
    };
    const long blue = pixels(qRgb(0x1f, 0x77, 0xb4));
    const long green = pixels(qRgb(0x2c, 0xa0, 0x2c));
    const long red = pixels(qRgb(0xd6, 0x27, 0x28));
    EXPECT_GT(blue, 2000);
    EXPECT_GT(red, 2 * blue - blue / 3);
    EXPECT_LT(red, 2 * blue + blue / 3);
    EXPECT_LT(green, blue / 5);  // the legend box only
    EXPECT_GT(green, 0);
    EXPECT_TRUE(s.browser->errors().empty()) << joined(s.browser->errors());
}

TEST(LinePageBrowser, SensorSearchFindsASerial) {
    SET_UP_OR_SKIP("browser-sensor");
    ASSERT_TRUE(s.browser->open(s.url + "sensor"));
    s.browser->eval(
        "document.querySelector('input[name=serial]').value = '2000'; "
        "document.querySelector('form.pick').requestSubmit(); true");
    ASSERT_TRUE(s.browser->waitUntil(
        "location.search == '?serial=2000' && document.readyState == 'complete' && "
        "document.querySelector('table.runs') !== null",
        20));
    EXPECT_EQ(s.browser->text("document.querySelector('table.runs tbody td').textContent"),
              "工位2");
    EXPECT_EQ(s.browser->eval("document.querySelectorAll('table.runs tbody tr').length").toInt(),
              1);
    EXPECT_TRUE(s.browser->errors().empty()) << joined(s.browser->errors());
}

}  // namespace
}  // namespace tiltcal::line_page
