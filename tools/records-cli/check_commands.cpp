// SPDX-License-Identifier: MIT
#include "check_commands.h"

#include <QGuiApplication>
#include <cmath>
#include <memory>

#include "check/certificate_pdf.h"
#include "commands.h"
#include "output.h"
#include "protocol/text.h"
#include "records/records.h"

namespace tiltcal::recordscli {

using store::Connection;
using store::SqlError;
using store::Statement;

namespace {

// Rounds to the nearest hundredth instead of truncating, because a decimal fraction times 100 can
// land just under the whole number: 0.29 * 100 is 28.999999999999996 in a double and must give 29,
// not 28. Negative angles round the same way, so -5.67 gives -567.
int hundredths(double degrees) {
    return static_cast<int>(std::lround(degrees * 100));
}

// Rebuilds the judgement from its stored row so that the result cell and the certificate take it
// from one conversion. Nothing is judged again: pass, marginal and settled are taken as stored. A
// null number becomes 0 and a null flag becomes false, so a line stored without a pass value reads
// as not passed.
check::LineJudgement judgementOf(const store::CheckLineRow& l) {
    check::LineJudgement j;
    j.lineNo = l.lineNo;
    // Any kind other than these two strings is taken as a plan point.
    j.kind = l.kind == "parameter_reply" ? check::LineKind::ParameterReply
             : l.kind == "not_in_plan"   ? check::LineKind::NotInPlan
                                         : check::LineKind::Point;
    j.pointNo = static_cast<int>(l.pointNo.value_or(0));
    j.reference = {hundredths(l.refX.value_or(0)), hundredths(l.refY.value_or(0))};
    j.reading = {hundredths(l.x), hundredths(l.y)};
    j.errorX = hundredths(l.errorX.value_or(0));
    j.errorY = hundredths(l.errorY.value_or(0));
    j.toleranceX = hundredths(l.toleranceX);
    j.toleranceY = hundredths(l.toleranceY);
    j.checkOk = l.checkOk;
    j.pass = l.pass.value_or(0) != 0;
    j.marginal = l.marginal.value_or(0) != 0;
    j.settling.settled = l.settled.value_or(0) != 0;
    j.settling.spreadX = hundredths(l.spreadX.value_or(0));
    j.settling.spreadY = hundredths(l.spreadY.value_or(0));
    j.settling.readings = static_cast<int>(l.settleReadings.value_or(0));
    return j;
}

}  // namespace

std::string lineResultCell(const store::CheckLineRow& line) {
    return check::lineResultText(judgementOf(line));
}

// The returned function keeps references to both arguments, so the connection and the error must
// outlive it. Each call overwrites the error, so after a false result it holds the reason for that
// failure.
CheckLookup localChecks(Connection& db, SqlError& failure) {
    return [&db, &failure](const std::string& runId, std::optional<store::CheckRunRow>& run,
                           std::vector<store::CheckLineRow>& lines) {
        failure = store::checkOfRun(db, runId, run, lines);
        return failure.ok();
    };
}

// A run without a stored check gets no entry in the map, which is how the functions below tell
// "not checked" from any verdict. The first failed lookup ends the loop, and the runs found before
// it stay in the map.
bool checksOf(const CheckLookup& lookup, const std::vector<std::string>& runIds, RunChecks& out) {
    for (const std::string& id : runIds) {
        std::optional<store::CheckRunRow> run;
        std::vector<store::CheckLineRow> lines;
        if (!lookup(id, run, lines)) {
            return false;
        }
        if (run) {
            RunCheck& c = out[id];
            c.run = *run;
            for (const store::CheckLineRow& l : lines) {
                // Keyed by line number: a later row with the same number replaces the earlier one.
                c.lines[l.lineNo] = l;
            }
        }
    }
    return true;
}

std::string verdictCell(const RunChecks& checks, const std::string& runId) {
    const auto c = checks.find(runId);
    if (c == checks.end()) {
        return "—";
    }
    // A stored key that has no known verdict is shown as it stands, so the cell still tells what
    // the database holds.
    const auto v = check::verdictOfKey(c->second.run.verdict);
    return v ? check::verdictText(*v) : c->second.run.verdict;
}

// Gives one JSON member without braces or comma, for the caller to place in an object. It carries
// the stored key, not the display text, and null for a run without a check.
std::string verdictJson(const RunChecks& checks, const std::string& runId) {
    const auto c = checks.find(runId);
    return "\"verdict\": " +
           (c == checks.end() ? std::string("null") : jsonString(c->second.run.verdict));
}

// Takes either the key or the display text, matched exactly, and returns the key in both cases.
// Anything else gives no value.
std::optional<std::string> verdictOption(const std::string& value) {
    for (check::Verdict v :
         {check::Verdict::Pass, check::Verdict::Fail, check::Verdict::Incomplete}) {
        if (value == check::verdictKey(v) || value == check::verdictText(v)) {
            return std::string(check::verdictKey(v));
        }
    }
    return std::nullopt;
}

// Returns 1 when there are no rows, though the output is still written: in JSON that is an empty
// array. The first-pass rate appears in the table only; JSON carries the counts.
int printYield(const std::vector<store::JudgedRun>& runs, bool json, std::ostream& out) {
    const std::vector<store::YieldRow> rows = store::yieldOf(runs);
    const auto percent = [](std::int64_t part, std::int64_t whole) {
        char buf[16];
        // The 100.0 makes the division a floating one: 7 of 8 gives 87.5%. A zero whole gives 0.0%
        // instead of dividing by zero.
        std::snprintf(buf, sizeof buf, "%.1f%%", whole ? 100.0 * part / whole : 0.0);
        return std::string(buf);
    };
    if (json) {
        out << "[";
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const store::YieldRow& r = rows[i];
            out << (i ? ",\n " : "") << "{\"station\": " << jsonString(r.station)
                << ", \"day\": " << jsonString(r.day) << ", \"sensors\": " << r.sensors
                << ", \"first_pass\": " << r.firstPass << ", \"repeat_pass\": " << r.repeatPass
                << ", \"failed\": " << r.failed << "}";
        }
        out << "]\n";
        return rows.empty() ? 1 : 0;
    }
    std::vector<std::vector<std::string>> cells;
    for (const store::YieldRow& r : rows) {
        cells.push_back({r.station, r.day, std::to_string(r.sensors), std::to_string(r.firstPass),
                         std::to_string(r.repeatPass), std::to_string(r.failed),
                         percent(r.firstPass, r.sensors)});
    }
    table(out, {"工位", "日期", "传感器", "首次合格", "复检合格", "不合格", "首次合格率"}, cells);
    return rows.empty() ? 1 : 0;
}

int writeCertificate(const store::RunDetail& d, const RunCheck* check,
                     const std::optional<store::RunIdentity>& identity,
                     const std::filesystem::path& file, std::ostream& out, std::ostream& err) {
    if (!check) {
        err << "tiltcal-records: 运行 " << d.summary.runId << " 没有检验判定（没有检验计划）\n";
        return 1;
    }
    const store::CheckRunRow* run = &check->run;
    check::Certificate c;
    c.station = d.summary.station;
    c.runId = d.summary.runId;
    c.serialNumber =
        d.summary.serial
            ? toUtf8(records::serialTextOf(static_cast<std::uint16_t>(*d.summary.serial)))
            : "无";
    // The identity as the run last read it (a parameter reply) or wrote it.
    if (identity) {
        c.productionDate = identity->productionDate.value_or("");
        c.softwareNumber =
            identity->softwareNumber ? std::to_string(*identity->softwareNumber) : "";
        c.userCode = identity->userCode ? std::to_string(*identity->userCode) : "";
    }
    // The date from the identity comes first, then the one in the run's summary, and the field
    // stays empty when neither is there.
    if (c.productionDate.empty()) {
        c.productionDate = d.summary.made.value_or("");
    }
    for (char& ch : c.productionDate) {
        ch = ch == '-' ? '/' : ch;  // as the window shows it
    }
    // A run with no end time is dated by its start.
    c.dateTime = d.end.value_or(d.summary.start);
    c.planName = run->planName;
    c.planVersion = run->planVersion;
    c.planText = run->planText;
    c.toleranceX = hundredths(run->toleranceX);
    c.toleranceY = hundredths(run->toleranceY);
    if (run->marginal) {
        c.marginal = hundredths(*run->marginal);
    }
    c.planPoints = static_cast<std::size_t>(run->planPoints);
    // An unknown verdict key becomes Incomplete here, so it can't be printed as a pass.
    c.verdict = check::verdictOfKey(run->verdict).value_or(check::Verdict::Incomplete);
    for (const auto& [lineNo, l] : check->lines) {
        c.lines.push_back(judgementOf(l));
    }
    for (const store::LineRow& l : d.lines) {
        // The header goes in again before each line that was stored with header bytes, so the
        // certificate can hold more record lines than the run has rows.
        if (l.headerBytes && d.header) {
            c.recordLines.push_back(*d.header);
        }
        c.recordLines.push_back(toUtf8(records::recordLineText(
            fixedText(decimalText(l.lineNo), records::kLineNoWidth), fromUtf8(l.xText),
            fromUtf8(l.yText), fromUtf8(l.dateText), fromUtf8(l.timeText))));
    }
    // The PDF is drawn with Qt's fonts, which need an application object; no display is used.
    std::unique_ptr<QGuiApplication> app;
    // An application that already exists is used as it is. One made here lives until the function
    // returns, so it is still there while the PDF is drawn.
    if (QCoreApplication::instance() == nullptr) {
        // The platform must be chosen before the application is constructed, and a choice already
        // in the environment is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        // Static, because QGuiApplication holds on to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "tiltcal-records";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
    }
    QString why;
    if (!check::writeCertificatePdf(c, QString::fromStdString(file.u8string()), &why)) {
        err << "tiltcal-records: " << why.toStdString() << "\n";
        return 1;
    }
    out << "检验证书已写入 " << file.u8string() << "（" << check::verdictText(c.verdict) << "）\n";
    return 0;
}

int yieldAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return db.withConnection([&](Connection& c) -> int {
        std::vector<store::JudgedRun> judged;
        const store::RunFilter& f = r.filter;
        // Both ends of the date range must be set before this is called: they are dereferenced
        // without a test.
        if (SqlError e = store::judgedRuns(c, *f.from, *f.to, f.station, judged); !e.ok()) {
            return failedQuery(r.err, e);
        }
        return printYield(judged, r.json, r.out);
    });
}

int yieldOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return withSession(api, server, r, [&](line_server::ServerSession& conn) {
        std::vector<store::JudgedRun> judged;
        const store::RunFilter& f = r.filter;
        if (!conn.judgedRuns(*f.from, *f.to, f.station, judged)) {
            return failedServer(r.err, conn);
        }
        return printYield(judged, r.json, r.out);
    });
}

namespace {

// certificate: the run's, from whichever database found it.
int certificateOf(const Request& r, const store::RunDetail& d, const RunChecks& checks,
                  const std::optional<store::RunIdentity>& identity) {
    // A run without a check is passed on as a null pointer, and writeCertificate reports it.
    const auto found = checks.find(d.summary.runId);
    return writeCertificate(d, found == checks.end() ? nullptr : &found->second, identity,
                            std::filesystem::u8path(*r.args.value("--output")), r.out, r.err);
}

}  // namespace

int certificateAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r) {
    return db.withConnection([&](Connection& c) -> int {
        std::optional<store::RunDetail> d;
        RunChecks checks;
        // A value here is an exit status to return at once. No value means the query worked, but
        // the run may still not exist, hence the test of d before its id is used.
        if (const auto failed = runAtStation(c, r, d, checks)) {
            return *failed;
        }
        if (!d) {
            return noSuchRun(r);
        }
        std::optional<store::RunIdentity> identity;
        if (SqlError e = store::lastIdentity(c, d->summary.runId, identity); !e.ok()) {
            return failedQuery(r.err, e);
        }
        return certificateOf(r, *d, checks, identity);
    });
}

int certificateOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return withSession(api, server, r, [&](line_server::ServerSession& conn) {
        std::optional<store::RunDetail> d;
        RunChecks checks;
        if (const auto failed = runOnServer(conn, r, d, checks)) {
            return *failed;
        }
        if (!d) {
            return noSuchRun(r);
        }
        std::optional<store::RunIdentity> identity;
        // The identity may stay empty without being an error; the certificate then falls back to
        // the summary's date.
        if (!conn.lastIdentity(d->summary.runId, identity)) {
            return failedServer(r.err, conn);
        }
        return certificateOf(r, *d, checks, identity);
    });
}

}  // namespace tiltcal::recordscli
