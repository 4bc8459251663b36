// SPDX-License-Identifier: MIT
// Debian's chromium, headless, driven over its DevTools protocol on a pipe (--remote-debugging-
// pipe: fd 3 to the browser, fd 4 from it, each message JSON ended by a NUL), so that a test sees
// the page as a supervisor's browser does: its scripts run, its requests go to the program, its
// console errors and Content-Security-Policy refusals are told. A fresh profile a run; the
// browser and its children are killed and reaped however the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tiltcal::line_page::test {

// Runs one chromium process for a test and makes blocking calls out of its message stream. call()
// writes a numbered request, then pump() reads the pipe and handle() sorts what arrives into
// replies_, errors_ or loaded_. It all happens on the caller's thread, so an event is noticed only
// while some method is pumping, and errors() tells what has been read up to then. start() has to
// attach a session before any page method works, since call() puts session_ into each message
// unless told otherwise.
class Browser {
  public:
    /// Null with `why` when chromium is not installed or did not start.
    static std::unique_ptr<Browser> start(const std::filesystem::path& profile, std::string& why) {
        const char* candidates[] = {"/usr/bin/chromium", "/usr/lib/chromium/chromium"};
        std::string binary;
        for (const char* c : candidates) {
            if (::access(c, X_OK) == 0) {
                binary = c;
                break;
            }
        }
        if (binary.empty()) {
            why = "chromium is not installed (Debian package chromium; scripts/setup installs it)";
            return nullptr;
        }
        // Owned from here on, so each later failure return runs the destructor, which skips
        // descriptors and a pid still at -1.
        std::unique_ptr<Browser> b(new Browser);
        int toBrowser[2];
        int fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
            why = "pipe failed";
            return nullptr;
        }
        std::vector<std::string> args = {binary,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--disable-dev-shm-usage",
                                         "--window-size=1366,768",
                                         "--remote-debugging-pipe",
                                         "--user-data-dir=" + profile.string()};
        // Chromium's sandbox refuses to run as root; only then is it turned off.
        if (::geteuid() == 0)
            args.push_back("--no-sandbox");
        args.push_back("about:blank");
        b->pid_ = ::fork();
        if (b->pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(toBrowser[0], 3);
            ::dup2(fromBrowser[1], 4);
            // The protocol has fd 4 to itself; the browser's own output is discarded.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        // The browser's ends are closed above, so once the browser is gone no writer remains and
        // read() in pump() returns 0 instead of waiting.
        b->out_ = toBrowser[1];
        b->in_ = fromBrowser[0];
        // Both calls go outside a session, as none exists yet. A failed call gives an empty
        // object, so a failure in either step ends as an empty session id and the one check below
        // covers both.
        QJsonObject target = b->call("Target.createTarget", {{"url", "about:blank"}}, false);
        const QString targetId = target.value("targetId").toString();
        QJsonObject attached =
            b->call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, false);
        b->session_ = attached.value("sessionId").toString();
        if (b->session_.isEmpty()) {
            why = "chromium did not start (no DevTools session)";
            return nullptr;
        }
        // The browser sends a domain's events only once it is enabled, so this comes before the
        // first open(): exceptions and console calls, log entries, then the load event.
        b->call("Runtime.enable");
        b->call("Log.enable");
        b->call("Page.enable");
        return b;
    }

    ~Browser() {
        if (out_ >= 0)
            ::close(out_);
        if (in_ >= 0)
            ::close(in_);
        // The child made itself leader of a process group, so the negative pid reaches its
        // children too. The second kill covers a child that has not yet got as far as setpgid.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    /// Opens `url` and waits for its load event.
    bool open(const std::string& url) {
        // Cleared before the request, not after: call() pumps while it waits for its reply and may
        // already handle the load event, which a later reset would lose.
        loaded_ = false;
        call("Page.navigate", {{"url", QString::fromStdString(url)}});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!loaded_ && std::chrono::steady_clock::now() < deadline)
            pump(100);
        return loaded_;
    }

    /// A JavaScript expression's value (promises awaited), as JSON.
    QJsonValue eval(const std::string& expression) {
        QJsonObject r =
            call("Runtime.evaluate", {{"expression", QString::fromStdString(expression)},
                                      {"returnByValue", true},
                                      {"awaitPromise", true}});
        // The outer result is already unwrapped by call(); this one describes the JavaScript
        // value. Without a reply the lookups give an undefined value, which toBool() reads as
        // false.
        return r.value("result").toObject().value("value");
    }
    std::string text(const std::string& expression) {
        // toString() does not convert: an expression that yields the number 5 gives an empty
        // string here, so it must yield a string itself.
        return eval(expression).toString().toStdString();
    }

    /// Waits until the expression is true; false when `seconds` passed first.
    bool waitUntil(const std::string& expression, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (eval(expression).toBool())
                return true;
            // Serves as the pause between tries and takes in events meanwhile; it returns early
            // when something arrives.
            pump(50);
        }
        // One last try after the deadline, so that even 0 seconds evaluates the expression once.
        return eval(expression).toBool();
    }

    /// The page's pixels in the rectangle (CSS pixels at scale 1).
    QImage screenshot(double x, double y, double width, double height) {
        QJsonObject clip{{"x", x}, {"y", y}, {"width", width}, {"height", height}, {"scale", 1}};
        QJsonObject r = call("Page.captureScreenshot", {{"format", "png"}, {"clip", clip}});
        // The picture comes as base64 text; a failed call leaves it empty and the image null.
        return QImage::fromData(QByteArray::fromBase64(r.value("data").toString().toLatin1()),
                                "PNG");
    }

    /// Every console error, uncaught exception and refused resource so far.
    const std::vector<std::string>& errors() const { return errors_; }

  private:
    Browser() = default;

    // Returns the reply's result. An error reply, a closed pipe and 30 s without an answer all
    // give the same empty object.
    QJsonObject call(const QString& method, const QJsonObject& params = {}, bool inSession = true) {
        const int id = ++lastId_;
        QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
        if (inSession)
            message.insert("sessionId", session_);
        QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
        bytes.append('\0');
        // A pipe may take only part of a long message, so the rest is sent from where the last
        // write stopped.
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::write(out_, bytes.constData() + sent,
                                      static_cast<std::size_t>(bytes.size() - sent));
            if (n <= 0)
                return {};
            sent += n;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // Replies are matched by id, not by order; one that belongs to another request stays
            // in the list.
            for (std::size_t i = 0; i < replies_.size(); ++i) {
                if (replies_[i].value("id").toInt() == id) {
                    QJsonObject r = replies_[i].value("result").toObject();
                    replies_.erase(replies_.begin() + static_cast<std::ptrdiff_t>(i));
                    return r;
                }
            }
            if (!pump(100))
                return {};
        }
        return {};
    }

    // Reads what the browser sent within `ms`; false when the pipe closed.
    bool pump(int ms) {
        pollfd p{in_, POLLIN, 0};
        // Silence is not an end: a timeout returns true, and the caller's own deadline decides
        // when to give up.
        if (::poll(&p, 1, ms) <= 0)
            return true;
        char chunk[65536];
        const ssize_t n = ::read(in_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer_.append(chunk, n);
        // A read may end inside a message or hold several: after "A", NUL, "B", NUL, "C", two are
        // handled and "C" waits in buffer_ for its end.
        for (qsizetype end = buffer_.indexOf('\0'); end >= 0; end = buffer_.indexOf('\0')) {
            const QJsonObject m = QJsonDocument::fromJson(buffer_.left(end)).object();
            buffer_.remove(0, end + 1);
            handle(m);
        }
        return true;
    }

    void handle(const QJsonObject& m) {
        // Only answers to requests carry an id; events have none.
        if (m.contains("id")) {
            replies_.push_back(m);
            return;
        }
        const QString method = m.value("method").toString();
        const QJsonObject params = m.value("params").toObject();
        if (method == "Page.loadEventFired") {
            loaded_ = true;
        } else if (method == "Runtime.exceptionThrown") {
            errors_.push_back("exception: " + QJsonDocument(params).toJson().toStdString());
        } else if (method == "Runtime.consoleAPICalled" &&
                   params.value("type").toString() == "error") {
            errors_.push_back("console: " + QJsonDocument(params).toJson().toStdString());
        } else if (method == "Log.entryAdded") {
            const QJsonObject entry = params.value("entry").toObject();
            if (entry.value("level").toString() == "error")
                errors_.push_back("log: " + entry.value("text").toString().toStdString() + " " +
                                  entry.value("url").toString().toStdString());
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    // Raised before use, so ids start at 1 and never equal the 0 that toInt() gives for a missing
    // id.
    int lastId_ = 0;
    QString session_;
    QByteArray buffer_;
    std::vector<QJsonObject> replies_;
    std::vector<std::string> errors_;
    bool loaded_ = false;
};

}  // namespace tiltcal::line_page::test
