// SPDX-License-Identifier: MIT
// tiltcal-records as a quality engineer runs it: the built program over a small fixture
// database, its output compared with golden text (tests/store/golden; TILTCAL_UPDATE_GOLDEN=1
// writes them anew, to be read before they are committed).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "records/code_page.h"
#include "records/records.h"
#include "store/store.h"
#include "store_support.h"
#include "support/pg_server.h"
#include "support/run_program.h"

namespace tiltcal::store::testing {
namespace {

using records::testing::FakeClock;
using records::testing::kFactoryRecordFile;

// What one run of the program left behind. The status starts at -1, a value no test expects, so a
// run that never exits normally cannot pass for one of the expected codes 0, 1 and 2.
struct Ran {
    int status = -1;
    std::string out, err;
};

// The command line as the tests write it: words split at spaces, '...' one word as it stands
// (empty too). Run with those words as the arguments, no shell between, on both platforms.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : line) {
        if (quoted) {
            if (c == '\'')
                quoted = false;
            else
                word.push_back(c);
        } else if (c == '\'') {
            quoted = inWord = true;
        } else if (c == ' ') {
            if (inWord)
                out.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord)
        out.push_back(word);
    return out;
}

// `environment`: assignments for the program ("XDG_CONFIG_HOME='...'"), as words too.
Ran records(const std::string& args, const std::string& environment = {}) {
    TempDir tmp;
    const test::ProgramRun run =
        test::runProgram(test::besideThisProgram("tiltcal-records.exe", TILTCAL_RECORDS_CLI),
                         words(args), tmp.path(), words(environment));
    return {run.status, run.out, run.err};
}

// Replaces from left to right and goes on searching behind the inserted text, so a replacement
// that contains the searched text is not replaced again. The searched text must not be empty: it
// would be found at every position and the loop would never end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
    }
}

class RecordsCli : public ::testing::Test {
  protected:
    void SetUp() override {
        loadFixture(db(), "version1.sql");
        {
            RecordStore s;  // brought to this version, as the station's next start does
            ASSERT_EQ(s.open(db(), RecordStore::Mode::ReadWrite).state, StoreState::Ready);
        }
        loadFixture(db(), "check.sql");
    }
    fs::path db() const { return tmp.path() / "records.sqlite3"; }
    std::string withDb(const std::string& args) const {
        return "--db '" + db().string() + "' " + args;
    }
    TempDir tmp;
};

TEST_F(RecordsCli, ListingsMatchTheirGoldenText) {
    struct Case {
        const char* args;
        const char* golden;
        int status;
    };
    const Case cases[] = {
        {"find --serial 1234", "find.txt", 0},
        {"find --serial 1234 --made 2024-3-1 --json", "find-made.json", 0},
        {"find --serial 999", "find-none.txt", 1},
        {"runs --from 2024-3-1 --to 2025-1-31", "runs.txt", 0},
        {"runs --from 2025-1-1 --to 2025-1-31 --station 工位1 --json", "runs-station.json", 0},
        {"runs --from 2025-1-11 --to 2025-1-11", "runs-day.txt", 0},
        {"show cccc", "show.txt", 0},
        {"show aaaa --json", "show.json", 0},
        {"show aaaa --as-file", "show-as-file.bin", 0},
        {"show cccc --json", "show-check.json", 0},
        {"runs --from 2024-3-1 --to 2025-1-31 --verdict fail", "runs-fail.txt", 0},
        {"runs --from 2024-3-1 --to 2025-1-31 --verdict pass --json", "runs-pass.json", 0},
        {"export --csv --from 2025-1-1 --to 2025-1-31", "export.csv", 0},
        {"export --csv --serial 1234 --encoding gbk", "export-gbk.csv", 0},
        {"status", "status.txt", 0},
        {"status --json", "status.json", 0},
    };
    const bool update = std::getenv("TILTCAL_UPDATE_GOLDEN") != nullptr;
    const fs::path goldenDir = fs::path(TILTCAL_STORE_FIXTURES).parent_path() / "golden";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Ran r = records(withDb(c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        // The path as the JSON texts carry it (a Windows path's backslashes escaped), then as is.
        std::string inJson = db().u8string();
        replaceAll(inJson, "\\", "\\\\");
        replaceAll(r.out, inJson, "<db>");
        replaceAll(r.out, db().u8string(), "<db>");
        if (update) {
            writeBytes(goldenDir / c.golden, r.out);
        }
        EXPECT_EQ(r.out, readBytes(goldenDir / c.golden)) << c.golden;
    }
}

TEST_F(RecordsCli, AWrongCommandLineExitsTwoWithOneLineAndTheUsage) {
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"", "缺少命令"},
        {"bogus", "未知命令 bogus"},
        {"find", "find 需要 --serial"},
        {"find --serial 70000", "序列号须为 0 到 65535 的整数：70000"},
        {"find --serial 1 --as-file", "选项 --as-file 不用于命令 find"},
        {"runs --from 2024-3-1", "runs 需要 --from 和 --to"},
        {"runs --from 2024-13-1 --to 2024-3-1", "选项 --from 的日期无效：2024-13-1"},
        {"runs --from 2026-2-29 --to 2026-3-1", "选项 --from 的日期无效：2026-2-29"},
        {"show", "缺少运行号"},
        {"show a b", "多余的参数 b"},
        {"show --as-file=1 a", "选项 --as-file 不带值"},
        {"export", "export 需要 --csv"},
        {"export --csv --encoding latin1", "未知编码 latin1"},
        {"verify --db", "选项 --db 缺少值"},
        {"--frobnicate", "未知选项 --frobnicate"},
        {"runs --from 2027-2-30 --to 2027-3-1", "选项 --from 的日期无效：2027-2-30"},
        {"retry", "缺少运行号"},
        {"bind --login station3", "bind 需要 --login 和 --station-id"},
        {"runs --from 2024-3-1 --to 2024-3-2 --verdict ok",
         "判定须为 pass、fail 或 incomplete：ok"},
        {"yield --from 2024-3-1", "yield 需要 --from 和 --to"},
        {"certificate aaaa", "certificate 需要 -o 文件.pdf"},
        {"certificate -o x.pdf", "缺少运行号"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Ran r = records(withDb(c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(std::string("tiltcal-records: ") + c.message, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("用法: tiltcal-records"), std::string::npos);
    }
    // A run number that several runs begin with names none of them.
    const Ran ambiguous = records(withDb("show ''"));
    EXPECT_EQ(ambiguous.status, 2);
    EXPECT_NE(ambiguous.err.find("不止对应一次运行"), std::string::npos) << ambiguous.err;
}

TEST_F(RecordsCli, HelpAndADatabaseThatCannotBeRead) {
    const Ran help = records("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"find", "runs", "show", "export", "verify", "import", "status"}) {
        // The line break and two spaces tie the match to a line of the command list, so a command
        // merely mentioned in a sentence does not count.
        EXPECT_NE(help.out.find(std::string("\n  ") + command), std::string::npos) << command;
    }
    const Ran missing = records("--db '" + (tmp.path() / "none.sqlite3").string() + "' status");
    // The command line itself is correct here, so the exit code is 1 and not the 2 of a wrong
    // command line.
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("无法打开"), std::string::npos) << missing.err;
    EXPECT_FALSE(fs::exists(tmp.path() / "none.sqlite3")) << "a read made a database";
}

// The settings file names the station's database as it does for the console: a path, "off" (no
// database: only --db is read), or nothing (the one on C:, when there is a C:).
TEST_F(RecordsCli, TheSettingsFileNamesTheDatabaseAsForTheConsole) {
#ifdef _WIN32
    GTEST_SKIP() << "the settings file on Windows is %APPDATA%\\tiltcal\\tiltcal.ini, which no "
                    "variable moves, and a test does not write the account's own";
#endif
    const fs::path onC = tmp.path() / "C" / "tiltcal" / "records.sqlite3";
    struct Case {
        std::string settings;
        std::string args;
        int status;
        std::string said;  // in the output or the messages
    };
    const Case cases[] = {
        {"[records]\ndatabase=off\n", "status", 1, "本工位不用记录库"},
        {"[records]\ndatabase=off\n", withDb("status"), 0, "记录库：" + db().string()},
        {"[records]\ndatabase=" + db().string() + "\n", "status", 0, "记录库：" + db().string()},
        {"[records]\nserver=\n", "status", 1, "C盘不存在"},
        {"[records]\nserver=\n", "status", 1, "记录库“" + onC.string() + "”无法打开"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings + c.args);
        if (&c == &cases[std::size(cases) - 1]) {
            fs::create_directories(onC.parent_path().parent_path());
        }
        fs::create_directories(tmp.path() / "config" / "tiltcal");
        std::ofstream(tmp.path() / "config" / "tiltcal" / "tiltcal.conf") << c.settings;
        const Ran r =
            records(c.args, "XDG_CONFIG_HOME='" + (tmp.path() / "config").string() +
                                "' XDG_CONFIG_DIRS='" + (tmp.path() / "none").string() +
                                "' TILTCAL_DRIVE_C='" + (tmp.path() / "C").string() + "'");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    }
    EXPECT_FALSE(fs::exists(onC)) << "a read made a database";
}

// A factory record written by the record steps of two runs (the first ended with the End
// button), imported into a new database, then checked against itself and against a copy with
// a line missing.
TEST(RecordsCliImport, AnImportedFactoryRecordVerifiesAndASecondImportAddsNothing) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "C");
    fs::create_directories(tmp.path() / "F");
    records::MappedDriveRoots roots({{'C', tmp.path() / "C"}, {'F', tmp.path() / "F"}});
    FakeClock clock;
    Text date = U"2024-3-7", time = U"14:05";
    for (int run = 0; run < 2; ++run) {
        records::RecordsState state;
        records::RecordFiles files(state, roots, clock);
        for (int i = 0; i < 3; ++i) {
            files.recordButtonClicked();
            files.appendFactoryRecord(U"1.0" + decimalText(i), U"-2.0" + decimalText(i), date, time,
                                      static_cast<std::uint16_t>(run == 0 ? 1234 : 0));
        }
        if (run == 0) {
            files.endButtonRunEnd(date, time);
        }
    }
    const fs::path record = tmp.path() / "F" / kFactoryRecordFile;
    const fs::path db = tmp.path() / "imported.sqlite3";
    const std::string dbArg = "--db '" + db.string() + "' ";
    const Ran imported = records(dbArg + "import '" + record.string() + "'");
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out,
              "已导入 2 次运行、6 行；已在记录库中而跳过 0 次运行；无法识别的行 0 行。\n");
    const Ran verified = records(dbArg + "verify --factory-record '" + record.string() + "'");
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("核对通过：记录库记为已写进出厂记录的 6 行"), std::string::npos)
        << verified.out;

    const Ran again = records(dbArg + "import --json '" + record.string() + "'");
    EXPECT_EQ(again.out,
              "{\"runs\": 0, \"lines\": 0, \"skipped_runs\": 2, \"unreadable\": 0, "
              "\"refused_lines\": 0, \"refused\": []}\n");

    // Hand edits of the file, and a line the database still has waiting (never written to F:,
    // so never looked for there). The last case changes the database for good: it comes last.
    struct Case {
        const char* name;
        std::string from, to;  // the last `from` in the file becomes `to`
        const char* inDatabase;
        int status;
        const char* checked;
        const char* at;
    };
    const Case cases[] = {
        {"the second run's second line taken out", records::testing::recordLine(2, "1.01", "-2.01"),
         "", nullptr, 1, "\"ok\": false, \"checked\": 4", "\"line\": 2}"},
        {"the first run's header changed by hand", "1234\r\n", "1235\r\n", nullptr, 1,
         "\"ok\": false, \"checked\": 0", "\"line\": 1}"},
        {"the last line still waiting, not in the file",
         records::testing::recordLine(3, "1.02", "-2.02"), "",
         "UPDATE record_line SET written_utc = NULL WHERE rowid = "
         "(SELECT max(rowid) FROM record_line)",
         0, "\"ok\": true, \"checked\": 5", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = readBytes(record);
        const std::size_t at = bytes.rfind(c.from);
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, c.from.size(), c.to);
        const fs::path edited = tmp.path() / "edited.txt";
        writeBytes(edited, bytes);
        if (c.inDatabase != nullptr) {
            RecordStore s;
            ASSERT_EQ(s.open(db, RecordStore::Mode::ReadWrite).state, StoreState::Ready);
            ASSERT_TRUE(
                s.withConnection([&](Connection& con) { return con.exec(c.inDatabase); }).ok());
        }
        const Ran r = records(dbArg + "verify --json --factory-record '" + edited.string() + "'");
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.checked), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.at), std::string::npos) << r.out;
    }
}

// A run's day is the station's local day, and a run without lines is still a run: started at
// 22:00 local five hours west of UTC (the next day in UTC), found under its local day; shown
// as a file, it is empty (no line, so no header either) and no failure.
TEST_F(RecordsCli, ARunIsFoundUnderItsLocalDayAndOneWithoutLinesShowsAsAFile) {
    {
        RecordStore s;
        ASSERT_EQ(s.open(db(), RecordStore::Mode::ReadWrite).state, StoreState::Ready);
        ASSERT_TRUE(s.withConnection([](Connection& c) {
                         return c.exec(
                             "INSERT INTO run (run_id, station_id, started_utc, started_offset, "
                             "ending, serial_number, production_date, header_text, readings, "
                             "failed_checks) VALUES ('dddddddd-0000-4000-8000-000000000004', "
                             "'11111111-1111-4111-8111-111111111111', '2025-03-02T03:00:00.000Z', "
                             "-300, 'end_button', 55, '2025-2-1', '序列号：55', 0, 0)");
                     }).ok());
    }
    const Ran day = records(withDb("runs --from 2025-3-1 --to 2025-3-1"));
    EXPECT_EQ(day.status, 0) << day.err;
    EXPECT_NE(day.out.find("dddddddd"), std::string::npos) << day.out;
    const Ran utcDay = records(withDb("runs --from 2025-3-2 --to 2025-3-2"));
    EXPECT_EQ(utcDay.out.find("dddddddd"), std::string::npos) << utcDay.out;
    const Ran file = records(withDb("show dddd --as-file"));
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, "") << file.out;
}

// Each judged line's result in `show` is the check window's and the certificate's own words:
// cccc's third line taken as a parameter reply recorded by mistake, its first as a frame that
// failed its check.
TEST_F(RecordsCli, ShowSaysEachLinesResultInTheChecksOwnWords) {
    {
        RecordStore s;
        ASSERT_EQ(s.open(db(), RecordStore::Mode::ReadWrite).state, StoreState::Ready);
        ASSERT_TRUE(s.withConnection([](Connection& c) {
                         return c.exec(
                             "UPDATE check_line SET kind = 'parameter_reply' WHERE run_id = "
                             "'cccccccc-0000-4000-8000-000000000003' AND line_no = 3; "
                             "UPDATE check_line SET check_ok = 0, pass = 0, marginal = 0 WHERE "
                             "run_id = 'cccccccc-0000-4000-8000-000000000003' AND line_no = 1");
                     }).ok());
    }
    const Ran show = records(withDb("show cccc"));
    ASSERT_EQ(show.status, 0) << show.err;
    struct Case {
        const char* line;
        const char* result;
    };
    const Case cases[] = {
        {"1     2025-1-11", "  不合格（校验错误）\n"},
        {"2     2025-1-11", "  不合格\n"},
        {"3     2025-1-11", "  参数回复（不判定）\n"},
    };
    for (const Case& c : cases) {
        const std::size_t at = show.out.find(c.line);
        ASSERT_NE(at, std::string::npos) << show.out;
        const std::size_t end = show.out.find('\n', at);
        const std::string row = show.out.substr(at, end + 1 - at);
        EXPECT_EQ(row.substr(row.size() - std::string(c.result).size()), c.result) << row;
    }
}

// Answers at the edges: nothing found is exit 1, not a usage error; a station's name with a
// quote stays one CSV field.
TEST_F(RecordsCli, NothingFoundIsExitOneAndAQuoteStaysInItsField) {
    EXPECT_EQ(records(withDb("find --serial 65535")).status, 1);
    EXPECT_EQ(records(withDb("find --serial 0")).status, 1);
    const Ran none = records(withDb("export --csv --serial 4321"));
    EXPECT_EQ(none.status, 1) << none.err;
    {
        RecordStore s;
        ASSERT_EQ(s.open(db(), RecordStore::Mode::ReadWrite).state, StoreState::Ready);
        s.withConnection(
            [](Connection& c) { return c.exec("UPDATE station SET name = '工位\"1\", 东'"); });
    }
    const Ran quoted = records(withDb("export --csv --from 2025-1-1 --to 2025-1-31"));
    ASSERT_EQ(quoted.status, 0) << quoted.err;
    EXPECT_NE(quoted.out.find("\"工位\"\"1\"\", 东\""), std::string::npos) << quoted.out;
}

// A connection string with a password, or one libpq cannot read, is refused without showing it.
TEST_F(RecordsCli, NoPasswordIsPrintedWhateverTheConnectionString) {
    for (const char* server : {"host=lineserver dbname=tiltcal password=S3cretPw",
                               "postgresql://tiltcal_station:S3cretPw@lineserver/tiltcal",
                               "postgresql://tiltcal_station:S3cretPw@[::1/tiltcal",
                               "host=x password=S3cretPw dbname"}) {
        SCOPED_TRACE(server);
        for (const char* command : {"stations", "sync", "find --serial 1"}) {
            const Ran r = records(withDb(std::string("--server '") + server + "' " + command));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.find("S3cretPw"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("S3cretPw"), std::string::npos) << r.out;
            EXPECT_FALSE(r.err.empty());
        }
    }
}

// An old factory record as it may be: text in code page 936, hand-mended lines, impossible
// dates, numbering begun again, lines after a block's blank line, a line that never ends; and
// things that are no factory record at all. Each gets clean rows or a clear message.
TEST(RecordsCliImport, HostileFilesGetCleanRowsOrAClearMessage) {
    TempDir tmp;
    const std::string header = records::toCodePage936(U"序列号：１２３") + "\r\n";
    const std::string good = records::testing::recordLine(1, "1.00", "-2.00");
    const auto dated = [](long n, const std::string& date, const std::string& time) {
        std::string line = records::testing::recordLine(n, "1.00", "-2.00");
        return line.replace(line.find("2024-3-7  14:05"), 15, date + "  " + time);
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* says;  // in the output
        std::int64_t lines;
    };
    const Case cases[] = {
        {"a header in code page 936", header + good, "已导入 1 次运行、1 行", 1},
        {"impossible dates and times",
         header + good + dated(2, "0-0-0", "-1:-1") + dated(3, "9999-99-99", "99:99") +
             dated(4, "2026-2-30", "14:05") + dated(5, "2024-3-7", "24:00"),
         "第 3 行未导入：日期不存在（0-0-0）", 1},
        {"numbering begun again",
         header + good + records::testing::recordLine(2, "1.00", "-2.00") + good +
             records::testing::recordLine(2, "1.00", "-2.00"),
         "已导入 1 次运行、4 行", 4},
        {"lines after the blank line", header + good + "\r\n" + good, "无法识别的行 1 行", 1},
        {"a line that never ends",
         header + good + std::string(3 * 1024 * 1024, '\0') + "\r\n" +
             records::testing::recordLine(2, "1.00", "-2.00"),
         "无法识别的行 1 行", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = tmp.path() / "record.txt";
        const fs::path db = tmp.path() / (std::to_string(&c - cases) + ".sqlite3");
        writeBytes(file, c.bytes);
        const std::string dbArg = "--db '" + db.string() + "' ";
        const Ran r = records(dbArg + "import '" + file.string() + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        RecordStore s;
        ASSERT_EQ(s.open(db, RecordStore::Mode::ReadWrite).state, StoreState::Ready);
        std::int64_t lines = -1, valid = -1, ended = -1;
        s.withConnection([&](Connection& d) {
            d.queryInt("SELECT count(*) FROM record_line", lines);
            // Every text a line server would take: valid UTF-8, dates of the calendar.
            d.queryInt(
                "SELECT count(*) FROM record_line l JOIN run r USING (run_id) WHERE "
                "r.header_text = '序列号：１２３' AND date(l.taken_utc) IS NOT NULL",
                valid);
            d.queryInt("SELECT count(*) FROM run WHERE ending = 'imported'", ended);
            return 0;
        });
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(valid, c.lines);
        EXPECT_EQ(ended, 1);
    }

    // Not a factory record at all: one clear line, exit 1, and never a wait.
#ifdef _WIN32
    // Windows' device: NUL; a named pipe is no file name here.
    const std::vector<fs::path> notFiles{tmp.path(), fs::path("NUL"), tmp.path() / "missing.txt"};
#else
    const fs::path fifo = tmp.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<fs::path> notFiles{tmp.path(), fifo, fs::path("/dev/zero"),
                                         tmp.path() / "missing.txt"};
#endif
    for (const fs::path& notAFile : notFiles) {
        SCOPED_TRACE(notAFile.string());
        const Ran r = records("--db '" + (tmp.path() / "x.sqlite3").string() + "' import '" +
                              notAFile.string() + "'");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("无法导入"), std::string::npos) << r.err;
    }
}
}  // namespace
}  // namespace tiltcal::store::testing

namespace tiltcal::store::testing {
namespace {

// The line server asked as the station's own database is: after the station's runs went up
// (sync), every listing with --server is what the station's database answers.
TEST_F(RecordsCli, TheLineServerAnswersAsTheStationDatabaseDoes) {
    std::string why;
    const auto server = tiltcal::test::PgServer::start(tmp.path() / "server", &why);
    if (!server)
        GTEST_SKIP() << why;
    const std::string line = "--server '" + server->conninfo() + "' ";

    const Ran before = records(withDb(line + "sync"));
    EXPECT_EQ(before.status, 1) << "a server without the schema takes nothing";
    EXPECT_NE(before.err.find("migrate"), std::string::npos) << before.err;

    const Ran migrated = records(line + "migrate");
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_NE(migrated.out.find("升级到"), std::string::npos) << migrated.out;
    EXPECT_NE(records(line + "migrate").out.find("无需升级"), std::string::npos);

    const Ran sync = records(withDb(line + "sync"));
    ASSERT_EQ(sync.status, 0) << sync.err;
    EXPECT_NE(sync.out.find("还等待上传的：0"), std::string::npos) << sync.out;

    for (const char* args :
         {"find --serial 1234", "find --serial 1234 --made 2024-3-1 --json", "find --serial 999",
          "runs --from 2024-3-1 --to 2025-1-31",
          "runs --from 2025-1-1 --to 2025-1-31 --station 工位1 --json", "show cccc",
          "show aaaa --json", "show aaaa --as-file", "export --csv --from 2025-1-1 --to 2025-1-31",
          "export --csv --serial 1234 --encoding gbk", "show cccc --json",
          "runs --from 2024-3-1 --to 2025-1-31 --verdict fail --json",
          "yield --from 2024-3-1 --to 2025-1-31 --json"}) {
        SCOPED_TRACE(args);
        const Ran local = records(withDb(args));
        const Ran whole = records(line + args);
        EXPECT_EQ(whole.status, local.status) << whole.err;
        EXPECT_EQ(whole.out, local.out);
    }
    const Ran stations = records(line + "stations");
    EXPECT_EQ(stations.status, 0) << stations.err;
    EXPECT_NE(stations.out.find("工位1"), std::string::npos) << stations.out;

    const Ran down = records("--server 'host=" + (tmp.path() / "nowhere").string() + "' stations");
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("无法连接线路服务器"), std::string::npos) << down.err;

    // sync without --server asks the settings' [records] server=.
#ifdef _WIN32
    GTEST_SKIP() << "the rest, sync from the settings' [records] server=: on Windows the settings "
                    "file is %APPDATA%\\tiltcal\\tiltcal.ini, which no variable moves, and a "
                    "test does not write the account's own";
#endif
    const fs::path config = tmp.path() / "config";
    fs::create_directories(config / "tiltcal");
    writeBytes(config / "tiltcal" / "tiltcal.conf",
               "[records]\nserver=\"" + server->conninfo() + "\"\n");
    const std::string settings = "XDG_CONFIG_HOME='" + config.string() + "'";
    {
        RecordStore s;
        ASSERT_EQ(s.open(db(), RecordStore::Mode::ReadWrite).state, StoreState::Ready);
        // Header bytes of an old factory record taken as text: the server refuses the run.
        s.withConnection([](Connection& c) {
            return c.exec(
                "UPDATE run SET header_text = CAST(X'D0F2C1D0BAC5A3BA' AS TEXT) WHERE "
                "run_id LIKE 'cccc%'");
        });
    }
    const Ran refused = records(withDb("sync"), settings);
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_NE(refused.out.find("已搁置：运行 cccc"), std::string::npos) << refused.out;
    const Ran status = records(withDb("status"));
    EXPECT_NE(status.out.find("搁置的运行 cccc"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("UTF-8"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("tiltcal-records retry"), std::string::npos) << status.out;
    {
        RecordStore s;
        ASSERT_EQ(s.open(db(), RecordStore::Mode::ReadWrite).state, StoreState::Ready);
        s.withConnection([](Connection& c) {
            return c.exec("UPDATE run SET header_text = '序列号：1234' WHERE run_id LIKE 'cccc%'");
        });
    }
    EXPECT_EQ(records(withDb("retry zzzz")).status, 1);
    const Ran retried = records(withDb("retry cccc"));
    EXPECT_EQ(retried.status, 0) << retried.err;
    const Ran again = records(withDb("sync"), settings);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("已上传 1 次运行"), std::string::npos) << again.out;
    EXPECT_EQ(records(withDb("status")).out.find("搁置"), std::string::npos);
}

}  // namespace
}  // namespace tiltcal::store::testing

namespace tiltcal::store::testing {
namespace {

// Repeated runs of the same sensors: per station and day, the sensors, who passed at the first
// run of the day, who after a repeat, who failed.
TEST(RecordsCliYield, SensorsFirstPassRepeatPassAndFailedPerStationAndDay) {
    TempDir tmp;
    const fs::path db = tmp.path() / "records.sqlite3";
    {
        RecordStore s;
        ASSERT_EQ(s.open(db, RecordStore::Mode::ReadWrite).state, StoreState::Ready);
    }
    loadFixture(db, "yield.sql");
    const std::string withDb = "--db '" + db.string() + "' ";
    const Ran json = records(withDb + "yield --from 2025-2-3 --to 2025-2-4 --json");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out,
              "[{\"station\": \"工位1\", \"day\": \"2025-02-03\", \"sensors\": 4, "
              "\"first_pass\": 1, \"repeat_pass\": 2, \"failed\": 1},\n"
              " {\"station\": \"工位1\", \"day\": \"2025-02-04\", \"sensors\": 1, "
              "\"first_pass\": 1, \"repeat_pass\": 0, \"failed\": 0},\n"
              " {\"station\": \"工位2\", \"day\": \"2025-02-03\", \"sensors\": 1, "
              "\"first_pass\": 0, \"repeat_pass\": 0, \"failed\": 1}]\n");
    const Ran text = records(withDb + "yield --from 2025-2-3 --to 2025-2-3 --station 工位1");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "工位   日期        传感器  首次合格  复检合格  不合格  首次合格率\n"
              "工位1  2025-02-03  4       1         2         1       25.0%\n");
    EXPECT_EQ(records(withDb + "yield --from 2025-3-1 --to 2025-3-2").status, 1);
}

TEST_F(RecordsCli, TheCertificateOfAPastRunFromTheDatabase) {
    const fs::path pdf = tmp.path() / "证书.pdf";
    const Ran r = records(withDb("certificate cccc -o '" + pdf.string() + "'"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("不合格"), std::string::npos);
    const Ran none =
        records(withDb("certificate bbbb -o '" + (tmp.path() / "b.pdf").string() + "'"));
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("没有检验判定"), std::string::npos) << none.err;
#ifdef _WIN32
    GTEST_SKIP() << "the certificate's text is read back with pdftotext, a Linux program";
#else
    std::string text;
    FILE* p = popen(("pdftotext -layout '" + pdf.string() + "' -").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (std::size_t n = 0; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        text.append(buf, n);
    }
    EXPECT_EQ(pclose(p), 0) << "pdftotext (poppler-utils, scripts/setup)";
    for (const char* says :
         {"倾角传感器检验证书", "工位：工位1", "序列号：77", "检验计划：出厂检验", "版本：2",
          "0.11°", "0.06°", "不在检验计划中", "结论：不合格"}) {
        EXPECT_NE(text.find(says), std::string::npos) << says << "\n" << text;
    }
#endif
}

}  // namespace
}  // namespace tiltcal::store::testing
