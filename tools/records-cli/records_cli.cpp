// SPDX-License-Identifier: MIT
#include "records_cli.h"

#include "check_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "line_server/api.h"
#include "line_server/plugin.h"
#include "line_server/set_aside.h"
#include "protocol/text.h"
#include "records/code_page.h"
#include "store/factory_import.h"
#include "store/migrations.h"
#include "store/queries.h"
#include "store/store.h"

#ifndef TILTCAL_VERSION
#error "TILTCAL_VERSION is set by the build (the project's version)"
#endif

namespace tiltcal::recordscli {

namespace fs = std::filesystem;
using store::Connection;
using store::SqlError;

namespace {

struct Command {
    const char* name;
    const char* synopsis;  // after the command's name
    const char* help;
};

const std::vector<Command> kCommands = {
    {"find", "--serial 序列号 [--made 日期]",
     "这个传感器的运行，最新的在前：工位、开始、行数、生产日期、判定"},
    {"runs", "--from 日期 --to 日期 [--station 名称] [--verdict 判定]",
     "这段日子里开始的运行（--verdict fail：只要不合格的）"},
    {"show", "运行 [--as-file]", "一次运行和它的记录行、判定（运行号可只写开头几位）"},
    {"yield", "--from 日期 --to 日期 [--station 名称]",
     "每个工位每天的检验：传感器数、首次合格、复检合格、不合格"},
    {"certificate", "运行 -o 文件.pdf", "这次运行的检验证书（PDF，与工位在运行结束时写的相同）"},
    {"export", "--csv [筛选] [--encoding gbk]",
     "每个记录行一行的 CSV，角度是数值；筛选可用 --serial、--made、--from、--to、--station"},
    {"verify", "--factory-record 文件",
     "核对：记录库记为已写进出厂记录的每一行都按顺序、逐字节在文件里"},
    {"import", "文件", "把已有的出厂记录导入记录库（标为导入），让历史从记录库之前开始"},
    {"status", "", "记录库的文件、版本、运行数、等待写入的行"},
    {"stations", "[--server 连接串]",
     "线路服务器上的每个工位：最近一次上传、运行数、还等待上传的运行"},
    {"sync", "[--server 连接串]", "现在把本工位等待上传的运行传到线路服务器，并说传了多少"},
    {"migrate", "[--server 连接串]",
     "把线路服务器的表升级到本程序的版本（一个事务，带咨询锁；比本程序新的不动）；由数据库的所有者"
     "执行，建立角色 tiltcal_station 和 tiltcal_reader"},
    {"bind", "--login 登录名 --station-id 工位号 [--server 连接串]",
     "在工位第一次上传之前，把工位的登录名绑定到它的工位号（数据库所有者执行）"},
    {"retry", "运行", "线路服务器拒收而搁置的运行，修正后重新上传（运行号可只写开头几位）"},
};

// The options: one row each; the parse takes exactly these, --help lists them in this order.
struct Option {
    const char* name;
    const char* valueName;  // nullptr: a switch
    const char* help;
    const char* commands;  // the commands it belongs to, blank-separated; "*" all
};

const std::vector<Option> kOptions = {
    {"--help", nullptr, "显示本说明并退出", "*"},
    {"--version", nullptr, "显示版本号并退出", "*"},
    {"--db", "文件",
     "使用这个记录库（默认本工位的：配置文件 [records] database=，否则 C 盘 "
     "tiltcal/records.sqlite3）",
     "*"},
    {"--json", nullptr, "以 JSON 输出（UTF-8）",
     "find runs show verify import status stations sync yield"},
    {"--login", "登录名", "工位在线路服务器上的登录名（tiltcal_station 的成员）", "bind"},
    {"--station-id", "工位号", "工位号（工位记录库旁 station-id 文件里的）", "bind"},
    {"--serial", "序列号", "传感器序列号，0 到 65535", "find export"},
    {"--made", "日期", "生产日期，如 2024-3-7", "find export"},
    {"--from", "日期", "从这天起（含），本地日期，如 2024-3-1", "runs export yield"},
    {"--to", "日期", "到这天止（含）", "runs export yield"},
    {"--station", "名称", "只要这个工位的（配置文件 [station] name=）", "runs export yield"},
    {"--verdict", "判定", "只要这个判定的运行：pass（合格）、fail（不合格）或 incomplete（未完成）",
     "runs"},
    {"--output", "文件", "写到这个文件（也可写 -o）", "certificate"},
    {"--as-file", nullptr, "原样输出这次运行写进出厂记录的字节（代码页 936）", "show"},
    {"--csv", nullptr, "CSV 格式（必须写明）", "export"},
    {"--encoding", "编码", "utf-8（默认，带字节顺序标记，供电子表格打开）或 gbk", "export"},
    {"--factory-record", "文件", "要核对的出厂记录文件", "verify"},
    {"--server", "连接串",
     "问线路服务器（libpq 连接串，如 host=lineserver dbname=tiltcal；密码放在 ~/.pgpass），"
     "答全线的；stations、sync、migrate 不写时用配置文件 [records] server=",
     "find runs show export status stations sync migrate bind yield certificate"},
    {"--line", nullptr, "问配置文件 [records] server= 的线路服务器，答全线的",
     "find runs show export status yield certificate"},
};

const Option* findOption(const std::string& name) {
    for (const Option& o : kOptions) {
        if (name == o.name) {
            return &o;
        }
    }
    return nullptr;
}

bool belongs(const Option& o, const std::string& command) {
    if (std::string(o.commands) == "*") {
        return true;
    }
    std::istringstream in(o.commands);
    std::string c;
    while (in >> c) {
        if (c == command) {
            return true;
        }
    }
    return false;
}

struct Parsed {
    std::string command;
    std::vector<std::string> operands;
    std::map<std::string, std::string> given;
    std::string error;
    bool has(const std::string& n) const { return given.count(n) != 0; }
    std::optional<std::string> value(const std::string& n) const {
        const auto it = given.find(n);
        if (it == given.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

Parsed parse(const std::vector<std::string>& args) {
    Parsed p;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (a.size() > 1 && a[0] == '-') {
            std::optional<std::string> inlineValue;
            if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
                inlineValue = a.substr(eq + 1);
                a = a.substr(0, eq);
            }
            const Option* o = a == "-h"   ? findOption("--help")
                              : a == "-o" ? findOption("--output")
                                          : findOption(a);
            if (o == nullptr) {
                p.error = "未知选项 " + a;
                return p;
            }
            if (o->valueName == nullptr) {
                if (inlineValue) {
                    p.error = "选项 " + a + " 不带值";
                    return p;
                }
                p.given[o->name] = "";
            } else if (inlineValue) {
                p.given[o->name] = *inlineValue;
            } else if (i + 1 < args.size()) {
                p.given[o->name] = args[++i];
            } else {
                p.error = "选项 " + a + " 缺少值";
                return p;
            }
            continue;
        }
        if (p.command.empty()) {
            p.command = a;
        } else {
            p.operands.push_back(a);
        }
    }
    if (p.has("--help") || p.has("--version")) {
        return p;
    }
    if (p.command.empty()) {
        p.error = "缺少命令";
        return p;
    }
    const auto known = std::find_if(kCommands.begin(), kCommands.end(),
                                    [&](const Command& c) { return p.command == c.name; });
    if (known == kCommands.end()) {
        p.error = "未知命令 " + p.command;
        return p;
    }
    for (const auto& [name, value] : p.given) {
        if (!belongs(*findOption(name), p.command)) {
            p.error = "选项 " + name + " 不用于命令 " + p.command;
            return p;
        }
    }
    const std::size_t operands = p.command == "show" || p.command == "import" ||
                                         p.command == "retry" || p.command == "certificate"
                                     ? 1
                                     : 0;
    if (p.operands.size() > operands) {
        p.error = "多余的参数 " + p.operands[operands];
    } else if (p.operands.size() < operands) {
        p.error = p.command == "import" ? "缺少要导入的文件" : "缺少运行号";
    }
    return p;
}

// --- output --------------------------------------------------------------------------------

// Columns as a terminal shows them: a Chinese character takes two.
std::size_t displayWidth(const std::string& utf8) {
    std::size_t w = 0;
    for (const char32_t c : fromUtf8(utf8)) {
        w += c < 0x1100 ? 1 : 2;
    }
    return w;
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}
std::string number4(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

template <typename T>
std::string jsonOpt(const std::optional<T>& v);
template <>
std::string jsonOpt(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "null";
}
template <>
std::string jsonOpt(const std::optional<std::string>& v) {
    return v ? jsonString(*v) : "null";
}
template <>
std::string jsonOpt(const std::optional<double>& v) {
    return v ? number4(*v) : "null";
}

std::string textOpt(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "—";
}
std::string textOpt(const std::optional<std::string>& v) {
    return v ? *v : "—";
}

std::string endingText(const std::string& ending) {
    if (ending == "open")
        return "进行中";
    if (ending == "end_button")
        return "结束";
    if (ending == "window_close")
        return "关闭窗口";
    if (ending == "never")
        return "未结束";
    if (ending == "imported")
        return "导入";
    return ending;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

std::string whereText(const store::LineRow& l) {
    if (l.writtenUtc) {
        return "出厂记录";
    }
    if (l.putAsideFile) {
        return "另存：" + *l.putAsideFile;
    }
    return "等待写入";
}

std::string summaryJson(const store::RunSummary& r, const RunChecks& checks) {
    return "{\"run\": " + jsonString(r.runId) + ", \"station\": " + jsonString(r.station) +
           ", \"start\": " + jsonString(r.start) + ", \"lines\": " + std::to_string(r.lines) +
           ", \"serial\": " + jsonOpt(r.serial) + ", \"made\": " + jsonOpt(r.made) +
           ", \"ending\": " + jsonString(r.ending) + ", " + verdictJson(checks, r.runId) + "}";
}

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
    const store::CheckLineRow* l = nullptr;
    if (check) {
        const auto it = check->lines.find(lineNo);
        l = it == check->lines.end() ? nullptr : &it->second;
    }
    if (!l) {
        return "";
    }
    return ", \"check\": " + jsonString(l->kind) + ", \"point\": " + jsonOpt(l->pointNo) +
           ", \"ref_x\": " + jsonOpt(l->refX) + ", \"ref_y\": " + jsonOpt(l->refY) +
           ", \"error_x\": " + jsonOpt(l->errorX) + ", \"error_y\": " + jsonOpt(l->errorY) +
           ", \"pass\": " + (l->pass ? std::string(*l->pass ? "true" : "false") : "null");
}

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

void printRun(std::ostream& out, const store::RunDetail& d, bool json,
              const RunChecks& checks = {}) {
    const auto found = checks.find(d.summary.runId);
    const RunCheck* check = found == checks.end() ? nullptr : &found->second;
    const store::RunSummary& s = d.summary;
    if (json) {
        out << "{\"run\": " << jsonString(s.runId) << ", \"station\": " << jsonString(s.station)
            << ", \"host\": " << jsonString(d.host) << ", \"start\": " << jsonString(s.start)
            << ", \"end\": " << jsonOpt(d.end) << ", \"ending\": " << jsonString(s.ending)
            << ", \"port\": " << jsonOpt(d.port) << ", \"baud\": " << jsonOpt(d.baud)
            << ", \"address\": " << jsonOpt(d.busAddress) << ", \"serial\": " << jsonOpt(s.serial)
            << ", \"made\": " << jsonOpt(s.made) << ", \"header\": " << jsonOpt(d.header)
            << ", \"data_log\": " << jsonOpt(d.dataLogName)
            << ", \"data_log_lines\": " << jsonOpt(d.dataLogLines)
            << ", \"readings\": " << d.readings << ", \"failed_checks\": " << d.failedChecks
            << ", \"x\": {\"mean\": " << jsonOpt(d.xMean) << ", \"sd\": " << jsonOpt(d.xSd)
            << ", \"min\": " << jsonOpt(d.xMin) << ", \"max\": " << jsonOpt(d.xMax) << "}"
            << ", \"y\": {\"mean\": " << jsonOpt(d.yMean) << ", \"sd\": " << jsonOpt(d.ySd)
            << ", \"min\": " << jsonOpt(d.yMin) << ", \"max\": " << jsonOpt(d.yMax) << "}"
            << ", " << verdictJson(checks, s.runId);
        if (check) {
            out << ", \"plan\": {\"name\": " << jsonString(check->run.planName)
                << ", \"version\": " << jsonString(check->run.planVersion)
                << ", \"points\": " << check->run.planPoints
                << ", \"tolerance_x\": " << number(check->run.toleranceX)
                << ", \"tolerance_y\": " << number(check->run.toleranceY)
                << ", \"text\": " << jsonString(check->run.planText) << "}";
        }
        out << ", \"lines\": [";
        for (std::size_t i = 0; i < d.lines.size(); ++i) {
            out << (i ? ",\n  " : "\n  ") << lineJson(d.lines[i], check);
        }
        out << "]}\n";
        return;
    }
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
    if (d.xMean) {
        out << "X：平均 " << number4(*d.xMean) << "，标准差 " << number4(d.xSd.value_or(0))
            << "，最小 " << number(d.xMin.value_or(0)) << "，最大 " << number(d.xMax.value_or(0))
            << "\n";
        out << "Y：平均 " << number4(*d.yMean) << "，标准差 " << number4(d.ySd.value_or(0))
            << "，最小 " << number(d.yMin.value_or(0)) << "，最大 " << number(d.yMax.value_or(0))
            << "\n";
    }
    if (check) {
        out << "判定：" << verdictCell(checks, s.runId) << "（检验计划 " << check->run.planName
            << " 版本 " << check->run.planVersion << "，已记录 " << check->run.pointsTaken << "/"
            << check->run.planPoints << " 点，允差 X ±" << number(check->run.toleranceX) << "° Y ±"
            << number(check->run.toleranceY) << "°）\n";
    }
    out << "记录行：" << d.lines.size() << "\n";
    std::vector<std::vector<std::string>> rows;
    for (const store::LineRow& l : d.lines) {
        rows.push_back({std::to_string(l.lineNo), l.dateText, l.timeText, trimmed(l.xText),
                        trimmed(l.yText), textOpt(l.serialNumber),
                        l.checkOk ? (*l.checkOk ? "正确" : "错误") : "—", whereText(l)});
        if (check) {
            std::string point = "—", reference = "—", error = "—", result = "—";
            if (const auto j = check->lines.find(l.lineNo); j != check->lines.end()) {
                const store::CheckLineRow& c = j->second;
                if (c.kind == "point") {
                    point = textOpt(c.pointNo);
                    reference = number(c.refX.value_or(0)) + " " + number(c.refY.value_or(0));
                    error = number(c.errorX.value_or(0)) + " " + number(c.errorY.value_or(0));
                    result = c.pass.value_or(0) ? (c.marginal.value_or(0) ? "合格（临界）" : "合格")
                                                : "不合格";
                } else {
                    result = c.kind == "parameter_reply" ? "参数回复" : "不在检验计划中";
                }
            }
            rows.back().insert(rows.back().end(), {point, reference, error, result});
        }
    }
    if (!rows.empty()) {
        std::vector<std::string> heads = {"行号", "日期",   "时间", "X",
                                          "Y",    "序列号", "校验", "去向"};
        if (check) {
            heads.insert(heads.end(), {"点", "参考", "误差", "判定"});
        }
        table(out, heads, rows);
    }
}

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
    const bool gbk = encoding == "gbk" || encoding == "cp936";
    // Rows are made in one buffer and written in large pieces: a month is tens of
    // thousands of them.
    std::string buffer;
    const auto flush = [&] {
        const std::string bytes = gbk ? records::toCodePage936(fromUtf8(buffer)) : buffer;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        buffer.clear();
    };
    if (!gbk) {
        buffer += "\xEF\xBB\xBF";
    }
    buffer += "运行,工位,开始,行号,日期,时间,X,Y,序列号,生产日期,校验,去向\r\n";
    std::int64_t n = 0;
    const auto field = [&buffer](const std::string& v) {
        if (v.find_first_of(",\"\r\n") == std::string::npos) {
            buffer += v;
        } else {
            buffer += csvField(v);
        }
        buffer += ',';
    };
    const auto numberField = [&buffer](const std::optional<double>& v) {
        if (v) {
            char b[32];
            buffer.append(b, static_cast<std::size_t>(std::snprintf(b, sizeof b, "%.2f", *v)));
        }
        buffer += ',';
    };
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
        buffer += l.checkOk ? (*l.checkOk ? "正确," : "错误,") : ",";
        if (l.writtenUtc) {
            buffer += "出厂记录";
        } else {
            buffer += csvField(whereText(l));
        }
        buffer += "\r\n";
        ++n;
        if (buffer.size() > (1 << 16)) {
            flush();
        }
    });
    if (!ok) {
        return -1;
    }
    flush();
    return n == 0 ? 1 : 0;
}

int usage(std::ostream& err, const std::string& why) {
    err << "tiltcal-records: " << why << "\n" << usageText() << "详见 tiltcal-records --help\n";
    return 2;
}

// show: the run found (by either database), or that there is none.
int printShown(const Parsed& p, const std::optional<store::RunDetail>& d, bool json,
               std::ostream& out, std::ostream& err, const RunChecks& checks = {}) {
    if (!d) {
        err << "tiltcal-records: 没有运行 " << p.operands[0] << "\n";
        return 1;
    }
    if (p.has("--as-file")) {
        const std::string bytes = store::runFileBytes(*d);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    } else {
        printRun(out, *d, json, checks);
    }
    return 0;
}

// --verdict as its key ("pass", "fail", "incomplete"); run() has refused any other value.
std::optional<std::string> verdictOf(const Parsed& p) {
    const auto v = p.value("--verdict");
    return v ? verdictOption(*v) : std::nullopt;
}

// find and runs: the runs' checks, and only the runs of `verdict` when one is asked for.
bool keepVerdict(const CheckLookup& lookup, const std::optional<std::string>& verdict,
                 std::vector<store::RunSummary>& runs, RunChecks& checks) {
    std::vector<std::string> ids;
    for (const store::RunSummary& r : runs) {
        ids.push_back(r.runId);
    }
    if (!checksOf(lookup, ids, checks)) {
        return false;
    }
    if (verdict) {
        runs.erase(std::remove_if(runs.begin(), runs.end(),
                                  [&](const store::RunSummary& r) {
                                      const auto k = checks.find(r.runId);
                                      return k == checks.end() || k->second.run.verdict != *verdict;
                                  }),
                   runs.end());
    }
    return true;
}

// certificate: the run's, from whichever database found it.
int certificateOf(const Parsed& p, const store::RunDetail& d, const RunChecks& checks,
                  const std::optional<store::RunIdentity>& identity, std::ostream& out,
                  std::ostream& err) {
    const auto found = checks.find(d.summary.runId);
    return writeCertificate(d, found == checks.end() ? nullptr : &found->second, identity,
                            fs::u8path(*p.value("--output")), out, err);
}

std::optional<std::string> dateOption(const Parsed& p, const char* name, std::string& error) {
    const auto v = p.value(name);
    if (!v) {
        return std::nullopt;
    }
    const auto iso = store::isoDate(*v);
    if (!iso) {
        error = std::string("选项 ") + name + " 的日期无效：" + *v + "（应如 2024-3-7）";
    }
    return iso;
}

// The production date is stored as the sensor gave it: 2024-3-7.
std::optional<std::string> madeOption(const Parsed& p, std::string& error) {
    const auto v = p.value("--made");
    if (!v) {
        return std::nullopt;
    }
    const auto iso = store::isoDate(*v);
    if (!iso) {
        error = "选项 --made 的日期无效：" + *v + "（应如 2024-3-7）";
        return std::nullopt;
    }
    return std::to_string(std::atoi(iso->substr(0, 4).c_str())) + "-" +
           std::to_string(std::atoi(iso->substr(5, 2).c_str())) + "-" +
           std::to_string(std::atoi(iso->substr(8, 2).c_str()));
}

bool readFile(const fs::path& file, std::string& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// No --db and no database of the station: `why` says why.
int noDatabase(std::ostream& err, const std::string& why) {
    err << "tiltcal-records: " << (why.empty() ? std::string("没有记录库") : why)
        << "；用 --db 指定记录库，或用 --line 问线路服务器\n";
    return 1;
}

int failedDatabase(std::ostream& err, const store::StoreStatus& st) {
    err << "tiltcal-records: 记录库“" << st.file.u8string() << "”无法打开：" << st.reason << "\n";
    return 1;
}

int failedQuery(std::ostream& err, const SqlError& e) {
    std::string reason, advice;
    store::describe(e, reason, advice);
    err << "tiltcal-records: 读记录库失败：" << reason << "\n";
    return 1;
}

}  // namespace

void table(std::ostream& out, const std::vector<std::string>& heads,
           const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(heads.size());
    for (std::size_t c = 0; c < heads.size(); ++c) {
        widths[c] = displayWidth(heads[c]);
        for (const auto& r : rows) {
            widths[c] = std::max(widths[c], displayWidth(r[c]));
        }
    }
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string s;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            s += cells[c];
            if (c + 1 < cells.size()) {
                s += std::string(widths[c] - displayWidth(cells[c]) + 2, ' ');
            }
        }
        out << s << "\n";
    };
    line(heads);
    for (const auto& r : rows) {
        line(r);
    }
}

std::string jsonString(const std::string& s) {
    std::string o = "\"";
    for (const unsigned char c : s) {
        switch (c) {
            case '"':
                o += "\\\"";
                break;
            case '\\':
                o += "\\\\";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            case '\t':
                o += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    o += buf;
                } else {
                    o += static_cast<char>(c);
                }
        }
    }
    return o + "\"";
}

std::string usageText() {
    std::string s;
    for (const Command& c : kCommands) {
        s += std::string(s.empty() ? "用法: " : "      ") + "tiltcal-records [--db 文件] " +
             c.name + (std::string(c.synopsis).empty() ? "" : " ") + c.synopsis + "\n";
    }
    return s;
}

std::string helpText() {
    std::string s = "用法: tiltcal-records [--db 文件] 命令 [选项]\n";
    // Short lines, each ending in a blank or punctuation: the manual page is made from this
    // text, and a line of Chinese without a break longer than the page cannot be set.
    s += "\n查本工位的记录库：哪些运行记录了某个传感器，\n"
         "在哪个工位、哪天，角度多少；导出、核对出厂记录，\n"
         "导入旧的出厂记录。只读打开记录库（import 除外），\n"
         "不需要显示器。\n\n命令:\n";
    for (const Command& c : kCommands) {
        s += "  " + std::string(c.name) + (std::string(c.synopsis).empty() ? "" : " ") +
             c.synopsis + "\n        " + c.help + "\n";
    }
    s += "\n选项:\n";
    std::size_t width = 0;
    const auto column = [](const Option& o) {
        return std::string(o.name) + (o.valueName ? std::string(" ") + o.valueName : "");
    };
    for (const Option& o : kOptions) {
        width = std::max(width, displayWidth(column(o)));
    }
    for (const Option& o : kOptions) {
        const std::string c = column(o);
        s += "  " + c + std::string(width + 2 - displayWidth(c), ' ') + o.help;
        if (std::string(o.commands) != "*") {
            s += std::string("（") + o.commands + "）";
        }
        s += "\n";
    }
    s += "\n日期按本地时间，写作 2024-3-7。\n运行号可只写开头几位，只要不与别的运行相同。\n"
         "\n退出状态: 0 正常；1 没有找到、核对不通过或记录库无法读取；2 命令或选项有误。\n";
    return s;
}

namespace {

void printStations(std::ostream& out, const std::vector<line_server::StationSummary>& stations,
                   bool json) {
    if (json) {
        out << "[";
        for (std::size_t i = 0; i < stations.size(); ++i) {
            const auto& s = stations[i];
            out << (i ? ",\n " : "") << "{\"station\": " << jsonString(s.name)
                << ", \"id\": " << jsonString(s.stationId) << ", \"host\": " << jsonString(s.host)
                << ", \"last_upload\": " << jsonOpt(s.lastUpload) << ", \"runs\": " << s.runs
                << ", \"runs_waiting\": " << s.runsWaiting
                << ", \"oldest_waiting\": " << jsonOpt(s.oldestWaiting)
                << ", \"login\": " << jsonOpt(s.login) << "}";
        }
        out << "]\n";
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& s : stations) {
        rows.push_back({s.name, s.host, textOpt(s.login), textOpt(s.lastUpload),
                        std::to_string(s.runs), std::to_string(s.runsWaiting),
                        textOpt(s.oldestWaiting)});
    }
    // What a station said (its waiting runs) holds as of when it last spoke.
    table(out, {"工位", "主机", "登录名", "最近联系", "运行", "当时等待上传", "最早等待"}, rows);
}

int failedServer(std::ostream& err, const line_server::ServerSession& conn) {
    err << "tiltcal-records: " << conn.error() << "\n";
    return 1;
}

// The questions asked of the line server: the same answers as a station's database gives,
// for every station of the line.
int askLineServer(line_server::ServerSession& conn, const Parsed& p, const store::RunFilter& filter,
                  const std::string& encoding, std::ostream& out, std::ostream& err) {
    const std::string& cmd = p.command;
    const bool json = p.has("--json");
    const CheckLookup checksOnServer = [&conn](const std::string& runId,
                                               std::optional<store::CheckRunRow>& run,
                                               std::vector<store::CheckLineRow>& lines) {
        return conn.checkOfRun(runId, run, lines);
    };
    if (cmd == "migrate") {
        const line_server::ServerMigrationOutcome o = conn.migrate();
        if (!o.ok) {
            err << "tiltcal-records: 升级线路服务器失败（未改动任何表）：" << o.error << "\n";
            return 1;
        }
        if (o.from == o.to) {
            out << "线路服务器已是版本 " << o.to << "（本程序需要 " << conn.schemaVersion()
                << "），无需升级。\n";
        } else {
            out << "线路服务器已从版本 " << o.from << " 升级到 " << o.to << "。\n";
        }
        return 0;
    }
    if (cmd == "bind") {
        const std::string login = *p.value("--login");
        const std::string station = *p.value("--station-id");
        if (!conn.bindLogin(login, station))
            return failedServer(err, conn);
        out << "登录名 " << login << " 已绑定到工位号 " << station
            << "；它只能上传这个工位的记录。\n";
        return 0;
    }
    if (cmd == "stations") {
        std::vector<line_server::StationSummary> stations;
        if (!conn.stations(stations))
            return failedServer(err, conn);
        printStations(out, stations, json);
        return stations.empty() ? 1 : 0;
    }
    if (cmd == "find" || cmd == "runs") {
        std::vector<store::RunSummary> runs;
        const bool ok = cmd == "find" ? conn.findRuns(filter, runs) : conn.listRuns(filter, runs);
        RunChecks checks;
        if (!ok || !keepVerdict(checksOnServer, verdictOf(p), runs, checks))
            return failedServer(err, conn);
        printRuns(out, runs, json, cmd == "find", checks);
        return runs.empty() ? 1 : 0;
    }
    if (cmd == "yield") {
        std::vector<store::JudgedRun> judged;
        if (!conn.judgedRuns(*filter.from, *filter.to, filter.station, judged))
            return failedServer(err, conn);
        return printYield(judged, json, out);
    }
    if (cmd == "show" || cmd == "certificate") {
        std::optional<store::RunDetail> d;
        bool ambiguous = false;
        if (!conn.showRun(p.operands[0], d, ambiguous))
            return failedServer(err, conn);
        if (ambiguous) {
            return usage(err, "运行号 " + p.operands[0] + " 不止对应一次运行，请多写几位");
        }
        RunChecks checks;
        if (d && !checksOf(checksOnServer, {d->summary.runId}, checks))
            return failedServer(err, conn);
        if (cmd == "certificate" && d) {
            std::optional<store::RunIdentity> identity;
            if (!conn.lastIdentity(d->summary.runId, identity))
                return failedServer(err, conn);
            return certificateOf(p, *d, checks, identity, out, err);
        }
        return printShown(p, d, json, out, err, checks);
    }
    // export
    const int status = exportCsv(
        out, encoding, [&](const ExportSink& each) { return conn.exportLines(filter, each); });
    return status < 0 ? failedServer(err, conn) : status;
}

// sync: one upload pass now, on this thread, as the console's uploader would make it.
int syncNow(const line_server::Api& api, const fs::path& database, const std::string& server,
            bool json, std::ostream& out, std::ostream& err) {
    line_server::UploaderConfig config;
    config.database = database;
    config.conninfo = server;
    const std::unique_ptr<line_server::UploadService> uploader = api.makeUploader(config);
    const line_server::UploadPass pass = uploader->syncOnce();
    const line_server::UploadStatus status = uploader->status();
    if (json) {
        out << "{\"ok\": " << (pass.ok ? "true" : "false") << ", \"uploaded\": " << pass.uploaded
            << ", \"waiting\": " << pass.waiting << ", \"set_aside\": " << pass.setAside
            << ", \"error\": " << (pass.ok ? std::string("null") : jsonString(pass.error)) << "}\n";
    } else if (pass.ok) {
        out << "已上传 " << pass.uploaded << " 次运行；还等待上传的：" << pass.waiting << "。\n";
    }
    if (!json) {
        for (const auto& r : status.setAside) {
            out << "已搁置：运行 " << r.runId << "（" << r.startedLocal << " 开始）：" << r.reason
                << (r.serverText.empty() ? "" : "（服务器：" + r.serverText + "）") << "\n";
        }
    }
    if (!pass.ok) {
        err << "tiltcal-records: 上传失败（记录留在本工位，稍后再传）：" << pass.error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, const fs::path& defaultDatabase, std::ostream& out,
        std::ostream& err, const std::string& defaultServer, const std::string& whyNoDatabase) {
    const Parsed p = parse(args);
    if (p.has("--help")) {
        out << helpText();
        return 0;
    }
    if (p.has("--version")) {
        out << "tiltcal-records " TILTCAL_VERSION "\n";
        return 0;
    }
    if (!p.error.empty()) {
        return usage(err, p.error);
    }
    std::string error;
    store::RunFilter filter;
    if (const auto v = p.value("--serial")) {
        char* end = nullptr;
        const long long n = std::strtoll(v->c_str(), &end, 10);
        if (v->empty() || *end != '\0' || n < 0 || n > 65535) {
            return usage(err, "序列号须为 0 到 65535 的整数：" + *v);
        }
        filter.serial = n;
    }
    filter.made = madeOption(p, error);
    filter.from = dateOption(p, "--from", error);
    filter.to = dateOption(p, "--to", error);
    filter.station = p.value("--station");
    if (!error.empty()) {
        return usage(err, error);
    }
    const bool json = p.has("--json");
    const std::string& cmd = p.command;
    if (cmd == "find" && !filter.serial) {
        return usage(err, "find 需要 --serial");
    }
    if (cmd == "bind" && (!p.has("--login") || !p.has("--station-id"))) {
        return usage(err, "bind 需要 --login 和 --station-id");
    }
    if ((cmd == "runs" || cmd == "yield") && (!filter.from || !filter.to)) {
        return usage(err, cmd + " 需要 --from 和 --to");
    }
    std::optional<std::string> verdict;
    if (const auto v = p.value("--verdict")) {
        verdict = verdictOption(*v);
        if (!verdict) {
            return usage(err, "判定须为 pass、fail 或 incomplete：" + *v);
        }
    }
    if (cmd == "certificate" && !p.has("--output")) {
        return usage(err, "certificate 需要 -o 文件.pdf");
    }
    std::string encoding = p.value("--encoding").value_or("utf-8");
    std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (cmd == "export") {
        if (!p.has("--csv")) {
            return usage(err, "export 需要 --csv");
        }
        if (encoding != "utf-8" && encoding != "utf8" && encoding != "gbk" && encoding != "cp936") {
            return usage(err, "未知编码 " + encoding + "（可用 utf-8 或 gbk）");
        }
    }
    if (cmd == "verify" && !p.has("--factory-record")) {
        return usage(err, "verify 需要 --factory-record");
    }

    const fs::path file = p.value("--db") ? fs::u8path(*p.value("--db")) : defaultDatabase;
    std::optional<std::string> server = p.value("--server");
    if (!server && (p.has("--line") || cmd == "stations" || cmd == "sync" || cmd == "migrate" ||
                    cmd == "bind")) {
        if (defaultServer.empty()) {
            return usage(err, (p.has("--line") ? std::string("--line") : cmd) +
                                  " 需要线路服务器：写 --server 连接串，或在配置文件写 [records] "
                                  "server=");
        }
        server = defaultServer;
    }
    if (server && cmd != "status") {
        // libpq is loaded only here: the station's own questions never map it.
        std::string why;
        const line_server::Api* api = line_server::loadPlugin(why);
        if (api == nullptr) {
            err << "tiltcal-records: " << why << "\n";
            return 1;
        }
        if (cmd == "sync") {
            if (file.empty()) {
                return noDatabase(err, whyNoDatabase);
            }
            return syncNow(*api, file, *server, json, out, err);
        }
        const std::unique_ptr<line_server::ServerSession> conn = api->connect(*server, why);
        if (!conn) {
            err << "tiltcal-records: " << why << "\n";
            return 1;
        }
        return askLineServer(*conn, p, filter, encoding, out, err);
    }
    if (file.empty()) {
        return noDatabase(err, whyNoDatabase);
    }
    store::RecordStore db;
    const store::StoreStatus st =
        db.open(file, cmd == "import" || cmd == "retry" ? store::RecordStore::Mode::ReadWrite
                                                        : store::RecordStore::Mode::ReadOnly);
    if (st.state == store::StoreState::Unavailable || st.state == store::StoreState::Closed) {
        return failedDatabase(err, st);
    }

    if (cmd == "import") {
        if (st.state == store::StoreState::TooNew) {
            err << "tiltcal-records: " << st.reason << "；不能导入\n";
            return 1;
        }
        const fs::path source = fs::u8path(p.operands[0]);
        if (const std::string why = store::notImportable(source); !why.empty()) {
            err << "tiltcal-records: 无法导入“" << p.operands[0] << "”：" << why << "\n";
            return 1;
        }
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            err << "tiltcal-records: 无法读取“" << p.operands[0] << "”\n";
            return 1;
        }
        store::ImportResult r;
        if (SqlError e = store::importFactoryRecord(db, in, r); !e.ok()) {
            return failedQuery(err, e);
        }
        if (json) {
            out << "{\"runs\": " << r.runs << ", \"lines\": " << r.lines
                << ", \"skipped_runs\": " << r.skippedRuns << ", \"unreadable\": " << r.unreadable
                << ", \"refused_lines\": " << r.refusedLines << ", \"refused\": [";
            for (std::size_t i = 0; i < r.refused.size(); ++i) {
                out << (i ? ", " : "") << "{\"line\": " << r.refused[i].fileLine
                    << ", \"why\": " << jsonString(r.refused[i].why) << "}";
            }
            out << "]}\n";
        } else {
            out << "已导入 " << r.runs << " 次运行、" << r.lines << " 行；已在记录库中而跳过 "
                << r.skippedRuns << " 次运行；无法识别的行 " << r.unreadable << " 行";
            if (r.refusedLines > 0) {
                out << "；日期或时间不存在而未导入的行 " << r.refusedLines << " 行";
            }
            out << "。\n";
            for (const auto& refused : r.refused) {
                out << "  第 " << refused.fileLine << " 行未导入：" << refused.why << "\n";
            }
            if (r.refusedLines > static_cast<std::int64_t>(r.refused.size())) {
                out << "  ……另有 " << r.refusedLines - static_cast<std::int64_t>(r.refused.size())
                    << " 行\n";
            }
        }
        return 0;
    }

    return db.withConnection([&](Connection& c) -> int {
        if (cmd == "find" || cmd == "runs") {
            std::vector<store::RunSummary> runs;
            const SqlError e =
                cmd == "find" ? store::findRuns(c, filter, runs) : store::listRuns(c, filter, runs);
            if (!e.ok()) {
                return failedQuery(err, e);
            }
            SqlError failure;
            RunChecks checks;
            if (!keepVerdict(localChecks(c, failure), verdict, runs, checks)) {
                return failedQuery(err, failure);
            }
            printRuns(out, runs, json, cmd == "find", checks);
            return runs.empty() ? 1 : 0;
        }
        if (cmd == "yield") {
            std::vector<store::JudgedRun> judged;
            if (SqlError e = store::judgedRuns(c, *filter.from, *filter.to, filter.station, judged);
                !e.ok()) {
                return failedQuery(err, e);
            }
            return printYield(judged, json, out);
        }
        if (cmd == "show" || cmd == "certificate") {
            std::optional<store::RunDetail> d;
            if (SqlError e = store::showRun(c, p.operands[0], d); !e.ok()) {
                if (e.text == "ambiguous") {
                    return usage(err, "运行号 " + p.operands[0] + " 不止对应一次运行，请多写几位");
                }
                return failedQuery(err, e);
            }
            SqlError failure;
            RunChecks checks;
            if (d && !checksOf(localChecks(c, failure), {d->summary.runId}, checks)) {
                return failedQuery(err, failure);
            }
            if (cmd == "certificate" && d) {
                std::optional<store::RunIdentity> identity;
                if (SqlError e = store::lastIdentity(c, d->summary.runId, identity); !e.ok()) {
                    return failedQuery(err, e);
                }
                return certificateOf(p, *d, checks, identity, out, err);
            }
            return printShown(p, d, json, out, err, checks);
        }
        if (cmd == "export") {
            SqlError failure;
            const int status = exportCsv(out, encoding, [&](const ExportSink& each) {
                failure = store::exportLines(c, filter, each);
                return failure.ok();
            });
            return status < 0 ? failedQuery(err, failure) : status;
        }
        if (cmd == "verify") {
            const std::string name = *p.value("--factory-record");
            std::string bytes;
            if (!readFile(fs::u8path(name), bytes)) {
                err << "tiltcal-records: 无法读取“" << name << "”\n";
                return 1;
            }
            store::VerifyResult r;
            if (SqlError e = store::verifyFactoryRecord(c, bytes, r); !e.ok()) {
                return failedQuery(err, e);
            }
            if (json) {
                out << "{\"ok\": " << (r.missing ? "false" : "true")
                    << ", \"checked\": " << r.checked << ", \"missing\": "
                    << (r.missing ? "{\"run\": " + jsonString(r.missing->runId) +
                                        ", \"line\": " + std::to_string(r.missing->lineNo) + "}"
                                  : std::string("null"))
                    << "}\n";
            } else if (r.missing) {
                out << "核对不通过：运行 " << r.missing->runId << " 的第 " << r.missing->lineNo
                    << " 行（" << r.missing->dateText << " " << r.missing->timeText << "）不在“"
                    << name << "”中，或顺序不对；在它之前的 " << r.checked << " 行一致。\n";
            } else {
                out << "核对通过：记录库记为已写进出厂记录的 " << r.checked << " 行都在“" << name
                    << "”中，顺序和字节都一致。\n";
            }
            return r.missing ? 1 : 0;
        }
        if (cmd == "retry") {
            bool found = false;
            bool ambiguous = false;
            std::string runId;
            if (SqlError e = line_server::retrySetAside(c, p.operands[0], found, ambiguous, runId);
                !e.ok()) {
                return failedQuery(err, e);
            }
            if (ambiguous) {
                return usage(err,
                             "运行号 " + p.operands[0] + " 不止对应一次搁置的运行，请多写几位");
            }
            if (!found) {
                err << "tiltcal-records: 没有搁置的运行 " << p.operands[0] << "\n";
                return 1;
            }
            out << "运行 " << runId
                << " 不再搁置：控制台的上传（或 tiltcal-records sync）会重新上传它。\n";
            return 0;
        }
        // status
        std::vector<line_server::SetAsideRun> setAside;
        if (SqlError e = line_server::setAsideRuns(c, setAside); !e.ok()) {
            return failedQuery(err, e);
        }
        store::DatabaseState s;
        if (SqlError e = store::databaseState(c, s); !e.ok()) {
            return failedQuery(err, e);
        }
        if (json) {
            out << "{\"file\": " << jsonString(file.u8string()) << ", \"version\": " << s.version
                << ", \"program_version\": " << store::schemaVersion()
                << ", \"stations\": " << s.stations << ", \"runs\": " << s.runs
                << ", \"lines\": " << s.lines << ", \"lines_waiting\": " << s.linesWaiting
                << ", \"runs_not_uploaded\": " << s.runsUploadWaiting
                << ", \"last_run_start\": " << jsonOpt(s.lastRunStart) << ", \"set_aside\": [";
            for (std::size_t i = 0; i < setAside.size(); ++i) {
                out << (i ? ", " : "") << "{\"run\": " << jsonString(setAside[i].runId)
                    << ", \"start\": " << jsonString(setAside[i].startedLocal)
                    << ", \"reason\": " << jsonString(setAside[i].reason)
                    << ", \"server_text\": " << jsonString(setAside[i].serverText) << "}";
            }
            out << "]}\n";
        } else {
            out << "记录库：" << file.u8string() << "\n";
            out << "版本：" << s.version << "（本程序 " << store::schemaVersion() << "）"
                << (s.version > store::schemaVersion() ? "，版本过新，只读" : "") << "\n";
            out << "工位：" << s.stations << "\n运行：" << s.runs << "\n记录行：" << s.lines
                << "\n等待写进出厂记录的行：" << s.linesWaiting << "\n未上传的运行："
                << s.runsUploadWaiting << "\n最近一次运行开始：" << textOpt(s.lastRunStart) << "\n";
            for (const auto& r : setAside) {
                out << "线路服务器拒收而搁置的运行 " << r.runId << "（" << r.startedLocal
                    << " 开始）：" << r.reason
                    << (r.serverText.empty() ? "" : "（服务器：" + r.serverText + "）") << "\n";
            }
        }
        return 0;
    });
}

}  // namespace tiltcal::recordscli
