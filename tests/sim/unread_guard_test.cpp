// SPDX-License-Identifier: MIT
// Output nobody reads, against a fake terminal whose count of waiting bytes lags behind the
// writes, as a pseudo-terminal's does on a busy machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "sensor-sim/unread_guard.h"

using namespace tiltcal::sim;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kReply = 15;
constexpr std::size_t kLimit = 1024;

// What the reader's side holds. Written bytes show in the count only after `lag` more writes
// (the terminal moves them over later); a discard takes what is shown and what is on its way.
struct FakeTerminal {
    std::size_t shown = 0;
    std::vector<std::size_t> onTheWay;  // oldest first
    std::size_t lag = 0;

    std::size_t unread() const {
        std::size_t n = shown;
        for (std::size_t b : onTheWay) {
            n += b;
        }
        return n;
    }
    void write(std::size_t n) {
        onTheWay.push_back(n);
        while (onTheWay.size() > lag) {
            shown += onTheWay.front();
            onTheWay.erase(onTheWay.begin());
        }
    }
    void catchUp() {
        shown = unread();
        onTheWay.clear();
    }
    void flush() {
        shown = 0;
        onTheWay.clear();
    }
};

class UnreadGuardTest : public ::testing::Test {
  protected:
    // One reply through the guard, as the line writer does it: discard when told, wait 1 ms
    // when told (the terminal catches up meanwhile when `catchesUp`). Returns the notes.
    std::string send(bool catchesUp = true) {
        std::string notes;
        for (int tries = 0; tries < 10'000; ++tries) {
            const UnreadGuard::Decision d = guard.beforeWrite(term.shown, now);
            notes += d.note;
            switch (d.action) {
                case UnreadGuard::Action::Flush:
                    term.flush();
                    continue;
                case UnreadGuard::Action::Hold:
                    ++holds;
                    now += milliseconds(1);
                    if (catchesUp) {
                        term.catchUp();
                    }
                    continue;
                case UnreadGuard::Action::Write:
                    term.write(kReply);
                    guard.wrote(kReply);
                    now += milliseconds(1);
                    return notes;
            }
        }
        ADD_FAILURE() << "the guard never let the reply out";
        return notes;
    }

    UnreadGuard guard{kLimit};
    FakeTerminal term;
    Nanos now{0};
    int holds = 0;
};

TEST_F(UnreadGuardTest, ALaggingCountNeverLeavesMoreThanThreeReplies) {
    term.lag = 4;  // four replies written before the count shows the first
    std::string notes;
    std::size_t worst = 0;
    for (int i = 0; i < 400; ++i) {
        notes += send();
        if (guard.dropping()) {
            worst = std::max(worst, term.unread());
        }
    }
    EXPECT_EQ(notes, "nobody is reading the port: unread output is dropped");
    EXPECT_TRUE(guard.dropping());
    EXPECT_LE(worst, UnreadGuard::kKept);
    EXPECT_GT(holds, 0) << "the lag was never seen";
}

TEST_F(UnreadGuardTest, NothingIsDroppedBelowTheLimit) {
    for (std::size_t sent = 0; sent + kReply < kLimit; sent += kReply) {
        EXPECT_EQ(send(), "");
    }
    EXPECT_FALSE(guard.dropping());
    EXPECT_EQ(term.unread(), (kLimit - 1) / kReply * kReply);
}

struct ReaderCase {
    const char* name;
    void (*reader)(FakeTerminal&, UnreadGuard&);
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

const ReaderCase kReaderCases[] = {
    {"TakesWhatWaits", [](FakeTerminal& t, UnreadGuard&) { t.flush(); }},
    {"WritesAFrame", [](FakeTerminal&, UnreadGuard& g) { g.inputSeen(); }},
};

class UnreadGuardReader : public UnreadGuardTest,
                          public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(UnreadGuardReader, IsSeenAndNothingMoreIsDropped) {
    while (!guard.dropping()) {
        send();
    }
    send();
    send();
    GetParam().reader(term, guard);
    const std::string note = send();
    EXPECT_EQ(note.rfind("port read again, ", 0), 0u) << note;
    EXPECT_FALSE(guard.dropping());
    const std::size_t before = term.unread();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(send(), "");
    }
    EXPECT_EQ(term.unread(), before + 10 * kReply);
}

INSTANTIATE_TEST_SUITE_P(Ways, UnreadGuardReader, ::testing::ValuesIn(kReaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnreadGuardTest, AReaderThatTookEverythingBeforeALookIsSeenAfterTheHoldLimit) {
    while (!guard.dropping()) {
        send();
    }
    // A reader takes each reply before the guard looks, from the discard on: the count stays
    // 0 and never goes down.
    term.flush();
    std::string notes;
    const Nanos start = now;
    for (int i = 0; i < 5 && guard.dropping(); ++i) {
        notes += send(false);
        term.flush();
    }
    EXPECT_FALSE(guard.dropping());
    EXPECT_EQ(notes.rfind("port read again, ", 0), 0u) << notes;
    EXPECT_GE(now - start, UnreadGuard::kHoldLimit);
}

}  // namespace
