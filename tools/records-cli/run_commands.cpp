// SPDX-License-Identifier: MIT
// find, runs, show and export: the questions of runs and their lines, asked of the station
// database or of the line server, answered alike.
#include <algorithm>
#include <cstdio>
#include <functional>

#include "check_commands.h"
#include "commands.h"
#include "output.h"
#include "protocol/text.h"
#include "records/code_page.h"

namespace tiltcal::recordscli {

using store::Connection;
using store::endingText;
using store::SqlError;

namespace {

// Answers the questions about runs from either the station database or a line server and prints
// them the same way, as JSON, text tables or CSV. The station and server variants of a command
// differ only in how they fetch. Both fill the same store structures and hand them to shared
// printers, so a change of output belongs in the printers. For lists and single runs the checks
// are looked up after the runs and kept by run id, and the printers join the two. Each command
// returns the process exit status, with 1 when nothing was found.
std::string summaryJson(const store::RunSummary& r, const RunChecks& checks) {
    return "{\"run\": " + jsonString(r.runId) + ", \"station\": " + jsonString(r.station) +
           ", \"start\": " + jsonString(r.start) + ", \"lines\": " + std::to_string(r.lines) +
           ", \"serial\": " + jsonOpt(r.serial) + ", \"made\": " + jsonOpt(r.made) +
           ", \"ending\": " + jsonString(r.ending) + ", " + verdictJson(checks, r.runId) + "}";
}

// The checks are looked up by run id while printing, so `checks` may hold more runs than `runs`
// does. An empty list still gives valid JSON, "[]" and a newline.
void printRuns(std::ostream& out, const std::vector<store::RunSummary>& runs, bool json,
               bool serialFirst, const RunChecks& checks = {}) {
    if (json) {
        out << "[";
        for (std::size_t i = 0; i < runs.size(); ++i) {
            out << (i ? ",\n " : "") << summaryJson(runs[i], checks);
        }
        out << "]\n";
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const store::RunSummary& r : runs) {
        // The cells must stay in the order of the headings given to table() below, branch by
        // branch. The serialFirst layout has six columns and leaves out serial number and ending,
        // the other has eight.
        if (serialFirst) {
            rows.push_back({r.station, r.start, std::to_string(r.lines), textOpt(r.made),
                            verdictCell(checks, r.runId), r.runId});
        } else {
            rows.push_back({r.start, r.station, textOpt(r.serial), textOpt(r.made),
                            std::to_string(r.lines), endingText(r.ending),
                            verdictCell(checks, r.runId), r.runId});
        }
    }
    if (serialFirst) {
        table(out, {"工位", "开始", "行数", "生产日期", "判定", "运行"}, rows);
    } else {
        table(out, {"开始", "工位", "序列号", "生产日期", "行数", "结束方式", "判定", "运行"},
              rows);
    }
}

// A line's judgement for its JSON: "point", "pass" (null unless the line was judged as a point).
std::string judgementJson(const RunCheck* check, std::int64_t lineNo) {
    // A null `l` covers two cases, a run without a check and a line the check holds nothing about.
    // Both add no keys at all to the line's object, rather than keys set to null.
    const store::CheckLineRow* l = nullptr;
    if (check) {
        const auto it = check->lines.find(lineNo);
        l = it == check->lines.end() ? nullptr : &it->second;
    }
    if (!l) {
        return "";
    }
    // The text starts with a comma because lineJson appends it directly after its last key. `pass`
    // has three states: an empty optional becomes null, otherwise the value inside is written as
    // true or false.
    return ", \"check\": " + jsonString(l->kind) + ", \"point\": " + jsonOpt(l->pointNo) +
           ", \"ref_x\": " + jsonOpt(l->refX) + ", \"ref_y\": " + jsonOpt(l->refY) +
           ", \"error_x\": " + jsonOpt(l->errorX) + ", \"error_y\": " + jsonOpt(l->errorY) +
           ", \"pass\": " + (l->pass ? std::string(*l->pass ? "true" : "false") : "null");
}

// Both the parsed values and the texts they came with are written: x and y are null when there is
// no number, while x_text and y_text are strings in every case. check_ok is null when the line has
// no check result, which a reader must keep apart from false.
std::string lineJson(const store::LineRow& l, const RunCheck* check) {
    return "{\"line\": " + std::to_string(l.lineNo) + ", \"date\": " + jsonString(l.dateText) +
           ", \"time\": " + jsonString(l.timeText) + ", \"x\": " + jsonOpt(l.x) +
           ", \"y\": " + jsonOpt(l.y) + ", \"x_text\": " + jsonString(l.xText) +
           ", \"y_text\": " + jsonString(l.yText) + ", \"raw_x\": " + jsonOpt(l.rawX) +
           ", \"raw_y\": " + jsonOpt(l.rawY) + ", \"address\": " + jsonOpt(l.address) +
           ", \"check_ok\": " +
           (l.checkOk ? std::string(*l.checkOk ? "true" : "false") : std::string("null")) +
           ", \"serial\": " + jsonOpt(l.serialNumber) + ", \"written\": " + jsonOpt(l.writtenUtc) +
           ", \"put_aside\": " + jsonOpt(l.putAsideFile) + judgementJson(check, l.lineNo) + "}";
}

// show --json: the run, its figures, its plan and its lines.
void printRunJson(std::ostream& out, const store::RunDetail& d, const RunChecks& checks,
                  const RunCheck* check) {
    // The object is opened here and closed only after the lines array, so whatever is added in
    // between has to begin with its own comma.
    const store::RunSummary& s = d.summary;
    out << "{\"run\": " << jsonString(s.runId) << ", \"station\": " << jsonString(s.station)
        << ", \"host\": " << jsonString(d.host) << ", \"start\": " << jsonString(s.start)
        << ", \"end\": " << jsonOpt(d.end) << ", \"ending\": " << jsonString(s.ending)
        << ", \"port\": " << jsonOpt(d.port) << ", \"baud\": " << jsonOpt(d.baud)
        << ", \"address\": " << jsonOpt(d.busAddress) << ", \"serial\": " << jsonOpt(s.serial)
        << ", \"made\": " << jsonOpt(s.made) << ", \"header\": " << jsonOpt(d.header)
        << ", \"data_log\": " << jsonOpt(d.dataLogName)
        << ", \"data_log_lines\": " << jsonOpt(d.dataLogLines) << ", \"readings\": " << d.readings
        << ", \"failed_checks\": " << d.failedChecks << ", \"x\": {\"mean\": " << jsonOpt(d.xMean)
        << ", \"sd\": " << jsonOpt(d.xSd) << ", \"min\": " << jsonOpt(d.xMin)
        << ", \"max\": " << jsonOpt(d.xMax) << "}"
        << ", \"y\": {\"mean\": " << jsonOpt(d.yMean) << ", \"sd\": " << jsonOpt(d.ySd)
        << ", \"min\": " << jsonOpt(d.yMin) << ", \"max\": " << jsonOpt(d.yMax) << "}"
        << ", " << verdictJson(checks, s.runId);
    // The plan key is missing altogether for a run without a check. The plan's text goes out with
    // it, so the JSON carries the plan that the verdict refers to.
    if (check) {
        out << ", \"plan\": {\"name\": " << jsonString(check->run.planName)
            << ", \"version\": " << jsonString(check->run.planVersion)
            << ", \"points\": " << check->run.planPoints
            << ", \"tolerance_x\": " << number(check->run.toleranceX)
            << ", \"tolerance_y\": " << number(check->run.toleranceY)
            << ", \"text\": " << jsonString(check->run.planText) << "}";
    }
    // The lines keep the order of d.lines. A run without lines gives an empty array, since the
    // separator is written only in front of an element.
    out << ", \"lines\": [";
    for (std::size_t i = 0; i < d.lines.size(); ++i) {
        out << (i ? ",\n  " : "\n  ") << lineJson(d.lines[i], check);
    }
    out << "]}\n";
}

// show: the run's lines in columns, with their judgements when the run was checked.
void printLineTable(std::ostream& out, const store::RunDetail& d, const RunCheck* check) {
    std::vector<std::vector<std::string>> rows;
    for (const store::LineRow& l : d.lines) {
        rows.push_back({std::to_string(l.lineNo), l.dateText, l.timeText, trimmed(l.xText),
                        trimmed(l.yText), textOpt(l.serialNumber),
                        l.checkOk ? (*l.checkOk ? "正确" : "错误") : "—", whereText(l)});
        // Four cells are added to each row under the same condition that adds four headings below,
        // giving 12 columns instead of 8. The two conditions must change together or cells and
        // headings no longer match.
        if (check) {
            // Dashes stay for a line the check does not mention. A line mentioned with a kind
            // other than "point" keeps the first three dashes and gets only its result, because
            // reference and error are shown for points alone.
            std::string point = "—", reference = "—", error = "—", result = "—";
            if (const auto j = check->lines.find(l.lineNo); j != check->lines.end()) {
                const store::CheckLineRow& c = j->second;
                if (c.kind == "point") {
                    point = textOpt(c.pointNo);
                    reference = number(c.refX.value_or(0)) + " " + number(c.refY.value_or(0));
                    error = number(c.errorX.value_or(0)) + " " + number(c.errorY.value_or(0));
                }
                result = lineResultCell(c);
            }
            rows.back().insert(rows.back().end(), {point, reference, error, result});
        }
    }
    // A run without lines prints no table, not even the headings. The count of lines printed by
    // printRun already shows the 0.
    if (!rows.empty()) {
        std::vector<std::string> heads = {"行号", "日期",   "时间", "X",
                                          "Y",    "序列号", "校验", "去向"};
        if (check) {
            heads.insert(heads.end(), {"点", "参考", "误差", "判定"});
        }
        table(out, heads, rows);
    }
}

void printRun(std::ostream& out, const store::RunDetail& d, bool json,
              const RunChecks& checks = {}) {
    // `check` points into the caller's map and is null for a run that was not checked. It is used
    // only during this call, while the map stays unchanged.
    const auto found = checks.find(d.summary.runId);
    const RunCheck* check = found == checks.end() ? nullptr : &found->second;
    if (json) {
        printRunJson(out, d, checks, check);
        return;
    }
    const store::RunSummary& s = d.summary;
    out << "运行：" << s.runId << "\n";
    out << "工位：" << s.station << (d.host.empty() ? "" : "（" + d.host + "）") << "\n";
    out << "开始：" << s.start << "\n";
    out << "结束：" << textOpt(d.end) << "（" << endingText(s.ending) << "）\n";
    out << "串口：" << textOpt(d.port) << "，波特率 " << textOpt(d.baud) << "，地址 "
        << textOpt(d.busAddress) << "\n";
    out << "序列号：" << textOpt(s.serial) << "，生产日期 " << textOpt(s.made) << "\n";
    out << "序列号行：" << textOpt(d.header) << "\n";
    out << "数据记录：" << textOpt(d.dataLogName) << "，" << textOpt(d.dataLogLines) << " 行\n";
    out << "读数：" << d.readings << " 个，校验失败 " << d.failedChecks << " 个\n";
    // The statistics are left out as a whole when there is no mean for X. Means and standard
    // deviations go through number4, the extremes through number.
    if (d.xMean) {
        out << "X：平均 " << number4(*d.xMean) << "，标准差 " << number4(d.xSd.value_or(0))
            << "，最小 " << number(d.xMin.value_or(0)) << "，最大 " << number(d.xMax.value_or(0))
            << "\n";
        out << "Y：平均 " << number4(*d.yMean) << "，标准差 " << number4(d.ySd.value_or(0))
            << "，最小 " << number(d.yMin.value_or(0)) << "，最大 " << number(d.yMax.value_or(0))
            << "\n";
    }
    // Points taken are shown against points planned, so a check that stopped early can be seen: 7
    // of 10 planned points reads 7/10.
    if (check) {
        out << "判定：" << verdictCell(checks, s.runId) << "（检验计划 " << check->run.planName
            << " 版本 " << check->run.planVersion << "，已记录 " << check->run.pointsTaken << "/"
            << check->run.planPoints << " 点，允差 X ±" << number(check->run.toleranceX) << "° Y ±"
            << number(check->run.toleranceY) << "°）\n";
    }
    out << "记录行：" << d.lines.size() << "\n";
    printLineTable(out, d, check);
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside.
// A plain value comes back unchanged, and a"b becomes "a""b".
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) {
        return s;
    }
    std::string o = "\"";
    for (const char c : s) {
        o += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return o + "\"";
}

using ExportSink = std::function<void(const store::ExportRow&)>;

// One CSV line per record line, from whichever database `source` reads: 0 rows written, 1 none
// found, -1 when the source failed.
int exportCsv(std::ostream& out, const std::string& encoding,
              const std::function<bool(const ExportSink&)>& source) {
    // The two names select the same code page. Every other value of `encoding` gives UTF-8, so
    // unknown names have to be turned away before this point.
    const bool gbk = encoding == "gbk" || encoding == "cp936";
    // Rows are made in one buffer and written in large pieces: a month is tens of
    // thousands of them.
    std::string buffer;
    // The buffer is kept in UTF-8 and converted only here. That works piece by piece because flush
    // is called only after complete rows, so no character of several bytes is cut in two at the
    // end of a piece.
    const auto flush = [&] {
        const std::string bytes = gbk ? records::toCodePage936(fromUtf8(buffer)) : buffer;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        buffer.clear();
    };
    // The byte order mark tells spreadsheet programs that the file is UTF-8. It goes in once,
    // ahead of the headings, and is left out for the code page, where these bytes would not be a
    // mark.
    if (!gbk) {
        buffer += "\xEF\xBB\xBF";
    }
    buffer += "运行,工位,开始,行号,日期,时间,X,Y,序列号,生产日期,校验,去向\r\n";
    std::int64_t n = 0;
    // Appends a value straight to the buffer and calls csvField only when quoting is needed, so
    // the common case builds no temporary string. The comma is part of the field, so this helper
    // cannot write the last column of a row.
    const auto field = [&buffer](const std::string& v) {
        if (v.find_first_of(",\"\r\n") == std::string::npos) {
            buffer += v;
        } else {
            buffer += csvField(v);
        }
        buffer += ',';
    };
    // An absent number leaves the field empty, which keeps it apart from a measured 0.00. A value
    // of 1.5 is written as 1.50.
    const auto numberField = [&buffer](const std::optional<double>& v) {
        if (v) {
            char b[32];
            buffer.append(b, static_cast<std::size_t>(std::snprintf(b, sizeof b, "%.2f", *v)));
        }
        buffer += ',';
    };
    // The source calls this once per record line, and the row is written out at once instead of
    // being collected. Fields must follow the order of the twelve headings above. The run's own
    // fields are repeated on each of its lines.
    const bool ok = source([&](const store::ExportRow& r) {
        const store::LineRow& l = r.line;
        field(r.run.runId);
        field(r.run.station);
        field(r.run.start);
        buffer += std::to_string(l.lineNo);
        buffer += ',';
        field(l.dateText);
        field(l.timeText);
        numberField(l.x);
        numberField(l.y);
        if (l.serialNumber) {
            buffer += std::to_string(*l.serialNumber);
        }
        buffer += ',';
        field(r.run.made.value_or(""));
        // Three states again: correct, wrong, or an empty field when the line has no check result.
        // The comma is inside each of the texts, so a new case must bring its own.
        buffer += l.checkOk ? (*l.checkOk ? "正确," : "错误,") : ",";
        // The last column, without a comma after it. A line with a written time gets the fixed
        // text for the factory record; for the others whereText says where the line went, quoted
        // if that text needs it.
        if (l.writtenUtc) {
            buffer += "出厂记录";
        } else {
            buffer += csvField(whereText(l));
        }
        buffer += "\r\n";
        ++n;
        // The size is tested only after a finished row, so a piece can run past 65536 bytes by up
        // to one row.
        if (buffer.size() > (1 << 16)) {
            flush();
        }
    });
    // What is still in the buffer is dropped, but pieces flushed earlier have already gone to
    // `out`. After -1 the output may therefore be empty or hold only the first part of the rows.
    if (!ok) {
        return -1;
    }
    // Runs even when no row came, so an export that finds nothing still writes the headings and
    // then returns 1.
    flush();
    return n == 0 ? 1 : 0;
}

// show: the run found (by either database), or that there is none.
int printShown(const Request& r, const std::optional<store::RunDetail>& d,
               const RunChecks& checks) {
    if (!d) {
        return noSuchRun(r);
    }
    // --as-file is tested first and wins over JSON. The bytes are written unformatted, with no
    // verdict or other text added, so that the output holds the run's file and nothing else.
    if (r.args.has("--as-file")) {
        const std::string bytes = store::runFileBytes(*d);
        r.out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    } else {
        printRun(r.out, *d, r.json, checks);
    }
    return 0;
}

// find and runs: the runs' checks, and only the runs of `verdict` when one is asked for.
bool keepVerdict(const CheckLookup& lookup, const std::optional<std::string>& verdict,
                 std::vector<store::RunSummary>& runs, RunChecks& checks) {
    // The checks are fetched for all runs of the filter before any run is removed, because the
    // verdict is known only from the check.
    std::vector<std::string> ids;
    for (const store::RunSummary& r : runs) {
        ids.push_back(r.runId);
    }
    if (!checksOf(lookup, ids, checks)) {
        return false;
    }
    if (verdict) {
        // A run without a check matches no verdict and is removed too. With runs A and B checked
        // and C not, asking for the verdict that only A has leaves A alone. The entry for B stays
        // in `checks`, which does not matter, as printing starts from `runs`.
        runs.erase(std::remove_if(runs.begin(), runs.end(),
                                  [&](const store::RunSummary& r) {
                                      const auto k = checks.find(r.runId);
                                      return k == checks.end() || k->second.run.verdict != *verdict;
                                  }),
                   runs.end());
    }
    return true;
}

// The returned lookup holds a reference to the session, so it must not be kept beyond the
// withSession callback that provides `conn`.
CheckLookup serverChecks(line_server::ServerSession& conn) {
    return [&conn](const std::string& runId, std::optional<store::CheckRunRow>& run,
                   std::vector<store::CheckLineRow>& lines) {
        return conn.checkOfRun(runId, run, lines);
    };
}

using LocalList = SqlError (*)(Connection&, const store::RunFilter&,
                               std::vector<store::RunSummary>&);
using ServerList = bool (line_server::ServerSession::*)(const store::RunFilter&,
                                                        std::vector<store::RunSummary>&);

// find and runs: the runs of the filter with their verdicts; 1 when there is none.
int listAtStation(store::RecordStore& db, const Request& r, LocalList list, bool serialFirst) {
    return db.withConnection([&](Connection& c) -> int {
        std::vector<store::RunSummary> runs;
        if (const SqlError e = list(c, r.filter, runs); !e.ok()) {
            return failedQuery(r.err, e);
        }
        // Handed to localChecks and read only after keepVerdict has returned false, so it has to
        // be declared here, outside the lookup that reports through it.
        SqlError failure;
        RunChecks checks;
        if (!keepVerdict(localChecks(c, failure), r.verdict, runs, checks)) {
            return failedQuery(r.err, failure);
        }
        printRuns(r.out, runs, r.json, serialFirst, checks);
        // Tested after the verdict filter: runs that exist but do not have the wanted verdict also
        // end in status 1, with an empty list printed.
        return runs.empty() ? 1 : 0;
    });
}

int listOnServer(const line_server::Api& api, const std::string& server, const Request& r,
                 ServerList list, bool serialFirst) {
    return withSession(api, server, r, [&](line_server::ServerSession& conn) {
        std::vector<store::RunSummary> runs;
        const bool ok = (conn.*list)(r.filter, runs);
        RunChecks checks;
        // The list call comes first and the || stops there if it failed, so no checks are asked of
        // a session whose query has just gone wrong. Both failures are reported from the session
        // itself.
        if (!ok || !keepVerdict(serverChecks(conn), r.verdict, runs, checks)) {
            return failedServer(r.err, conn);
        }
        printRuns(r.out, runs, r.json, serialFirst, checks);
        return runs.empty() ? 1 : 0;
    });
}

}  // namespace

int noSuchRun(const Request& r) {
    r.err << "tiltcal-records: 没有运行 " << r.operand() << "\n";
    return 1;
}

// The `true` picks the column layout without serial number and ending. findOnServer must pass the
// same value for the two answers to look alike.
int findAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return listAtStation(db, r, store::findRuns, true);
}
int findOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return listOnServer(api, server, r, &line_server::ServerSession::findRuns, true);
}
int runsAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return listAtStation(db, r, store::listRuns, false);
}
int runsOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return listOnServer(api, server, r, &line_server::ServerSession::listRuns, false);
}

// An empty return means that the query worked, not that a run was found: `run` stays empty when
// there is none, and printShown then reports it. A value is the exit status of a failure that has
// already been reported.
std::optional<int> runAtStation(Connection& c, const Request& r,
                                std::optional<store::RunDetail>& run, RunChecks& checks) {
    if (const SqlError e = store::showRun(c, r.operand(), run); !e.ok()) {
        // Here an ambiguous run number arrives as an SqlError with this exact text. It has to be
        // picked out before the general failure, since it is answered as a usage error asking for
        // more digits.
        if (e.text == "ambiguous") {
            return usage(r.err, "运行号 " + r.operand() + " 不止对应一次运行，请多写几位");
        }
        return failedQuery(r.err, e);
    }
    SqlError failure;
    // The checks are asked for only when a run was found, and by the full id from its summary,
    // because the operand may be just the beginning of one.
    if (run && !checksOf(localChecks(c, failure), {run->summary.runId}, checks)) {
        return failedQuery(r.err, failure);
    }
    return std::nullopt;
}

// The counterpart of runAtStation, with the same meaning of its return value. The server reports
// ambiguity through a flag, which is looked at only after the call itself has succeeded.
std::optional<int> runOnServer(line_server::ServerSession& conn, const Request& r,
                               std::optional<store::RunDetail>& run, RunChecks& checks) {
    bool ambiguous = false;
    if (!conn.showRun(r.operand(), run, ambiguous)) {
        return failedServer(r.err, conn);
    }
    if (ambiguous) {
        return usage(r.err, "运行号 " + r.operand() + " 不止对应一次运行，请多写几位");
    }
    if (run && !checksOf(serverChecks(conn), {run->summary.runId}, checks)) {
        return failedServer(r.err, conn);
    }
    return std::nullopt;
}

int showAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return db.withConnection([&](Connection& c) -> int {
        std::optional<store::RunDetail> run;
        RunChecks checks;
        if (const auto failed = runAtStation(c, r, run, checks)) {
            return *failed;
        }
        return printShown(r, run, checks);
    });
}

int showOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return withSession(api, server, r, [&](line_server::ServerSession& conn) {
        std::optional<store::RunDetail> run;
        RunChecks checks;
        if (const auto failed = runOnServer(conn, r, run, checks)) {
            return *failed;
        }
        return printShown(r, run, checks);
    });
}

int exportAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return db.withConnection([&](Connection& c) -> int {
        // Kept outside the callback because exportCsv learns only true or false from its source.
        // The error's details wait here until the status shows that the source failed.
        SqlError failure;
        const int status = exportCsv(r.out, r.encoding, [&](const ExportSink& each) {
            failure = store::exportLines(c, r.filter, each);
            return failure.ok();
        });
        return status < 0 ? failedQuery(r.err, failure) : status;
    });
}

int exportOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return withSession(api, server, r, [&](line_server::ServerSession& conn) {
        // The session keeps its own error, so unlike the station variant nothing has to be carried
        // out of the callback. A negative status is replaced by failedServer's result and never
        // becomes the exit status.
        const int status = exportCsv(r.out, r.encoding, [&](const ExportSink& each) {
            return conn.exportLines(r.filter, each);
        });
        return status < 0 ? failedServer(r.err, conn) : status;
    });
}

}  // namespace tiltcal::recordscli
