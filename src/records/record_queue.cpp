#include "record_queue.h"

#include "records/code_page.h"

namespace tiltcal::records {

namespace {

bool sameOutcome(const RecordWriteAttempt& a, const RecordWriteAttempt& b) {
    return a.driveMissing == b.driveMissing && a.op.stage == b.op.stage && a.op.error == b.op.error;
}

}  // namespace

RecordQueue::~RecordQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void RecordQueue::push(RecordEntry entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    wake_.notify_all();
}

std::size_t RecordQueue::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::size_t RecordQueue::linesWaiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const RecordEntry& e : entries_) {
        n += e.blankLine ? 0 : 1;
    }
    return n;
}

// Writes the entries at the front that go to one file, in one write: a run's lines land
// together, and a failure leaves all of them waiting (a torn write is taken back by
// appendToFile). Entries pushed meanwhile wait for the next attempt.
RecordWriteAttempt RecordQueue::attempt(std::chrono::milliseconds lockWait) {
    std::string bytes;
    std::size_t count = 0;
    char drive = 'F';
    Text name;
    // Only this thread removes entries, and a deque keeps its elements in place when others are
    // pushed behind them: the pointers hold until the erase below.
    std::vector<RecordEntry*> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.empty()) {
            return {};
        }
        drive = entries_.front().drive;
        name = entries_.front().fileName;
        for (RecordEntry& e : entries_) {
            if (e.drive != drive || e.fileName != name) {
                break;
            }
            bytes += e.bytes();
            batch.push_back(&e);
            ++count;
        }
    }
    RecordOutbox* const outbox = outbox_;
    keepNew();
    RecordWriteAttempt result;
    result.drive = drive;
    const auto root = roots_.root(drive);
    if (!root) {
        result.driveMissing = true;
    } else {
        result.file = *root / pathOf(name);
        if (outbox == nullptr) {
            result.op = appendToFile(result.file, bytes, true, lockWait);
        } else {
            // While another station holds the file, lines that come meanwhile still go to the
            // outbox at once: the lock is tried as often as a waiting append would try it.
            const auto deadline = std::chrono::steady_clock::now() + lockWait;
            for (;;) {
                result.op = appendToFile(result.file, bytes, true, std::chrono::milliseconds(0));
                if (result.op.stage != FileStage::Lock ||
                    std::chrono::steady_clock::now() >= deadline) {
                    break;
                }
                keepNew();
                std::this_thread::sleep_for(kLockPoll);
            }
        }
    }
    // A failed close comes after a whole write: the lines are in the file (as far as the system
    // could tell), and writing them again would double them.
    const bool written =
        !result.driveMissing && (result.op.ok() || result.op.stage == FileStage::Close);
    if (written && outbox != nullptr) {
        std::vector<const RecordEntry*> lines;
        for (const RecordEntry* e : batch) {
            if (!e->blankLine) {
                lines.push_back(e);
            }
        }
        if (!lines.empty()) {
            outbox->written(lines, result.file);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (written) {
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    last_ = result;
    return result;
}

// Lines go to the outbox before their first attempt, and while the writer pauses after a
// failed one: a line that waits for F: is safe within moments, not only at the next attempt.
void RecordQueue::keepNew() {
    RecordOutbox* const outbox = outbox_;
    if (outbox == nullptr) {
        return;
    }
    std::vector<RecordEntry*> fresh;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (RecordEntry& e : entries_) {
            if (!e.blankLine && !e.kept) {
                fresh.push_back(&e);
            }
        }
    }
    for (RecordEntry* e : fresh) {
        outbox->keep(*e);
        std::lock_guard<std::mutex> lock(mutex_);
        e->kept = true;
    }
}

bool RecordQueue::unkeptWaiting() const {
    if (outbox_ == nullptr) {
        return false;
    }
    for (const RecordEntry& e : entries_) {
        if (!e.blankLine && !e.kept) {
            return true;
        }
    }
    return false;
}

RecordWriteAttempt RecordQueue::writeWaiting(std::chrono::milliseconds lockWait) {
    if (writerRunning()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    return attempt(lockWait);
}

void RecordQueue::startWriter(std::function<void()> changed) {
    if (writerRunning()) {
        return;
    }
    changed_ = std::move(changed);
    stop_ = false;
    writer_ = std::thread([this] { run(); });
}

void RecordQueue::run() {
    RecordWriteAttempt previous;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !entries_.empty(); });
            if (stop_) {
                return;
            }
        }
        const RecordWriteAttempt now = attempt(kWriterLockWait);
        bool empty = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            empty = entries_.empty();
        }
        if (empty) {
            drained_.notify_all();
        }
        const bool tell = !sameOutcome(now, previous) || (empty && !previous.ok());
        previous = now;
        if (tell && changed_) {
            changed_();
        }
        if (!now.ok()) {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto until = std::chrono::steady_clock::now() + kRetryPause;
            while (wake_.wait_until(lock, until, [this] { return stop_ || unkeptWaiting(); }) &&
                   !stop_) {
                lock.unlock();
                keepNew();
                lock.lock();
            }
            if (stop_) {
                return;
            }
        }
    }
}

bool RecordQueue::drain(std::chrono::milliseconds wait, std::chrono::milliseconds lockWait) {
    if (!writerRunning()) {
        if (waiting() > 0) {
            attempt(lockWait);
        }
        return waiting() == 0;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        drained_.wait_for(lock, wait, [this] { return entries_.empty(); });
        stop_ = true;
    }
    wake_.notify_all();
    writer_.join();
    return waiting() == 0;
}

std::vector<RecordEntry> RecordQueue::takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordEntry> out(std::make_move_iterator(entries_.begin()),
                                 std::make_move_iterator(entries_.end()));
    entries_.clear();
    return out;
}

RecordQueue::Status RecordQueue::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {entries_.size(), last_};
}

}  // namespace tiltcal::records
