// SPDX-License-Identifier: MIT
// The built simulator as a process: started with --link in a temporary directory, spoken to
// over its pseudo-terminal with plain POSIX calls. Deadlines are generous; nothing is timed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "support/sim_process.h"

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
    // Starts the simulator with still angles (X 1.25, Y -0.80) and waits for its link.
    void start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--drift", "0", "--noise", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sim_.start(args, kDeadline));
        link_ = sim_.link();
    }

    void TearDown() override {
        if (port_ >= 0) {
            ::close(port_);
        }
    }

    // The next stdout line starting with `prefix`; empty when none comes in time.
    std::string waitForLine(const std::string& prefix) {
        return sim_.waitForLine(prefix, kDeadline);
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

    // Reads until a parameter reply (AA AA 0C 02 CD ...) is complete; returns what came
    // before it.
    std::vector<std::uint8_t> readUntilParameterReply() {
        const std::uint8_t head[] = {0xAA, 0xAA, 0x0C, 0x02, 0xCD};
        std::vector<std::uint8_t> in;
        const auto end = Clock::now() + kDeadline;
        for (;;) {
            const auto at = std::search(in.begin(), in.end(), std::begin(head), std::end(head));
            if (at != in.end() &&
                in.end() - at >= static_cast<std::ptrdiff_t>(protocol::kReplySize)) {
                return {in.begin(), at};
            }
            pollfd p{port_, POLLIN, 0};
            if (poll(&p, 1, msLeft(end)) <= 0) {
                ADD_FAILURE() << "no parameter reply after " << in.size() << " bytes";
                return in;
            }
            std::uint8_t buf[4096];
            const ssize_t n = ::read(port_, buf, sizeof buf);
            if (n > 0) {
                in.insert(in.end(), buf, buf + n);
            }
        }
    }

    tiltcal::testing::SimulatorProcess sim_;
    std::string link_;
    int port_ = -1;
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

// The speed the far end set on its side of the terminal, as a console sets the line's rate.
void setSpeed(int fd, speed_t speed) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

TEST_F(SimProcess, HearsOnlyAtItsOwnRateAndStreamsGarbageAtAnother) {
    start({"--baud", "2400", "--address", "37", "--whole-replies"});
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    const auto read = protocol::buildCommandFrame(37, protocol::SensorCommand::ReadParameters);
    // The line starts at the sensor's rate.
    termios t{};
    ASSERT_EQ(tcgetattr(port_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    setSpeed(port_, B9600);
    ASSERT_TRUE(writeFrame(port_, read));
    EXPECT_EQ(waitForLine("ignored: "), "ignored: line at 9600 baud, this sensor is at 2400");
    setSpeed(port_, B2400);
    ASSERT_TRUE(writeFrame(port_, read));
    const std::vector<std::uint8_t> answer = readBytes(port_, protocol::kReplySize);
    ASSERT_EQ(answer.size(), protocol::kReplySize);
    EXPECT_EQ(answer[3], 37);
    EXPECT_EQ(answer[4], protocol::kParameterReplyKind);
    // Readings that go out while the far end listens at another rate reach it as garbage.
    ASSERT_TRUE(writeFrame(
        port_, protocol::buildCommandFrame(37, protocol::SensorCommand::ContinuousOutput)));
    ASSERT_EQ(readBytes(port_, protocol::kReplySize).size(), protocol::kReplySize);
    setSpeed(port_, B19200);
    std::vector<std::uint8_t> later = readBytes(port_, 3 * protocol::kReplySize);
    ASSERT_EQ(later.size(), 3 * protocol::kReplySize);
    const std::uint8_t header[] = {0xAA, 0xAA, 0x0C};
    // (at most the reading under way when the speed changed comes through whole)
    later.erase(later.begin(), later.begin() + protocol::kReplySize);
    EXPECT_EQ(std::search(later.begin(), later.end(), std::begin(header), std::end(header)),
              later.end());
}

TEST_F(SimProcess, TwoSensorsOnOneLineEachAnswerAtTheirAddress) {
    start({"--address", "5", "--extra-sensor", "9:2020/5/6,3,4,77", "--whole-replies"});
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    for (const int address : {5, 9}) {
        ASSERT_TRUE(writeFrame(
            port_, protocol::buildCommandFrame(static_cast<std::uint8_t>(address),
                                               protocol::SensorCommand::ReadParameters)));
        const std::vector<std::uint8_t> bytes = readBytes(port_, protocol::kReplySize);
        ASSERT_EQ(bytes.size(), protocol::kReplySize) << address;
        protocol::ReplyBytes reply{};
        std::copy(bytes.begin(), bytes.end(), reply.begin());
        EXPECT_TRUE(protocol::decodeReply(reply).checkOk);
        EXPECT_EQ(reply[3], address);
        EXPECT_EQ(protocol::decodeParameterReply(reply).serialNumber, address == 5 ? 1 : 77);
    }
}

TEST_F(SimProcess, OutputNobodyReadsIsDroppedNotDeliveredStale) {
    // 400 readings (6000 bytes) sent while the port is closed: more than the pseudo-terminal
    // would hold for a late reader.
    constexpr std::size_t kReadings = 400;
    start({"--stream", "--baud", "0", "--rate", "1000", "--count", std::to_string(kReadings),
           "--log-replies"});
    ASSERT_EQ(waitForLine("nobody is reading"),
              "nobody is reading the port: unread output is dropped");
    ASSERT_EQ(waitForLine("stream stop"), "stream stop, count of 400 readings reached");
    // Every reading has been written (its "tx" line follows the write) before the port opens.
    ASSERT_TRUE(sim_.waitForLineCount("tx ", kReadings, kDeadline));
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    // The answer to a parameter request comes after whatever was still waiting: what comes
    // before it is stale.
    ASSERT_TRUE(
        writeFrame(port_, protocol::buildCommandFrame(2, protocol::SensorCommand::ReadParameters)));
    const std::vector<std::uint8_t> stale = readUntilParameterReply();
    // Three replies at most, all whole.
    ASSERT_LE(stale.size(), 3 * protocol::kReplySize);
    ASSERT_EQ(stale.size() % protocol::kReplySize, 0u);
    for (std::size_t at = 0; at < stale.size(); at += protocol::kReplySize) {
        protocol::ReplyBytes b{};
        std::copy(stale.begin() + static_cast<std::ptrdiff_t>(at),
                  stale.begin() + static_cast<std::ptrdiff_t>(at + protocol::kReplySize),
                  b.begin());
        EXPECT_TRUE(protocol::decodeReply(b).checkOk) << "at " << at;
    }
    // The answer was let out: the simulator saw the reader.
    EXPECT_NE(waitForLine("port read again, "), "");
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

// A console killed while it held the port must not leave it "in use" for every later opener:
// the simulator clears the exclusive mode once nobody else holds the terminal, and only then.
TEST_F(SimProcess, ExclusiveModeOfAKilledHolderIsReleasedOnceNobodyElseHoldsThePort) {
    start();
    port_ = openPort(link_);  // another opener, there before the holder and after it
    ASSERT_GE(port_, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = openPort(link_);
        ioctl(fd, TIOCEXCL);
        const char one = 1;
        (void)!write(ready[1], &one, 1);
        pause();
        _exit(0);
    }
    char got = 0;
    ASSERT_EQ(read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    auto exclusive = [](int fd) {
        int on = -1;
        ioctl(fd, TIOCGEXCL, &on);
        return on;
    };
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // An answer after the holder's close: the simulator has seen that close by then, and left
    // the mode alone because this opener still holds the port.
    EXPECT_TRUE(askForReading().checkOk);
    EXPECT_EQ(exclusive(port_), 1);
    ::close(port_);
    port_ = -1;
    EXPECT_NE(waitForLine("port left in exclusive mode by a program that is gone: released"), "");
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    EXPECT_EQ(exclusive(port_), 0);
    EXPECT_TRUE(askForReading().checkOk);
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

struct WholeCase {
    const char* name;
    const char* option;
};

void PrintTo(const WholeCase& c, std::ostream* os) {
    *os << c.name;
}

class SimProcessWhole : public SimProcess, public ::testing::WithParamInterface<WholeCase> {};

TEST_P(SimProcessWhole, RepliesArriveInOnePieceAtTheLinesPace) {
    // At 1200 baud a reply takes 125 ms on the line; byte by byte it would trickle in over that
    // time, whole it arrives at once when its last byte is due. The terminal hands a write to
    // the reader in one piece.
    start({"--baud", "1200", GetParam().option});
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    ASSERT_TRUE(
        writeFrame(port_, protocol::buildCommandFrame(2, protocol::SensorCommand::SingleOutput)));
    pollfd p{port_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10'000), 1);
    std::uint8_t buf[64];
    const ssize_t n = ::read(port_, buf, sizeof buf);
    ASSERT_EQ(n, static_cast<ssize_t>(protocol::kReplySize));
    protocol::ReplyBytes reply{};
    std::copy(buf, buf + protocol::kReplySize, reply.begin());
    EXPECT_TRUE(protocol::decodeReply(reply).checkOk);
}

const WholeCase kWholeCases[] = {
    {"WholeReplies", "--whole-replies"},
    {"DeliveryWhole", "--delivery=whole"},
};

INSTANTIATE_TEST_SUITE_P(Options, SimProcessWhole, ::testing::ValuesIn(kWholeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every model, with every fault that adds bytes: what the reader gets is exactly what the
// "tx" lines say was sent, in order, whatever the pieces it came in.
class SimProcessDelivery : public SimProcess, public ::testing::WithParamInterface<const char*> {};

TEST_P(SimProcessDelivery, DeliversExactlyWhatItLogs) {
    start({"--baud", "38400", "--delivery", GetParam(), "--stream", "--rate", "50", "--count", "12",
           "--double-every", "3", "--stray-every", "4", "--log-replies"});
    port_ = openPort(link_);
    ASSERT_GE(port_, 0);
    // 12 readings, 4 copies, 3 stray bytes.
    std::string logged;
    for (int chunk = 0; chunk < 12 + 4 + 3; ++chunk) {
        const std::string tx = waitForLine("tx");
        ASSERT_FALSE(tx.empty()) << "chunk " << chunk + 1 << " not logged";
        logged += tx.substr(tx.find(' ', tx.find(' ') + 1) + 1) + " ";
    }
    const std::vector<std::uint8_t> bytes = readBytes(port_, 12 * 15 + 4 * 15 + 3);
    std::string got;
    for (const std::uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X ", b);
        got += hex;
    }
    EXPECT_EQ(got, logged);
}

INSTANTIATE_TEST_SUITE_P(Models, SimProcessDelivery,
                         ::testing::Values("paced", "whole", "16550", "usb:16", "usb:1", "stream"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ':', '_');
                             return "M" + name;
                         });

TEST_F(SimProcess, RepliesWrittenBehindTheModelAreLoggedLate) {
    // Stopped for 200 ms in the middle of a stream at 1200 baud (a byte every 8.3 ms), the
    // simulator writes at least one byte about 190 ms after its time.
    start({"--baud", "1200", "--delivery", "stream", "--stream", "--log-replies"});
    ASSERT_FALSE(waitForLine("tx ").empty());
    ASSERT_EQ(kill(sim_.pid(), SIGSTOP), 0);
    ::usleep(200'000);
    ASSERT_EQ(kill(sim_.pid(), SIGCONT), 0);
    // "late <reply> <microseconds>"; a busy machine may make other replies a little late.
    // Stops at the stall's line: no later reply need be late.
    bool stallSeen = false;
    while (!stallSeen) {
        const std::string late = waitForLine("late ");
        if (late.empty()) {
            break;
        }
        const auto blank = late.find(' ', 5);
        ASSERT_NE(blank, std::string::npos) << late;
        EXPECT_GE(std::stol(late.substr(5, blank - 5)), 1) << late;
        stallSeen = std::stoll(late.substr(blank + 1)) >= 100'000;
    }
    EXPECT_TRUE(stallSeen);
}

TEST(SimProcessVersion, PrintsOneLineAndExits) {
    FILE* p =
        ::popen(("'" + tiltcal::testing::SimulatorProcess::binary() + "' --version").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    const int status = ::pclose(p);
    EXPECT_EQ(out, std::string("tiltcal-sensor-sim ") + TILTCAL_PROJECT_VERSION + "\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
        ASSERT_EQ(kill(sim_.pid(), SIGTERM), 0);
    } else {
        sim_.closeStdin();
    }
    EXPECT_EQ(waitForLine("exit "), c.exitLine);
    int status = -1;
    ASSERT_TRUE(sim_.waitForExit(status, kDeadline));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(lstat(link_.c_str(), &st), 0) << "link left behind";
}

const EndCase kEndCases[] = {
    {"Sigterm", true, "exit SIGTERM"},
    {"EndOfStdin", false, "exit end of input"},
};

INSTANTIATE_TEST_SUITE_P(Ways, SimProcessEnd, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
