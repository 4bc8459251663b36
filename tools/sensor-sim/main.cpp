// tiltcal-sensor-sim: a simulated tilt sensor on a pseudo-terminal. This file holds the I/O: the
// pseudo-terminal and its link, pacing of the output like a serial line, signals and stdout.
// What the sensor does is in the sim core library (frame parser, sensor model, replies, faults).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "faults.h"
#include "frame_parser.h"
#include "options.h"
#include "sensor_model.h"

using namespace tiltcal;
using namespace tiltcal::sim;

namespace {

constexpr std::int64_t kMs = 1'000'000;
// A late writer (descheduled, say) catches up at most this much; older lateness is forgotten.
constexpr std::int64_t kMaxLagNs = 50 * kMs;

volatile sig_atomic_t gSignal = 0;
int gWakeWrite = -1;

void onSignal(int sig) {
    gSignal = sig;
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] const ssize_t r = ::write(gWakeWrite, &c, 1);
    errno = saved;
}

std::int64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(std::int64_t t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(t % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        if (gSignal != 0) {
            return;
        }
    }
}

// Standard output. Every line is handed to the system at once, so a test reading the pipe sees
// it. When stdout is a pipe or socket, lines the reader has not taken yet wait here, and are
// written only when poll says there is room: a slow reader never holds up the line's timing.
// The descriptor's flags are left alone (it may be shared with the program that started us).
class Stdout {
  public:
    void init() {
        struct stat st {};
        pipe_ = fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    }

    void say(const std::string& line) {
        if (broken_) {
            return;
        }
        if (buffer_.size() - offset_ > kLimit) {
            ++lost_;
            return;
        }
        if (lost_ > 0 && offset_ == buffer_.size()) {
            buffer_ += std::to_string(lost_) + " lines of output lost: stdout not read\n";
            lost_ = 0;
        }
        buffer_ += line;
        buffer_ += '\n';
        flush();
    }

    bool pending() const { return !broken_ && offset_ < buffer_.size(); }

    void flush() {
        while (pending()) {
            std::size_t n = buffer_.size() - offset_;
            if (pipe_) {
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                if (poll(&p, 1, 0) <= 0 || (p.revents & POLLOUT) == 0) {
                    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                        broken_ = true;
                    }
                    break;
                }
                // With room reported, a write of this size fits without blocking.
                n = std::min<std::size_t>(n, 512);
            }
            const ssize_t w = ::write(STDOUT_FILENO, buffer_.data() + offset_, n);
            if (w > 0) {
                offset_ += static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                broken_ = true;  // the reader has gone; nothing more to say
            }
        }
        if (offset_ == buffer_.size()) {
            buffer_.clear();
            offset_ = 0;
        } else if (offset_ > buffer_.size() / 2) {
            buffer_.erase(0, offset_);
            offset_ = 0;
        }
    }

    // On the way out: gives a reader that is still there a little time to take the rest.
    void finish() {
        const auto end = monoNs() + 2000 * kMs;
        flush();
        while (pending()) {
            const std::int64_t left = end - monoNs();
            if (left <= 0) {
                break;
            }
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left / kMs) + 1);
            flush();
        }
    }

  private:
    static constexpr std::size_t kLimit = 64u << 20;
    std::string buffer_;
    std::size_t offset_ = 0;
    unsigned long lost_ = 0;
    bool pipe_ = false;
    bool broken_ = false;
};

Stdout gStdout;

void say(const std::string& line) {
    gStdout.say(line);
}

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

std::string errorText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The pseudo-terminal. The simulator keeps a descriptor of the slave side open for its whole
// life, so the master never sees a hang-up when the console closes the port, and the console can
// open it again at any time.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;

    std::string open() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0) {
            return errorText("posix_openpt");
        }
        if (grantpt(master) != 0 || unlockpt(master) != 0) {
            return errorText("grantpt/unlockpt");
        }
        const char* name = ptsname(master);
        if (name == nullptr) {
            return errorText("ptsname");
        }
        slavePath = name;
        slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0) {
            return errorText(("open " + slavePath).c_str());
        }
        if (!setRaw(slave)) {
            return errorText("raw mode");
        }
        if (!setNonBlocking(master) || !setNonBlocking(slave)) {
            return errorText("non-blocking mode");
        }
        return {};
    }

    ~Pty() {
        if (slave >= 0) {
            ::close(slave);
        }
        if (master >= 0) {
            ::close(master);
        }
    }
};

// The published symbolic link; replaced atomically when one is already there.
std::string makeLink(const std::string& link, const std::string& target) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        return link + " exists and is not a symbolic link";
    }
    const std::string temp = link + ".tmp" + std::to_string(getpid());
    ::unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0) {
        return errorText(("symlink " + link).c_str());
    }
    if (rename(temp.c_str(), link.c_str()) != 0) {
        const std::string e = errorText(("rename to " + link).c_str());
        ::unlink(temp.c_str());
        return e;
    }
    return {};
}

// Removes the link, but only while it still points at this simulator's pseudo-terminal.
void removeLink(const std::string& link, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == target) {
        ::unlink(link.c_str());
    }
}

// The output side of the line: bytes leave one at a time, each written when it would have
// arrived whole at the given baud rate (10 bits a byte).
class Line {
  public:
    Line(int master, int slave, long baud, bool logReplies, bool wholeChunks)
        : master_(master),
          slave_(slave),
          byteNs_(baud > 0 ? 10'000'000'000LL / baud : 0),
          // About two seconds of output, within what the terminal's input buffer holds.
          unreadLimit_(baud > 0 ? std::clamp(baud / 5, 1024L, 3500L) : 3500L),
          logReplies_(logReplies),
          wholeChunks_(wholeChunks) {}

    void enqueue(const OutChunk& c, std::int64_t now) {
        if (c.bytes.empty()) {
            return;
        }
        if (queue_.empty()) {
            due_ = std::max(now, lineFree_) + byteNs_;
        }
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            const bool pause = c.pauseBefore > 0 && i == c.pauseBefore;
            queue_.push_back({c.bytes[i], pause ? c.pauseMs * kMs : 0, i + 1 == c.bytes.size()});
        }
        chunks_.push_back({c.bytes, c.isReply});
    }

    bool empty() const { return queue_.empty(); }
    std::size_t queued() const { return queue_.size(); }
    /// When the next write is due: the front byte, or with whole chunks the front chunk's last.
    std::int64_t due() const { return wholeChunks_ ? chunkDue() : due_; }
    bool blocked() const { return blocked_; }
    void unblock() { blocked_ = false; }

    // Writes every byte that is due by `now`.
    void service(std::int64_t now) {
        if (wholeChunks_) {
            serviceWholeChunks(now);
            return;
        }
        while (!queue_.empty() && !blocked_ && now >= due_) {
            if (chunkStart_) {
                checkReader();
                chunkStart_ = false;
            }
            const Byte b = queue_.front();
            const ssize_t r = ::write(master_, &b.value, 1);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    blocked_ = true;
                    return;
                }
                if (errno == EINTR) {
                    continue;
                }
                // Any other failure loses the byte, as a line would.
            }
            const std::int64_t written = monoNs();
            queue_.pop_front();
            lineFree_ = due_;
            if (b.last) {
                const Chunk& c = chunks_.front();
                if (logReplies_) {
                    say(std::string(c.isReply ? "tx " : "tx-stray ") + std::to_string(written) +
                        " " + hexBytes(c.bytes.data(), c.bytes.size()));
                }
                chunks_.pop_front();
                chunkStart_ = true;
            }
            if (!queue_.empty()) {
                due_ += byteNs_ + queue_.front().pauseNs;
                if (now - due_ > kMaxLagNs) {
                    due_ = now;
                }
            }
        }
    }

  private:
    // Due time of the last byte of the chunk at the front of the queue.
    std::int64_t chunkDue() const {
        std::int64_t t = due_;
        for (std::size_t i = 0; i + 1 < queue_.size() && !queue_[i].last; ++i) {
            t += byteNs_ + queue_[i + 1].pauseNs;
        }
        return t;
    }

    // Whole chunks: each is written in one piece once its last byte is due, so that a late
    // wake-up of this process delays a reply but never leaves half of it waiting.
    void serviceWholeChunks(std::int64_t now) {
        while (!queue_.empty() && !blocked_ && now >= chunkDue()) {
            checkReader();
            const std::int64_t lastDue = chunkDue();
            std::vector<std::uint8_t> bytes;
            for (const Byte& b : queue_) {
                bytes.push_back(b.value);
                if (b.last) {
                    break;
                }
            }
            const ssize_t r = ::write(master_, bytes.data(), bytes.size());
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                blocked_ = true;
                return;
            }
            if (r < 0 && errno == EINTR) {
                continue;
            }
            // A short write keeps the rest at the front; any other failure loses the chunk.
            const std::size_t done = r < 0 ? bytes.size() : static_cast<std::size_t>(r);
            const std::int64_t written = monoNs();
            const bool whole = done == bytes.size();
            for (std::size_t i = 0; i < done; ++i) {
                queue_.pop_front();
            }
            if (!whole) {
                due_ = now;
                continue;
            }
            lineFree_ = lastDue;
            const Chunk& c = chunks_.front();
            if (logReplies_) {
                say(std::string(c.isReply ? "tx " : "tx-stray ") + std::to_string(written) + " " +
                    hexBytes(c.bytes.data(), c.bytes.size()));
            }
            chunks_.pop_front();
            if (!queue_.empty()) {
                due_ = std::max(lastDue, now - kMaxLagNs) + byteNs_ + queue_.front().pauseNs;
            }
        }
    }

    struct Byte {
        std::uint8_t value;
        std::int64_t pauseNs;  // extra silence before this byte
        bool last;             // last byte of its chunk
    };
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        bool isReply;
    };

    // While the console has the port closed, nobody reads the slave side and the output would
    // pile up there, to be delivered stale at the next open. A real line loses what nobody
    // receives, and so does this one: once more output lies unread than a reader would ever
    // leave (about two seconds of it), it is discarded, and from then on whatever piles up
    // beyond a few replies is discarded too, until a reader shows up. Without a reader the count
    // of unread bytes never goes down between two discards (the terminal moves written bytes to
    // the reader's side a little later, so it may lag behind what was written): when it does go
    // down, somebody read.
    void checkReader() {
        int waiting = 0;
        if (ioctl(slave_, FIONREAD, &waiting) != 0) {
            return;
        }
        const auto w = static_cast<unsigned long>(waiting);
        if (!unread_) {
            if (waiting >= unreadLimit_) {
                unread_ = true;
                dropped_ = w;
                lastWaiting_ = 0;
                tcflush(slave_, TCIFLUSH);
                say("nobody is reading the port: unread output is dropped");
            }
        } else if (w < lastWaiting_) {
            unread_ = false;
            say("port read again, " + std::to_string(dropped_) + " unread bytes dropped");
        } else if (w >= kUnreadKept) {
            dropped_ += w;
            lastWaiting_ = 0;
            tcflush(slave_, TCIFLUSH);
        } else {
            lastWaiting_ = w;
        }
    }

    // Unread bytes left for a reader that comes back: three replies.
    static constexpr unsigned long kUnreadKept = 3 * protocol::kReplySize;

    int master_;
    int slave_;
    std::int64_t byteNs_;
    long unreadLimit_;
    bool logReplies_;
    bool wholeChunks_;
    std::deque<Byte> queue_;
    std::deque<Chunk> chunks_;
    std::int64_t due_ = 0;       // when the byte at the front is to be written
    std::int64_t lineFree_ = 0;  // when the last byte written was complete on the line
    bool blocked_ = false;
    bool chunkStart_ = true;
    bool unread_ = false;  // nobody reads the port: unread output is being dropped
    unsigned long lastWaiting_ = 0;
    unsigned long dropped_ = 0;
};

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal";
    }
}

bool stdinIsPipe() {
    struct stat st {};
    return fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

int run(const Options& o) {
    int wake[2];
    if (pipe(wake) != 0) {
        std::fprintf(stderr, "tiltcal-sensor-sim: %s\n", errorText("pipe").c_str());
        return 1;
    }
    setNonBlocking(wake[0]);
    setNonBlocking(wake[1]);
    gWakeWrite = wake[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    gStdout.init();

    Pty pty;
    if (const std::string e = pty.open(); !e.empty()) {
        std::fprintf(stderr, "tiltcal-sensor-sim: %s\n", e.c_str());
        return 1;
    }
    if (!o.link.empty()) {
        if (const std::string e = makeLink(o.link, pty.slavePath); !e.empty()) {
            std::fprintf(stderr, "tiltcal-sensor-sim: %s\n", e.c_str());
            return 1;
        }
    }
    const bool watchStdin = o.watchStdin && stdinIsPipe();

    FrameParser parser;
    SensorModel model(o.sensor);
    FaultInjector faults(o.faults);
    Line line(pty.master, pty.slave, o.baud, o.logReplies, o.wholeReplies);
    const std::int64_t byteNs = o.baud > 0 ? 10'000'000'000LL / o.baud : 0;
    // A frame begun but not finished is given up after this much quiet.
    const std::int64_t frameGapNs = std::max<std::int64_t>(100 * kMs, 20 * byteNs);
    std::int64_t lastRx = 0;
    std::int64_t streamNext = 0;

    auto act = [&](const Outcome& out, std::int64_t now) {
        for (const auto& note : out.notes) {
            say(note);
        }
        for (const auto& reply : out.replies) {
            for (const auto& chunk : faults.chunksFor(reply)) {
                line.enqueue(chunk, now);
            }
        }
        if (out.streamStarted) {
            streamNext = now;
        }
    };
    auto handle = [&](const std::vector<ParsedItem>& items, std::int64_t now) {
        for (const auto& item : items) {
            const std::string hex = hexBytes(item.bytes.data(), item.bytes.size());
            switch (item.kind) {
                case ParsedItem::Kind::Frame:
                    say("rx " + hex);
                    act(model.receive(protocol::CommandFrame(item.bytes.data(), item.bytes.size())),
                        now);
                    break;
                case ParsedItem::Kind::Rejected:
                    say("rx-bad " + hex);
                    break;
                case ParsedItem::Kind::Junk:
                    say("rx-junk " + hex);
                    break;
            }
        }
    };

    say("pty " + pty.slavePath);
    say("ready " + (o.link.empty() ? pty.slavePath : o.link));
    if (o.streamAtStart) {
        act(model.startStreaming(), monoNs());
    }

    std::string exitReason;
    bool masterQuiet = false;  // the master reported a hang-up: look again only now and then
    std::int64_t masterRetry = 0;
    std::vector<ParsedItem> items;
    while (exitReason.empty()) {
        std::int64_t now = monoNs();
        const bool wantReading = model.streaming() && line.queued() < protocol::kReplySize;
        if (wantReading && now >= streamNext) {
            act(model.streamReading(), now);
            streamNext = std::max(streamNext + model.streamPeriodNs(), now);
        }
        line.service(now);
        if (parser.pending() > 0 && now - lastRx >= frameGapNs) {
            items.clear();
            parser.expire(items);
            handle(items, now);
            lastRx = now;
        }
        if (masterQuiet && now >= masterRetry) {
            masterQuiet = false;
        }

        std::int64_t deadline = std::numeric_limits<std::int64_t>::max();
        if (!line.empty() && !line.blocked()) {
            deadline = std::min(deadline, line.due());
        }
        if (model.streaming() && line.queued() < protocol::kReplySize) {
            deadline = std::min(deadline, streamNext);
        }
        if (parser.pending() > 0) {
            deadline = std::min(deadline, lastRx + frameGapNs);
        }
        if (masterQuiet) {
            deadline = std::min(deadline, masterRetry);
        }

        pollfd fds[4];
        nfds_t nfds = 0;
        fds[nfds++] = {wake[0], POLLIN, 0};
        const nfds_t masterIndex = nfds;
        const short masterEvents = static_cast<short>(POLLIN | (line.blocked() ? POLLOUT : 0));
        // poll reports a hang-up whatever is asked for; a negative descriptor is left out.
        fds[nfds++] = {masterQuiet ? -1 : pty.master, masterEvents, 0};
        nfds_t stdinIndex = 0;
        if (watchStdin) {
            stdinIndex = nfds;
            fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
        }
        nfds_t stdoutIndex = 0;
        if (gStdout.pending()) {
            stdoutIndex = nfds;
            fds[nfds++] = {STDOUT_FILENO, POLLOUT, 0};
        }

        now = monoNs();
        int timeoutMs = -1;
        bool fineSleep = false;
        if (deadline != std::numeric_limits<std::int64_t>::max()) {
            const std::int64_t left = deadline - now;
            if (left <= 0) {
                timeoutMs = 0;
            } else if (left < 2 * kMs) {
                // Poll's millisecond steps are too coarse for byte pacing: look at the
                // descriptors, then sleep to the exact time.
                timeoutMs = 0;
                fineSleep = true;
            } else {
                timeoutMs = static_cast<int>(std::min<std::int64_t>((left - kMs) / kMs, 60000));
            }
        }
        const int ready = poll(fds, nfds, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            exitReason = errorText("poll");
            break;
        }
        if (ready <= 0) {
            if (fineSleep) {
                sleepUntil(deadline);
            }
            if (gSignal != 0) {
                exitReason = signalName(gSignal);
            }
            continue;
        }
        if (fds[0].revents != 0) {
            char buf[64];
            while (::read(wake[0], buf, sizeof buf) > 0) {
            }
            if (gSignal != 0) {
                exitReason = signalName(gSignal);
                break;
            }
        }
        if (stdoutIndex != 0 && fds[stdoutIndex].revents != 0) {
            gStdout.flush();
        }
        const short mr = fds[masterIndex].revents;
        if (mr & POLLOUT) {
            line.unblock();
        }
        if (mr & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t buf[512];
            bool any = false;
            for (;;) {
                const ssize_t n = ::read(pty.master, buf, sizeof buf);
                if (n > 0) {
                    items.clear();
                    parser.feed(buf, static_cast<std::size_t>(n), items);
                    lastRx = monoNs();
                    handle(items, lastRx);
                    any = true;
                    continue;
                }
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            if (!any && (mr & (POLLHUP | POLLERR))) {
                // Not expected while the slave is held open; never spin on it.
                masterQuiet = true;
                masterRetry = monoNs() + 20 * kMs;
            }
        }
        if (watchStdin && (fds[stdinIndex].revents & (POLLIN | POLLHUP | POLLERR))) {
            // One read per wake-up: poll said it will not block. What comes in is not used.
            char buf[256];
            ssize_t n = 0;
            do {
                n = ::read(STDIN_FILENO, buf, sizeof buf);
            } while (n < 0 && errno == EINTR);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                exitReason = "end of input";
            }
        }
    }

    if (!o.link.empty()) {
        removeLink(o.link, pty.slavePath);
    }
    say("exit " + exitReason);
    gStdout.finish();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (const std::string e = parseOptions(args, options); !e.empty()) {
        std::fprintf(stderr, "tiltcal-sensor-sim: %s\n", e.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs("tiltcal-sensor-sim " TILTCAL_VERSION "\n", stdout);
        return 0;
    }
    return run(options);
}
