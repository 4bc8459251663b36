// SPDX-License-Identifier: MIT
#include "pty_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tiltcal::sim {

namespace {

// Creates the pseudo-terminal pair, reads and sets its line speed, publishes it under a symbolic
// link and frees it from a leftover exclusive mode. Pty::open prepares both ends, and its
// destructor closes them. ExclusiveRelease borrows the slave descriptor and watches the slave's
// path for closes; the main loop calls onCloses when the watch becomes readable. makeLink and
// removeLink bracket the run. Failures of the setup steps come back as text, mostly built from
// errno by errorText.
bool setRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    // Frames are binary, so no input byte may be altered or swallowed: ICRNL would turn 0D into
    // 0A, and IXON would take 11 and 13 as flow control.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // With ECHO the replies written to the master would come back to it as if the far end had sent
    // them; ICANON would hold bytes until a line end.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

struct SpeedRow {
    long baud;
    speed_t speed;
};
// A speed_t constant is a code that need not equal the rate, so this table translates both ways. A
// rate not listed, such as 250000, cannot be set, and main.cpp then leaves out its speed check.
constexpr SpeedRow kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

}  // namespace

// 0 stands for a failed call and for a speed not in the table; wrongLineSpeed in main.cpp treats
// both as no mismatch.
long terminalBaud(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return 0;
    }
    const speed_t speed = cfgetospeed(&t);
    for (const SpeedRow& row : kSpeeds) {
        if (row.speed == speed) {
            return row.baud;
        }
    }
    return 0;
}

bool setTerminalBaud(int fd, long baud) {
    for (const SpeedRow& row : kSpeeds) {
        if (row.baud == baud) {
            termios t{};
            // Reads the settings first and changes only the speeds, so the raw mode set by
            // Pty::open stays.
            return tcgetattr(fd, &t) == 0 && cfsetispeed(&t, row.speed) == 0 &&
                   cfsetospeed(&t, row.speed) == 0 && tcsetattr(fd, TCSANOW, &t) == 0;
        }
    }
    return false;
}

// Reads errno, so it has to be called before anything else can change it.
std::string errorText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A failure returns at once and leaves what is already open to the destructor.
std::string Pty::open() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return errorText("posix_openpt");
    }
    // Must come before the slave is opened, as Linux refuses to open a slave that is still locked.
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        return errorText("grantpt/unlockpt");
    }
    const char* name = ptsname(master);
    if (name == nullptr) {
        return errorText("ptsname");
    }
    slavePath = name;
    // Holding the slave open keeps the master from reporting a hang-up whenever the last outside
    // program closes the port.
    slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        return errorText(("open " + slavePath).c_str());
    }
    if (!setRaw(slave)) {
        return errorText("raw mode");
    }
    // readMaster in main.cpp reads until nothing is left; on a blocking master that last read
    // would stall the whole loop.
    if (!setNonBlocking(master) || !setNonBlocking(slave)) {
        return errorText("non-blocking mode");
    }
    return {};
}

Pty::~Pty() {
    if (slave >= 0) {
        ::close(slave);
    }
    if (master >= 0) {
        ::close(master);
    }
}

ExclusiveRelease::ExclusiveRelease(const std::string& slavePath, int slave)
    : slavePath_(slavePath), slave_(slave) {
    // Both kinds of close are watched, so a program that opened the port only for reading counts
    // too. If the watch cannot be set up, watch_ ends as -1.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 &&
        inotify_add_watch(watch_, slavePath.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

// Closes only the watch; slave_ belongs to the Pty.
ExclusiveRelease::~ExclusiveRelease() {
    if (watch_ >= 0) {
        ::close(watch_);
    }
}

bool ExclusiveRelease::heldByAnother() const {
    // Only after a close, which is rare: one walk over the processes' descriptors. A process
    // of another account whose descriptors cannot be read counts as not holding it.
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    const std::string self = std::to_string(getpid());
    bool held = false;
    while (!held) {
        const dirent* p = readdir(proc);
        if (p == nullptr) {
            break;
        }
        // Only the numeric entries are processes. The simulator itself is skipped because it
        // always has the slave open.
        if (p->d_name[0] < '1' || p->d_name[0] > '9' || self == p->d_name) {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;
        }
        while (const dirent* f = readdir(fds)) {
            char target[256];
            const std::string link = fdDir + "/" + f->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            // readlink adds no terminator, so the comparison is given the length n. Entries that
            // are not links, such as "..", give -1 and are passed over.
            if (n > 0 && slavePath_.compare(0, std::string::npos, target,
                                            static_cast<std::size_t>(n)) == 0) {
                held = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return held;
}

bool ExclusiveRelease::onCloses() {
    char events[1024];
    // Empties the non-blocking queue, or poll would report it ready again at once. The events'
    // contents are not needed.
    while (::read(watch_, events, sizeof events) > 0) {
    }
    int exclusive = 0;
    // The walk over the processes stands last, so it is made only when exclusive mode is really
    // set.
    if (ioctl(slave_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0 || heldByAnother()) {
        return false;
    }
    return ioctl(slave_, TIOCNXCL) == 0;
}

std::string makeLink(const std::string& link, const std::string& target) {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone can still be replaced.
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        return link + " exists and is not a symbolic link";
    }
    // The link is made under a temporary name, such as "port.tmp123" for process 123, and then
    // renamed over the old one in a single step, so the path is never missing in between. A
    // leftover of that name would make symlink fail.
    const std::string temp = link + ".tmp" + std::to_string(getpid());
    ::unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0) {
        return errorText(("symlink " + link).c_str());
    }
    if (rename(temp.c_str(), link.c_str()) != 0) {
        // The text is taken before unlink, which could overwrite errno.
        const std::string e = errorText(("rename to " + link).c_str());
        ::unlink(temp.c_str());
        return e;
    }
    return {};
}

void removeLink(const std::string& link, const std::string& target) {
    char buf[4096];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    // Removes the link only while it still points to this slave; one that has since been pointed
    // elsewhere stays.
    if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == target) {
        ::unlink(link.c_str());
    }
}

}  // namespace tiltcal::sim
