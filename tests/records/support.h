// SPDX-License-Identifier: MIT
#pragma once
// Shared pieces of the record-file tests: a temporary directory holding the drive roots, a
// settable clock, byte reading, and the code page 936 bytes of the fixed texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "messages/label_messages.h"
#include "protocol/station_clock.h"
#include "records/drive_roots.h"
#include "records/records.h"

namespace tiltcal::records::testing {

namespace fs = std::filesystem;

// Code page 936 bytes, written out by hand so that the tests do not lean on the converter.
inline const std::string kXLabel = "X\xD6\xE1\xA3\xBA";                      // X轴：
inline const std::string kYLabel = "Y\xD6\xE1\xA3\xBA";                      // Y轴：
inline const std::string kSerialLabel = "\xD0\xF2\xC1\xD0\xBA\xC5\xA3\xBA";  // 序列号：
inline const std::string kNone = "\xCE\xDE";                                 // 无

// File names as they stand on disk (UTF-8 bytes on POSIX).
inline const fs::path kDataLogFile = fs::u8path("倾角数据记录.txt");
inline const fs::path kFactoryRecordFile = fs::u8path("倾角（0.1） 出厂记录(31XR).txt");

inline fs::path savedLogFile(const std::string& utf8Name) {
    return fs::u8path(utf8Name);
}

class TempDir {
  public:
    // A fresh directory of its own: create_directory reports whether it made the directory, so
    // a name that is taken (another test program, a left-over) is passed over. Portable, unlike
    // mkdtemp, which Windows lacks.
    TempDir() {
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate = fs::temp_directory_path() /
                                       ("tiltcal-records-" + std::to_string(random() % 1000000007));
            std::error_code ec;
            if (fs::create_directory(candidate, ec)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("no temporary directory could be created");
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

/// A directory that exists but in which no file can be created, not even by root or an
/// administrator, as a fake drive root for the permission cases (the tests run as root, where a
/// read-only directory refuses nothing): Linux's /sys, which wine shows as Z:\sys. Empty where
/// there is no such directory (on Windows itself): the caller skips, saying why.
inline fs::path refusingDirectory() {
#ifdef _WIN32
    const fs::path candidate("Z:\\sys");
#else
    const fs::path candidate("/sys");
#endif
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) {
        return {};
    }
    const fs::path probe = candidate / "tiltcal-probe.txt";
    if (std::ofstream(probe, std::ios::binary)) {
        fs::remove(probe, ec);
        return {};
    }
    return candidate;
}

inline constexpr char kNoRefusingDirectory[] =
    "no directory here refuses to create a file for this user (root or administrator): "
    "the permission case cannot fail";

/// A device that is always full, as a full disk is (Linux's /dev/full, which wine shows as
/// Z:\dev\full); empty where there is none (Windows itself): the caller skips.
inline fs::path fullDevice() {
#ifdef _WIN32
    const fs::path device("Z:\\dev\\full");
#else
    const fs::path device("/dev/full");
#endif
    // Opened rather than looked up: the C runtime's stat sees no device under wine.
    return std::ifstream(device, std::ios::binary).is_open() ? device : fs::path();
}

class FakeClock final : public Clock {
  public:
    LocalDateTime now() const override { return time; }
    LocalDateTime time{2024, 3, 7, 14, 5, 0};
};

inline std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Expected lines as the files hold them, dated 2024-3-7 14:05 (the fake clocks' time).
inline std::string lineNoBytes(long n) {
    std::string head = std::to_string(n);
    head.resize(6, ' ');
    return head;
}

// A data-log line: the first item filled with blanks to the next multiple of 14 characters
// (the labels count three characters each, two bytes for each Chinese one), then the date and
// time, CR LF.
inline std::string dataLine(long n, const std::string& x, const std::string& y) {
    const std::string first = lineNoBytes(n) + kXLabel + x + "  " + kYLabel + y;
    const std::size_t columns = 6 + 3 + x.size() + 2 + 3 + y.size();
    return first + std::string((14 - columns % 14) % 14, ' ') + "  2024-3-7 14:05\r\n";
}

// A factory-record line: the angle texts filled to 8 characters.
inline std::string recordLine(long n, std::string x, std::string y) {
    x.resize(8, ' ');
    y.resize(8, ' ');
    return lineNoBytes(n) + kXLabel + "  " + x + "  " + kYLabel + "  " + y +
           "  2024-3-7  14:05\r\n";
}

/// Drives C: and F: in a temporary directory, a run state at its start-up values, and the
/// record files working on it.
class RecordsFixture : public ::testing::Test {
  protected:
    RecordsFixture() {
        fs::create_directories(c());
        fs::create_directories(f());
        roots.map('C', c());
        roots.map('F', f());
    }

    fs::path c() const { return tmp.path() / "C"; }
    fs::path f() const { return tmp.path() / "F"; }
    fs::path dataLog() const { return c() / kDataLogFile; }
    fs::path factoryRecord() const { return f() / kFactoryRecordFile; }

    /// One accepted reading through the data-log and record stages, as the console runs
    /// them.
    void reading(TextView x, TextView y, std::uint16_t serial = 0) {
        lastLog = files.appendDataLogLine(x, y, dateText, timeText);
        if (state.factoryRecord.recordRequested) {
            lastRecord = files.appendFactoryRecord(x, y, dateText, timeText, serial);
        }
    }

    TempDir tmp;
    MappedDriveRoots roots;
    FakeClock clock;
    RecordsState state;
    RecordFiles files{state, roots, clock};
    Text dateText = U"2024-3-7";
    Text timeText = U"14:05";
    FileResult lastLog;
    FileResult lastRecord;
};

}  // namespace tiltcal::records::testing
