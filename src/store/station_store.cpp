// SPDX-License-Identifier: MIT
#include "store/station_store.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include "records/code_page.h"
#include "records/records.h"
#include "store/sha256.h"

namespace tiltcal::store {

namespace fs = std::filesystem;

namespace {

constexpr char kStationIdFile[] = "station-id";
std::string hostName() {
    // The buffer starts as zeros and its last byte is held back from gethostname, so even a name
    // cut at 255 characters is terminated.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) {
        return {};
    }
    return buf;
}

// The header line's text from its bytes: "序列号：" and a decimal number or "无".
Text headerTextOf(const std::string& bytes) {
    // The comparison is made on code page 936 bytes, as the line was written. Without a line end,
    // find() gives npos and the whole string is taken; without the label, the bare label is
    // returned.
    const std::string label = records::toCodePage936(U"序列号：");
    std::string rest = bytes.substr(0, bytes.find("\r\n"));
    if (rest.compare(0, label.size(), label) != 0) {
        return U"序列号：";
    }
    rest.erase(0, label.size());
    if (rest == records::toCodePage936(U"无")) {
        return U"序列号：无";
    }
    // Decimal digits are the same bytes in code page 936 and UTF-8, so the number can be read as
    // UTF-8.
    return U"序列号：" + fromUtf8(rest);
}

// `n` bytes of a file from `offset`; fewer when it ends before, none when it cannot be read.
std::string bytesAt(const fs::path& file, std::uint64_t offset, std::size_t n) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return {};
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(in ? n : static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    return out;
}

// True for the directory itself and for what lies below it. Whole path components are compared,
// not characters, so "/data2/a" is not taken to be under "/data". weakly_canonical resolves links
// and ".." first and accepts a file that does not exist yet.
bool underDirectory(const fs::path& file, const fs::path& dir) {
    std::error_code ec;
    const fs::path f = fs::weakly_canonical(file, ec);
    const fs::path d = fs::weakly_canonical(dir, ec);
    if (ec) {
        return false;
    }
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
        if (di->empty()) {
            continue;  // a trailing separator
        }
        if (fi == f.end() || *fi != *di) {
            return false;
        }
    }
    return true;
}

// What an identity frame said, noted now: the sensor's parameter reply or the block written to it.
IdentityEvent identityEvent(const std::string& runId, const char* kind,
                            const protocol::ParameterBlock& p, std::string frame) {
    IdentityEvent ev;
    ev.runId = runId;
    ev.kind = kind;
    ev.at = instantNow();
    ev.productionDate =
        std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day);
    ev.softwareNumber = p.softwareNumber;
    ev.userCode = p.userCode;
    ev.serialNumber = p.serialNumber;
    ev.frame = std::move(frame);
    return ev;
}

}  // namespace

// An empty path means there is no C: drive; open() turns that into a refusal.
fs::path defaultDatabasePath(const records::DriveRoots& roots) {
    const auto c = roots.root('C');
    if (!c) {
        return {};
    }
    return *c / "tiltcal" / "records.sqlite3";
}

// Empty for every state but the two shown here, and toolTipText() relies on that to stay silent as
// well.
std::string labelText(const StoreStatus& status) {
    switch (status.state) {
        case StoreState::Unavailable:
            return "记录库不可用";
        case StoreState::TooNew:
            return "记录库版本过新";
        default:
            return {};
    }
}

std::string toolTipText(const StoreStatus& status) {
    if (labelText(status).empty()) {
        return {};
    }
    std::string s = labelText(status) + "：";
    s += status.file.empty() ? std::string("记录库") : "“" + status.file.u8string() + "”";
    s += "，" + status.reason + "。" + status.advice + "。";
    return s;
}

StationStore::StationStore(const records::DriveRoots& roots, Setup setup)
    : roots_(roots), setup_(std::move(setup)), runId_(newId()) {}

StationStore::~StationStore() {
    stopSettling();
    finish(std::chrono::milliseconds(0));
}

void StationStore::open() {
    fs::path file = setup_.database.empty() ? defaultDatabasePath(roots_) : setup_.database;
    if (file.empty()) {
        store_.refuse(file, "C盘不存在，没有记录库的位置",
                      "请接好C盘后重启本程序；本程序照常写数据记录和出厂记录");
    } else if (const auto f = roots_.root('F'); f && underDirectory(file, *f)) {
        // F: is a share that several stations write: SQLite's locks do not hold there.
        store_.refuse(file, "记录库不能放在F盘（多个工位共用的网络盘，数据库的锁在那里不可靠）",
                      "请在配置文件 [records] database= 里改用C盘上的位置，或删去这一项");
    } else {
        store_.open(file, RecordStore::Mode::ReadWrite);
    }
    // The station's id is made once and kept beside the database (in C:), so that a new
    // database file on the same station keeps the station's name in the line's records.
    if (!file.empty()) {
        const fs::path idFile = file.parent_path() / kStationIdFile;
        std::ifstream in(idFile);
        std::getline(in, stationId_);
        if (stationId_.size() != 36) {
            stationId_ = newId();
            std::ofstream out(idFile, std::ios::trunc);
            out << stationId_ << "\n";
        }
    }
    {
        std::lock_guard<std::mutex> lock(backlogMutex_);
        file_ = file;
        start_.runId = runId_;
        start_.stationId = stationId_;
        start_.started = started_;
    }
    completeEarlierEnds();
    {
        // The run's row, then the lines recorded before the database was opened.
        std::lock_guard<std::mutex> lock(backlogMutex_);
        flushLocked();
    }
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        stop_ = false;
    }
    writer_ = std::thread([this] { run(); });
}

namespace {

// One earlier line's noted place in F:: does the file there, still the same one, hold its
// bytes at that offset?
struct PlaceCheck {
    fs::path name;  // in F:
    std::int64_t device = 0, inode = 0, offset = 0;
    std::string bytes;
};

// The looks at F: for the start, on a thread of their own that holds nothing but this (and the
// station's drives, which live as long as the program): a share that never answers keeps that
// thread in stat() or read() and nothing else; whoever waits for it stops waiting when it likes.
struct PlaceProbe {
    const records::DriveRoots* roots = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<PlaceCheck> checks;
    std::vector<std::optional<bool>> found;  // by check; empty optional: not looked at yet
    std::size_t answered = 0;
    std::optional<fs::path> share;  // F:'s folder, once its stat has come back

    void run() {
        const std::optional<fs::path> f = roots->root('F');  // its stat may hang as well
        {
            std::lock_guard<std::mutex> lock(mutex);
            share = f;
        }
        std::map<fs::path, std::optional<records::FileEnd>> files;
        for (std::size_t i = 0; i < checks.size(); ++i) {
            const PlaceCheck& c = checks[i];
            const fs::path file = f ? *f / c.name : c.name;
            auto it = files.find(file);
            if (it == files.end()) {
                it = files.emplace(file, f ? records::fileIdentity(file) : std::nullopt).first;
            }
            const std::optional<records::FileEnd>& now = it->second;
            const bool there =
                now && static_cast<std::int64_t>(now->device) == c.device &&
                static_cast<std::int64_t>(now->inode) == c.inode &&
                bytesAt(file, static_cast<std::uint64_t>(c.offset), c.bytes.size()) == c.bytes;
            {
                std::lock_guard<std::mutex> lock(mutex);
                found[i] = there;
                ++answered;
            }
            done.notify_all();
        }
    }
};

}  // namespace

StationStore::EarlierLines StationStore::earlierLines(std::chrono::milliseconds wait) {
    EarlierLines result;
    if (!store_.writable()) {
        return result;
    }
    const std::vector<LineRow> rows = store_.unsettledLines(runId_);
    std::vector<records::RecordEntry> entries;
    std::vector<std::optional<std::size_t>> checkOf;  // by row: its look at F:, if any
    auto probe = std::make_shared<PlaceProbe>();
    probe->roots = &roots_;
    std::string lastRun;
    for (const LineRow& row : rows) {
        records::RecordEntry e;
        e.drive = 'F';
        e.fileName = fromUtf8(row.fileName);
        e.lineBytes = row.lineBytes;
        e.facts.lineNo = row.lineNo;
        e.facts.dateText = fromUtf8(row.dateText);
        e.facts.timeText = fromUtf8(row.timeText);
        e.facts.xText = fromUtf8(row.xText);
        e.facts.yText = fromUtf8(row.yText);
        e.facts.serialNumber = static_cast<std::uint16_t>(row.serialNumber.value_or(0));
        e.facts.outboxRun = row.runId;
        e.kept = true;
        if (row.headerBytes) {
            e.headerBytes = *row.headerBytes;
        }
        e.writesHeader = row.runId != lastRun;
        lastRun = row.runId;
        std::optional<std::size_t> check;
        if (row.fDevice && row.fInode && row.fOffset) {
            check = probe->checks.size();
            probe->checks.push_back({records::pathOf(e.fileName), *row.fDevice, *row.fInode,
                                     *row.fOffset, e.lineBytes});
        }
        checkOf.push_back(check);
        entries.push_back(std::move(e));
    }
    std::vector<std::optional<bool>> found;
    std::optional<fs::path> share;
    if (!probe->checks.empty()) {
        probe->found.resize(probe->checks.size());
        std::thread([probe] { probe->run(); }).detach();
        // Waited for in slices, so that stopSettling() is heard.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::unique_lock<std::mutex> lock(probe->mutex);
        while (probe->answered < probe->checks.size() && !settleStop_.load() &&
               std::chrono::steady_clock::now() < deadline) {
            probe->done.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(50)));
        }
        found = probe->found;
        share = probe->share;
    }
    const std::string at = instantNow().utc;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (const auto& check = checkOf[i]) {
            const std::optional<bool>& there = found[*check];
            if (there && *there) {
                store_.noteWritten(rows[i].runId, {rows[i].lineNo}, at);
                continue;
            }
            if (!there) {
                // F: did not answer: its place unknown, the line is put aside as one whose file
                // is gone (the operator is told to look in F: before adding it by hand).
                if (result.unchecked++ == 0) {
                    const fs::path& name = probe->checks[*check].name;
                    result.silentFile = share ? *share / name : name;
                }
            }
        }
        result.lines.push_back(std::move(entries[i]));
    }
    // The texts for the message box, made from the rows' own texts.
    for (records::RecordEntry& e : result.lines) {
        e.lineText =
            records::recordLineText(fixedText(decimalText(e.facts.lineNo), 6), e.facts.xText,
                                    e.facts.yText, e.facts.dateText, e.facts.timeText);
        e.headerText = headerTextOf(e.headerBytes);
    }
    return result;
}

void StationStore::settleEarlier(std::chrono::milliseconds wait,
                                 std::function<void(EarlierLines)> found) {
    stopSettling();
    settleStop_ = false;
    settler_ = std::thread([this, wait, found = std::move(found)] {
        EarlierLines lines = earlierLines(wait);
        if (!settleStop_.load()) {
            found(std::move(lines));
        }
    });
}

void StationStore::stopSettling() {
    settleStop_ = true;
    if (settler_.joinable()) {
        settler_.join();
    }
}

LineRow StationStore::rowOf(const records::RecordEntry& line) {
    LineRow row;
    row.runId = line.facts.outboxRun.empty() ? runId_ : line.facts.outboxRun;
    row.lineNo = line.facts.lineNo;
    row.taken = instantNow();
    row.dateText = toUtf8(line.facts.dateText);
    row.timeText = toUtf8(line.facts.timeText);
    row.xText = toUtf8(line.facts.xText);
    row.yText = toUtf8(line.facts.yText);
    row.x = numberOf(row.xText);
    row.y = numberOf(row.yText);
    row.serialNumber = line.facts.serialNumber;
    if (line.writesHeader) {
        row.headerBytes = line.headerBytes;
    }
    row.lineBytes = line.lineBytes;
    row.fileName = toUtf8(line.fileName);
    return row;
}

void StationStore::keep(const records::RecordEntry& line) {
    keep(std::vector<const records::RecordEntry*>{&line});
}

void StationStore::keep(const std::vector<const records::RecordEntry*>& lines) {
    std::vector<RecordStore::KeptLine> rows;
    rows.reserve(lines.size());
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        for (const records::RecordEntry* line : lines) {
            LineRow row = rowOf(*line);
            if (const auto it = pending_.find(row.lineNo); it != pending_.end()) {
                row.rawX = it->second.rawX;
                row.rawY = it->second.rawY;
                row.address = it->second.address;
                row.checkOk = it->second.checkOk ? 1 : 0;
                row.parameterReply = it->second.parameterReply;
                pending_.erase(it);
            }
            std::optional<std::string> header;
            if (line->writesHeader) {
                header = toUtf8(line->headerText);
            }
            rows.push_back({std::move(row), std::move(header)});
        }
    }
    if (keepSeam_) {
        keepSeam_();
    }
    bool committed = false;
    {
        // The lines held before go first; these wait behind them when the database cannot
        // take them yet, so that none is lost while it is unavailable and the order stays.
        std::lock_guard<std::mutex> lock(backlogMutex_);
        committed = flushLocked() && store_.keepLines(rows);
        if (!committed) {
            lastFailure_ = store_.status();
            for (RecordStore::KeptLine& k : rows) {
                backlog_.push_back({k.row, k.headerText});
            }
            backlogSize_ = backlog_.size();
        }
    }
    // Marked kept only now that their rows are committed (or held): until then a reading's
    // values wait in pending_, and an update of a row not yet there would change nothing.
    std::vector<std::pair<const LineRow*, ReadingValues>> late;
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        for (const RecordStore::KeptLine& k : rows) {
            kept_.insert(k.row.lineNo);
            if (const auto it = pending_.find(k.row.lineNo); it != pending_.end()) {
                late.emplace_back(&k.row, it->second);
                pending_.erase(it);
            }
        }
    }
    for (const auto& [row, values] : late) {
        applyReading(row->runId, row->lineNo, values);
    }
    if (committed) {
        tellCommitted();
    }
}

bool StationStore::ensureRunLocked() {
    if (runMade_) {
        return true;
    }
    if (!store_.writable()) {
        // Locked by another program when it was opened: tried again. A file refused, foreign,
        // damaged, replaced or too new stays as it is until the next start.
        const StoreStatus st = store_.status();
        const int code = st.error.primary();
        if (file_.empty() || st.state != StoreState::Unavailable ||
            (code != SQLITE_BUSY && code != SQLITE_LOCKED)) {
            return false;
        }
        store_.open(file_, RecordStore::Mode::ReadWrite);
        if (!store_.writable()) {
            return false;
        }
    }
    runMade_ = store_.beginRun(setup_.stationName, hostName(), start_);
    return runMade_;
}

bool StationStore::flushLocked() {
    if (!ensureRunLocked()) {
        return false;
    }
    while (!backlog_.empty()) {
        if (!store_.keepLine(backlog_.front().row, backlog_.front().header)) {
            lastFailure_ = store_.status();
            return false;
        }
        backlog_.pop_front();
        backlogSize_ = backlog_.size();
    }
    return true;
}

StationStore::Held* StationStore::heldLocked(const std::string& run, std::int64_t lineNo) {
    for (Held& h : backlog_) {
        if (h.row.runId == run && h.row.lineNo == lineNo) {
            return &h;
        }
    }
    return nullptr;
}

bool StationStore::applyReading(const std::string& run, std::int64_t lineNo,
                                const ReadingValues& v) {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    if (Held* h = heldLocked(run, lineNo)) {
        h->row.rawX = v.rawX;
        h->row.rawY = v.rawY;
        h->row.address = v.address;
        h->row.checkOk = v.checkOk ? 1 : 0;
        h->row.parameterReply = v.parameterReply;
        return false;
    }
    return store_.setLineReading(run, lineNo, v.rawX, v.rawY, v.address, v.checkOk,
                                 v.parameterReply);
}

StoreStatus StationStore::status() const {
    StoreStatus st = store_.status();
    const std::size_t held = backlogSize_.load();
    if (st.state == StoreState::Ready && (held > 0 || !runMade_)) {
        std::lock_guard<std::mutex> lock(backlogMutex_);
        const std::string why =
            lastFailure_.reason.empty() ? std::string("记录库刚才写不进去") : lastFailure_.reason;
        st.state = StoreState::Unavailable;
        st.reason = why + (held > 0 ? "；还有" + std::to_string(held) + "行记录暂存在内存中"
                                    : std::string("；本次运行还没有记进记录库"));
        st.advice = "能写时自动补写，不必操作；在补写完以前请不要关掉本程序";
    } else if (st.state == StoreState::Unavailable && held > 0) {
        st.reason += "；还有" + std::to_string(held) + "行记录暂存在内存中（也照常写入出厂记录）";
    }
    return st;
}

StoreState StationStore::quickState() const {
    const StoreState st = store_.quickState();
    if (st == StoreState::Ready && (backlogSize_.load() > 0 || !runMade_)) {
        return StoreState::Unavailable;
    }
    return st;
}

void StationStore::written(const std::vector<const records::RecordEntry*>& lines, const fs::path&) {
    const std::string at = instantNow().utc;
    std::vector<std::int64_t> numbers;
    std::lock_guard<std::mutex> lock(backlogMutex_);
    for (const records::RecordEntry* e : lines) {
        if (Held* h = heldLocked(runId_, e->facts.lineNo)) {
            h->row.writtenUtc = at;
        } else {
            numbers.push_back(e->facts.lineNo);
        }
    }
    if (!numbers.empty()) {
        store_.noteWritten(runId_, numbers, at);
    }
}

// Lines that may still arrive late are settled as put aside all the same: the put-aside file
// marks them, and a later start must not put them aside a second time.
void StationStore::putAside(const std::vector<records::RecordEntry>& lines, const fs::path& file,
                            bool /*mayArriveLate*/) {
    const std::string name = file.filename().u8string();
    std::map<std::string, std::vector<std::int64_t>> byRun;
    std::lock_guard<std::mutex> lock(backlogMutex_);
    for (const records::RecordEntry& e : lines) {
        const std::string run = e.facts.outboxRun.empty() ? runId_ : e.facts.outboxRun;
        if (Held* h = heldLocked(run, e.facts.lineNo)) {
            h->row.putAsideFile = name;
            continue;
        }
        if (!e.kept && run == runId_) {
            // Never tried (the run ended at once): kept now, already put aside.
            LineRow row = rowOf(e);
            row.putAsideFile = name;
            if (!(flushLocked() && store_.keepLine(row, std::nullopt))) {
                backlog_.push_back({row, std::nullopt});
                backlogSize_ = backlog_.size();
            }
            continue;
        }
        byRun[run].push_back(e.facts.lineNo);
    }
    for (const auto& [run, numbers] : byRun) {
        store_.notePutAside(run, numbers, name);
    }
}

void StationStore::appending(const std::vector<const records::RecordEntry*>& lines,
                             const std::vector<std::uint64_t>& offsets,
                             const records::FileEnd& at) {
    std::map<std::string, std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> byRun;
    std::lock_guard<std::mutex> lock(backlogMutex_);
    for (std::size_t i = 0; i < lines.size() && i < offsets.size(); ++i) {
        const records::RecordEntry& e = *lines[i];
        const std::string run = e.facts.outboxRun.empty() ? runId_ : e.facts.outboxRun;
        if (Held* h = heldLocked(run, e.facts.lineNo)) {
            h->row.fDevice = static_cast<std::int64_t>(at.device);
            h->row.fInode = static_cast<std::int64_t>(at.inode);
            h->row.fOffset = static_cast<std::int64_t>(offsets[i]);
            continue;
        }
        auto& [numbers, where] = byRun[run];
        numbers.push_back(e.facts.lineNo);
        where.push_back(static_cast<std::int64_t>(offsets[i]));
    }
    for (const auto& [run, noted] : byRun) {
        store_.noteAppending(run, noted.first, static_cast<std::int64_t>(at.device),
                             static_cast<std::int64_t>(at.inode), noted.second);
    }
}

void StationStore::notAppended(const std::vector<const records::RecordEntry*>& lines) {
    std::map<std::string, std::vector<std::int64_t>> byRun;
    for (const records::RecordEntry* e : lines) {
        byRun[e->facts.outboxRun.empty() ? runId_ : e->facts.outboxRun].push_back(e->facts.lineNo);
    }
    for (const auto& [run, numbers] : byRun) {
        store_.clearAppending(run, numbers);
    }
}

void StationStore::post(std::function<void(RecordStore&)> job) {
    {
        // Jobs posted before open() wait for its writer thread.
        std::lock_guard<std::mutex> lock(jobsMutex_);
        if (stop_) {
            return;
        }
        jobs_.push_back(std::move(job));
    }
    jobsWake_.notify_all();
}

void StationStore::run() {
    // While lines are held in memory (or the run's row is still to be made) they are tried
    // again every so often, also when nothing new comes.
    constexpr std::chrono::seconds kRetry{1};
    for (;;) {
        std::function<void(RecordStore&)> job;
        {
            std::unique_lock<std::mutex> lock(jobsMutex_);
            busy_ = false;
            jobsDone_.notify_all();
            const auto due = [this] { return stop_ || !jobs_.empty(); };
            if (backlogSize_.load() > 0 || !runMade_) {
                if (!jobsWake_.wait_for(lock, kRetry, due)) {
                    busy_ = true;
                    lock.unlock();
                    bool flushed = false;
                    {
                        std::lock_guard<std::mutex> held(backlogMutex_);
                        const bool lines = !backlog_.empty();
                        flushed = flushLocked() && lines;
                    }
                    if (flushed) {
                        tellCommitted();  // the lines held in memory are in now
                    }
                    continue;
                }
            } else {
                jobsWake_.wait(lock, due);
            }
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
        }
        {
            // The run's row first: an update of a run not there would change nothing.
            std::lock_guard<std::mutex> held(backlogMutex_);
            ensureRunLocked();
        }
        job(store_);
    }
}

// True when the queue ran empty and the last job ended within the time, false when the time ran
// out first.
bool StationStore::waitIdle(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(jobsMutex_);
    return jobsDone_.wait_for(lock, wait, [this] { return jobs_.empty() && !busy_; });
}

void StationStore::finish(std::chrono::milliseconds wait) {
    {
        std::unique_lock<std::mutex> lock(jobsMutex_);
        if (!writer_.joinable()) {
            return;
        }
        jobsDone_.wait_for(lock, wait, [this] { return jobs_.empty() && !busy_; });
        jobs_.clear();  // what is left after the wait is given up
        stop_ = true;
        stopping_ = true;
    }
    jobsWake_.notify_all();
    writer_.join();
    // A run end the database never took (held by another program across the end) is left
    // beside it, and the next start writes it: the run is never taken for one that was killed.
    if (pendingEnd_) {
        leaveEndForNextStart(*pendingEnd_);
    }
    // Lines still held in memory get one last try; what the database cannot take now is in F:
    // or put aside all the same.
    std::lock_guard<std::mutex> held(backlogMutex_);
    flushLocked();
}

void StationStore::setPort(std::optional<std::int64_t> port, std::optional<std::int64_t> baud,
                           std::optional<std::int64_t> busAddress) {
    // Told at every record line, mostly the same again: the writer thread is woken (a system
    // call on the record step) only for a change, or when the last values did not go in.
    const PortNote note{port, baud, busAddress};
    if (portPosted_ == note && !portFailed_.load()) {
        return;
    }
    portPosted_ = note;
    portFailed_ = false;
    const std::string run = runId_;
    post([=](RecordStore& s) {
        if (!s.setRunPort(run, port, baud, busAddress)) {
            portFailed_ = true;
        }
    });
}

void StationStore::readingTaken(const protocol::ReplyFrame& frame,
                                std::optional<std::int64_t> recordedLine) {
    const bool parameterReply = frame.kind == protocol::kParameterReplyKind;
    RunFigures& f = figures_;
    if (parameterReply) {
        // Its bytes 5-12 are a date and a serial number, no angles: counted apart, as the trend
        // leaves it out.
        ++f.parameterReplies;
    } else {
        const double x = frame.xAngle / 100.0;
        const double y = frame.yAngle / 100.0;
        ++f.readings;
        f.failedChecks += frame.checkOk ? 0 : 1;
        xSum_ += x;
        xSq_ += x * x;
        ySum_ += y;
        ySq_ += y * y;
        f.xMin = f.xMin ? std::min(*f.xMin, x) : x;
        f.xMax = f.xMax ? std::max(*f.xMax, x) : x;
        f.yMin = f.yMin ? std::min(*f.yMin, y) : y;
        f.yMax = f.yMax ? std::max(*f.yMax, y) : y;
    }

    if (recordedLine) {
        const ReadingValues v{frame.rawX, frame.rawY, frame.address, frame.checkOk, parameterReply};
        bool kept = false;
        {
            std::lock_guard<std::mutex> lock(linesMutex_);
            kept = kept_.count(*recordedLine) != 0;
            if (!kept) {
                pending_[*recordedLine] = v;  // keep() takes them up
            }
        }
        if (kept) {
            const std::string run = runId_;
            const std::int64_t n = *recordedLine;
            post([=](RecordStore&) {
                if (applyReading(run, n, v)) {
                    tellCommitted();
                }
            });
        }
    }
    if (frame.kind == protocol::kParameterReplyKind) {
        const protocol::ParameterBlock p = protocol::decodeParameterReply(frame.bytes);
        const IdentityEvent ev =
            identityEvent(runId_, "reply", p, std::string(frame.bytes.begin(), frame.bytes.end()));
        post([ev](RecordStore& s) {
            s.addIdentityEvent(ev);
            s.setRunIdentity(ev.runId, ev.serialNumber, ev.productionDate);
        });
    }
}

void StationStore::identityWritten(const protocol::ParameterBlock& p, const std::string& frame) {
    post([ev = identityEvent(runId_, "write", p, frame)](RecordStore& s) {
        s.addIdentityEvent(ev);
    });
}

void StationStore::runEnded(const std::string& ending, std::optional<std::string> dataLogName,
                            std::optional<std::int64_t> dataLogLines) {
    RunFigures f = figures_;
    if (f.readings > 0) {
        const double n = static_cast<double>(f.readings);
        f.xMean = xSum_ / n;
        f.yMean = ySum_ / n;
        f.xSd = std::sqrt(std::max(0.0, xSq_ / n - *f.xMean * *f.xMean));
        f.ySd = std::sqrt(std::max(0.0, ySq_ / n - *f.yMean * *f.yMean));
    }
    RunEnd end;
    end.ending = ending;
    end.ended = instantNow();
    end.dataLogName = std::move(dataLogName);
    end.dataLogLines = dataLogLines;
    const std::string run = runId_;
    std::optional<fs::path> saved;
    if (const auto c = roots_.root('C'); c && end.dataLogName) {
        saved = *c / fs::u8path(*end.dataLogName);
    }
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        pendingEnd_ = PendingEnd{end, f};
    }
    // The fingerprint is read on the writer thread: the window's thread never reads the file.
    // A database another program holds is waited for (the window stays and says so) as long
    // as the console waits; what it never took is left for the next start.
    post([this, run, saved](RecordStore& s) mutable {
        PendingEnd pending;
        {
            std::lock_guard<std::mutex> lock(jobsMutex_);
            if (!pendingEnd_) {
                return;
            }
            if (saved && !pendingEnd_->end.dataLogSha256) {
                pendingEnd_->end.dataLogSha256 = fileSha256Hex(*saved);
            }
            pending = *pendingEnd_;
        }
        for (;;) {
            bool ended = false;
            {
                // The run's row and the lines held in memory first: an end of a run that is not
                // there would change nothing.
                std::lock_guard<std::mutex> held(backlogMutex_);
                ended = flushLocked() && s.endRun(run, pending.end, pending.figures);
            }
            if (ended) {
                break;
            }
            const int code = s.status().error.primary();
            if (stopping_ || (code != SQLITE_BUSY && code != SQLITE_LOCKED)) {
                // Not to be had in this run: left for the next start by finish().
                std::lock_guard<std::mutex> lock(jobsMutex_);
                endGivenUp_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        s.checkpoint();
        {
            std::lock_guard<std::mutex> lock(jobsMutex_);
            pendingEnd_.reset();
        }
        tellCommitted();
    });
}

bool StationStore::runEndSettled() const {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    return (!pendingEnd_ || endGivenUp_) && jobs_.empty() && !busy_;
}

namespace {

constexpr char kEndFilePrefix[] = "run-end ";

std::string optText(const std::optional<double>& v) {
    if (!v) {
        return {};
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *v);
    return buf;
}

std::optional<double> optNumber(const std::string& t) {
    if (t.empty()) {
        return std::nullopt;
    }
    return std::strtod(t.c_str(), nullptr);
}

}  // namespace

// One "key=value" a line, in a file of its own beside the database ("run-end <run id>"):
// written only when the console ends with the run's end not in the database.
void StationStore::leaveEndForNextStart(const PendingEnd& p) {
    if (file_.empty()) {
        return;
    }
    const fs::path file = file_.parent_path() / (kEndFilePrefix + runId_);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const RunEnd& e = p.end;
    const RunFigures& f = p.figures;
    out << "run=" << runId_ << "\nending=" << e.ending << "\nended_utc=" << e.ended.utc
        << "\nended_offset=" << e.ended.offsetMinutes
        << "\ndata_log_name=" << e.dataLogName.value_or("")
        << "\ndata_log_lines=" << (e.dataLogLines ? std::to_string(*e.dataLogLines) : "")
        << "\ndata_log_sha256=" << e.dataLogSha256.value_or("") << "\nreadings=" << f.readings
        << "\nfailed_checks=" << f.failedChecks << "\nparameter_replies=" << f.parameterReplies
        << "\nx_mean=" << optText(f.xMean) << "\nx_sd=" << optText(f.xSd)
        << "\nx_min=" << optText(f.xMin) << "\nx_max=" << optText(f.xMax)
        << "\ny_mean=" << optText(f.yMean) << "\ny_sd=" << optText(f.ySd)
        << "\ny_min=" << optText(f.yMin) << "\ny_max=" << optText(f.yMax) << "\nend\n";
    out.flush();
}

void StationStore::completeEarlierEnds() {
    if (file_.empty() || !store_.writable()) {
        return;
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file_.parent_path(), ec)) {
        const std::string name = entry.path().filename().u8string();
        if (name.rfind(kEndFilePrefix, 0) != 0) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::map<std::string, std::string> v;
        std::string line;
        bool whole = false;
        while (std::getline(in, line)) {
            if (line == "end") {
                whole = true;
                break;
            }
            const auto eq = line.find('=');
            if (eq != std::string::npos) {
                v[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        if (!whole || v["run"].empty()) {
            continue;  // cut off by a crash of its own: the run stays as the database has it
        }
        RunEnd e;
        e.ending = v["ending"];
        e.ended = {v["ended_utc"], std::atoi(v["ended_offset"].c_str())};
        if (!v["data_log_name"].empty()) {
            e.dataLogName = v["data_log_name"];
        }
        if (!v["data_log_lines"].empty()) {
            e.dataLogLines = std::atoll(v["data_log_lines"].c_str());
        }
        if (!v["data_log_sha256"].empty()) {
            e.dataLogSha256 = v["data_log_sha256"];
        }
        RunFigures f;
        f.readings = std::atoll(v["readings"].c_str());
        f.failedChecks = std::atoll(v["failed_checks"].c_str());
        f.parameterReplies = std::atoll(v["parameter_replies"].c_str());
        f.xMean = optNumber(v["x_mean"]);
        f.xSd = optNumber(v["x_sd"]);
        f.xMin = optNumber(v["x_min"]);
        f.xMax = optNumber(v["x_max"]);
        f.yMean = optNumber(v["y_mean"]);
        f.ySd = optNumber(v["y_sd"]);
        f.yMin = optNumber(v["y_min"]);
        f.yMax = optNumber(v["y_max"]);
        in.close();  // Windows deletes no file that is still open
        if (store_.endRun(v["run"], e, f)) {
            fs::remove(entry.path(), ec);
        }
    }
}

std::optional<EarlierSensor> StationStore::earlierSensor(std::int64_t serialNumber,
                                                         const std::string& productionDate) {
    // Asked directly on the caller's thread, because the answer is needed at once; jobs still in
    // the queue are not waited for.
    return store_.earlierSensor(serialNumber, productionDate, runId_);
}

}  // namespace tiltcal::store
