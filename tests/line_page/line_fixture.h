// SPDX-License-Identifier: MIT
// A line of the tests' own on a PostgreSQL server the test starts: three stations with their
// heartbeats (one streaming, one silent, one whose run has failed checks), runs on one day with
// a repeat and a failure, and an imported run whose texts are hostile (a station named like a
// script, a header with markup, a production date a spreadsheet would run, code page 936 bytes
// in the factory record). Roles as a line has them: a reader, a station, a writer in disguise.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "line_server/pg.h"
#include "line_server/server_schema.h"
#include "support/pg_server.h"

namespace tiltcal::line_page::test {

namespace fs = std::filesystem;

inline const char kFixtureDay[] = "2026-03-07";
inline const char kHostileName[] = "<script>alert(1)</script>";

class LineFixture {
  public:
    /// Null with `why` when PostgreSQL is not installed (the test skips).
    static std::unique_ptr<LineFixture> make(const std::string& name, std::string& why) {
        const fs::path dir =
            fs::temp_directory_path() / ("tiltcal-line-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto server = tiltcal::test::PgServer::start(dir / "server", &why);
        if (!server)
            return nullptr;
        std::unique_ptr<LineFixture> f(new LineFixture);
        f->dir_ = dir;
        f->server_ = std::move(server);
        if (!f->owner_.open(f->server_->conninfo())) {
            why = f->owner_.error();
            return nullptr;
        }
        const auto migrated = line_server::migrateServer(f->owner_);
        if (!migrated.ok) {
            why = migrated.error;
            return nullptr;
        }
        if (!f->sql(kRoles) || !f->sql(kLine)) {
            why = f->owner_.error();
            return nullptr;
        }
        return f;
    }
    ~LineFixture() {
        owner_.close();
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string conninfo(const std::string& role) const {
        return server_->conninfo() + " user=" + role;
    }
    std::string readerConninfo() const { return conninfo("line_reader"); }
    bool sql(const std::string& text) { return owner_.run(text); }
    line_server::PgConnection& owner() { return owner_; }
    tiltcal::test::PgServer& server() { return *server_; }
    const fs::path& dir() const { return dir_; }

  private:
    LineFixture() = default;

    // The logins of a line: a supervisor's (a reader), a station's, and a reader that was also
    // given a write it should not have. The group roles are the server's own (its steps).
    static constexpr const char* kRoles = R"sql(
CREATE ROLE line_reader LOGIN IN ROLE tiltcal_reader;
CREATE ROLE line_station LOGIN IN ROLE tiltcal_station;
CREATE ROLE line_writer LOGIN IN ROLE tiltcal_reader;
GRANT INSERT ON tiltcal.record_line TO line_writer;
)sql";

    // Station s1 streams (heard now), s2 went silent ten minutes ago, s3 (the hostile name)
    // runs with failed checks. On the fixture day (stations at UTC+8): sensor 1234 fails its
    // first run at s1 and passes the repeat; 2000 passes at once on s2; the imported run of
    // sensor 3000 on s3 carries the hostile texts.
    static constexpr const char* kLine = R"sql(
INSERT INTO tiltcal.station (station_id, name, host, runs_waiting) VALUES
  ('s1', '工位1', 'pc-1', 0), ('s2', '工位2', 'pc-2', 3),
  ('s3', '<script>alert(1)</script>', 'pc-"3"', 0);
INSERT INTO tiltcal.run (run_id, station_id, started_at, started_offset, ended_at, ended_offset,
    ending, port, baud, bus_address, serial_number, production_date, header_text,
    data_log_name, readings, failed_checks, imported, changes) VALUES
  ('a1111111-0000-4000-8000-000000000001', 's1', '2026-03-07 01:00:00Z', 480,
   '2026-03-07 01:02:03Z', 480, 'end_button', 3, 9600, 2, 1234, '2026-1-5', '序列号：1234',
   'run1.txt', 120, 2, false, 5),
  ('a1111111-0000-4000-8000-000000000002', 's1', '2026-03-07 02:00:00Z', 480,
   '2026-03-07 02:00:30Z', 480, 'end_button', 3, 9600, 2, 1234, '2026-1-5', '序列号：1234',
   'run2.txt', 60, 0, false, 5),
  ('b2222222-0000-4000-8000-000000000001', 's2', '2026-03-07 03:00:00Z', 480,
   '2026-03-07 03:10:00Z', 480, 'window_close', 4, 19200, 7, 2000, '2026-2-1', NULL,
   NULL, 30, 0, false, 3),
  ('c3333333-0000-4000-8000-000000000001', 's3', '2026-03-07 04:00:00Z', 480,
   NULL, NULL, 'imported', NULL, NULL, NULL, 3000, '=2+3',
   '<img src=x onerror=alert(2)>', NULL, 0, 0, true, 1),
  ('c3333333-0000-4000-8000-000000000002', 's3', '2026-03-07 05:00:00Z', 480,
   NULL, NULL, 'open', 5, 9600, 2, 3001, '2026-3-1', NULL, NULL, 10, 4, false, 2),
  ('d4444444-0000-4000-8000-000000000001', 's1', '2026-03-06 15:59:00Z', 480,
   '2026-03-06 16:01:00Z', 480, 'end_button', 3, 9600, 2, 1234, '2026-1-5', NULL,
   NULL, 10, 0, false, 1);
INSERT INTO tiltcal.record_line (run_id, line_no, taken_at, taken_offset, date_text, time_text,
    x_text, y_text, x, y, check_ok, serial_number, header_bytes, line_bytes, file_name) VALUES
  ('a1111111-0000-4000-8000-000000000001', 1, '2026-03-07 01:01:00Z', 480, '2026-3-7',
   '09:01:00', '1.28    ', '-0.33   ', 1.28, -0.33, true, 1234, NULL, '\x312e32380d0a', 'f.txt'),
  ('a1111111-0000-4000-8000-000000000001', 2, '2026-03-07 01:01:30Z', 480, '2026-3-7',
   '09:01:30', '9.99    ', '-0.33   ', 9.99, -0.33, false, 1234, NULL, '\x392e39390d0a', 'f.txt'),
  ('a1111111-0000-4000-8000-000000000002', 1, '2026-03-07 02:00:10Z', 480, '2026-3-7',
   '10:00:10', '1.28    ', '-0.33   ', 1.28, -0.33, true, 1234, NULL, '\x312e32380d0a', 'f.txt'),
  ('c3333333-0000-4000-8000-000000000001', 1, '2026-03-07 04:00:00Z', 480, '2026-3-7',
   '12:00:00', '<b>x</b>', '"y"', NULL, NULL, NULL, 3000, '\xd0f2c1d0bac53c693e0d0a',
   '\x3c7363726970743e0d0a', '出厂"记录<.txt');
INSERT INTO tiltcal.station_state (station_id, name, host, sent_at, sent_offset, interval_ms,
    port_open, port, baud, bus_address, run_id, serial_number, readings, last_reading_at,
    message, runs_waiting, version, final, received_at) VALUES
  ('s1', '工位1', 'pc-1', now(), 480, 15000, true, 3, 9600, 2,
   'a1111111-0000-4000-8000-000000000002', 1234, 60, now(), '', 0, '0.1.0', false, now()),
  ('s2', '工位2', 'pc-2', now() - interval '10 minutes', 480, 15000, true, 4, 19200, 7,
   'b2222222-0000-4000-8000-000000000001', 2000, 30, now() - interval '10 minutes',
   '记录未上传', 3, '0.1.0', false, now() - interval '10 minutes'),
  ('s3', '<script>alert(1)</script>', 'pc-"3"', now(), 480, 15000, true, 5, 9600, 2,
   'c3333333-0000-4000-8000-000000000002', 3001, 10, now(), '<i>数据校验错误</i>', 0,
   '0.1.0', false, now());
)sql";

    fs::path dir_;
    std::unique_ptr<tiltcal::test::PgServer> server_;
    line_server::PgConnection owner_;
};

}  // namespace tiltcal::line_page::test
