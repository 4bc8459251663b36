// SPDX-License-Identifier: MIT
// status, import, verify and retry: the station's own database, its state, the factory
// records it came from or went to, and the runs the line server set aside.
#include <fstream>
#include <iterator>

#include "commands.h"
#include "line_server/set_aside.h"
#include "output.h"
#include "store/factory_import.h"
#include "store/migrations.h"

namespace tiltcal::recordscli {

namespace fs = std::filesystem;
using store::Connection;
using store::SqlError;

namespace {

// Runs the commands on the station's own database: its state, importing a factory record,
// comparing the database with such a record, and releasing a run that was set aside. Each command
// does its work through the store or line_server functions first and prints only once the result
// is complete, as JSON or as text where it offers both. Messages about failures go to r.err, and
// the returned value is the exit status. Import hands the whole store to its worker, while the
// others work on a connection inside withConnection.
bool readFile(const fs::path& file, std::string& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int statusAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return db.withConnection([&](Connection& c) -> int {
        std::vector<line_server::SetAsideRun> setAside;
        // Both queries run before anything is printed, so a failure in either leaves no
        // half-written JSON object on the output.
        if (SqlError e = line_server::setAsideRuns(c, setAside); !e.ok()) {
            return failedQuery(r.err, e);
        }
        store::DatabaseState s;
        if (SqlError e = store::databaseState(c, s); !e.ok()) {
            return failedQuery(r.err, e);
        }
        if (r.json) {
            // "version" is that of the database file and "program_version" the one this program
            // knows. Both are given so that a script can see a file that is newer or older than
            // the program.
            r.out << "{\"file\": " << jsonString(r.database.u8string())
                  << ", \"version\": " << s.version
                  << ", \"program_version\": " << store::schemaVersion()
                  << ", \"stations\": " << s.stations << ", \"runs\": " << s.runs
                  << ", \"lines\": " << s.lines << ", \"lines_waiting\": " << s.linesWaiting
                  << ", \"runs_not_uploaded\": " << s.runsUploadWaiting
                  << ", \"last_run_start\": " << jsonOpt(s.lastRunStart) << ", \"set_aside\": [";
            for (std::size_t i = 0; i < setAside.size(); ++i) {
                r.out << (i ? ", " : "") << "{\"run\": " << jsonString(setAside[i].runId)
                      << ", \"start\": " << jsonString(setAside[i].startedLocal)
                      << ", \"reason\": " << jsonString(setAside[i].reason)
                      << ", \"server_text\": " << jsonString(setAside[i].serverText) << "}";
            }
            r.out << "]}\n";
        } else {
            r.out << "记录库：" << r.database.u8string() << "\n";
            // The remark that the database is too new and read-only appears only when its version
            // is greater than the program's. With equal versions, or an older file, nothing is
            // added.
            r.out << "版本：" << s.version << "（本程序 " << store::schemaVersion() << "）"
                  << (s.version > store::schemaVersion() ? "，版本过新，只读" : "") << "\n";
            r.out << "工位：" << s.stations << "\n运行：" << s.runs << "\n记录行：" << s.lines
                  << "\n等待写进出厂记录的行：" << s.linesWaiting << "\n未上传的运行："
                  << s.runsUploadWaiting << "\n最近一次运行开始：" << textOpt(s.lastRunStart)
                  << "\n";
            for (const auto& run : setAside) {
                r.out << "线路服务器拒收而搁置的运行 " << run.runId << "（" << run.startedLocal
                      << " 开始）：" << run.reason
                      << (run.serverText.empty() ? "" : "（服务器：" + run.serverText + "）")
                      << "\n";
            }
        }
        return 0;
    });
}

int importAtStation(store::RecordStore& db, const store::StoreStatus& opened, const Request& r) {
    // Tested before the source file is touched: a database newer than this program is not written
    // to, whatever the file holds.
    if (opened.state == store::StoreState::TooNew) {
        r.err << "tiltcal-records: " << opened.reason << "；不能导入\n";
        return 1;
    }
    const fs::path source = fs::u8path(r.operand());
    // The answer is the reason for refusing, and an empty text means that the import may go on.
    // The path is built from UTF-8, but the message shows the operand as it was typed.
    if (const std::string why = store::notImportable(source); !why.empty()) {
        r.err << "tiltcal-records: 无法导入“" << r.operand() << "”：" << why << "\n";
        return 1;
    }
    // Opened in binary mode so that the importer receives the line ends as they are in the file,
    // without conversion on Windows.
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        r.err << "tiltcal-records: 无法读取“" << r.operand() << "”\n";
        return 1;
    }
    store::ImportResult done;
    if (SqlError e = store::importFactoryRecord(db, in, done); !e.ok()) {
        return failedQuery(r.err, e);
    }
    if (r.json) {
        r.out << "{\"runs\": " << done.runs << ", \"lines\": " << done.lines
              << ", \"skipped_runs\": " << done.skippedRuns
              << ", \"unreadable\": " << done.unreadable
              << ", \"refused_lines\": " << done.refusedLines << ", \"refused\": [";
        for (std::size_t i = 0; i < done.refused.size(); ++i) {
            r.out << (i ? ", " : "") << "{\"line\": " << done.refused[i].fileLine
                  << ", \"why\": " << jsonString(done.refused[i].why) << "}";
        }
        r.out << "]}\n";
    } else {
        r.out << "已导入 " << done.runs << " 次运行、" << done.lines << " 行；已在记录库中而跳过 "
              << done.skippedRuns << " 次运行；无法识别的行 " << done.unreadable << " 行";
        // The refused lines are mentioned only when there are some. They are counted apart from
        // the unreadable ones: a refused line was recognised, but its date or time does not exist.
        if (done.refusedLines > 0) {
            r.out << "；日期或时间不存在而未导入的行 " << done.refusedLines << " 行";
        }
        r.out << "。\n";
        for (const auto& refused : done.refused) {
            r.out << "  第 " << refused.fileLine << " 行未导入：" << refused.why << "\n";
        }
        // The list may hold fewer entries than the count. With 25 refused lines and 20 of them
        // listed, this adds that there are 5 more. The size is cast to a signed type so that the
        // comparison and the subtraction stay signed.
        if (done.refusedLines > static_cast<std::int64_t>(done.refused.size())) {
            r.out << "  ……另有 "
                  << done.refusedLines - static_cast<std::int64_t>(done.refused.size()) << " 行\n";
        }
    }
    return 0;
}

int verifyAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return db.withConnection([&](Connection& c) -> int {
        // The value is taken without a test, so this command may be reached only when
        // --factory-record was given.
        const std::string name = *r.args.value("--factory-record");
        std::string bytes;
        // The whole file is read into memory as raw bytes, because the comparison covers bytes and
        // order, and text mode could change the line ends.
        if (!readFile(fs::u8path(name), bytes)) {
            r.err << "tiltcal-records: 无法读取“" << name << "”\n";
            return 1;
        }
        store::VerifyResult found;
        if (SqlError e = store::verifyFactoryRecord(c, bytes, found); !e.ok()) {
            return failedQuery(r.err, e);
        }
        // `missing` holds the first line that was not found in its place, and its absence means
        // that the check passed. `checked` then counts all lines compared; after a failure it
        // counts those that agreed before the missing one.
        if (r.json) {
            r.out << "{\"ok\": " << (found.missing ? "false" : "true")
                  << ", \"checked\": " << found.checked << ", \"missing\": "
                  << (found.missing
                          ? "{\"run\": " + jsonString(found.missing->runId) +
                                ", \"line\": " + std::to_string(found.missing->lineNo) + "}"
                          : std::string("null"))
                  << "}\n";
        } else if (found.missing) {
            r.out << "核对不通过：运行 " << found.missing->runId << " 的第 "
                  << found.missing->lineNo << " 行（" << found.missing->dateText << " "
                  << found.missing->timeText << "）不在“" << name << "”中，或顺序不对；在它之前的 "
                  << found.checked << " 行一致。\n";
        } else {
            r.out << "核对通过：记录库记为已写进出厂记录的 " << found.checked << " 行都在“" << name
                  << "”中，顺序和字节都一致。\n";
        }
        // A failed comparison gives 1 in both output forms, so a script can rely on the status
        // without reading the text.
        return found.missing ? 1 : 0;
    });
}

int retryAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return db.withConnection([&](Connection& c) -> int {
        bool found = false;
        bool ambiguous = false;
        std::string runId;
        if (SqlError e = line_server::retrySetAside(c, r.operand(), found, ambiguous, runId);
            !e.ok()) {
            return failedQuery(r.err, e);
        }
        // Ambiguity is tested before `found`, so a number that fits several runs asks for more
        // digits and is not reported as unknown.
        if (ambiguous) {
            return usage(r.err, "运行号 " + r.operand() + " 不止对应一次搁置的运行，请多写几位");
        }
        if (!found) {
            r.err << "tiltcal-records: 没有搁置的运行 " << r.operand() << "\n";
            return 1;
        }
        // Prints the full id filled in by retrySetAside, since the operand may be only a part of
        // it. Nothing is uploaded by this command; the run waits for the next upload.
        r.out << "运行 " << runId
              << " 不再搁置：控制台的上传（或 tiltcal-records sync）会重新上传它。\n";
        return 0;
    });
}

}  // namespace tiltcal::recordscli
