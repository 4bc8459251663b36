// The built simulator as a process: started with --link in a temporary directory, spoken to
// over its pseudo-terminal with plain POSIX calls. Deadlines are generous; nothing is timed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"

extern char** environ;

using namespace tiltcal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(10);

int msLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Opens the simulator's port the way a console would: read-write, raw.
int openPort(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    termios t{};
    tcgetattr(fd, &t);
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads exactly n bytes, or fewer when the deadline passes.
std::vector<std::uint8_t> readBytes(int fd, std::size_t n) {
    std::vector<std::uint8_t> out;
    const auto end = Clock::now() + kDeadline;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, msLeft(end)) <= 0) {
            break;
        }
        std::uint8_t buf[64];
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) {
            out.insert(out.end(), buf, buf + got);
        }
    }
    return out;
}

bool writeFrame(int fd, const protocol::CommandFrame& f) {
    return ::write(fd, f.data(), f.size()) == static_cast<ssize_t>(f.size());
}

class SimProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/tiltcal-sim-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        link_ = dir_ + "/ttySIM";
    }

    // Starts the simulator with still angles (X 1.25, Y -0.80) and waits for its link.
    void start(const std::vector<std::string>& extra = {}) {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {
            TILTCAL_SENSOR_SIM_PATH, "--link", link_, "--drift", "0", "--noise", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(waitForLine("ready "), "ready " + link_);
    }

    void TearDown() override {
        if (port_ >= 0) {
            ::close(port_);
        }
        if (stdin_ >= 0) {
            ::close(stdin_);
        }
        if (pid_ > 0) {
            if (!waitForExit()) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) {
            ::close(stdout_);
        }
        ::unlink(link_.c_str());
        ::rmdir(dir_.c_str());
    }

    // The next stdout line starting with `prefix`; empty when none comes in time.
    std::string waitForLine(const std::string& prefix) {
        const auto end = Clock::now() + kDeadline;
        for (;;) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                lines_.push_back(line);
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
                continue;
            }
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, msLeft(end)) <= 0) {
                return {};
            }
            char buf[512];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) {
                return {};
            }
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Waits for the process to end; true with exitStatus_ set when it did.
    bool waitForExit() {
        const auto end = Clock::now() + kDeadline;
        while (Clock::now() < end) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exitStatus_ = status;
                pid_ = -1;
                return true;
            }
            timespec ts{0, 10'000'000};
            nanosleep(&ts, nullptr);
        }
        return false;
    }

    // Sends one single-output frame and takes the reply.
    protocol::ReplyFrame askForReading() {
        EXPECT_TRUE(writeFrame(
            port_, protocol::buildCommandFrame(2, protocol::SensorCommand::SingleOutput)));
        const std::vector<std::uint8_t> bytes = readBytes(port_, protocol::kReplySize);
        EXPECT_EQ(bytes.size(), protocol::kReplySize);
        protocol::ReplyBytes reply{};
        std::copy(bytes.begin(), bytes.end(), reply.begin());
        return protocol::decodeReply(reply);
    }

    std::vector<std::uint8_t> readAvailable(int waitMs) {
        std::vector<std::uint8_t> out;
        pollfd p{port_, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            std::uint8_t buf[4096];
            const ssize_t n = ::read(port_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    std::string dir_, link_;
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, port_ = -1;
    int exitStatus_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
};

TEST_F(SimProcess, AnswersSingleOutputAndLogsFrameAndReply) {
    start({"--log-replies"});
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    const protocol::ReplyFrame r = askForReading();
    EXPECT_TRUE(r.checkOk);
    EXPECT_EQ(r.address, 2);
    EXPECT_EQ(r.xAngle, 125);
    EXPECT_EQ(r.yAngle, -80);
    EXPECT_EQ(waitForLine("rx "), "rx AA AA 04 02 A0 A6 00");
    // "tx <monotonic ns> <the reply>"
    const std::string tx = waitForLine("tx ");
    const auto blank = tx.find(' ', 3);
    ASSERT_NE(blank, std::string::npos) << tx;
    EXPECT_GT(std::stoll(tx.substr(3, blank - 3)), 0);
    EXPECT_EQ(tx.substr(blank + 1), "AA AA 0C 02 00 84 E2 7C E0 00 7D FF B0 C6 00");
}

TEST_F(SimProcess, OutputNobodyReadsIsDroppedNotDeliveredStale) {
    // 400 readings (6000 bytes) sent while the port is closed: more than the pseudo-terminal
    // would hold for a late reader.
    start({"--stream", "--baud", "0", "--rate", "1000", "--count", "400"});
    ASSERT_EQ(waitForLine("nobody is reading"),
              "nobody is reading the port: unread output is dropped");
    ASSERT_EQ(waitForLine("stream stop"), "stream stop, count of 400 readings reached");
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    // A few replies at most are still waiting (three kept, the last one written), all whole.
    const std::vector<std::uint8_t> stale = readAvailable(200);
    ASSERT_LE(stale.size(), 4 * protocol::kReplySize);
    ASSERT_EQ(stale.size() % protocol::kReplySize, 0u);
    for (std::size_t at = 0; at < stale.size(); at += protocol::kReplySize) {
        protocol::ReplyBytes b{};
        std::copy(stale.begin() + static_cast<std::ptrdiff_t>(at),
                  stale.begin() + static_cast<std::ptrdiff_t>(at + protocol::kReplySize),
                  b.begin());
        EXPECT_TRUE(protocol::decodeReply(b).checkOk) << "at " << at;
    }
    EXPECT_TRUE(askForReading().checkOk);
}

TEST_F(SimProcess, KeepsAnsweringWhenThePortIsClosedAndOpenedAgain) {
    start();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        port_ = openPort(link_);
        ASSERT_GE(port_, 0);
        EXPECT_TRUE(askForReading().checkOk);
        EXPECT_EQ(waitForLine("rx "), "rx AA AA 04 02 A0 A6 00");
        ::close(port_);
        port_ = -1;
    }
}

TEST_F(SimProcess, GarbageAndWrongFramesAreShownButNotAnswered) {
    start();
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    const std::uint8_t garbage[] = {0x01, 0x02};
    ASSERT_EQ(::write(port_, garbage, sizeof garbage), 2);
    ASSERT_TRUE(
        writeFrame(port_, protocol::CommandFrame{0xAA, 0xAA, 0x04, 0x02, 0xA0, 0xA7, 0x00}));
    EXPECT_EQ(waitForLine("rx-junk "), "rx-junk 01 02");
    EXPECT_EQ(waitForLine("rx-bad "), "rx-bad AA AA 04 02 A0 A7 00");
    // The next reply is the answer to this frame, so nothing was sent for the wrong one.
    const protocol::ReplyFrame r = askForReading();
    EXPECT_TRUE(r.checkOk);
    EXPECT_EQ(r.kind, 0x00);
}

struct EndCase {
    const char* name;
    bool bySignal;  // SIGTERM, else closing stdin
    const char* exitLine;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class SimProcessEnd : public SimProcess, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SimProcessEnd, EndsCleanlyAndRemovesTheLink) {
    const auto& c = GetParam();
    start();
    struct stat st {};
    ASSERT_EQ(lstat(link_.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    if (c.bySignal) {
        ASSERT_EQ(kill(pid_, SIGTERM), 0);
    } else {
        ::close(stdin_);
        stdin_ = -1;
    }
    EXPECT_EQ(waitForLine("exit "), c.exitLine);
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(WIFEXITED(exitStatus_));
    EXPECT_EQ(WEXITSTATUS(exitStatus_), 0);
    EXPECT_NE(lstat(link_.c_str(), &st), 0) << "link left behind";
}

const EndCase kEndCases[] = {
    {"Sigterm", true, "exit SIGTERM"},
    {"EndOfStdin", false, "exit end of input"},
};

INSTANTIATE_TEST_SUITE_P(Ways, SimProcessEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
