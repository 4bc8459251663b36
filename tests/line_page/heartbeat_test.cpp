// SPDX-License-Identifier: MIT
// The console's heartbeat against a real PostgreSQL server: each beat overwrites the station's
// one row, the run end's last beat arrives before the uploader stops, and a beat never waits
// for the server, whether it is down or hung (the window's thread makes every beat).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "line_server/pg.h"
#include "line_server/server_schema.h"
#include "line_server/uploader.h"
#include "store/store.h"
#include "support/pg_server.h"

namespace tiltcal::line_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Heartbeat : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("tiltcal-heartbeat-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                   "-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        std::string why;
        server_ = test::PgServer::start(folder_ / "server", &why);
        if (!server_)
            GTEST_SKIP() << why;
        ASSERT_TRUE(owner_.open(server_->conninfo())) << owner_.error();
        ASSERT_TRUE(migrateServer(owner_).ok);
        ASSERT_TRUE(station_.open(folder_ / "station.sqlite3", store::RecordStore::Mode::ReadWrite)
                        .writable());
        ASSERT_TRUE(station_.ensureStation("st-1", "工位1", "pc-1"));
    }
    void TearDown() override {
        owner_.close();
        server_.reset();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    UploaderConfig config() const {
        UploaderConfig c;
        c.database = folder_ / "station.sqlite3";
        c.conninfo = server_->conninfo();
        c.limits.connect = 20s;  // long: a beat that waited for the server would show it
        c.limits.statement = 20s;
        c.firstBackoff = 50ms;
        c.lastBackoff = 200ms;
        c.heartbeat = 200ms;
        return c;
    }
    static StationBeat beatOf(std::int64_t readings) {
        StationBeat b;
        b.portOpen = true;
        b.port = 3;
        b.baud = 9600;
        b.busAddress = 2;
        b.runId = "run-1";
        b.serialNumber = 1234;
        b.readings = readings;
        b.lastReading = std::chrono::system_clock::now();
        b.message = "记录未上传";
        b.version = "0.1.0";
        return b;
    }
    template <typename Condition>
    static bool eventually(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return condition();
    }
    std::string row(const std::string& columns) {
        auto r = owner_.exec("SELECT " + columns + " FROM tiltcal.station_state");
        if (!r || r->rows() == 0)
            return "";
        std::string out = std::to_string(r->rows()) + ":";
        for (int c = 0; c < r->columns(); ++c)
            out += " " + r->optText(0, c).value_or("NULL");
        return out;
    }

    fs::path folder_;
    std::unique_ptr<test::PgServer> server_;
    PgConnection owner_;
    store::RecordStore station_;
};

TEST_F(Heartbeat, EachBeatOverwritesTheStationsOneRow) {
    Uploader uploader(config());
    uploader.start();
    for (int i = 1; i <= 3; ++i) {
        uploader.beat(beatOf(10 * i));
        ASSERT_TRUE(eventually([&] { return uploader.beatsWritten() == i; }));
    }
    EXPECT_EQ(row("station_id, name, host, interval_ms, port_open, port, baud, bus_address, "
                  "run_id, serial_number, readings, message, version, final, beats, "
                  "last_reading_at IS NOT NULL"),
              "1: st-1 工位1 pc-1 200 t 3 9600 2 run-1 1234 30 记录未上传 0.1.0 f 3 t");
    // The run end's beat, then the last pass: the beat is written before the uploader ends.
    StationBeat last = beatOf(31);
    last.final = true;
    uploader.beat(last);
    uploader.finish(30s);
    EXPECT_EQ(row("final, readings, beats"), "1: t 31 4");
}

TEST_F(Heartbeat, AStationsLoginWritesItsOwnRowOnly) {
    ASSERT_TRUE(owner_.run("CREATE ROLE st_login LOGIN IN ROLE tiltcal_station"));
    UploaderConfig c = config();
    c.conninfo = server_->conninfo() + " user=st_login";
    {
        Uploader uploader(c);
        uploader.start();
        uploader.beat(beatOf(7));
        ASSERT_TRUE(eventually([&] { return uploader.beatsWritten() == 1; }));
    }
    // The same login as another station: bound to st-1 by its first beat, refused.
    store::RecordStore other;
    ASSERT_TRUE(
        other.open(folder_ / "other.sqlite3", store::RecordStore::Mode::ReadWrite).writable());
    ASSERT_TRUE(other.ensureStation("st-2", "工位2", "pc-2"));
    c.database = folder_ / "other.sqlite3";
    Uploader intruder(c);
    intruder.start();
    intruder.beat(beatOf(8));
    ASSERT_TRUE(eventually([&] {
        auto r = owner_.exec("SELECT count(*) FROM tiltcal.refusal WHERE station_id = 'st-2'");
        return r && r->text(0, 0) == "1";
    }));
    intruder.stop();
    EXPECT_EQ(intruder.beatsWritten(), 0);
    EXPECT_EQ(row("station_id, readings"), "1: st-1 7");
}

TEST_F(Heartbeat, ABeatNeverWaitsForTheServer) {
    struct Case {
        const char* name;
        bool hung;  // else down
    };
    for (const Case c : {Case{"down", false}, Case{"hung", true}}) {
        SCOPED_TRACE(c.name);
        Uploader uploader(config());
        uploader.start();
        uploader.beat(beatOf(1));
        ASSERT_TRUE(eventually([&] { return uploader.beatsWritten() == 1; }));
        if (c.hung) {
            server_->pause();
        } else {
            owner_.close();
            server_->stop();
        }
        // The uploader's thread is now held by the server for up to its 20 s deadlines; the
        // window's beats go on regardless.
        const auto before = std::chrono::steady_clock::now();
        for (int i = 2; i <= 50; ++i) {
            uploader.beat(beatOf(i));
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
        const auto stopping = std::chrono::steady_clock::now();
        uploader.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
        if (c.hung) {
            server_->resume();
        } else {
            std::string why;
            ASSERT_TRUE(server_->restart(&why)) << why;
            ASSERT_TRUE(owner_.open(server_->conninfo()));
        }
        // Back up, the next beat says where the station is now.
        Uploader again(config());
        again.start();
        again.beat(beatOf(51));
        ASSERT_TRUE(eventually([&] { return again.beatsWritten() == 1; }));
        EXPECT_EQ(row("readings"), "1: 51");
    }
}

}  // namespace
}  // namespace tiltcal::line_server
