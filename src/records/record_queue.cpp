// SPDX-License-Identifier: MIT
#include "record_queue.h"

#include <utility>

#include "records/code_page.h"

namespace tiltcal::records {

namespace {

bool sameOutcome(const RecordWriteAttempt& a, const RecordWriteAttempt& b) {
    return a.driveMissing == b.driveMissing && a.op.stage == b.op.stage && a.op.error == b.op.error;
}

// A failed close comes after a whole write: the lines are in the file (as far as the system
// could tell), and writing them again would double them.
bool written(const RecordWriteAttempt& a) {
    return !a.driveMissing && (a.op.ok() || a.op.stage == FileStage::Close);
}

}  // namespace

struct RecordQueue::Shared {
    mutable std::mutex mutex;
    std::condition_variable wake;      // the writer: something to write, or stop
    std::condition_variable keepWake;  // the keeper: a line to keep, an outbox set, or stop
    std::condition_variable drained;   // waitWritten(): the queue emptied
    std::deque<RecordEntry> entries;
    /// Entries at the front that a write is under way for.
    std::size_t claimed = 0;
    /// When the write under way began (its claim): a write that takes longer than a lock
    /// wait is a share that does not answer.
    std::chrono::steady_clock::time_point claimedAt;
    std::filesystem::path writingFile;  // the file of the write under way, once known
    bool stop = false;
    /// The writer sleeps between two tries of a lock another station holds: it is in no file
    /// step, and a stop ends its claim at once (stop() joins it instead of leaving it behind).
    bool polling = false;
    bool held = false;  // hold(): no new claim
    RecordWriteAttempt last;
    /// !last.ok(), read without the mutex: the record step's answer needs nothing more while
    /// the last attempt worked, and takes no lock the keeper is about to want.
    std::atomic<bool> lastFailed{false};
    /// Where this queue's last write left each file (drive, name): another writer's lines
    /// after it are seen by the file's end having moved.
    std::map<std::pair<char, Text>, FileEnd> ends;
    FileStep step = appendShared;
    /// Held while `changed` runs, so that stop() can wait for one under way.
    std::mutex callbackMutex;
    std::function<void()> changed;
    /// Held across every call into the outbox, so that stop() and setOutbox() can wait for one
    /// under way; the outbox may be gone once either has returned.
    std::mutex outboxMutex;
    std::atomic<RecordOutbox*> outbox{nullptr};
};

RecordQueue::RecordQueue(const DriveRoots& roots)
    : roots_(roots), shared_(std::make_shared<Shared>()) {}

RecordQueue::~RecordQueue() {
    stop();
}

void RecordQueue::setFileStep(FileStep step) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->step = std::move(step);
}

void RecordQueue::setOutbox(RecordOutbox* outbox) {
    {
        std::lock_guard<std::mutex> guard(shared_->outboxMutex);
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->outbox = outbox;
    }
    // Lines held back for an outbox that has gone may be written now; a new one keeps them.
    shared_->wake.notify_all();
    shared_->keepWake.notify_all();
}

void RecordQueue::push(RecordEntry entry) {
    bool toKeep = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        toKeep = heldForKeeper(*shared_, entry);
        shared_->entries.push_back(std::move(entry));
    }
    // One thread woken: a line for the outbox goes to the keeper, which wakes the writer once it
    // is kept; the writer could not take it before.
    if (toKeep) {
        shared_->keepWake.notify_one();
    } else {
        shared_->wake.notify_all();
    }
}

std::size_t RecordQueue::waiting() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->entries.size();
}

std::size_t RecordQueue::linesWaiting() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    std::size_t n = 0;
    for (const RecordEntry& e : shared_->entries) {
        n += e.blankLine ? 0 : 1;
    }
    return n;
}

// The entries at the front that go to one file are written in one write: a run's lines land
// together, and a failure leaves all of them waiting (a torn write is taken back by the file
// step). Entries pushed meanwhile wait for the next attempt.
bool RecordQueue::claim(Shared& s, Claim& c) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stop || s.held || s.entries.empty()) {
        return false;
    }
    const RecordEntry& front = s.entries.front();
    c.drive = front.drive;
    c.fileName = front.fileName;
    for (const RecordEntry& e : s.entries) {
        if (e.drive != c.drive || e.fileName != c.fileName || heldForKeeper(s, e)) {
            break;
        }
        c.bytes += e.bytes();
        ++c.count;
    }
    if (c.count == 0) {
        return false;  // the first line is not kept yet: the keeper wakes the writer
    }
    // A record line that follows the run's earlier lines: when another station's lines came in
    // between, the header goes first again, so that these lines stand under their own sensor.
    if (!front.blankLine && !front.writesHeader) {
        c.header = front.headerBytes;
    }
    s.claimed = c.count;
    s.claimedAt = std::chrono::steady_clock::now();
    s.writingFile.clear();
    return true;
}

// With an outbox a line goes to the file only once the outbox has had it: F: then never holds
// a line the database does not know, and its note that F: took the line has a row to land on.
bool RecordQueue::heldForKeeper(const Shared& s, const RecordEntry& e) {
    return s.outbox.load() != nullptr && !e.blankLine && !e.kept;
}

bool RecordQueue::claimable(const Shared& s) {
    return !s.held && !s.entries.empty() && !heldForKeeper(s, s.entries.front());
}

SharedAppendResult RecordQueue::writeClaim(Shared& s, const DriveRoots& roots, const Claim& c,
                                           std::chrono::milliseconds lockWait,
                                           RecordWriteAttempt& attempt) {
    attempt.drive = c.drive;
    SharedAppendResult r;
    FileStep step;
    SharedAppend request;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        step = s.step;
        const auto at = s.ends.find({c.drive, c.fileName});
        if (at != s.ends.end()) {
            request.lastEnd = at->second;
        }
    }
    // Asking for the root may hang as well as the file step (a share that no longer answers).
    const auto root = roots.root(c.drive);
    if (!root) {
        attempt.driveMissing = true;
        return r;
    }
    attempt.file = *root / pathOf(c.fileName);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.writingFile = attempt.file;
    }
    request.bytes = c.bytes;
    request.prefixWhenMoved = c.header;
    // Where each line goes, noted by the outbox under the file's lock before the write.
    request.beforeWrite = [&s, &c, &attempt](const FileEnd& at, bool prefixed) {
        std::lock_guard<std::mutex> guard(s.outboxMutex);
        RecordOutbox* const outbox = s.outbox.load();
        if (outbox == nullptr) {
            return;
        }
        std::vector<const RecordEntry*> lines;
        std::vector<std::uint64_t> offsets;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.stop) {
                return;
            }
            std::uint64_t offset = at.size + (prefixed ? c.header.size() : 0);
            for (std::size_t i = 0; i < c.count && i < s.entries.size(); ++i) {
                const RecordEntry& e = s.entries[i];
                if (!e.blankLine) {
                    lines.push_back(&e);
                    offsets.push_back(offset + (e.writesHeader ? e.headerBytes.size() : 0));
                }
                offset += e.bytes().size();
            }
        }
        outbox->appending(lines, offsets, at);
        attempt.noted = true;
    };
    if (s.outbox.load() == nullptr) {
        request.lockWait = lockWait;
        r = step(attempt.file, request);
    } else {
        // While another station holds the file the writer sleeps between tries of the lock,
        // outside any file step: a stop then ends its attempt at once and joins it.
        const auto deadline = std::chrono::steady_clock::now() + lockWait;
        request.lockWait = std::chrono::milliseconds(0);
        for (;;) {
            r = step(attempt.file, request);
            if (r.op.stage != FileStage::Lock || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (s.stop) {
                    break;
                }
                s.polling = true;
            }
            std::this_thread::sleep_for(kLockPoll);
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                s.polling = false;
                if (s.stop) {
                    break;  // no file step after a stop: the run end has the lines now
                }
            }
        }
    }
    attempt.op = r.op;
    return r;
}

void RecordQueue::settle(Shared& s, const Claim& c, const SharedAppendResult& r,
                         const RecordWriteAttempt& attempt) {
    // The lines the file took, for the outbox; none once the queue is stopped: a writer left
    // in a hung share may come back after the run end handed its lines over as possibly late
    // (and the outbox may be gone). The next start finds such lines by where F: stood.
    // The outbox's lock is held from the settle to its note, so that an owner letting the outbox
    // go (setOutbox, stop) waits for the note instead of taking it away between the two.
    std::lock_guard<std::mutex> guard(s.outboxMutex);
    std::vector<RecordEntry> taken;
    RecordOutbox* outbox = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (written(attempt)) {
            const auto end = s.entries.begin() + static_cast<std::ptrdiff_t>(c.count);
            if (!s.stop) {
                outbox = s.outbox.load();
            }
            if (outbox != nullptr) {
                for (auto it = s.entries.begin(); it != end; ++it) {
                    if (!it->blankLine) {
                        taken.push_back(std::move(*it));
                    }
                }
            }
            s.entries.erase(s.entries.begin(), end);
            s.ends[{c.drive, c.fileName}] = r.end;
        } else if (attempt.noted && !s.stop) {
            outbox = s.outbox.load();
        }
        s.claimed = 0;
        s.last = attempt;
        s.lastFailed.store(!attempt.ok(), std::memory_order_release);
    }
    if (outbox != nullptr && !written(attempt)) {
        // The noted write failed and was taken back: its note must not stand for the line.
        std::vector<const RecordEntry*> lines;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            for (std::size_t i = 0; i < c.count && i < s.entries.size(); ++i) {
                if (!s.entries[i].blankLine) {
                    lines.push_back(&s.entries[i]);
                }
            }
        }
        outbox->notAppended(lines);
    }
    if (outbox != nullptr && !taken.empty()) {
        std::vector<const RecordEntry*> lines;
        lines.reserve(taken.size());
        for (const RecordEntry& e : taken) {
            lines.push_back(&e);
        }
        outbox->written(lines, attempt.file);
    }
    // waitNoWriteUnderWay(), and waitWritten() when it emptied: told once the note is made.
    s.drained.notify_all();
}

// Each line goes to the outbox as soon as it is pushed, one commit a line, whatever the file
// step is doing: the keeper is a thread of its own, so that a share hung in open() or write()
// holds no line in memory only. Entries stay where they are meanwhile: the writer removes only
// kept ones, and takeLeft() comes after stop(), which waits for this.
void RecordQueue::keepNew(Shared& s) {
    for (;;) {
        std::lock_guard<std::mutex> guard(s.outboxMutex);
        RecordOutbox* const outbox = s.outbox.load();
        if (outbox == nullptr) {
            return;
        }
        std::vector<RecordEntry*> fresh;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.stop) {
                return;  // the run end has the rest: it puts them aside and keeps them so
            }
            for (RecordEntry& e : s.entries) {
                if (!e.blankLine && !e.kept) {
                    fresh.push_back(&e);
                }
            }
        }
        if (fresh.empty()) {
            return;
        }
        outbox->keep(std::vector<const RecordEntry*>(fresh.begin(), fresh.end()));
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            for (RecordEntry* e : fresh) {
                e->kept = true;
            }
        }
        s.wake.notify_all();  // the writer may take them now
    }
}

void RecordQueue::keeper(std::shared_ptr<Shared> s) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->keepWake.wait(lock, [&] { return s->stop || unkeptWaiting(*s); });
            if (s->stop) {
                return;
            }
        }
        keepNew(*s);
    }
}

bool RecordQueue::unkeptWaiting(const Shared& s) {
    if (s.outbox.load() == nullptr) {
        return false;
    }
    for (const RecordEntry& e : s.entries) {
        if (!e.blankLine && !e.kept) {
            return true;
        }
    }
    return false;
}

RecordWriteAttempt RecordQueue::attempt(Shared& s, const DriveRoots& roots,
                                        std::chrono::milliseconds lockWait) {
    keepNew(s);  // no keeper without a writer: the lines are kept here, before the file
    Claim c;
    if (!claim(s, c)) {
        return {};
    }
    RecordWriteAttempt result;
    const SharedAppendResult r = writeClaim(s, roots, c, lockWait, result);
    settle(s, c, r, result);
    return result;
}

RecordWriteAttempt RecordQueue::writeWaiting(std::chrono::milliseconds lockWait) {
    if (writerRunning()) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->last;
    }
    return attempt(*shared_, roots_, lockWait);
}

bool RecordQueue::writerRunning() const {
    return writer_.joinable();
}

void RecordQueue::startWriter(std::function<void()> changed) {
    if (writerRunning()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->stop) {
            return;
        }
    }
    shared_->changed = std::move(changed);
    keeper_ = std::thread(keeper, shared_);
    writer_ = std::thread(run, shared_, &roots_);
}

// The writer's loop: claim what waits, write it, settle the outcome, tell a change. A step that
// has to come before the file (a local copy of each line, say) belongs between the claim and
// the file step, on this thread, with the same claim.
void RecordQueue::run(std::shared_ptr<Shared> s, const DriveRoots* roots) {
    RecordWriteAttempt previous;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->wake.wait(lock, [&] { return s->stop || claimable(*s); });
            if (s->stop) {
                return;
            }
        }
        Claim c;
        if (!claim(*s, c)) {
            continue;
        }
        RecordWriteAttempt now;
        const SharedAppendResult r = writeClaim(*s, *roots, c, kWriterLockWait, now);
        settle(*s, c, r, now);
        bool empty = false;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            empty = s->entries.empty();
        }
        if (empty) {
            s->drained.notify_all();
        }
        const bool tell = !sameOutcome(now, previous) || (empty && !previous.ok());
        previous = now;
        if (tell) {
            std::lock_guard<std::mutex> callback(s->callbackMutex);
            bool stopped = false;
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                stopped = s->stop;
            }
            if (!stopped && s->changed) {
                s->changed();
            }
        }
        if (!now.ok()) {
            const auto until = std::chrono::steady_clock::now() + kRetryPause;
            std::unique_lock<std::mutex> lock(s->mutex);
            if (s->wake.wait_until(lock, until, [&] { return s->stop; })) {
                return;
            }
        }
    }
}

bool RecordQueue::waitWritten(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    if (writer_.joinable()) {
        shared_->drained.wait_for(lock, wait, [this] { return shared_->entries.empty(); });
    }
    return shared_->entries.empty();
}

void RecordQueue::hold() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->held = true;
}

bool RecordQueue::writeUnderWay() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->claimed > 0;
}

std::optional<RecordQueue::WriteUnderWay> RecordQueue::writeUnderWay(
    std::chrono::steady_clock::time_point now) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->claimed == 0) {
        return std::nullopt;
    }
    return WriteUnderWay{now - shared_->claimedAt, shared_->writingFile};
}

bool RecordQueue::waitNoWriteUnderWay(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->drained.wait_for(lock, wait, [this] { return shared_->claimed == 0; });
}

void RecordQueue::stop() {
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stop = true;
        busy = shared_->claimed > 0 && !shared_->polling;
    }
    shared_->wake.notify_all();
    shared_->keepWake.notify_all();
    if (keeper_.joinable()) {
        keeper_.join();  // it commits to a local database, never into a share
    }
    {
        // A `changed` under way has returned once this is taken; none starts after it.
        std::lock_guard<std::mutex> callback(shared_->callbackMutex);
    }
    {
        // Likewise a call into the outbox; the writer makes none from now on.
        std::lock_guard<std::mutex> guard(shared_->outboxMutex);
    }
    if (writer_.joinable()) {
        if (busy) {
            // Inside a file step that may never return: joining could hang the run end for
            // ever. The thread holds the shared state it still needs; the process's exit
            // ends it.
            writer_.detach();
        } else {
            writer_.join();  // between writes: it sees the stop at once
        }
    }
}

bool RecordQueue::drain(std::chrono::milliseconds wait, std::chrono::milliseconds lockWait) {
    if (writerRunning()) {
        if (!waitWritten(wait)) {
            hold();
            waitNoWriteUnderWay(kWriteGrace);
        }
    } else if (waiting() > 0) {
        attempt(*shared_, roots_, lockWait);
    }
    stop();
    return waiting() == 0;
}

RecordQueue::Left RecordQueue::takeLeft() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    Left left;
    auto& entries = shared_->entries;
    const auto firstFree = entries.begin() + static_cast<std::ptrdiff_t>(shared_->claimed);
    left.claimed.assign(entries.begin(), firstFree);
    left.unwritten.assign(std::make_move_iterator(firstFree),
                          std::make_move_iterator(entries.end()));
    entries.erase(firstFree, entries.end());
    return left;
}

bool RecordQueue::lastAttemptFailed() const {
    return shared_->lastFailed.load(std::memory_order_acquire);
}

RecordQueue::Status RecordQueue::status() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return {shared_->entries.size(), shared_->last};
}

}  // namespace tiltcal::records
