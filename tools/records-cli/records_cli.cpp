// SPDX-License-Identifier: MIT
// tiltcal-records' two tables, the commands and the options, and what every command shares: the
// parse, the help made from the tables, the checks of the options, and the choice between the
// station database and the line server. A command's own work is its row's functions
// (commands.h), so that adding one is a row and its functions, never another branch here.
#include "records_cli.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "check_commands.h"
#include "commands.h"
#include "line_server/plugin.h"
#include "options/options.h"
#include "output.h"
#include "store/store.h"

#ifndef TILTCAL_VERSION
#error "TILTCAL_VERSION is set by the build (the project's version)"
#endif

namespace tiltcal::recordscli {

namespace fs = std::filesystem;
using store::SqlError;

namespace {

// What a command needs beyond the options every command shares: a usage error, or empty.
using Check = std::string (*)(const Request& r);

// run() calls these checks after filterOf, so a malformed --serial has already been refused and an
// unset serial here means that none was given.
std::string needsSerial(const Request& r) {
    return r.filter.serial ? "" : "find 需要 --serial";
}
// Both ends are required, unlike export, whose check leaves the days optional.
std::string needsDays(const Request& r) {
    return r.filter.from && r.filter.to ? "" : r.args.command + " 需要 --from 和 --to";
}
std::string needsDaysAndVerdict(const Request& r) {
    if (std::string why = needsDays(r); !why.empty()) {
        return why;
    }
    // run() sets r.verdict only for a word that verdictOption knows, so a value given without a
    // verdict is an unknown word. No --verdict at all passes.
    const auto v = r.args.value("--verdict");
    return v && !r.verdict ? "判定须为 pass、fail 或 incomplete：" + *v : "";
}
std::string needsOutput(const Request& r) {
    return r.args.has("--output") ? "" : "certificate 需要 -o 文件.pdf";
}
std::string needsCsvAndEncoding(const Request& r) {
    if (!r.args.has("--csv")) {
        return "export 需要 --csv";
    }
    // Already in lower case and filled in by run(), so "GBK" passes, and so does a command line
    // without --encoding.
    const std::string& e = r.encoding;
    return e == "utf-8" || e == "utf8" || e == "gbk" || e == "cp936"
               ? ""
               : "未知编码 " + e + "（可用 utf-8 或 gbk）";
}
std::string needsFactoryRecord(const Request& r) {
    return r.args.has("--factory-record") ? "" : "verify 需要 --factory-record";
}
std::string needsLoginAndStation(const Request& r) {
    return r.args.has("--login") && r.args.has("--station-id")
               ? ""
               : "bind 需要 --login 和 --station-id";
}

// What parse() wants after the command: nothing, or exactly one operand. Run and File differ in
// the message when it is missing.
enum class Operand { None, Run, File };
constexpr store::RecordStore::Mode kRead = store::RecordStore::Mode::ReadOnly;
// import and retry carry this mode; the other rows carry kRead.
constexpr store::RecordStore::Mode kWrite = store::RecordStore::Mode::ReadWrite;
// Where a command is asked: the line server alone, or the station database unless a line
// server is named (--server, --line) and the command has an OnServer.
constexpr bool kServerOnly = true;
constexpr bool kEitherDatabase = false;

// The commands: one row each, in the order --help lists them.
struct Command {
    // Matched as written by commandNamed and by the words of Option::commands, so renaming a
    // command means changing both tables.
    const char* name;
    const char* synopsis;  // after the command's name
    const char* help;
    Operand operand;
    // When true, run() falls back on the configured server. Such a row must have an onServer, or
    // run() would go on to call its null atStation.
    bool serverOnly;                // kServerOnly or kEitherDatabase
    // Read by askStation alone, so it has no effect in a row that is the line server's.
    store::RecordStore::Mode mode;  // how the station database is opened
    Check check;                    // nullptr: nothing beyond the shared options
    AtStation atStation;            // nullptr: the line server's alone
    OnServer onServer;              // nullptr: the station database's alone
};

const Command kCommands[] = {
    {"find", "--serial 序列号 [--made 日期]",
     "这个传感器的运行，最新的在前：工位、开始、行数、生产日期、判定", Operand::None,
     kEitherDatabase, kRead, needsSerial, findAtStation, findOnServer},
    {"runs", "--from 日期 --to 日期 [--station 名称] [--verdict 判定]",
     "这段日子里开始的运行（--verdict fail：只要不合格的）", Operand::None, kEitherDatabase, kRead,
     needsDaysAndVerdict, runsAtStation, runsOnServer},
    {"show", "运行 [--as-file]", "一次运行和它的记录行、判定（运行号可只写开头几位）", Operand::Run,
     kEitherDatabase, kRead, nullptr, showAtStation, showOnServer},
    {"yield", "--from 日期 --to 日期 [--station 名称]",
     "每个工位每天的检验：传感器数、首次合格、复检合格、不合格", Operand::None, kEitherDatabase,
     kRead, needsDays, yieldAtStation, yieldOnServer},
    {"certificate", "运行 -o 文件.pdf", "这次运行的检验证书（PDF，与工位在运行结束时写的相同）",
     Operand::Run, kEitherDatabase, kRead, needsOutput, certificateAtStation, certificateOnServer},
    {"export", "--csv [筛选] [--encoding gbk]",
     "每个记录行一行的 CSV，角度是数值；筛选可用 --serial、--made、--from、--to、--station",
     Operand::None, kEitherDatabase, kRead, needsCsvAndEncoding, exportAtStation, exportOnServer},
    {"verify", "--factory-record 文件",
     "核对：记录库记为已写进出厂记录的每一行都按顺序、逐字节在文件里", Operand::None,
     kEitherDatabase, kRead, needsFactoryRecord, verifyAtStation, nullptr},
    {"import", "文件", "把已有的出厂记录导入记录库（标为导入），让历史从记录库之前开始",
     Operand::File, kEitherDatabase, kWrite, nullptr, importAtStation, nullptr},
    {"status", "", "记录库的文件、版本、运行数、等待写入的行", Operand::None, kEitherDatabase,
     kRead, nullptr, statusAtStation, nullptr},
    {"stations", "[--server 连接串]",
     "线路服务器上的每个工位：最近一次上传、运行数、还等待上传的运行", Operand::None, kServerOnly,
     kRead, nullptr, nullptr, stationsOnServer},
    {"sync", "[--server 连接串]", "现在把本工位等待上传的运行传到线路服务器，并说传了多少",
     Operand::None, kServerOnly, kRead, nullptr, nullptr, syncOnServer},
    {"migrate", "[--server 连接串]",
     "把线路服务器的表升级到本程序的版本（一个事务，带咨询锁；比本程序新的不动）；由数据库的所有者"
     "执行，建立角色 tiltcal_station 和 tiltcal_reader",
     Operand::None, kServerOnly, kRead, nullptr, nullptr, migrateOnServer},
    {"bind", "--login 登录名 --station-id 工位号 [--server 连接串]",
     "在工位第一次上传之前，把工位的登录名绑定到它的工位号（数据库所有者执行）", Operand::None,
     kServerOnly, kRead, needsLoginAndStation, nullptr, bindOnServer},
    {"retry", "运行", "线路服务器拒收而搁置的运行，修正后重新上传（运行号可只写开头几位）",
     Operand::Run, kEitherDatabase, kWrite, nullptr, retryAtStation, nullptr},
};

// Null for an unknown name, which parse() turns into a usage error. The pointer is into the
// constant table, so it stays valid for the whole run.
const Command* commandNamed(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

// The options: one row each; the parse takes exactly these, --help lists them in this order.
struct Option {
    // Also the key in Parsed::given, so lookups such as value("--serial") must spell it exactly
    // like this.
    const char* name;
    const char* shortName;  // nullptr: none
    const char* valueName;  // nullptr: a switch
    const char* help;
    // parse() refuses the option with a command that is not listed here, so a new command must be
    // added to each option it takes.
    const char* commands;  // the commands it belongs to, blank-separated; "*" all
};

const std::vector<Option> kOptions = {
    {"--help", "-h", nullptr, "显示本说明并退出", "*"},
    {"--version", nullptr, nullptr, "显示版本号并退出", "*"},
    {"--db", nullptr, "文件",
     "使用这个记录库（默认本工位的：配置文件 [records] database=，否则 C 盘 "
     "tiltcal/records.sqlite3）",
     "*"},
    {"--json", nullptr, nullptr, "以 JSON 输出（UTF-8）",
     "find runs show verify import status stations sync yield"},
    {"--login", nullptr, "登录名", "工位在线路服务器上的登录名（tiltcal_station 的成员）", "bind"},
    {"--station-id", nullptr, "工位号", "工位号（工位记录库旁 station-id 文件里的）", "bind"},
    {"--serial", nullptr, "序列号", "传感器序列号，0 到 65535", "find export"},
    {"--made", nullptr, "日期", "生产日期，如 2024-3-7", "find export"},
    {"--from", nullptr, "日期", "从这天起（含），本地日期，如 2024-3-1", "runs export yield"},
    {"--to", nullptr, "日期", "到这天止（含）", "runs export yield"},
    {"--station", nullptr, "名称", "只要这个工位的（配置文件 [station] name=）",
     "runs export yield"},
    {"--verdict", nullptr, "判定",
     "只要这个判定的运行：pass（合格）、fail（不合格）或 incomplete（未完成）", "runs"},
    {"--output", "-o", "文件", "写到这个文件（也可写 -o）", "certificate"},
    {"--as-file", nullptr, nullptr, "原样输出这次运行写进出厂记录的字节（代码页 936）", "show"},
    {"--csv", nullptr, nullptr, "CSV 格式（必须写明）", "export"},
    {"--encoding", nullptr, "编码", "utf-8（默认，带字节顺序标记，供电子表格打开）或 gbk",
     "export"},
    {"--factory-record", nullptr, "文件", "要核对的出厂记录文件", "verify"},
    {"--server", nullptr, "连接串",
     "问线路服务器（libpq 连接串，如 host=lineserver dbname=tiltcal；密码放在 ~/.pgpass），"
     "答全线的；stations、sync、migrate 不写时用配置文件 [records] server=",
     "find runs show export status stations sync migrate bind yield certificate"},
    {"--line", nullptr, nullptr, "问配置文件 [records] server= 的线路服务器，答全线的",
     "find runs show export status yield certificate"},
};

bool belongs(const Option& o, const std::string& command) {
    if (std::string(o.commands) == "*") {
        return true;
    }
    // Split at blanks and compared word by word, so a part of a command's name does not match.
    std::istringstream in(o.commands);
    std::string c;
    while (in >> c) {
        if (c == command) {
            return true;
        }
    }
    return false;
}

// Checks in two stages: each word against kOptions as it is read, then, with the command known,
// whether the options and the operand count fit it. The first error ends the parse and stays in
// p.error beside what was read so far; run() decides what to do with it.
Parsed parse(const std::vector<std::string>& args) {
    Parsed p;
    options::Reader reader(args, kOptions);
    for (options::Found<Option> found; reader.next(found);) {
        switch (found.kind) {
            case options::Kind::Option:
                // Filed under the row's long name, so -o is found as --output. When an option is
                // repeated, the last value wins.
                p.given[found.row->name] = found.value;
                break;
            case options::Kind::Operand:
                // The first word that is no option is the command, even after options: `--db
                // a.sqlite3 show 12ab` gives the command show and the operand 12ab.
                if (p.command.empty()) {
                    p.command = found.text;
                } else {
                    p.operands.push_back(found.text);
                }
                break;
            // Errors return at once but keep what is in p.given. run() looks for --help before the
            // error, so `--help --bogus` prints the help, while `--bogus --help` is a usage error.
            case options::Kind::Unknown:
                p.error = "未知选项 " + found.name;
                return p;
            case options::Kind::ValueToSwitch:
                p.error = "选项 " + found.name + " 不带值";
                return p;
            case options::Kind::MissingValue:
                p.error = "选项 " + found.name + " 缺少值";
                return p;
        }
    }
    // Both are answered without a command, so the tests of command, options and operands are
    // passed over.
    if (p.has("--help") || p.has("--version")) {
        return p;
    }
    if (p.command.empty()) {
        p.error = "缺少命令";
        return p;
    }
    const Command* command = commandNamed(p.command);
    if (command == nullptr) {
        p.error = "未知命令 " + p.command;
        return p;
    }
    // Waits for the end of the loop because options may stand before the command. The map is
    // sorted by name, so of several misplaced options the first in that order is reported, not the
    // first typed. Every key came from a row of kOptions, which the dereference relies on.
    for (const auto& [name, value] : p.given) {
        if (!belongs(*options::findRow(kOptions, name), p.command)) {
            p.error = "选项 " + name + " 不用于命令 " + p.command;
            return p;
        }
    }
    // Also the index of the first surplus operand: `show a b` allows 1, so operands[1], b, is the
    // one named.
    const std::size_t operands = command->operand == Operand::None ? 0 : 1;
    if (p.operands.size() > operands) {
        p.error = "多余的参数 " + p.operands[operands];
    } else if (p.operands.size() < operands) {
        p.error = command->operand == Operand::File ? "缺少要导入的文件" : "缺少运行号";
    }
    return p;
}

// Returns none both for an option not given and for a bad date; `error` tells them apart. It is
// written only for a bad date, so one string can serve several calls.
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
    // Cuts year, month and day from their fixed places and lets atoi drop the leading zeros:
    // 2024-03-07 becomes 2024, 3 and 7, joined as 2024-3-7.
    return std::to_string(std::atoi(iso->substr(0, 4).c_str())) + "-" +
           std::to_string(std::atoi(iso->substr(5, 2).c_str())) + "-" +
           std::to_string(std::atoi(iso->substr(8, 2).c_str()));
}

// --serial, --made, --from, --to and --station: a usage error, or empty.
std::string filterOf(const Parsed& p, store::RunFilter& filter) {
    if (const auto v = p.value("--serial")) {
        char* end = nullptr;
        const long long n = std::strtoll(v->c_str(), &end, 10);
        // An empty text needs its own test, as strtoll would return 0 with `end` at the
        // terminator, just like serial 0. "12a" stops at the a. A number beyond long long comes
        // back as its largest or smallest value and fails the range.
        if (v->empty() || *end != '\0' || n < 0 || n > 65535) {
            return "序列号须为 0 到 65535 的整数：" + *v;
        }
        filter.serial = n;
    }
    // Shared by the three dates: a good one leaves it alone and a bad one overwrites it, so when
    // --from and --to are both bad, --to is reported.
    std::string error;
    filter.made = madeOption(p, error);
    filter.from = dateOption(p, "--from", error);
    filter.to = dateOption(p, "--to", error);
    filter.station = p.value("--station");
    return error;
}

// Exit status 1, not 2: the command line was right, but the database could not be opened.
int failedDatabase(std::ostream& err, const store::StoreStatus& st) {
    err << "tiltcal-records: 记录库“" << st.file.u8string() << "”无法打开：" << st.reason << "\n";
    return 1;
}

int askServer(const Command& command, const std::string& server, const Request& r) {
    // libpq is loaded only here: the station's own questions never map it.
    std::string why;
    const line_server::Api* api = line_server::loadPlugin(why);
    // A null Api means the plugin did not load, with the reason in `why`. The command ends here
    // and does not fall back on the station database.
    if (api == nullptr) {
        r.err << "tiltcal-records: " << why << "\n";
        return 1;
    }
    // run() has tested onServer for null before coming here.
    return command.onServer(*api, server, r);
}

int askStation(const Command& command, const Request& r) {
    // Empty when --db was not given and the station has no database; whyNoDatabase carries the
    // reason from main().
    if (r.database.empty()) {
        return noDatabase(r.err, r.whyNoDatabase);
    }
    store::RecordStore db;
    const store::StoreStatus st = db.open(r.database, command.mode);
    // These two states end the command. Any other goes on, and `st` is handed over so that the
    // command can take it into account.
    if (st.state == store::StoreState::Unavailable || st.state == store::StoreState::Closed) {
        return failedDatabase(r.err, st);
    }
    return command.atStation(db, st, r);
}

}  // namespace

int usage(std::ostream& err, const std::string& why) {
    // The reason comes first, then the synopsis of every command, so the user sees what was wrong
    // and the forms that are accepted.
    err << "tiltcal-records: " << why << "\n" << usageText() << "详见 tiltcal-records --help\n";
    return 2;
}

// No --db and no database of the station: `why` says why.
int noDatabase(std::ostream& err, const std::string& why) {
    err << "tiltcal-records: " << (why.empty() ? std::string("没有记录库") : why)
        << "；用 --db 指定记录库，或用 --line 问线路服务器\n";
    return 1;
}

int failedQuery(std::ostream& err, const SqlError& e) {
    std::string reason, advice;
    store::describe(e, reason, advice);
    err << "tiltcal-records: 读记录库失败：" << reason << "\n";
    return 1;
}

int failedServer(std::ostream& err, const line_server::ServerSession& conn) {
    err << "tiltcal-records: " << conn.error() << "\n";
    return 1;
}

std::string usageText() {
    std::string s;
    for (const Command& c : kCommands) {
        // "用法: " takes six columns, four for the two characters and two for the colon and blank,
        // hence six blanks on later lines to keep them aligned. A command without a synopsis, such
        // as status, gets no blank after its name.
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
    // Two passes over the options: the first finds the widest left column, the second pads to it.
    // Widths are in terminal columns because the value names are Chinese: "--factory-record 文件" is
    // 16 + 1 + 4 = 21, so "--json" is followed by 21 + 2 - 6 = 17 blanks.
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
        // Options that belong to every command get no list of commands after their help.
        if (std::string(o.commands) != "*") {
            s += std::string("（") + o.commands + "）";
        }
        s += "\n";
    }
    s += "\n日期按本地时间，写作 2024-3-7。\n运行号可只写开头几位，只要不与别的运行相同。\n"
         "\n退出状态: 0 正常；1 没有找到、核对不通过或记录库无法读取；2 命令或选项有误。\n";
    return s;
}

// The order matters: help and version come before the parse error, and filter, verdict and
// encoding are filled in before the command's check, which reads them. Only then is a database
// chosen, so a wrong command line ends with 2 before anything is opened or loaded.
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
    // Positional, in the order of Request's fields; filter, verdict, encoding and database start
    // empty and are set below. The Request refers to p and whyNoDatabase, so both must live until
    // the command returns.
    Request r{p, {}, {}, {}, p.has("--json"), {}, whyNoDatabase, out, err};
    if (const std::string why = filterOf(p, r.filter); !why.empty()) {
        return usage(err, why);
    }
    // An unknown word leaves r.verdict unset without an error here; needsDaysAndVerdict compares
    // it with the option as typed and reports it.
    if (const auto v = p.value("--verdict")) {
        r.verdict = verdictOption(*v);
    }
    r.encoding = p.value("--encoding").value_or("utf-8");
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char may have.
    std::transform(r.encoding.begin(), r.encoding.end(), r.encoding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Cannot be null: parse() leaves an error for a missing or unknown command, and that has
    // returned above.
    const Command& command = *commandNamed(p.command);
    if (command.check != nullptr) {
        if (const std::string why = command.check(r); !why.empty()) {
            return usage(err, why);
        }
    }
    // --db replaces the station's own database for this call; u8path is needed because the
    // arguments are UTF-8.
    r.database = p.value("--db") ? fs::u8path(*p.value("--db")) : defaultDatabase;
    std::optional<std::string> server = p.value("--server");
    // --server wins even when --line is given too. `runs --line` and a bare `stations` take the
    // configured server, while a bare `runs` leaves `server` unset and asks the station.
    if (!server && (p.has("--line") || command.serverOnly)) {
        if (defaultServer.empty()) {
            return usage(err, (p.has("--line") ? std::string("--line") : p.command) +
                                  " 需要线路服务器：写 --server 连接串，或在配置文件写 [records] "
                                  "server=");
        }
        server = defaultServer;
    }
    // A server-only command has its server by now and an onServer in its row, so askStation is
    // reached only by rows that have an atStation.
    if (server && command.onServer != nullptr) {
        return askServer(command, *server, r);
    }
    return askStation(command, r);
}

}  // namespace tiltcal::recordscli
