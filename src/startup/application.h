// SPDX-License-Identifier: MIT
#pragma once
// The program's start on its window system.
//
// Qt ends a program that finds no display with abort(): a core dump and English advice to
// reinstall. Without a display there is nothing to reinstall and nothing to dump: the operator
// started the console outside a desktop (an ssh session, a service, a wrong -platform). So the
// application object is built with a message handler of our own in place: Qt's fatal message
// becomes kNoDisplayLine on standard error and exit status 1, and what Qt said on the way there
// is dropped. Once the application stands, what Qt said meanwhile is passed on as usual.
//
// Qt's own texts (the file dialogs, a text box's context menu, the buttons Qt draws) come from
// the system's Qt translations: Debian's qt6-translations-l10n installs qtbase_zh_CN there. On
// Windows the file lies in the folder translations beside the program.

#include <QApplication>
#include <QString>
#include <memory>

namespace tiltcal::startup {

/// What the program says, on standard error, when it cannot open its window.
inline const char kNoDisplayLine[] =
    "无法打开显示（DISPLAY 未设置或不可用）：请在桌面中运行 tiltcal；--help、--version、"
    "--list-ports 不需要显示。";

/// The application object; when the window system cannot be reached, writes kNoDisplayLine
/// and ends the process with status 1 (nothing of the program has run yet).
std::unique_ptr<QApplication> startApplication(int& argc, char** argv);

/// Loads Qt's own Chinese texts (qtbase_zh_CN from the system's Qt translations) into the
/// running application. False when they are not installed: Qt's texts then stay English.
bool loadQtChineseTexts();

}  // namespace tiltcal::startup
