// SPDX-License-Identifier: MIT
// The console's command line: the parse over its option table, and the built program run with
// no display at all.
#include "cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <string>
#include <utility>

#include <algorithm>
#include <string>

#include "../support/owned_child.h"
#include "startup/application.h"

namespace tiltcal::cli {
namespace {

using Outcome = CommandLine::Outcome;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One row of the parse table: the arguments without the program name, and the outcome they must
// give. The name becomes the suffix of the generated test, so it has to be unique and limited to
// letters, digits and underscores.
struct ParseCase {
    const char* name;
    QStringList arguments;
    Outcome outcome;
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesTheOutcome) {
    const CommandLine c = parse(GetParam().arguments);
    EXPECT_EQ(c.outcome, GetParam().outcome) << c.error.toStdString();
    // Ties the message to the outcome in both directions: an Error without text fails, and so does
    // a Help, Version, ListPorts or Run that carries one.
    EXPECT_EQ(c.error.isEmpty(), c.outcome != Outcome::Error);
}

// Apart from single options, the rows fix the order of precedence. Help beats Version and Version
// beats ListPorts, whichever is typed first, while one bad argument makes the whole line an Error
// even after a good --help.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Parse,
    ::testing::Values(
        ParseCase{"Nothing", {}, Outcome::Run}, ParseCase{"Help", {"--help"}, Outcome::Help},
        ParseCase{"ShortHelp", {"-h"}, Outcome::Help},
        ParseCase{"Version", {"--version"}, Outcome::Version},
        ParseCase{"ListPorts", {"--list-ports"}, Outcome::ListPorts},
        ParseCase{"TrendOpensTheWindowToo", {"--trend"}, Outcome::Run},
        ParseCase{"TrendGivenAValue", {"--trend=1"}, Outcome::Error},
        ParseCase{"HelpWinsOverVersion", {"--version", "--help"}, Outcome::Help},
        ParseCase{"VersionWinsOverListPorts", {"--list-ports", "--version"}, Outcome::Version},
        ParseCase{
            "VersionWinsOverAListPortsAfterIt", {"--version", "--list-ports"}, Outcome::Version},
        ParseCase{"QtPlatformWithItsValue", {"-platform", "offscreen"}, Outcome::Run},
        ParseCase{"QtOptionWithTwoDashes", {"--platform", "offscreen", "--reverse"}, Outcome::Run},
        ParseCase{"QtStyleWithEquals", {"-style=fusion", "--list-ports"}, Outcome::ListPorts},
        // The value of a Qt option is not read as an option of ours.
        ParseCase{"QtValueLooksLikeAnOption", {"-qwindowtitle", "--help"}, Outcome::Run},
        ParseCase{"UnknownOption", {"--bogus"}, Outcome::Error},
        ParseCase{"UnknownAfterAGoodOne", {"--help", "--bogus"}, Outcome::Error},
        ParseCase{"SingleDashOfOurs", {"-list-ports"}, Outcome::Error},
        ParseCase{"SwitchGivenAValue", {"--version=2"}, Outcome::Error},
        ParseCase{"QtOptionMissingItsValue", {"-platform"}, Outcome::Error},
        ParseCase{"QtOptionWithEqualsItDoesNotTake", {"-platform=offscreen"}, Outcome::Error},
        ParseCase{"StrayArgument", {"COM1"}, Outcome::Error}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, ErrorSaysWhatIsWrongWithTheArgument) {
    // The texts are compared whole. An option refused for its value is named without that value,
    // so --version=2 is reported as --version, while unknown options and stray arguments are
    // quoted as typed.
    const std::pair<QStringList, std::string> cases[] = {
        {{"--bogus"}, "未知选项 --bogus"},
        {{"-x"}, "未知选项 -x"},
        {{"COM1"}, "多余的参数 COM1"},
        {{"--version=2"}, "选项 --version 不带值"},
        {{"-platform"}, "选项 -platform 缺少值"},
    };
    for (const auto& [arguments, error] : cases) {
        EXPECT_EQ(parse(arguments).error.toStdString(), error) << arguments.join(' ').toStdString();
    }
}

TEST(CommandLine, HelpAndUsageListEveryRowOfTheTable) {
    const std::string help = helpText().toStdString();
    const std::string usage = usageText().toStdString();
    for (const Option& o : options()) {
        // A row with a short name starts its help line with that name; the others start with the
        // long one. The two leading blanks in the search string tie the match to the start of an
        // entry rather than to a mention inside some description.
        EXPECT_THAT(help, HasSubstr(std::string("  ") + (o.shortName ? o.shortName : o.name)))
            << o.name;
        EXPECT_THAT(help, HasSubstr(o.help)) << o.name;
        EXPECT_THAT(usage, HasSubstr(o.name));
        // Every row is accepted by the parse: a row the parse does not know is a broken table.
        QStringList arguments{QString::fromLatin1(o.name)};
        // A row that takes a value gets a placeholder, since the parse refuses an option whose
        // value is missing, as it does for a lone -platform.
        if (o.valueName != nullptr) {
            arguments << QStringLiteral("x");
        }
        EXPECT_NE(parse(arguments).outcome, Outcome::Error) << o.name;
    }
}

// The built console, with no display to connect to: were a window system needed, Qt would abort
// (the xcb platform without DISPLAY).
class WithoutDisplay : public ::testing::Test {
  protected:
    // Starts from the inherited environment, so the child still finds its libraries, and then
    // takes away what would make the result depend on the machine: the display, the user's
    // settings and the port mappings. The result is kept in the environment member, which tests
    // may extend before they call run().
    WithoutDisplay() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
#ifndef Q_OS_WIN
        // Names the platform outright, so that a QT_QPA_PLATFORM already set on the machine, such
        // as offscreen, cannot let the window open and hide a need for a display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
#endif
        // Both the per-user and the system-wide configuration paths lead into the temporary
        // directory, so a settings file installed on the machine cannot add ports to the lists
        // compared below.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), config.filePath(QStringLiteral("system")));
        // keys() returns a list of its own, which is why entries can be removed from env while the
        // loop runs over it.
        for (const QString& key : env.keys()) {
            if (key.startsWith(QLatin1String("TILTCAL_COM"))) {
                env.remove(key);
            }
        }
        environment = env;
    }

    // What one finished process left behind. A status of -1 means it gave no exit code, because it
    // timed out or was ended by a signal; the codes the tests expect are 0, 1 and 2.
    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    // Runs the console once to its end and collects status and output. It hands the child the
    // environment as it is at this moment, so variables have to be inserted before the call. With
    // an outputFile the standard output goes there and Run::out stays empty.
    Run run(const QStringList& arguments, const QString& outputFile = {}) {
        QProcess p;
        p.setProcessEnvironment(environment);
        // The modifier runs in the child, between fork and exec. The parent's id is therefore
        // captured here, while still in the parent; getpid() inside the body would give the
        // child's own id.
        p.setChildProcessModifier(
            [parent = ::getpid()] { tiltcal::testing::dieWithParent(parent); });
        if (!outputFile.isEmpty()) {
            p.setStandardOutputFile(outputFile);
        }
        p.start(QStringLiteral(TILTCAL_CONSOLE_PATH), arguments);
        Run r;
        // The deadline turns a console that hangs, for instance with an open window, into a failed
        // test instead of a stalled suite.
        if (!p.waitForFinished(30000)) {
            p.kill();
            // Waits for the killed process to be collected, so that p is not destroyed while its
            // child is still running.
            p.waitForFinished();
            ADD_FAILURE() << "still running";
            return r;
        }
        // exitCode() means something only after a normal exit, so a crash is mapped to -1 and
        // cannot pass for one of the real codes.
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput().toStdString();
        r.err = p.readAllStandardError().toStdString();
        return r;
    }

    // GoogleTest builds a new fixture for each test, so files written to these directories never
    // reach another test; both directories are deleted with the fixture.
    QTemporaryDir config;
    QTemporaryDir devices;
    QProcessEnvironment environment;
};

TEST_F(WithoutDisplay, HelpIsTheTableInChinese) {
    const Run r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // The text expected here comes from the same helpText() the test links, so this line alone
    // would pass in whatever language the table is written. The next check pins one Chinese
    // phrase.
    EXPECT_EQ(r.out, helpText().toStdString());
    EXPECT_THAT(r.out, HasSubstr("显示本说明并退出"));
    EXPECT_EQ(r.err, "");
}

TEST_F(WithoutDisplay, VersionIsTheProjectVersion) {
    const Run r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "tiltcal " TILTCAL_VERSION "\n");
}

TEST_F(WithoutDisplay, ListPortsShowsAMappedPortAndTheSettingsFile) {
    const QString device = devices.filePath(QStringLiteral("sensor"));
    // An empty regular file is enough to be listed as a mapped port: the list needs the path to
    // exist, not a real serial device behind it.
    QFile f(device);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // The number at the end of the variable's name is the port number in the list: TILTCAL_COM5
    // appears as 串口5, followed by the path it maps to.
    environment.insert(QStringLiteral("TILTCAL_COM5"), device);

    const Run r = run({"--list-ports"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("串口5  " + device.toStdString()));
    EXPECT_THAT(r.out, HasSubstr("TILTCAL_COM5"));
    // The settings path is printed although this test never creates the file, so it has to come
    // from XDG_CONFIG_HOME and not from a search for existing files.
    EXPECT_THAT(r.out,
                HasSubstr(config.filePath(QStringLiteral("tiltcal/tiltcal.conf")).toStdString()));
}

TEST_F(WithoutDisplay, UnknownOptionIsOneLineAndTheUsageWithStatus2) {
    const Run r = run({"--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The complaint and the usage go to standard error, leaving standard output empty for a caller
    // that reads it through a pipe.
    EXPECT_THAT(r.err, StartsWith("tiltcal: 未知选项 --bogus\n" + usageText().toStdString()));
}

TEST_F(WithoutDisplay, QtOptionsPassThroughToQt) {
    // Qt takes -platform offscreen and opens its window there; the start-up hook ends it.
    environment.insert(QStringLiteral("TILTCAL_EXIT_WHEN_SHOWN"), QStringLiteral("1"));
    environment.insert(QStringLiteral("TILTCAL_DRIVE_C"), devices.path());
    environment.insert(QStringLiteral("TILTCAL_DRIVE_F"), devices.path());
    // The argument has to win over the QT_QPA_PLATFORM=xcb set by the fixture. If it were dropped
    // on the way to Qt, the start would fail for want of a display and the status would not be 0.
    const Run r = run({"-platform", "offscreen"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Without a display the window cannot start: one Chinese line, status 1, no abort (which Qt
// would do, with a core dump and English advice to reinstall).
TEST_F(WithoutDisplay, TheWindowWithoutADisplayIsOneLineAndStatus1) {
    // Two ways to have no usable platform: the empty list leaves the fixture's xcb with no display
    // to reach, and the other asks for a platform plugin that does not exist.
    const QStringList ways[] = {{}, {"-platform", "nonexistent"}};
    for (const QStringList& arguments : ways) {
        environment.insert(QStringLiteral("TILTCAL_DRIVE_C"), devices.path());
        environment.insert(QStringLiteral("TILTCAL_DRIVE_F"), devices.path());
        const Run r = run(arguments);
        const std::string how = arguments.join(' ').toStdString();
        EXPECT_EQ(r.status, 1) << how;  // -1: the process was ended by a signal
        // Compared whole, so a diagnostic that Qt itself prints to standard error fails the test
        // as well.
        EXPECT_EQ(r.err, std::string(startup::kNoDisplayLine) + "\n") << how;
        EXPECT_EQ(r.out, "") << how;
    }
}

// Output that cannot be written is a failure, not a success with nothing printed.
TEST_F(WithoutDisplay, OutputThatCannotBeWrittenIsStatus1) {
    for (const char* option : {"--help", "--version", "--list-ports"}) {
        // Opening /dev/full succeeds and writing to it fails with "no space left on device".
        // Buffered output may meet that error only when it is flushed, so the console has to look
        // at the result of the flush before it picks its exit status.
        const Run r = run({option}, QStringLiteral("/dev/full"));
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_THAT(r.err, HasSubstr("无法写出输出")) << option;
    }
}

// Ten thousand station-file entries are listed, each once; the file is read once, not once per
// entry (which at this size took minutes, beyond the run's deadline).
TEST_F(WithoutDisplay, ListPortsListsTenThousandStationFileEntries) {
    QDir().mkpath(config.filePath(QStringLiteral("tiltcal")));
    QFile f(config.filePath(QStringLiteral("tiltcal/tiltcal.conf")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray text = "[ports]\n";
    // Numbers 3 to 10002, which makes 10000 entries. Their device paths do not exist, so each
    // should be listed as 不存在 with the settings file as its source.
    for (int n = 3; n < 10003; ++n) {
        text +=
            QByteArray::number(n) + "=/dev/serial/by-id/usb-gone-" + QByteArray::number(n) + "\n";
    }
    f.write(text);
    // Closing writes out what is still buffered; the console is a separate process and reads the
    // file from disk.
    f.close();
    const Run r = run({"--list-ports"});
    EXPECT_EQ(r.status, 0);
    std::size_t listed = 0;
    // Counts the marker by searching again from one position past the last hit, until find() gives
    // npos. An entry listed twice would push the count above 10000.
    for (std::size_t at = r.out.find("不存在  [配置文件]"); at != std::string::npos;
         at = r.out.find("不存在  [配置文件]", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, 10000u);
    // The last number written, to show that the end of the file is reached with number and path
    // still paired.
    EXPECT_THAT(r.out, HasSubstr("串口10002  /dev/serial/by-id/usb-gone-10002  不存在"));
}

// A serial lock file whose process has ended: the list says so and how to remove it.
TEST_F(WithoutDisplay, ListPortsNamesAStaleSerialLockFile) {
    // A pseudo-terminal provides a real terminal device without hardware. O_NOCTTY keeps it from
    // becoming the test's controlling terminal, and the slave side cannot be opened until
    // grantpt() and unlockpt() have run.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname() may return a static buffer, so the name is copied into a string at once.
    const std::string slave = ::ptsname(master);
    // For /dev/pts/3, dropping the five characters of "/dev/" leaves pts/3, which becomes pts_3
    // and gives the lock file LCK..pts_3.
    std::string name = slave.substr(5);  // below /dev, '/' as '_', as serial programs name it
    std::replace(name.begin(), name.end(), '/', '_');
    const QString lockPath = QStringLiteral("/run/lock/LCK..") + QString::fromStdString(name);
    // A child that exits at once and is then waited for supplies the id of a process that has
    // really ended. Without the wait it would remain a zombie, and its id would still count as
    // existing. It leaves through _exit() so that the test program's own exit handlers do not run
    // in the copy.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    {
        // The enclosing block destroys the file object, and so flushes and closes it, before the
        // console is started to read it.
        QFile lock(lockPath);
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly)) << "/run/lock must be writable";
        // The id is right-aligned in ten columns and followed by a newline: 4321 is written as six
        // blanks, the four digits and the line end.
        lock.write(QByteArray::number(child).rightJustified(10, ' ') + '\n');
    }
    environment.insert(QStringLiteral("TILTCAL_COM4"), QString::fromStdString(slave));
    const Run r = run({"--list-ports"});
    // Removed before the checks, since the lock directory is shared by the whole machine. The
    // master side stays open until the run is over, because the slave device disappears once it is
    // closed.
    QFile::remove(lockPath);
    ::close(master);
    EXPECT_EQ(r.status, 0);
    // The first arg() call fills %1 and %2 together with the device and the lock path; the second
    // puts the ended process's id into %3.
    EXPECT_THAT(r.out, HasSubstr(QStringLiteral("串口4  %1  串口锁文件残留（%2，进程 %3 已结束）：")
                                     .arg(QString::fromStdString(slave), lockPath)
                                     .arg(child)
                                     .toStdString()));
    EXPECT_THAT(r.out, HasSubstr("rm " + lockPath.toStdString()));
}

// Starts the simulator directly, without the fixture's run(), so it inherits the test's
// environment unchanged.
TEST(Simulator, TellsTheProjectVersion) {
    QProcess p;
    p.start(QStringLiteral(TILTCAL_SENSOR_SIM_PATH), {QStringLiteral("--version")});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardOutput().toStdString(), "tiltcal-sensor-sim " TILTCAL_VERSION "\n");
}

}  // namespace
}  // namespace tiltcal::cli
