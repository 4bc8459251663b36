// SPDX-License-Identifier: MIT
#include "startup/application.h"

#include <QLibraryInfo>
#include <QMessageLogContext>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tiltcal::startup {

namespace {

// What Qt said while the application was being built, to pass on once it stands.
struct Said {
    QtMsgType type;
    std::string file;
    int line;
    std::string function;
    std::string category;
    QString message;
};
std::vector<Said>* saidWhileStarting = nullptr;

void whileStarting(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        // Qt found no window system it can use; it would abort next.
        std::fputs(kNoDisplayLine, stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (saidWhileStarting != nullptr) {
        saidWhileStarting->push_back({type, context.file ? context.file : "", context.line,
                                      context.function ? context.function : "",
                                      context.category ? context.category : "", message});
    }
}

}  // namespace

std::unique_ptr<QApplication> startApplication(int& argc, char** argv) {
    std::vector<Said> said;
    saidWhileStarting = &said;
    const QtMessageHandler before = qInstallMessageHandler(whileStarting);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(before);
    saidWhileStarting = nullptr;
    for (const Said& s : said) {
        const QMessageLogContext context(s.file.empty() ? nullptr : s.file.c_str(), s.line,
                                         s.function.empty() ? nullptr : s.function.c_str(),
                                         s.category.empty() ? nullptr : s.category.c_str());
        if (before != nullptr) {
            before(s.type, context, s.message);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(s.type, context, s.message)));
        }
    }
    return app;
}

bool loadQtChineseTexts() {
#ifdef Q_OS_WIN
    // A Windows station has no system Qt: the texts travel with the program, in the folder
    // translations beside tiltcal.exe (the build and the installer put them there).
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
#else
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#endif
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace tiltcal::startup
