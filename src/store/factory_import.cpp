// SPDX-License-Identifier: MIT
#include "store/factory_import.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "records/code_page.h"
#include "records/records.h"
#include "store/gbk_text.h"

namespace tiltcal::store {

namespace {

// Turns an old factory record, read as a stream, into runs and record lines of the station
// database. importFactoryRecord cuts the stream at CR LF and hands the lines to an Importer, which
// keeps the current block in block_ and inserts rows through statements prepared once. start()
// must come first, since it takes the write lock and prepares those statements; finish() must come
// last, since no header follows to close the last block. A run stays 'open' until its block ends,
// though batches may be committed in between, so that a later import can tell it was not
// completed.
constexpr char kImportStationId[] = "00000000-0000-4000-8000-000000000000";
constexpr char kImportStationName[] = "（导入）";

struct ParsedLine {
    std::int64_t lineNo = 0;
    std::string xText, yText, dateText, timeText;
};

// A record line's bytes without CR LF: 6 characters of number, "X轴：  ", 8 of X, two blanks,
// "Y轴：  ", 8 of Y, two blanks, the date, two blanks, the time.
std::optional<ParsedLine> parseRecordLine(const std::string& b) {
    static const std::string xLabel = records::toCodePage936(U"X轴：  ");
    static const std::string yLabel = records::toCodePage936(U"Y轴：  ");
    // The shortest line that can hold every field, with one character each for date and time: a
    // label is 7 bytes in code page 936, so 6+7+8+2+7+8+2+1+2+1 = 44. The fixed-offset compares
    // below rely on it, since compare throws when its start lies past the end.
    if (b.size() < 6 + xLabel.size() + 8 + 2 + yLabel.size() + 8 + 2 + 1 + 2 + 1) {
        return std::nullopt;
    }
    std::size_t p = 0;
    ParsedLine out;
    const std::string number = b.substr(0, 6);
    char* end = nullptr;
    // strtoll skips the blanks that pad the number, so "    12" gives 12. Six characters cannot
    // overflow, and an end still at the start means there was no number at all.
    out.lineNo = std::strtoll(number.c_str(), &end, 10);
    if (end == number.c_str()) {
        return std::nullopt;
    }
    p = 6;
    if (b.compare(p, xLabel.size(), xLabel) != 0) {
        return std::nullopt;
    }
    p += xLabel.size();
    out.xText = b.substr(p, 8);
    p += 8;
    if (b.compare(p, 2, "  ") != 0) {
        return std::nullopt;
    }
    p += 2;
    if (b.compare(p, yLabel.size(), yLabel) != 0) {
        return std::nullopt;
    }
    p += yLabel.size();
    out.yText = b.substr(p, 8);
    p += 8;
    if (b.compare(p, 2, "  ") != 0) {
        return std::nullopt;
    }
    p += 2;
    // The date ends at the first pair of blanks, so "2024-3-7" and "2024-12-17" both fit although
    // their widths differ. All that follows is the time, trailing characters included;
    // instantOfTexts judges both.
    const std::size_t gap = b.find("  ", p);
    if (gap == std::string::npos) {
        return std::nullopt;
    }
    out.dateText = b.substr(p, gap - p);
    out.timeText = b.substr(gap + 2);
    return out;
}

// Digits only, one to `most` of them.
bool digits(const std::string& s, std::size_t most, int& value) {
    // The length limit also keeps the sum below from overflowing, as callers ask for at most 4
    // digits. On false, `value` may hold a part of the number and must not be used.
    if (s.empty() || s.size() > most) {
        return false;
    }
    value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

struct LocalInstant {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "2024-3-7" and "14:05" (or "14:05:09") as the console writes them, and only days of the
// calendar and times of a day; the reason in Chinese otherwise.
std::optional<LocalInstant> instantOfTexts(const std::string& date, const std::string& time,
                                           std::string& why) {
    LocalInstant t;
    const std::size_t d1 = date.find('-');
    // With no first dash, d2 takes npos over directly: npos + 1 would wrap to 0 and search the
    // text from its start. The colons of the time are found the same way.
    const std::size_t d2 = d1 == std::string::npos ? d1 : date.find('-', d1 + 1);
    if (d2 == std::string::npos || !digits(date.substr(0, d1), 4, t.year) ||
        !digits(date.substr(d1 + 1, d2 - d1 - 1), 2, t.month) ||
        !digits(date.substr(d2 + 1), 2, t.day)) {
        why = "日期写法不对（" + utf8FromCodePage936(date) + "，应如 2024-3-7）";
        return std::nullopt;
    }
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    // The month is checked before it indexes `days`. February gains its day in a leap year only:
    // 2024-2-29 and 2000-2-29 pass, 1900-2-29 does not.
    if (t.year < 1900 || t.year > 2199 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > days[t.month - 1] + (t.month == 2 && leap ? 1 : 0)) {
        // By now the text is digits and dashes alone, so it goes into the UTF-8 message without
        // being decoded, unlike the one above.
        why = "日期不存在（" + date + "）";
        return std::nullopt;
    }
    const std::size_t c1 = time.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : time.find(':', c1 + 1);
    const bool parts =
        c1 != std::string::npos && digits(time.substr(0, c1), 2, t.hour) &&
        (c2 == std::string::npos ? digits(time.substr(c1 + 1), 2, t.minute)
                                 : digits(time.substr(c1 + 1, c2 - c1 - 1), 2, t.minute) &&
                                       digits(time.substr(c2 + 1), 2, t.second));
    if (!parts) {
        why = "时间写法不对（" + utf8FromCodePage936(time) + "，应如 14:05）";
        return std::nullopt;
    }
    // Upper bounds are enough, since digits() takes no sign. Seconds that were not written stay 0.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) {
        why = "时间不存在（" + time + "）";
        return std::nullopt;
    }
    return t;
}

// A local instant as UTC at this machine's present offset (a factory record keeps no offset of
// its own).
Instant instantOfLocal(const LocalInstant& t, int offsetMinutes) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    // localText adds the offset: take it away here by asking for the negative.
    const std::string local = localText({buf, -offsetMinutes});
    int yy = 0, mm = 0, dd = 0, hh = 0, mn = 0, ss = 0;
    std::sscanf(local.c_str(), "%d-%d-%d %d:%d:%d", &yy, &mm, &dd, &hh, &mn, &ss);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", yy, mm, dd, hh, mn, ss);
    return {buf, offsetMinutes};
}

class Importer {
  public:
    // The offset and the time are taken once, so all lines of an import are converted alike and
    // carry the same written_utc. Having that mark keeps them out of the index of lines still
    // waiting for the factory record.
    Importer(Connection& db, ImportResult& out, const ImportLimits& limits)
        : db_(db),
          out_(out),
          limits_(limits),
          offset_(instantNow().offsetMinutes),
          now_(instantNow()),
          recordName_(toUtf8(records::kFactoryRecordName)) {}

    // The transaction opens before the station row goes in, and that row must exist before a run
    // can refer to it. On a second import the station is there already, and the insert does
    // nothing.
    SqlError start() {
        if (SqlError e = begin(); !e.ok()) {
            return e;
        }
        Statement station;
        if (SqlError e = station.prepare(
                db_,
                "INSERT INTO station (station_id, name, host, first_utc) VALUES (?1, ?2, "
                "'', ?3) ON CONFLICT (station_id) DO NOTHING");
            !e.ok()) {
            return e;
        }
        station.bindAll(std::string_view(kImportStationId), std::string_view(kImportStationName),
                        now_.utc);
        if (SqlError e = station.run(); !e.ok()) {
            return e;
        }
        // A block is known by its header's and first line's bytes (index record_line_header).
        if (SqlError e = seen_.prepare(db_,
                                       "SELECT l.run_id, r.ending FROM record_line l JOIN run r "
                                       "USING (run_id) WHERE l.header_bytes = ?1 AND "
                                       "l.line_bytes = ?2 LIMIT 1");
            !e.ok()) {
            return e;
        }
        if (SqlError e = run_.prepare(
                db_,
                "INSERT INTO run (run_id, station_id, started_utc, started_offset, ending, "
                "serial_number, header_text, imported) VALUES (?1, ?2, ?3, ?4, 'open', ?5, ?6, "
                "1)");
            !e.ok()) {
            return e;
        }
        if (SqlError e = ended_.prepare(db_,
                                        "UPDATE run SET ending = 'imported', ended_utc = ?2, "
                                        "ended_offset = ?3 WHERE run_id = ?1");
            !e.ok()) {
            return e;
        }
        return line_.prepare(
            db_,
            "INSERT INTO record_line (run_id, line_no, taken_utc, taken_offset, "
            "date_text, time_text, x_text, y_text, x, y, serial_number, header_bytes, "
            "line_bytes, file_name, written_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
            "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    }

    // A header line ("序列号：" and `rest`, `withEnd` with its CR LF): the block before it
    // ends, a new one begins.
    SqlError headerLine(const std::string& rest, const std::string& withEnd) {
        static const std::string none = records::toCodePage936(U"无");
        // The earlier block must be ended before block_ is replaced, because its run id and last
        // instant are read from there.
        if (SqlError e = endBlock(); !e.ok()) {
            return e;
        }
        block_ = Block{};
        block_.open = true;
        block_.headerBytes = withEnd;
        block_.headerText =
            "序列号：" + (rest == none ? std::string("无") : utf8FromCodePage936(rest));
        if (rest != none) {
            // Text that starts with no number, or a number outside 0 to 65535, leaves the serial
            // empty; the header's text is kept in either case.
            char* e = nullptr;
            const long long v = std::strtoll(rest.c_str(), &e, 10);
            if (e != rest.c_str() && v >= 0 && v <= 65535) {
                block_.serial = v;
            }
        }
        return {};
    }

    // One line of the file, without its CR LF (`withEnd` with it): a header, the blank line of
    // an End button, or a record line.
    SqlError line(const std::string& bytes, const std::string& withEnd, std::int64_t fileLine) {
        static const std::string headerLabel = records::toCodePage936(U"序列号：");
        if (bytes.compare(0, headerLabel.size(), headerLabel) == 0) {
            return headerLine(bytes.substr(headerLabel.size()), withEnd);
        }
        if (bytes.empty()) {
            // A blank line closes the block to further record lines: those that follow count as
            // unreadable until the next header replaces block_.
            block_.blank = true;
            return {};
        }
        const auto parsed = parseRecordLine(bytes);
        if (!parsed || !block_.open || block_.blank) {
            ++out_.unreadable;
            return {};
        }
        std::string why;
        const auto at = instantOfTexts(parsed->dateText, parsed->timeText, why);
        if (!at) {
            // Dates are judged before `skip` is looked at, so a bad line is counted in a block
            // already imported too. The count goes on past kRefusedListed; only the list stops
            // there.
            ++out_.refusedLines;
            if (out_.refused.size() < kRefusedListed) {
                out_.refused.push_back({fileLine, why});
            }
            return {};
        }
        if (block_.skip) {
            return {};
        }
        const Instant taken = instantOfLocal(*at, offset_);
        // The run is made at the first line that is accepted, so a header without one leaves no
        // run. If the block's first line is refused, the next good one takes its place, and a
        // repeated import picks the same one.
        const bool first = block_.runId.empty();
        if (first) {
            if (SqlError e = startRun(withEnd, taken); !e.ok()) {
                return e;
            }
            if (block_.skip) {
                return {};
            }
        }
        // The file's own numbers are kept while they grow; one that does not (numbering begun
        // again, a run past the six characters) takes the next, so that the key stays unique.
        const std::int64_t n =
            parsed->lineNo > block_.lastLineNo ? parsed->lineNo : block_.lastLineNo + 1;
        // Numbers 1, 2, 3, 1, 7 within a block are kept as 1, 2, 3, 4, 7. The instant is
        // remembered because the last line's becomes the run's end.
        block_.lastLineNo = n;
        block_.last = taken;
        line_.reset();
        // Only the first line carries the header's bytes; with its own bytes they form the pair
        // that seen_ looks up when the file is imported again.
        line_.bindAll(block_.runId, n, taken.utc, static_cast<std::int64_t>(offset_),
                      parsed->dateText, parsed->timeText, utf8FromCodePage936(parsed->xText),
                      utf8FromCodePage936(parsed->yText), numberOf(parsed->xText),
                      numberOf(parsed->yText), block_.serial,
                      first ? blobOf(block_.headerBytes) : Blob{}, blobOf(withEnd), recordName_,
                      now_.utc);
        if (SqlError e = line_.run(); !e.ok()) {
            return e;
        }
        ++out_.lines;
        // The limits are checked after an inserted line, so a commit can fall in the middle of a
        // run. The run then stands in the database as 'open' until endBlock marks it.
        if (++linesInBatch_ >= limits_.batchLines ||
            std::chrono::steady_clock::now() - batchStart_ >= limits_.batchTime) {
            return commitAndGoOn();
        }
        return {};
    }

    // For a line dropped by the reading loop for its length, which never reaches line().
    void unreadableLine() { ++out_.unreadable; }

    SqlError finish() {
        if (SqlError e = endBlock(); !e.ok()) {
            return e;
        }
        return commit();
    }

  private:
    struct Block {
        bool open = false;
        std::string headerBytes;
        std::string headerText;
        std::optional<std::int64_t> serial;
        bool blank = false;
        bool skip = false;
        // Empty while the block has no run: before its first accepted line, when it is skipped,
        // and after endBlock.
        std::string runId;
        std::int64_t lastLineNo = 0;
        Instant last;
    };

    SqlError startRun(const std::string& firstLine, const Instant& taken) {
        seen_.reset();
        seen_.bindAll(blobOf(block_.headerBytes), blobOf(firstLine));
        if (seen_.step() == SQLITE_ROW) {
            // Taken out before the reset below, which gives up the row it is read from.
            const std::string earlier = seen_.text(0);
            if (seen_.text(1) == "imported") {
                block_.skip = true;
                ++out_.skippedRuns;
                return {};
            }
            // Left half-imported by an import that was stopped: imported again, whole.
            seen_.reset();
            // Rows that refer to the run go before the run itself, as their foreign keys ask. The
            // cursor of seen_ was closed first, since it stood on one of the lines deleted here.
            for (const char* sql : {"DELETE FROM identity_event WHERE run_id = ?1",
                                    "DELETE FROM record_line WHERE run_id = ?1",
                                    "DELETE FROM run WHERE run_id = ?1"}) {
                Statement del;
                if (SqlError e = del.prepare(db_, sql); !e.ok()) {
                    return e;
                }
                del.bind(1, earlier);
                if (SqlError e = del.run(); !e.ok()) {
                    return e;
                }
            }
        }
        seen_.reset();
        // A skipped block returned above without an id, so endBlock will neither update nor count
        // it. The new run starts at its first accepted line's instant.
        block_.runId = newId();
        run_.reset();
        run_.bindAll(block_.runId, std::string_view(kImportStationId), taken.utc,
                     static_cast<std::int64_t>(offset_), block_.serial, block_.headerText);
        return run_.run();
    }

    SqlError endBlock() {
        if (block_.runId.empty()) {
            return {};
        }
        ended_.reset();
        ended_.bindAll(block_.runId, block_.last.utc, static_cast<std::int64_t>(offset_));
        if (SqlError e = ended_.run(); !e.ok()) {
            return e;
        }
        // Clearing the id keeps a second call, from the next header or from finish(), from ending
        // and counting the same run again.
        block_.runId.clear();
        ++out_.runs;
        return {};
    }

    // BEGIN IMMEDIATE waits the database's busy time (250 ms) for the console's commit; the
    // console commits often and briefly, so a few more tries are enough.
    SqlError begin() {
        SqlError e;
        // Forty tries of 250 ms and a 5 ms sleep give up after about ten seconds with SQLITE_BUSY.
        // Another error ends the loop at once, as waiting would not cure it.
        for (int attempt = 0; attempt < 40; ++attempt) {
            e = db_.exec("BEGIN IMMEDIATE");
            if (e.ok() || e.primary() != SQLITE_BUSY) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        inTransaction_ = e.ok();
        // Set once the lock is held or given up, so time spent waiting for it does not shorten the
        // batch.
        batchStart_ = std::chrono::steady_clock::now();
        return e;
    }
    SqlError commit() {
        if (!inTransaction_) {
            return {};
        }
        SqlError e = db_.exec("COMMIT");
        if (!e.ok()) {
            // A COMMIT that fails can leave the transaction open; the rollback releases the lock.
            db_.exec("ROLLBACK");
        }
        inTransaction_ = false;
        ++out_.commits;
        return e;
    }
    SqlError commitAndGoOn() {
        linesInBatch_ = 0;
        if (SqlError e = commit(); !e.ok()) {
            return e;
        }
        // A writer that found the lock taken (the console's record queue) sleeps in SQLite's
        // busy handler and looks again within 25 ms while it has waited less than 128: the
        // pause lets it in before the next batch takes the lock.
        std::this_thread::sleep_for(limits_.pause);
        return begin();
    }

    Connection& db_;
    ImportResult& out_;
    ImportLimits limits_;
    int offset_;
    Instant now_;
    std::string recordName_;
    Statement seen_, run_, ended_, line_;
    Block block_;
    std::size_t linesInBatch_ = 0;
    std::chrono::steady_clock::time_point batchStart_;
    bool inTransaction_ = false;
};

}  // namespace

std::string notImportable(const std::filesystem::path& file) {
    std::error_code ec;
    // status() follows links, so a link is judged by its target, and with `ec` given it reports a
    // failure there instead of throwing.
    const auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(status)) {
        return "找不到文件或无法读取";
    }
    if (std::filesystem::is_directory(status)) {
        return "这是一个文件夹，不是出厂记录文件";
    }
    if (!std::filesystem::is_regular_file(status)) {
        return "这不是普通文件（管道或设备）：请给出出厂记录文件本身";
    }
    return {};
}

SqlError importFactoryRecord(RecordStore& store, std::istream& in, ImportResult& out,
                             const ImportLimits& limits) {
    out = {};
    return store.withConnection([&](Connection& db) -> SqlError {
        Importer importer(db, out, limits);
        SqlError failure = importer.start();
        std::string pending;  // bytes read and not yet taken as lines
        // True while the rest of a line too long to keep is being dropped; the CR LF that ends it
        // is then counted as a line but not passed on.
        bool overlong = false;
        std::int64_t fileLine = 0;
        std::string chunk(limits.chunk, '\0');
        // The line at [start, end) of `pending`, its CR LF (if any) up to `withEnd`.
        const auto take = [&](std::size_t start, std::size_t end, std::size_t withEnd) -> bool {
            ++fileLine;
            if (overlong) {
                overlong = false;
                return true;
            }
            failure = importer.line(pending.substr(start, end - start),
                                    pending.substr(start, withEnd - start), fileLine);
            return failure.ok();
        };
        while (failure.ok() && in) {
            // The last read usually comes up short and sets the stream's fail state, yet its bytes
            // count: gcount, not the state, decides whether there is something to take.
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const std::size_t got = static_cast<std::size_t>(in.gcount());
            if (got == 0) {
                break;
            }
            pending.append(chunk.data(), got);
            std::size_t start = 0;
            for (std::size_t crlf = pending.find("\r\n"); crlf != std::string::npos;
                 crlf = pending.find("\r\n", start)) {
                if (!take(start, crlf, crlf + 2)) {
                    break;
                }
                start = crlf + 2;
            }
            if (!failure.ok()) {
                break;
            }
            // Taken lines are erased in one go, as erasing each would move the rest of the chunk
            // every time. What remains is an unfinished line, which the next chunk continues, even
            // when its CR and LF fall into different chunks.
            pending.erase(0, start);
            // A "line" that never ends (a file of zeros, a binary file) is dropped as it comes,
            // keeping a last CR that may begin its CR LF.
            if (pending.size() > kLongestLine) {
                if (!overlong) {
                    importer.unreadableLine();
                }
                overlong = true;
                pending.erase(0, pending.size() - 1);
            }
        }
        // A last line without CR LF is still taken, and its bytes are stored without one.
        if (failure.ok() && !pending.empty()) {
            take(0, pending.size(), pending.size());
        }
        // The loop ends alike at the end of the file and at a read error; bad() tells them apart.
        if (failure.ok() && in.bad()) {
            failure = SqlError{SQLITE_IOERR, "读取文件时出错"};
        }
        if (!failure.ok()) {
            // Only the current batch is undone. Batches committed earlier stay, and a run cut off
            // among them is still 'open', so the next import makes it anew.
            db.exec("ROLLBACK");
            return failure;
        }
        return importer.finish();
    });
}

}  // namespace tiltcal::store
