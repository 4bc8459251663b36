// SPDX-License-Identifier: MIT
#pragma once
// `tiltcal-line`: the line's page served over HTTP (cpp-httplib, Debian's libcpp-httplib-dev).
//
// Safe by default: it listens on the loopback address unless --listen names another, and then
// only over TLS (--tls-cert and --tls-key) or when --insecure says plainly that the network is
// trusted; a password file (basic authentication) is taken only over TLS, where the password
// does not cross the network in the clear. Every answer carries the page's security headers.
// No Qt.

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "line_page/line_page.h"
#include "line_page/password.h"

namespace tiltcal::line_page {

struct ServeOptions {
    std::string conninfo;
    std::string host = "127.0.0.1";
    int port = 8410;
    std::string tlsCert;
    std::string tlsKey;
    bool insecure = false;
    std::string passwordFile;
    double silentFactor = 2.0;
    int refreshMs = 2000;
    std::string chartJs = "/usr/share/javascript/chart.js/chart.min.js";
    bool help = false;
    bool version = false;
    std::string hashUser;  ///< --hash-password NAME
};

/// Reads the command line; false with `error` (Chinese) on a usage error.
bool parseArguments(int argc, const char* const* argv, ServeOptions& out, std::string& error);
std::string helpText();
/// The host is a loopback address (127.0.0.0/8, ::1, localhost).
bool isLoopback(const std::string& host);
/// Why these options must not be served ("" when they may).
std::string unsafeReason(const ServeOptions& options);

class LineServer {
  public:
    LineServer();
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    /// Checks the options and the database, binds, and serves on a thread of its own. False
    /// with `why` (Chinese) when it cannot.
    bool start(const ServeOptions& options, std::string& why);
    /// The port it listens on (the one the system chose for port 0).
    int port() const { return port_; }
    std::string url() const;
    void stop();
    /// Blocks until stop() or a signal's stop.
    void wait();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

/// The program: 0 after a clean stop (SIGTERM, SIGINT), 1 when it cannot serve, 2 on a usage
/// error.
int runLinePage(int argc, const char* const* argv);

}  // namespace tiltcal::line_page
