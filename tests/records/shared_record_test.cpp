// SPDX-License-Identifier: MIT
// Several stations appending to one factory record on a shared drive: each record step (header
// and line) is one locked write, so no line is torn or interleaved. The stations are processes
// of their own (this test program started again), on POSIX and on Windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "records/code_page.h"
#include "station_process.h"
#include "support.h"

namespace tiltcal::records::testing {
namespace {

constexpr int kStations = 6;
constexpr int kRecordsEach = 40;

// Set by the tests below for the station processes they start.
constexpr char kRootVariable[] = "TILTCAL_TEST_STATION_F";
constexpr char kStationVariable[] = "TILTCAL_TEST_STATION_NO";
constexpr char kRecordsVariable[] = "TILTCAL_TEST_STATION_RECORDS";
/// Set: the stations take turns, one record step each (station s makes its i-th step on turn
/// (i - 1) * stations + s - 1, marked by the file "turn-N" beside the share).
constexpr char kTurnsVariable[] = "TILTCAL_TEST_STATION_TURNS";

// Starting a process takes far longer than a station's steps (under wine above all), so the
// stations meet at a start line: each says it is ready, and all begin once the test says go.
fs::path readyFile(const fs::path& dir, int station) {
    return dir / ("ready-" + std::to_string(station));
}
fs::path goFile(const fs::path& dir) {
    return dir / "go";
}
constexpr std::chrono::seconds kStartLineWait{60};

bool allThere(const std::vector<fs::path>& files) {
    for (const fs::path& file : files) {
        if (!fs::exists(file)) {
            return false;
        }
    }
    return true;
}

// One station's run in a process of its own: record steps with station number s as the X angle
// and the step's number as the Y angle, serial number 100 + s. Runs only when a test starts it.
TEST(StationProcess, DISABLED_RecordSteps) {
    const fs::path fRoot = fs::u8path(variable(kRootVariable));
    const int station = std::atoi(variable(kStationVariable).c_str());
    const int records = std::atoi(variable(kRecordsVariable).c_str());
    ASSERT_FALSE(fRoot.empty());
    const fs::path startLine = fRoot.parent_path();
    writeBytes(readyFile(startLine, station), "");
    ASSERT_TRUE(waitFor([&] { return fs::exists(goFile(startLine)); }, kStartLineWait))
        << "no go within " << kStartLineWait.count() << " s";
    MappedDriveRoots roots({{'F', fRoot}});
    FakeClock clock;
    RecordsState state;
    RecordFiles files(state, roots, clock);
    files.setLockWait(std::chrono::seconds(60));
    const int turns = std::atoi(variable(kTurnsVariable).c_str());
    const auto turnFile = [&](int n) { return startLine / ("turn-" + std::to_string(n)); };
    Text date, time;
    for (int i = 1; i <= records; ++i) {
        const int turn = (i - 1) * turns + station - 1;
        if (turns > 0) {
            ASSERT_TRUE(waitFor([&] { return fs::exists(turnFile(turn)); }, kStartLineWait))
                << "turn " << turn << " never came";
        }
        files.recordButtonClicked();
        const FileResult r =
            files.appendFactoryRecord(decimalText(station) + U".00", decimalText(i) + U".00", date,
                                      time, static_cast<std::uint16_t>(100 + station));
        ASSERT_TRUE(r.ok()) << toUtf8(r.message);
        if (turns > 0) {
            writeBytes(turnFile(turn + 1), "");
        }
    }
}

// The station's output goes beside the start line: stationOutput() shows it when it failed.
fs::path outputFile(const fs::path& fRoot, int station) {
    return fRoot.parent_path() / ("station-" + std::to_string(station) + ".log");
}

std::unique_ptr<ChildProcess> startStation(const fs::path& fRoot, int station, int records,
                                           int turns = 0) {
    return std::make_unique<ChildProcess>(
        "StationProcess.DISABLED_RecordSteps",
        std::map<std::string, std::string>{{kRootVariable, fRoot.u8string()},
                                           {kStationVariable, std::to_string(station)},
                                           {kRecordsVariable, std::to_string(records)},
                                           {kTurnsVariable, std::to_string(turns)}},
        outputFile(fRoot, station));
}

std::string stationOutput(const fs::path& fRoot, int station) {
    return "station " + std::to_string(station) + ":\n" + readBytes(outputFile(fRoot, station));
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
    const fs::path share = tmp.path() / "F";
    fs::create_directory(share);
    std::vector<std::unique_ptr<ChildProcess>> stations;
    std::vector<fs::path> ready;
    for (int s = 1; s <= kStations; ++s) {
        stations.push_back(startStation(share, s, kRecordsEach));
        ready.push_back(readyFile(tmp.path(), s));
    }
    EXPECT_TRUE(waitFor([&] { return allThere(ready); }, kStartLineWait))
        << "not every station started";
    writeBytes(goFile(tmp.path()), "");
    for (int s = 1; s <= kStations; ++s) {
        EXPECT_EQ(stations[static_cast<std::size_t>(s - 1)]->wait(), 0) << stationOutput(share, s);
    }

    // Every line is one of the expected lines; each station's header comes first and its lines
    // follow numbered 1, 2, 3 ..., every one of them under its own station's header: where
    // another station's lines came in between, the header stands again.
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
    const std::vector<std::string> lines = splitLines(readBytes(share / kFactoryRecordFile));
    EXPECT_GE(lines.size(), static_cast<std::size_t>(kStations * (kRecordsEach + 1)));
    std::map<int, int> next;  // station -> number expected next (0 = header not yet seen)
    int under = 0;            // the station whose header stands above
    for (const std::string& line : lines) {
        const auto it = expected.find(line);
        ASSERT_NE(it, expected.end()) << "torn or foreign line: " << line;
        const auto [station, number] = it->second;
        if (number == 0) {
            under = station;
            next[station] = std::max(next[station], 1);
            continue;
        }
        EXPECT_EQ(station, under) << "a line of station " << station << " under station " << under
                                  << "'s header";
        EXPECT_EQ(number, next[station]) << "station " << station;
        next[station] = number + 1;
    }
    for (int s = 1; s <= kStations; ++s) {
        EXPECT_EQ(next[s], kRecordsEach + 1) << "station " << s;
    }
}

TEST(SharedFactoryRecord, ARecordStepWaitsWhileAnotherStationHoldsTheLock) {
    TempDir tmp;
    const fs::path share = tmp.path() / "F";
    fs::create_directory(share);
    const fs::path file = share / kFactoryRecordFile;
    writeBytes(file, "");
    OtherLock other(file, /*shared=*/false);

    const std::unique_ptr<ChildProcess> station = startStation(share, 7, 1);
    ASSERT_TRUE(waitFor([&] { return fs::exists(readyFile(tmp.path(), 7)); }, kStartLineWait));
    writeBytes(goFile(tmp.path()), "");
    // While the lock is held nothing may appear, however long the station has had.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fs::file_size(file), 0u);
    other.release();

    EXPECT_EQ(station->wait(), 0) << stationOutput(share, 7);
    EXPECT_EQ(readBytes(file).substr(0, kSerialLabel.size() + 5), kSerialLabel + "107\r\n");
}

// Two stations taking turns on one factory record, one line each: every line stands under its
// own sensor's header, which is written again wherever the other station's line came between.
TEST(SharedFactoryRecord, StationsTakingTurnsKeepEachLineUnderItsOwnHeader) {
    TempDir tmp;
    const fs::path share = tmp.path() / "F";
    fs::create_directory(share);
    writeBytes(share / kFactoryRecordFile, "earlier\r\n");
    constexpr int kTurnRecords = 3;
    std::vector<std::unique_ptr<ChildProcess>> stations;
    for (int s = 1; s <= 2; ++s) {
        stations.push_back(startStation(share, s, kTurnRecords, 2));
    }
    EXPECT_TRUE(waitFor(
        [&] {
            return allThere({readyFile(tmp.path(), 1), readyFile(tmp.path(), 2)});
        },
        kStartLineWait));
    writeBytes(goFile(tmp.path()), "");
    writeBytes(tmp.path() / "turn-0", "");
    for (int s = 1; s <= 2; ++s) {
        EXPECT_EQ(stations[static_cast<std::size_t>(s - 1)]->wait(), 0) << stationOutput(share, s);
    }
    std::string expected = "earlier\r\n";
    for (int i = 1; i <= kTurnRecords; ++i) {
        for (int s = 1; s <= 2; ++s) {
            expected += lineBytesOf(serialHeaderText(decimalText(100 + s))) + "\r\n";
            expected += lineBytesOf(recordLineText(
                            fixedText(decimalText(i), 6), fixedText(decimalText(s) + U".00", 8),
                            fixedText(decimalText(i) + U".00", 8), U"2024-3-7", U"14:05")) +
                        "\r\n";
        }
    }
    EXPECT_EQ(readBytes(share / kFactoryRecordFile), expected);
}

}  // namespace
}  // namespace tiltcal::records::testing
