// SPDX-License-Identifier: MIT
#include "cli/command_line.h"

#include <QTextStream>
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "options/options.h"
#include "serial/port_map.h"
#include "settings/program_settings.h"

#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

#ifndef TILTCAL_VERSION
#error "TILTCAL_VERSION is set by the build (the project's version)"
#endif

namespace tiltcal::cli {

namespace {

// The console's options. One row each; --help lists them in this order.
const std::vector<Option> kOptions = {
    {"--help", "-h", nullptr, "显示本说明并退出", Action::Help},
    {"--version", nullptr, nullptr, "显示版本号并退出", Action::Version},
#ifdef Q_OS_WIN
    {"--list-ports", nullptr, nullptr, "列出本机的 COM 串口：编号、说明、制造商，并退出",
     Action::ListPorts},
#else
    {"--list-ports", nullptr, nullptr,
     "列出本机的串口：编号、设备、by-id 名称、说明、本用户能否打开，并退出", Action::ListPorts},
#endif
    {"--trend", nullptr, nullptr, "启动时打开趋势图窗口（也可按 F2 或在主窗口右键打开）",
     Action::Window},
    {"--scan", nullptr, nullptr, "启动时打开查找传感器窗口（也可按 F3 或在主窗口右键打开）",
     Action::Window},
    {"--check", nullptr, nullptr,
     "启动时打开检验窗口（也可按 F4 或在主窗口右键打开；配置了检验计划时自动打开）",
     Action::Window},
    {"--scan-port", nullptr, "串口号",
     "不开窗口，在该串口上查找传感器，每找到一个输出一行；"
     "找到退出 0，没找到 1，选项有误 2，串口打不开 3",
     Action::Window},
    {"--rates", nullptr, "波特率,...", "与 --scan-port 一起：要查的波特率（默认六种）",
     Action::Window},
    {"--addresses", nullptr, "起-止", "与 --scan-port 一起：要查的地址（默认 0-255）",
     Action::Window},
};

// Qt's own options, passed on to QApplication as they are. Qt takes them with one dash or two.
struct QtOption {
    const char* name;  // without the dash
    bool takesValue;
    bool takesEquals;  // also written "-name=value"
};
// Row order does not matter: findQt compares whole names, or the name plus "=", so the style row
// cannot catch "-stylesheet=x".
const QtOption kQtOptions[] = {
    {"platform", true, false},        {"platformpluginpath", true, false},
    {"platformtheme", true, false},   {"plugin", true, false},
    {"qwindowgeometry", true, false}, {"qwindowtitle", true, false},
    {"qwindowicon", true, false},     {"geometry", true, false},
    {"title", true, false},           {"icon", true, false},
    {"display", true, false},         {"name", true, false},
    {"session", true, false},         {"style", true, true},
    {"stylesheet", true, true},       {"qmljsdebugger", true, true},
    {"reverse", false, false},        {"widgetcount", false, false},
    {"testability", false, false},    {"nograb", false, false},
    {"dograb", false, false},         {"sync", false, false},
};

// Qt's option for an argument, and whether it already holds its value ("-style=fusion").
const QtOption* findQt(const QString& typed, bool& valueInline) {
    valueInline = false;
    if (!typed.startsWith(QLatin1Char('-'))) {
        return nullptr;
    }
    // "-style" and "--style" both leave "style"; a lone "-" or "--" leaves an empty text, which
    // matches no row.
    const QString bare = typed.mid(typed.startsWith(QLatin1String("--")) ? 2 : 1);
    for (const QtOption& q : kQtOptions) {
        if (bare == QLatin1String(q.name)) {
            return &q;
        }
        // Only rows with takesEquals match this way: "-style=fusion" is taken with its value
        // inline, while "-platform=xcb" matches nothing and parse reports it as unknown.
        if (q.takesEquals && bare.startsWith(QLatin1String(q.name) + QLatin1Char('='))) {
            valueInline = true;
            return &q;
        }
    }
    return nullptr;
}

// Starts from a fresh result, so the options parse had gathered before the error are dropped.
CommandLine failed(const QString& why) {
    CommandLine c;
    c.outcome = CommandLine::Outcome::Error;
    c.error = why;
    return c;
}

// Forms the left column of --help, such as "-h, --help". usageText relies on the ", " between the
// two names, helpText on the length of the whole.
QString optionColumn(const Option& o) {
    QString s =
        o.shortName != nullptr ? QLatin1String(o.shortName) + QLatin1String(", ") : QString();
    s += QLatin1String(o.name);
    if (o.valueName != nullptr) {
        s += QLatin1Char(' ') + QString::fromUtf8(o.valueName);
    }
    return s;
}

#ifdef Q_OS_WIN
// The program is a windowed one: Windows gives it no console. Started with its output
// redirected (a pipe, a file) it has that handle and writes UTF-8 there, as on Linux; started
// from a console window without redirection it has none, and writes into the console it was
// started from (AttachConsole), in UTF-16 so that the Chinese shows whatever the code page.
HANDLE outputHandle(std::FILE* to) {
    const DWORD which = to == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    HANDLE handle = ::GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        ::GetFileType(handle) != FILE_TYPE_UNKNOWN) {
        return handle;
    }
    // Runs once, at the first call that finds no usable handle; later calls for stdout or stderr
    // share the result, a failure included.
    static HANDLE console = [] {
        // ERROR_ACCESS_DENIED means the process is attached to a console already, so CONOUT$ can
        // still be opened.
        if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) {
            return INVALID_HANDLE_VALUE;  // started from no console (the desktop): nowhere to write
        }
        // Read access is asked for as well because GetConsoleMode in print needs it. A failed open
        // gives INVALID_HANDLE_VALUE, the same answer as having no console.
        return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    }();
    return console;
}

// False when not every byte reached `to` (a full disk, a closed pipe, no console to write to);
// errno then says why, as the C library's writes say it.
bool print(std::FILE* to, const QString& text) {
    const HANDLE handle = outputHandle(to);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    DWORD mode = 0;
    DWORD written = 0;
    // GetConsoleMode succeeds only for a console, so its result picks the encoding: UTF-16 for the
    // screen, UTF-8 bytes for a pipe or a file.
    if (::GetConsoleMode(handle, &mode)) {
        const DWORD size = static_cast<DWORD>(text.size());
        if (::WriteConsoleW(handle, reinterpret_cast<const wchar_t*>(text.utf16()), size, &written,
                            nullptr) &&
            written == size) {
            return true;
        }
    } else {
        const QByteArray bytes = text.toUtf8();
        const DWORD size = static_cast<DWORD>(bytes.size());
        if (::WriteFile(handle, bytes.constData(), size, &written, nullptr) && written == size) {
            return true;
        }
    }
    // Read before another call can replace it. Only the causes printOutput has words for, a full
    // disk and a closed pipe, get an errno of their own; the rest become EIO.
    const DWORD why = ::GetLastError();
    errno = why == ERROR_DISK_FULL || why == ERROR_HANDLE_DISK_FULL ? ENOSPC
            : why == ERROR_NO_DATA || why == ERROR_BROKEN_PIPE      ? EPIPE
                                                                    : EIO;
    return false;
}
#else
// False when not every byte reached `to` (a full disk, a closed pipe, /dev/full).
bool print(std::FILE* to, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    const std::size_t size = static_cast<std::size_t>(bytes.size());
    // fwrite may only fill the stream's buffer, so a full count does not yet mean that the text
    // has left the program.
    const bool written = std::fwrite(bytes.constData(), 1, size, to) == size;
    // The flush stands first so that it runs even after a short write; a full device may show only
    // here.
    return std::fflush(to) == 0 && written && std::ferror(to) == 0;
}
#endif

// The output of --help, --version or --list-ports; exit status 1 when it could not be written.
int printOutput(const QString& text) {
    if (print(stdout, text)) {
        return 0;
    }
    // Saved at once, since the print to stderr below may change errno.
    const int why = errno;
    // A failure of this print is ignored; the exit status still reports the first one.
    print(stderr, QStringLiteral("tiltcal: 无法写出输出（%1）\n")
                      .arg(why == ENOSPC  ? QStringLiteral("设备已满")
                           : why == EPIPE ? QStringLiteral("管道已关闭")
                                          : QStringLiteral("错误 %1").arg(why)));
    return 1;
}

}  // namespace

// kOptions is filled while the program's globals are set up, so call this from main onwards, not
// from another file's global initialiser.
const std::vector<Option>& options() {
    return kOptions;
}

// An option not given and a switch that was given both yield an empty text; isSet tells them
// apart.
QString CommandLine::value(const QString& name) const {
    const auto it = given.find(name);
    return it == given.end() ? QString() : it->second;
}

// Returns at the first error but settles the other outcomes only after the last argument. So
// "--help --nosuch" gives Error, not Help, and "--list-ports --help" gives Help.
CommandLine parse(const QStringList& arguments) {
    std::vector<std::string> args;
    for (const QString& a : arguments) {
        args.push_back(a.toStdString());
    }
    CommandLine c;
    bool help = false;
    bool version = false;
    bool listPorts = false;
    options::Reader reader(std::move(args), kOptions);
    for (options::Found<Option> found; reader.next(found);) {
        const QString name = QString::fromStdString(found.name);
        const QString typed = QString::fromStdString(found.text);
        switch (found.kind) {
            case options::Kind::Option:
                // Keyed by the row's long name, so -h is stored as "--help". An option given twice
                // keeps its last value.
                c.given[QLatin1String(found.row->name)] = QString::fromStdString(found.value);
                help = help || found.row->action == Action::Help;
                version = version || found.row->action == Action::Version;
                listPorts = listPorts || found.row->action == Action::ListPorts;
                break;
            case options::Kind::ValueToSwitch:
                return failed(QStringLiteral("选项 %1 不带值").arg(name));
            case options::Kind::MissingValue:
                return failed(QStringLiteral("选项 %1 缺少值").arg(name));
            case options::Kind::Unknown: {
                // Qt's own, with its value; the whole argument, "-style=fusion" as it stands.
                bool valueInline = false;
                const QtOption* q = findQt(typed, valueInline);
                if (q == nullptr) {
                    return failed(QStringLiteral("未知选项 %1").arg(typed));
                }
                std::string qtValue;
                // The value in the next argument is taken here so that "fusion" of "-style fusion"
                // does not come up as a stray operand. Its presence is checked and the text
                // dropped: given holds no Qt options. With "-style=fusion" nothing further is
                // taken.
                if (q->takesValue && !valueInline && !reader.takeValue(qtValue)) {
                    return failed(QStringLiteral("选项 %1 缺少值").arg(typed));
                }
                break;
            }
            case options::Kind::Operand:
                // "-" alone is no option of ours and no Qt's either.
                return failed((typed.startsWith(QLatin1Char('-')) ? QStringLiteral("未知选项 %1")
                                                                  : QStringLiteral("多余的参数 %1"))
                                  .arg(typed));
        }
    }
    // With none of the three set the outcome stays Run, and the window's options are left in given
    // for the program to read.
    if (help) {
        c.outcome = CommandLine::Outcome::Help;
    } else if (version) {
        c.outcome = CommandLine::Outcome::Version;
    } else if (listPorts) {
        c.outcome = CommandLine::Outcome::ListPorts;
    }
    return c;
}

CommandLine parse(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    return parse(arguments);
}

QString usageText() {
    QString s = QStringLiteral("用法: tiltcal");
    for (const Option& o : kOptions) {
        // Turns "-h, --help" into "[-h|--help]". The comma in "波特率,..." stays, as no space follows
        // it; a placeholder containing ", " would be changed too.
        s += QStringLiteral(" [") +
             optionColumn(o).replace(QLatin1String(", "), QLatin1String("|")) + QLatin1Char(']');
    }
    return s + QStringLiteral(" [Qt 选项]\n");
}

QString helpText() {
    // The first pass finds the longest left column, the second pads each one to that plus two.
    // With the Linux or Windows rows the longest, such as "--scan-port 串口号", has 15 characters, so
    // the columns are padded to 17.
    int width = 0;
    for (const Option& o : kOptions) {
        width = std::max(width, static_cast<int>(optionColumn(o).size()));
    }
    QString s = usageText();
    s += QStringLiteral(
        "\n倾角传感器标定台：通过串口标定、测试双轴倾角传感器，显示每个读数，\n"
        "写数据记录和出厂记录。不带选项时打开窗口。\n\n选项:\n");
    for (const Option& o : kOptions) {
        s += QStringLiteral("  ") + optionColumn(o).leftJustified(width + 2) +
             QString::fromUtf8(o.help) + QLatin1Char('\n');
    }
    // From here on the text is fixed, not made from kOptions: a change to the paths, variables or
    // exit statuses it names must be repeated here by hand, in both platform branches where it
    // applies.
    s += QStringLiteral("\nQt 选项（原样交给 Qt），例如:\n");
#ifdef Q_OS_WIN
    s += QStringLiteral(
        "  -platform 名称  窗口系统插件（如 windows、offscreen）\n"
        "  -style 名称     界面风格\n"
        "\n串口:\n"
        "  串口号 n 即 COMn，设备管理器“端口 (COM 和 LPT)”中所列的端口。USB 串口的 COM 号\n"
        "  由 Windows 分配，可在设备管理器中该端口的“高级”设置里更改。\n"
        "\n盘符:\n"
        "  数据记录写在 C:\\，出厂记录写在 F:\\。\n"
        "\n文件:\n"
        "  %APPDATA%\\tiltcal\\tiltcal.ini  配置文件\n");
#else
    s += QStringLiteral(
        "  -platform 名称  窗口系统插件（如 offscreen、xcb、wayland）\n"
        "  -style 名称     界面风格\n"
        "\n串口:\n"
        "  串口号 n 依次取: 环境变量 TILTCAL_COM<n> 给出的设备；配置文件 [ports] 组的 n；\n"
        "  真实存在的板载串口 /dev/ttyS<n-1>；USB 串口从 3 起自动编号，按 /dev/serial/by-id/\n"
        "  名称记入配置文件，重插、重启后编号不变。\n"
        "\n环境变量:\n"
        "  TILTCAL_COM<n>   串口号 n 的设备路径，如 TILTCAL_COM1=/dev/ttyUSB0\n"
        "  TILTCAL_DRIVE_C  C 盘（数据记录）所在的文件夹，默认 ~/tiltcal/C\n"
        "  TILTCAL_DRIVE_F  F 盘（出厂记录）所在的文件夹，默认 ~/tiltcal/F\n"
        "\n文件:\n"
        "  ~/.config/tiltcal/tiltcal.conf  配置文件（串口编号在 [ports] 组）\n"
        "\n退出状态: 0 正常；1 无法打开显示（DISPLAY "
        "未设置或不可用），本工位已有另一个标定程序在运行，\n"
        "  或 --help、--version、--list-ports 无法写出输出；2 选项有误。\n");
#endif
#ifdef Q_OS_WIN
    s += QStringLiteral(
        "\n退出状态: 0 正常；1 本工位已有另一个标定程序在运行，\n"
        "  或 --help、--version、--list-ports 无法写出输出；2 选项有误。\n");
#endif
    return s;
}

QString versionText() {
    // TILTCAL_VERSION must be a quoted string literal, because it is joined to its neighbours at
    // compile time.
    return QStringLiteral("tiltcal " TILTCAL_VERSION "\n");
}

int runWithoutWindow(const CommandLine& commandLine) {
    switch (commandLine.outcome) {
        case CommandLine::Outcome::Help:
            return printOutput(helpText());
        case CommandLine::Outcome::Version:
            return printOutput(versionText());
        case CommandLine::Outcome::ListPorts: {
            serial::PortMap ports = serial::systemPortMap();
            return printOutput(serial::portListText(ports));
        }
        case CommandLine::Outcome::Error:
            // Goes to stderr, so a script reading stdout gets nothing from a bad command line. The
            // status is 2 even when this print fails.
            print(stderr, QStringLiteral("tiltcal: ") + commandLine.error + QLatin1Char('\n') +
                              usageText() + QStringLiteral("详见 tiltcal --help\n"));
            return 2;
        case CommandLine::Outcome::Run:
            // Run prints nothing and also ends in 0, so the caller must test the outcome itself;
            // the status does not tell Run from a successful --help.
            break;
    }
    return 0;
}

}  // namespace tiltcal::cli
