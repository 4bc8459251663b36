// The window during a run end whose factory record cannot be written: how long its event loop
// stalls at most, and how long the run end takes. The real window (CalibrationForm) with the
// record files joined (RecordFilesBinding), offscreen, over the in-memory port: three readings
// are recorded while F: is
//   missing — its root is not mapped;
//   locked  — another process holds the factory record's flock for longer than the run end waits;
//   hung    — the factory record is a FIFO nobody reads, so that open() blocks as on a share
//             that no longer answers;
// then the End button is clicked ("end") or the window is closed ("close"). A precise 5 ms timer
// is the lag probe: each tick notes how much later than 5 ms after the previous one it came.
//
//   tiltcal-bench-run-end missing|locked|hung end|close
//
// Prints one line of key=value pairs (scripts/bench makes the table): the longest lag while the
// run end waited, the time from the click to the program's end, the lines put aside. A run end
// that never returns prints nothing: scripts/bench runs this under a time limit and says so.
// POSIX only (the FIFO, the forked lock holder). Nothing is asserted.
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/support/replies.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "records/drive_roots.h"
#include "serial/fakes.h"

namespace fs = std::filesystem;
using namespace tiltcal;

namespace {

constexpr std::int64_t kProbeNs = 5'000'000;

// X -2.00, Y 2.00, check correct.
const std::vector<std::uint8_t> kMeasurement =
    tiltcal::testing::measurementReply(2, 0x1234, 300, -200, 200);

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

/// Another station holding the factory record's lock from a forked process until released.
class LockHolder {
  public:
    bool start(const fs::path& file, int seconds) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
            char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            [[maybe_unused]] const ssize_t w = ::write(ready[1], &c, 1);
            pollfd until{done[0], POLLIN, 0};
            ::poll(&until, 1, seconds * 1000);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        done_ = done[1];
        char c = 'n';
        const bool held = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        return held;
    }
    ~LockHolder() {
        if (done_ >= 0) {
            ::close(done_);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    pid_t pid_ = -1;
    int done_ = -1;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const std::string scenario = argc > 1 ? argv[1] : "missing";
    const bool endButton = !(argc > 2 && std::strcmp(argv[2], "close") == 0);

    char scratch[] = "/tmp/tiltcal-bench-run-end-XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        return 1;
    }
    const fs::path dir = scratch;
    fs::create_directories(dir / "C");
    fs::create_directories(dir / "F");
    records::MappedDriveRoots roots({{'C', dir / "C"}, {'F', dir / "F"}});
    const fs::path record = dir / "F" / fs::u8path("倾角（0.1） 出厂记录(31XR).txt");
    LockHolder other;
    if (scenario == "missing") {
        roots.unmap('F');
    } else if (scenario == "locked") {
        if (!other.start(record, 60)) {
            std::fprintf(stderr, "bench: the other station could not lock the record\n");
            return 1;
        }
    } else if (scenario == "hung") {
        if (::mkfifo(record.c_str(), 0666) != 0) {
            std::fprintf(stderr, "bench: no FIFO\n");
            return 1;
        }
    } else {
        std::fprintf(stderr, "bench: missing, locked or hung\n");
        return 2;
    }

    serial::FakeSerialPort port;
    serial::FakeClock clock;
    clock.setNow({2024, 3, 7, 14, 5, 0});
    console::CalibrationForm form(port, clock);
    console::RecordFilesBinding binding(form, roots, clock);
    bool ended = false;
    form.setEndProgram([&] { ended = true; });
    form.setMessagePresenter([](const Text&) {});
    form.show();
    const auto click = [&](const char* name) { form.controlAs<QAbstractButton>(name)->click(); };
    click("Command1");
    click("Hexx");
    constexpr int kRecords = 3;
    for (int i = 0; i < kRecords; ++i) {
        click("Command2");
        port.pushInput(kMeasurement);
        clock.advance(form.console().pollPeriod());
        form.wakeNow();
    }
    {
        QEventLoop settle;  // the writer has tried and failed at least once
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
    }

    std::vector<double> lagMs;
    std::int64_t last = monotonicNs();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(static_cast<int>(kProbeNs / 1'000'000));
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const std::int64_t now = monotonicNs();
        lagMs.push_back(static_cast<double>(std::max<std::int64_t>(0, now - last - kProbeNs)) /
                        1e6);
        last = now;
    });
    std::int64_t clicked = 0;
    QTimer::singleShot(50, [&] {
        clicked = monotonicNs();
        if (endButton) {
            click("jieshu");
        } else {
            form.close();
        }
    });
    probe.start();
    last = monotonicNs();
    QEventLoop wait;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (clicked != 0 && (ended || !form.isVisible())) {
            wait.quit();
        }
    });
    watch.start(1);
    wait.exec();
    const std::int64_t over = monotonicNs();
    probe.stop();

    std::size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir / "C")) {
        aside += e.path().filename().u8string().rfind("出厂记录未写入", 0) == 0 ? 1 : 0;
    }
    std::printf(
        "mode=run_end scenario=%s path=%s lag_max_ms=%.1f probe_ticks=%zu run_end_ms=%.0f "
        "aside_files=%zu\n",
        scenario.c_str(), endButton ? "end" : "close",
        lagMs.empty() ? 0.0 : *std::max_element(lagMs.begin(), lagMs.end()), lagMs.size(),
        static_cast<double>(over - clicked) / 1e6, aside);
    std::fflush(stdout);
    std::error_code ec;
    fs::remove(record, ec);  // a FIFO
    fs::remove_all(dir, ec);
    // A writer still stuck in the FIFO goes with the process.
    std::_Exit(0);
}
