// SPDX-License-Identifier: MIT
// The record-file work of one accepted reading: the data-log line as text and as code page 936
// bytes, and the whole append step (open, one write, close) on a scratch drive, on the caller's
// thread and through the data log's writer thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "protocol/station_clock.h"
#include "records/code_page.h"
#include "records/drive_roots.h"
#include "records/records.h"

using namespace tiltcal;
using namespace tiltcal::records;
namespace fs = std::filesystem;

namespace {

class FixedClock final : public Clock {
  public:
    LocalDateTime now() const override { return {2024, 3, 7, 14, 5, 0}; }
};

void BM_DataLogLineBytes(benchmark::State& state) {
    const Text lineNo = U"123   ", x = U"1.25", y = U"-0.80", date = U"2024-3-7", time = U"14:05";
    for (auto _ : state) {
        benchmark::DoNotOptimize(toCodePage936(dataLogLineText(lineNo, x, y, date, time)));
    }
}
BENCHMARK(BM_DataLogLineBytes);

void BM_AppendDataLogLine(benchmark::State& state) {
    char dir[] = "/tmp/tiltcal-bench-records-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    MappedDriveRoots roots({{'C', fs::path(dir)}});
    FixedClock clock;
    RecordsState records;
    RecordFiles files(records, roots, clock);
    files.createDataLog();
    const Text x = U"1.25", y = U"-0.80", date = U"2024-3-7", time = U"14:05";
    for (auto _ : state) {
        benchmark::DoNotOptimize(files.appendDataLogLine(x, y, date, time));
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_AppendDataLogLine);

// The same step as the window runs it: the line handed to the data log's writer thread and
// waited for until it is in the file (C: answering), on the caller's thread.
void BM_AppendDataLogLineThroughWriter(benchmark::State& state) {
    char dir[] = "/tmp/tiltcal-bench-records-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    MappedDriveRoots roots({{'C', fs::path(dir)}});
    FixedClock clock;
    RecordsState records;
    {
        RecordFiles files(records, roots, clock);
        files.startDataLogWriter([] {});
        files.createDataLog();
        const Text x = U"1.25", y = U"-0.80", date = U"2024-3-7", time = U"14:05";
        for (auto _ : state) {
            benchmark::DoNotOptimize(files.appendDataLogLine(x, y, date, time));
        }
        if (files.dataLogLinesWaiting() != 0) {
            state.SkipWithError("a line did not come back within the wait");
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_AppendDataLogLineThroughWriter);

}  // namespace

BENCHMARK_MAIN();
