// SPDX-License-Identifier: MIT
#include "line_page/serve.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <vector>

#include "options/options.h"

namespace tiltcal::line_page {

namespace {

// Runs the line page as a program: reads the arguments, refuses an unprotected set-up, and carries
// LinePage's answers over HTTP or HTTPS. runLinePage parses the options, blocks the stop signals,
// starts a LineServer and sleeps until a signal comes. LineServer::start checks the options, the
// password file and the database before it binds the port, then hands the accept loop to a thread
// of its own. A request passes admit first, which may end it with 405 or 401, and reaches
// LinePage::answer only after that. The handlers share one Impl, so it has to outlive the server
// thread, which stop() joins.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in)
        return false;
    // With NUL as the delimiter, getline takes a text file whole, its line breaks included. An
    // empty file still counts as read; parseArguments then reports the missing connection string.
    std::getline(in, out, '\0');
    // A final line break would otherwise become part of the connection string.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return true;
}

bool parseListen(const std::string& text, std::string& host, int& port) {
    // The last colon splits, since an IPv6 address has colons of its own: "[::1]:8410" gives
    // "[::1]" and "8410", and the brackets then come off, leaving "::1" to bind to.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const std::string p = text.substr(colon + 1);
    // At most five digits, so atoi cannot overflow; 99999 gets this far and fails the range test
    // below. Port 0 is accepted and makes start() take any free port.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(p.c_str());
    return port <= 65535;
}

// Stops at the first character outside the alphabet, the padding "=" included, and returns what
// was decoded up to there. There is no error result: text that is not base64 gives a short or
// empty string, in which admit then finds no colon or no matching user.
std::string base64Decode(const std::string& in) {
    std::string out;
    unsigned int value = 0;  // the bits not yet taken (at most 14 of them)
    // Counts the bits waiting beyond one whole byte, so a byte is ready at 0 or more. For "TWFu"
    // it goes -8, -2, then 4: the value is 19 * 64 + 22 = 1238, and 1238 >> 4 = 77 is 'M'. The
    // next two characters give 'a' and 'n' and bring it back to -8.
    int bits = -8;
    for (unsigned char c : in) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else
            break;
        // The mask drops bits that have already been written out, so the value stays within 18
        // bits however long the input is.
        value = ((value << 6) | static_cast<unsigned int>(d)) & 0x3FFFFu;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

}  // namespace

std::string helpText() {
    return "用法：tiltcal-line --server 连接串 [选项]\n"
           "      tiltcal-line --hash-password 用户名\n"
           "      （从标准输入读密码，输出密码文件的一行）\n"
           "\n"
           "在浏览器中显示线路：各工位现在的状态、每天的运行、\n"
           "传感器、运行的记录行、合格率。\n"
           "每个回答都直接来自线路服务器（PostgreSQL），\n"
           "只用只读的角色（tiltcal_reader）。\n"
           "\n"
           "选项：\n"
           "  --server 连接串       线路服务器的 libpq 连接串（密码放在 ~/.pgpass 中）\n"
           "  --server-file 文件    从文件读连接串（systemd 的 LoadCredential）\n"
           "  --listen 地址:端口    监听的地址（默认 127.0.0.1:8410）；本机以外的地址需要\n"
           "                        --tls-cert 和 --tls-key，或者 --insecure\n"
           "  --tls-cert 文件       TLS 证书（PEM）\n"
           "  --tls-key 文件        TLS 私钥（PEM）\n"
           "  --insecure            不用 TLS 在本机以外的地址上提供页面（仅用于可信的网络）\n"
           "  --password-file 文件  用户名和加盐的密码散列（HTTP 基本认证，只在 TLS 下）\n"
           "  --silent-after 倍数   多少个心跳间隔没有心跳算作静默（默认 2）\n"
           "  --refresh-ms 毫秒     线路页多久刷新一次（默认 2000）\n"
           "  --chart-js 文件       Chart.js（默认 /usr/share/javascript/chart.js/chart.min.js）\n"
           "  --help                显示本帮助\n"
           "  --version             显示版本\n"
           "\n"
           "退出状态：0 正常停止，1 无法提供页面（连接、角色、地址、证书），2 用法错误。\n";
}

namespace {

using V = const std::string&;
// Takes the value of an option into the options; false with `error` when it is not one.
using Take = bool (*)(ServeOptions& o, V value, std::string& error);

// The options: one row each (valueName nullptr: a switch). The help is helpText().
struct ArgumentRow {
    const char* name;
    const char* shortName;
    const char* valueName;
    // A plain function pointer, so the lambdas in the table cannot capture; whatever they need
    // comes in as arguments.
    Take take;
};

// Returns false so that a row can write `test || fail(...)`: the message is set only when the test
// fails.
bool fail(std::string& error, const char* why) {
    error = why;
    return false;
}

// Adding an option takes a row here and a line in helpText(), which is written separately. The
// switches return the assignment itself, which both sets the flag and reports success.
const ArgumentRow kArguments[] = {
    {"--help", "-h", nullptr, [](ServeOptions& o, V, std::string&) { return o.help = true; }},
    {"--version", nullptr, nullptr,
     [](ServeOptions& o, V, std::string&) { return o.version = true; }},
    {"--server", nullptr, "连接串",
     [](ServeOptions& o, V v, std::string&) {
         o.conninfo = v;
         return true;
     }},
    {"--server-file", nullptr, "文件",
     [](ServeOptions& o, V v, std::string& error) {
         if (!readFile(v, o.conninfo)) {
             error = "无法读取连接串文件 " + v;
             return false;
         }
         return true;
     }},
    {"--listen", nullptr, "地址:端口",
     [](ServeOptions& o, V v, std::string& error) {
         return parseListen(v, o.host, o.port) ||
                fail(error, "--listen 应为 地址:端口，例如 127.0.0.1:8410 或 [::1]:8410");
     }},
    {"--tls-cert", nullptr, "文件",
     [](ServeOptions& o, V v, std::string&) {
         o.tlsCert = v;
         return true;
     }},
    {"--tls-key", nullptr, "文件",
     [](ServeOptions& o, V v, std::string&) {
         o.tlsKey = v;
         return true;
     }},
    {"--insecure", nullptr, nullptr,
     [](ServeOptions& o, V, std::string&) { return o.insecure = true; }},
    {"--password-file", nullptr, "文件",
     [](ServeOptions& o, V v, std::string&) {
         o.passwordFile = v;
         return true;
     }},
    {"--silent-after", nullptr, "倍数",
     [](ServeOptions& o, V v, std::string& error) {
         char* end = nullptr;
         o.silentFactor = std::strtod(v.c_str(), &end);
         // The end pointer must have reached the end of the text, so "2x" is refused. Empty text
         // passes that test but reads as 0, which the second one refuses.
         return (*end == '\0' && o.silentFactor > 0) || fail(error, "--silent-after 应为正数");
     }},
    {"--refresh-ms", nullptr, "毫秒",
     [](ServeOptions& o, V v, std::string& error) {
         o.refreshMs = std::atoi(v.c_str());
         // Text that is no number reads as 0 and falls below the range.
         return (o.refreshMs >= 100 && o.refreshMs <= 60000) ||
                fail(error, "--refresh-ms 应在 100 到 60000 之间");
     }},
    {"--chart-js", nullptr, "文件",
     [](ServeOptions& o, V v, std::string&) {
         o.chartJs = v;
         return true;
     }},
    {"--hash-password", nullptr, "用户名",
     [](ServeOptions& o, V v, std::string&) {
         o.hashUser = v;
         return true;
     }},
};

}  // namespace

// Options are applied in the order given, so of --server and --server-file the later one wins. On
// false, `out` may be partly filled.
bool parseArguments(int argc, const char* const* argv, ServeOptions& out, std::string& error) {
    // "--name=value" is not taken: every value is the next argument.
    options::Reader reader(std::vector<std::string>(argv + std::min(argc, 1), argv + argc),
                           kArguments, false);
    for (options::Found<ArgumentRow> found; reader.next(found);) {
        switch (found.kind) {
            case options::Kind::Option:
                if (!found.row->take(out, found.value, error)) {
                    return false;
                }
                break;
            case options::Kind::MissingValue:
                error = found.name + " 需要一个值";
                return false;
            case options::Kind::Operand:
            case options::Kind::Unknown:
            case options::Kind::ValueToSwitch:
                error = "不认识的参数：" + found.text;
                return false;
        }
    }
    // These three need no server, so they return before the connection string and the TLS pair are
    // asked for. A bad argument anywhere on the line has already failed in the loop.
    if (out.help || out.version || !out.hashUser.empty())
        return true;
    if (out.conninfo.empty()) {
        error = "缺少 --server 连接串（或 --server-file 文件）";
        return false;
    }
    // True when exactly one of the two is given. Later code relies on this and looks at the
    // certificate alone to tell whether TLS is on.
    if (out.tlsCert.empty() != out.tlsKey.empty()) {
        error = "--tls-cert 和 --tls-key 要一起给出";
        return false;
    }
    return true;
}

// Looks at the text only and resolves no name. rfind with position 0 matches at the start alone,
// which makes it a prefix test.
bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string unsafeReason(const ServeOptions& o) {
    const bool tls = !o.tlsCert.empty() && !o.tlsKey.empty();
    if (!o.passwordFile.empty() && !tls)
        return "密码文件只能和 TLS 一起使用（--tls-cert、--tls-key）：否则密码以明文经过网络";
    if (!isLoopback(o.host) && !tls && !o.insecure)
        return "不在本机的地址 " + o.host +
               " 上提供没有 TLS 的页面：请给出 --tls-cert 和 --tls-key，或者在可信的网络上明确"
               "地加上 --insecure";
    return "";
}

namespace {

// The security headers every answer carries, an error's too.
void secureHeaders(httplib::Response& res) {
    for (const auto& [name, value] : securityHeaders())
        res.set_header(name, value);
}

}  // namespace

// start() fills `page`, `passwords` and `tls` before the thread exists, and the handlers only use
// them after that. `accepted` is what the handlers themselves change, so `mutex` guards it.
struct LineServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::unique_ptr<LinePage> page;
    PasswordFile passwords;
    std::thread thread;
    std::mutex mutex;
    std::set<std::string> accepted;  // Authorization values already checked (bounded)
    bool tls = false;

    // Before any route: GET and HEAD only, and with a password file the basic authentication.
    httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res) {
        secureHeaders(res);
        if (req.method != "GET" && req.method != "HEAD") {
            res.status = 405;
            res.set_header("Allow", "GET, HEAD");
            res.set_content("只读的页面：只接受 GET\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (passwords.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        const std::string header = req.get_header_value("Authorization");
        {
            // The derivation is slow by design, and a browser sends the same header with each
            // request, so a header that passed once is let through by lookup. The lock ends with
            // this block, which keeps one login's derivation from holding up the other requests.
            std::lock_guard<std::mutex> lock(mutex);
            if (!header.empty() && accepted.count(header) != 0)
                return httplib::Server::HandlerResponse::Unhandled;
        }
        bool ok = false;
        if (header.rfind("Basic ", 0) == 0) {
            const std::string decoded = base64Decode(header.substr(6));
            // The first colon splits, so a password may contain colons itself: "a:b:c" is user "a"
            // with password "b:c".
            const auto colon = decoded.find(':');
            ok = colon != std::string::npos &&
                 passwords.accepts(decoded.substr(0, colon), decoded.substr(colon + 1));
        }
        if (ok) {
            std::lock_guard<std::mutex> lock(mutex);
            // Only headers that passed are kept. At 64 the whole set is emptied, which costs each
            // user one more derivation and nothing else.
            if (accepted.size() >= 64)
                accepted.clear();
            accepted.insert(header);
            return httplib::Server::HandlerResponse::Unhandled;
        }
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"tiltcal line\", charset=\"UTF-8\"");
        res.set_content("需要用户名和密码\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    }
};

LineServer::LineServer() : impl_(std::make_unique<Impl>()) {}
// A std::thread destroyed while still joinable ends the program, so the thread is joined before
// Impl goes.
LineServer::~LineServer() {
    stop();
}

// Means something only after start() has set port_. The host is always the loopback address,
// whatever address was given to listen on.
std::string LineServer::url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           "/";
}

// On false, `why` says what failed and no server thread is running. The order matters: the options
// are judged before any file is read, and the database is checked before the port is bound, so a
// page that could not answer never starts to listen.
bool LineServer::start(const ServeOptions& o, std::string& why) {
    why = unsafeReason(o);
    if (!why.empty())
        return false;
    if (!o.passwordFile.empty() && !impl_->passwords.load(o.passwordFile, why))
        return false;
    LinePageConfig config;
    config.conninfo = o.conninfo;
    config.silentFactor = o.silentFactor;
    config.refreshMs = o.refreshMs;
    config.chartJs = o.chartJs;
    impl_->page = std::make_unique<LinePage>(config);
    if (!impl_->page->check(why))
        return false;
    impl_->tls = !o.tlsCert.empty();
    if (impl_->tls) {
        // The certificate and key are read in this constructor, which reports failure through
        // is_valid(). SSLServer derives from Server, so everything below is the same for both.
        auto ssl = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
        if (!ssl->is_valid()) {
            why = "无法读取 TLS 证书 " + o.tlsCert + " 或私钥 " + o.tlsKey;
            return false;
        }
        impl_->server = std::move(ssl);
    } else {
        impl_->server = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *impl_->server;
    // The handlers hold this raw pointer; it stays good because stop() joins the server thread
    // before Impl is destroyed.
    Impl* impl = impl_.get();
    server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        return impl->admit(req, res);
    });
    server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
        Request r;
        r.path = req.path;
        // emplace does not replace, so of a parameter given twice the first one met is kept.
        for (const auto& [name, value] : req.params)
            r.query.emplace(name, value);
        Response answer = impl->page->answer(r);
        res.status = answer.status;
        secureHeaders(res);
        for (const auto& [name, value] : answer.headers)
            res.set_header(name, value);
        res.set_content(std::move(answer.body), answer.type);
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        secureHeaders(res);
        // Texts already set, such as those of the 401 and 405 answers, are left alone; only an
        // error without a body gets this one.
        if (res.body.empty())
            res.set_content("请求有误（" + std::to_string(res.status) + "）\n",
                            "text/plain; charset=utf-8");
    });
    // Binding is separate from listening so that a taken port is reported here to the caller, and
    // so that port_ is known before the thread starts. With port 0 the system chooses and port_
    // gets its choice.
    if (o.port == 0) {
        port_ = server.bind_to_any_port(o.host);
        if (port_ <= 0) {
            why = "无法在 " + o.host + " 上监听";
            return false;
        }
    } else {
        if (!server.bind_to_port(o.host, o.port)) {
            why = "无法在 " + o.host + ":" + std::to_string(o.port) + " 上监听（端口已被占用？）";
            return false;
        }
        port_ = o.port;
    }
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    return true;
}

// May be called again, or after a failed start: without a server or a running thread there is
// nothing to do. The order matters, since the join returns only once the accept loop has been told
// to end.
void LineServer::stop() {
    if (impl_->server)
        impl_->server->stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

// Waits for the accept loop to end without asking it to. A later stop() then finds no thread left
// to join.
void LineServer::wait() {
    if (impl_->thread.joinable())
        impl_->thread.join();
}

int runLinePage(int argc, const char* const* argv) {
    ServeOptions options;
    std::string error;
    if (!parseArguments(argc, argv, options, error)) {
        std::cerr << "tiltcal-line: " << error << "\n详见 tiltcal-line --help\n";
        return 2;
    }
    if (options.help) {
        std::cout << helpText();
        return 0;
    }
    if (options.version) {
        std::cout << "tiltcal-line " TILTCAL_VERSION "\n";
        return 0;
    }
    if (!options.hashUser.empty()) {
        std::string password;
        // Only the first line is taken, and a carriage return at its end is dropped so that it
        // does not become part of the password.
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r')
            password.pop_back();
        if (password.empty()) {
            std::cerr << "tiltcal-line: 标准输入中没有密码\n";
            return 2;
        }
        std::cout << hashPasswordLine(options.hashUser, password) << "\n";
        return 0;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // SIGTERM and SIGINT are taken by this thread alone (sigwait below); the server's threads,
    // started after this, inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    LineServer server;
    // The signals are already blocked here, so one that arrives during the start stays pending
    // until sigwait takes it.
    if (!server.start(options, error)) {
        std::cerr << "tiltcal-line: " << error << "\n";
        return 1;
    }
    std::cout << "tiltcal-line: 线路页面在 " << (options.tlsCert.empty() ? "http" : "https")
              << "://"
              << (options.host.find(':') != std::string::npos ? "[" + options.host + "]"
                                                              : options.host)
              << ":" << server.port() << "/" << std::endl;
    int signal = 0;
    // sigwait needs the signals blocked; otherwise their default action would end the process
    // before stop() could run.
    sigwait(&stopSignals, &signal);
    server.stop();
    return 0;
}

}  // namespace tiltcal::line_page
