// SPDX-License-Identifier: MIT
#include "records/data_log_queue.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "protocol/text.h"

namespace tiltcal::records {

namespace {

FileOpResult appendLine(const std::filesystem::path& file, const std::string& bytes) {
    return appendToFile(file, bytes, false);
}

constexpr std::size_t kNumberBytes = 6;

}  // namespace

struct DataLogQueue::Shared {
    struct Line {
        std::uint64_t id = 0;
        std::filesystem::path file;
        std::string bytes;
    };
    mutable std::mutex mutex;
    std::condition_variable wake;  // the writer: a line, hold or stop
    std::condition_variable done;  // the window: a line came back
    FileStep step = appendLine;
    std::function<void()> outcome;
    std::deque<Line> lines;  // the front one is under way while `underWay`
    bool underWay = false;
    std::chrono::steady_clock::time_point underWaySince;
    std::vector<Outcome> outcomes;
    std::int64_t counter = 1;
    std::uint64_t nextId = 1;
    std::uint64_t waitedFor = 0;  // the line the window waits for now
    std::uint64_t lastDone = 0;   // ids come back in order
    bool held = false;
    bool stopped = false;
};

DataLogQueue::DataLogQueue() : shared_(std::make_shared<Shared>()) {}

DataLogQueue::~DataLogQueue() {
    stop();
}

void DataLogQueue::setFileStep(FileStep step) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->step = std::move(step);
}

void DataLogQueue::start(std::function<void()> outcome) {
    if (writer_.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->stopped) {
            return;
        }
        shared_->outcome = std::move(outcome);
    }
    writer_ = std::thread(run, shared_);
}

bool DataLogQueue::running() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return writer_.joinable() && !shared_->stopped;
}

std::uint64_t DataLogQueue::push(std::filesystem::path file, std::string bytes,
                                 std::int64_t counterWhenIdle) {
    Shared& s = *shared_;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.stopped) {
            return 0;
        }
        if (s.lines.empty() && s.outcomes.empty()) {
            s.counter = counterWhenIdle;
        }
        id = s.nextId++;
        s.lines.push_back({id, std::move(file), std::move(bytes)});
    }
    s.wake.notify_one();  // outside the lock: the writer does not wake only to wait for it
    return id;
}

bool DataLogQueue::waitDone(std::uint64_t id, std::chrono::milliseconds stepWait,
                            std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    Shared& s = *shared_;
    s.waitedFor = id;
    const auto start = std::chrono::steady_clock::now();
    const auto last = start + most;
    for (;;) {
        if (s.lastDone >= id) {
            break;
        }
        // A step under way that has not come back within `stepWait` is C: not answering; time
        // before a step starts is the system's (the writer not yet run), waited up to `most`.
        // Looked at again every `stepWait`, so that a step's start wakes nobody.
        const auto now = std::chrono::steady_clock::now();
        if (now >= last || (s.underWay && now >= s.underWaySince + stepWait)) {
            break;
        }
        const auto until = std::min(last, (s.underWay ? s.underWaySince : now) + stepWait);
        s.done.wait_until(lock, until);
    }
    s.waitedFor = 0;
    return s.lastDone >= id;
}

DataLogQueue::Taken DataLogQueue::takeOutcomes() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Taken taken;
    taken.outcomes.swap(shared_->outcomes);
    taken.counter = shared_->counter;
    return taken;
}

std::size_t DataLogQueue::waiting() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->lines.size();
}

std::optional<DataLogQueue::UnderWay> DataLogQueue::writeUnderWay(
    std::chrono::steady_clock::time_point now) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const Shared& s = *shared_;
    if (!s.underWay || s.lines.empty()) {
        return std::nullopt;
    }
    return UnderWay{now - s.underWaySince, s.lines.front().file};
}

bool DataLogQueue::writeUnderWay() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->underWay;
}

bool DataLogQueue::waitWritten(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    Shared& s = *shared_;
    return s.done.wait_for(lock, wait, [&s] { return s.lines.empty(); });
}

void DataLogQueue::hold() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->held = true;
}

void DataLogQueue::stop() {
    bool inStep = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopped = true;
        inStep = shared_->underWay;
        shared_->wake.notify_all();
    }
    if (!writer_.joinable()) {
        return;
    }
    if (inStep) {
        // A step that hangs keeps the shared state alive and touches nothing else afterwards.
        writer_.detach();
    } else {
        writer_.join();
    }
}

std::size_t DataLogQueue::takeLeft() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const std::size_t left = shared_->lines.size();
    shared_->lines.clear();  // a writer left in its step has its own copy of the line
    return left;
}

void DataLogQueue::run(std::shared_ptr<Shared> shared) {
    Shared& s = *shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&s] { return s.stopped || (!s.held && !s.lines.empty()); });
        if (s.stopped) {
            return;
        }
        Shared::Line& line = s.lines.front();
        // The line's number is the one it gets when it lands: a line that fails is not counted.
        const Text number = fixedText(decimalText(s.counter), kNumberBytes);
        for (std::size_t i = 0; i < kNumberBytes && i < line.bytes.size(); ++i) {
            line.bytes[i] = static_cast<char>(number[i]);
        }
        const std::filesystem::path file = line.file;
        const std::string bytes = line.bytes;
        const FileStep step = s.step;
        s.underWay = true;
        s.underWaySince = std::chrono::steady_clock::now();
        lock.unlock();
        const FileOpResult op = step(file, bytes);
        lock.lock();
        s.underWay = false;
        if (s.stopped) {
            return;  // the run end has given up on it: nothing is told any more
        }
        const std::uint64_t id = s.lines.front().id;
        s.lines.pop_front();
        if (op.ok() && s.counter < INT64_MAX) {
            ++s.counter;
        }
        s.outcomes.push_back({id, file, op});
        s.lastDone = id;
        const bool waitedFor = s.waitedFor == id;
        lock.unlock();
        s.done.notify_all();
        if (!waitedFor && s.outcome) {
            // stop() joins a writer between steps, so that this never runs after it returned.
            s.outcome();
        }
        lock.lock();
    }
}

}  // namespace tiltcal::records
