// SPDX-License-Identifier: MIT
#pragma once
// The console's command line: one table of options, the parse of argv before any window exists,
// and what --help, --version and --list-ports print.
//
// The table is the only list of the console's options: the parse accepts exactly its rows and
// --help (from which the man page is made) lists exactly its rows, in order. Adding an option is
// adding a row to kOptions in command_line.cpp. Qt's own options (-platform, -style, ...) are
// let through untouched for QApplication.

#include <QString>
#include <QStringList>
#include <map>
#include <vector>

namespace tiltcal::cli {

/// What giving an option does.
enum class Action {
    Help,       // print the help, exit 0 (1 when it cannot be written)
    Version,    // print "tiltcal VERSION", exit 0 (1 when it cannot be written)
    ListPorts,  // print the station's ports, exit 0 (1 when they cannot be written)
    Window,     // a setting of the window's run; the program reads it with CommandLine::isSet
};

/// One row of the option table.
struct Option {
    const char* name;       // as typed: "--list-ports"
    const char* shortName;  // "-h", or nullptr
    const char* valueName;  // the placeholder of its value in --help ("文件"), nullptr: a switch
    const char* help;       // one line for --help and the man page
    Action action;
};

/// The option table, in the order --help lists it.
const std::vector<Option>& options();

struct CommandLine {
    enum class Outcome { Run, Help, Version, ListPorts, Error };
    Outcome outcome = Outcome::Run;
    QString error;                     // Outcome::Error: the one-line reason
    std::map<QString, QString> given;  // by long name; a switch has an empty value

    bool isSet(const QString& name) const { return given.count(name) != 0; }
    QString value(const QString& name) const;
};

/// Parses the arguments after the program name. An unknown option, a missing value, a value
/// given to a switch or a stray argument gives Outcome::Error. --help wins over --version, which
/// wins over --list-ports.
CommandLine parse(const QStringList& arguments);
CommandLine parse(int argc, char** argv);

/// The full help, Chinese, made from the option table.
QString helpText();
/// One synopsis line made from the option table, ending in a newline.
QString usageText();
/// "tiltcal VERSION\n".
QString versionText();

/// Runs an outcome that needs no window (everything but Outcome::Run): prints to stdout (or, for
/// an error, the error line and the usage to stderr) and returns the exit status: 0; 1 when the
/// output could not be written (a full disk, /dev/full), with a line on stderr; 2 for an error.
int runWithoutWindow(const CommandLine& commandLine);

}  // namespace tiltcal::cli
