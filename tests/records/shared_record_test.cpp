// Several stations appending to one factory record on a shared drive: each record step (header
// and line) is one locked write, so no line is torn or interleaved.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "records/code_page.h"
#include "support.h"

namespace tiltcal::records::testing {
namespace {

constexpr int kStations = 6;
constexpr int kRecordsEach = 40;

// One station's run in a child process: kRecordsEach record steps, then exit 0 when all landed.
[[noreturn]] void stationRun(const fs::path& fRoot, int station) {
    MappedDriveRoots roots({{'F', fRoot}});
    FakeClock clock;
    RecordsState state;
    RecordFiles files(state, roots, clock);
    files.setLockWait(std::chrono::seconds(60));
    Text date, time;
    for (int i = 1; i <= kRecordsEach; ++i) {
        files.recordButtonClicked();
        const FileResult r =
            files.appendFactoryRecord(decimalText(station) + U".00", decimalText(i) + U".00", date,
                                      time, static_cast<std::uint16_t>(100 + station));
        if (!r.ok()) {
            _exit(1);
        }
    }
    _exit(0);
}

std::vector<std::string> splitLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(bytes.substr(start, end - start));
    }
    EXPECT_EQ(start, bytes.size()) << "the file ends with a whole line";
    return lines;
}

std::string lineBytesOf(const Text& line) {
    return toCodePage936(line);
}

TEST(SharedFactoryRecord, StationsAppendingAtOnceKeepEveryLineWholeAndInOrder) {
    TempDir tmp;
    std::vector<pid_t> children;
    for (int s = 1; s <= kStations; ++s) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            stationRun(tmp.path(), s);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // Every line is one of the expected lines; each station's header comes first and its lines
    // follow numbered 1, 2, 3 ...
    std::map<std::string, std::pair<int, int>> expected;  // line -> (station, number; 0 = header)
    for (int s = 1; s <= kStations; ++s) {
        expected[lineBytesOf(serialHeaderText(decimalText(100 + s)))] = {s, 0};
        for (int i = 1; i <= kRecordsEach; ++i) {
            const Text line =
                recordLineText(fixedText(decimalText(i), 6), fixedText(decimalText(s) + U".00", 8),
                               fixedText(decimalText(i) + U".00", 8), U"2024-3-7", U"14:05");
            expected[lineBytesOf(line)] = {s, i};
        }
    }
    const std::vector<std::string> lines = splitLines(readBytes(tmp.path() / kFactoryRecordFile));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kStations * (kRecordsEach + 1)));
    std::map<int, int> next;  // station -> number expected next (0 = header)
    for (const std::string& line : lines) {
        const auto it = expected.find(line);
        ASSERT_NE(it, expected.end()) << "torn or foreign line: " << line;
        const auto [station, number] = it->second;
        EXPECT_EQ(number, next[station]) << "station " << station;
        next[station] = number + 1;
    }
    for (int s = 1; s <= kStations; ++s) {
        EXPECT_EQ(next[s], kRecordsEach + 1) << "station " << s;
    }
}

TEST(SharedFactoryRecord, ARecordStepWaitsWhileAnotherStationHoldsTheLock) {
    TempDir tmp;
    const fs::path file = tmp.path() / kFactoryRecordFile;
    writeBytes(file, "");
    const int other = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(other);
        MappedDriveRoots roots({{'F', tmp.path()}});
        FakeClock clock;
        RecordsState state;
        RecordFiles files(state, roots, clock);
        files.setLockWait(std::chrono::seconds(60));
        Text date, time;
        files.recordButtonClicked();
        _exit(files.appendFactoryRecord(U"1.00", U"2.00", date, time, 7).ok() ? 0 : 1);
    }
    // While the lock is held nothing may appear, however long the child has had.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fs::file_size(file), 0u);
    ::close(other);

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readBytes(file).substr(0, kSerialLabel.size() + 3), kSerialLabel + "7\r\n");
}

}  // namespace
}  // namespace tiltcal::records::testing

#endif
