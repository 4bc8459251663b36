#include "store/station_store.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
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
// How far back from F:'s end a line killed between its append and its note can stand: the
// lines of one attempt and whatever other stations appended in the moment after.
constexpr std::uintmax_t kTailBytes = 1 << 20;

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) {
        return {};
    }
    return buf;
}

std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) {
        return std::nullopt;
    }
    return v;
}

// The header line's text from its bytes: "序列号：" and a decimal number or "无".
Text headerTextOf(const std::string& bytes) {
    const std::string label = records::toCodePage936(U"序列号：");
    std::string rest = bytes.substr(0, bytes.find("\r\n"));
    if (rest.compare(0, label.size(), label) != 0) {
        return U"序列号：";
    }
    rest.erase(0, label.size());
    if (rest == records::toCodePage936(U"无")) {
        return U"序列号：无";
    }
    return U"序列号：" + fromUtf8(rest);
}

// The last `n` bytes of a file, or nothing when it cannot be read.
std::optional<std::string> tailOf(const fs::path& file, std::uintmax_t n) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const std::uintmax_t from = size > n ? size - n : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string out(static_cast<std::size_t>(size - from), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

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

}  // namespace

fs::path defaultDatabasePath(const records::DriveRoots& roots) {
    const auto c = roots.root('C');
    if (!c) {
        return {};
    }
    return *c / "tiltcal" / "records.sqlite3";
}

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
    : roots_(roots), setup_(std::move(setup)) {}

StationStore::~StationStore() {
    finish(std::chrono::milliseconds(0));
}

void StationStore::open() {
    runId_ = newId();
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
    if (store_.writable()) {
        RunStart start;
        start.runId = runId_;
        start.stationId = stationId_;
        start.started = instantNow();
        store_.beginRun(setup_.stationName, hostName(), start);
    }
    stop_ = false;
    writer_ = std::thread([this] { run(); });
}

std::vector<records::RecordEntry> StationStore::earlierUnsettled() {
    std::vector<records::RecordEntry> out;
    if (!store_.writable()) {
        return out;
    }
    const std::vector<LineRow> rows = store_.unsettledLines(runId_);
    const auto f = roots_.root('F');
    std::map<std::string, std::optional<std::string>> tails;  // by file name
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
        if (f) {
            auto it = tails.find(row.fileName);
            if (it == tails.end()) {
                it =
                    tails
                        .emplace(row.fileName, tailOf(*f / records::pathOf(e.fileName), kTailBytes))
                        .first;
            }
            if (it->second && it->second->find(e.lineBytes) != std::string::npos) {
                store_.noteWritten(row.runId, {row.lineNo}, instantNow().utc);
                continue;
            }
        }
        out.push_back(std::move(e));
    }
    // The texts for the message box, made from the rows' own texts.
    for (records::RecordEntry& e : out) {
        e.lineText =
            records::recordLineText(fixedText(decimalText(e.facts.lineNo), 6), e.facts.xText,
                                    e.facts.yText, e.facts.dateText, e.facts.timeText);
        e.headerText = headerTextOf(e.headerBytes);
    }
    return out;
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
    row.x = number(row.xText);
    row.y = number(row.yText);
    row.serialNumber = line.facts.serialNumber;
    if (line.writesHeader) {
        row.headerBytes = line.headerBytes;
    }
    row.lineBytes = line.lineBytes;
    row.fileName = toUtf8(line.fileName);
    return row;
}

void StationStore::keep(const records::RecordEntry& line) {
    LineRow row = rowOf(line);
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        if (const auto it = pending_.find(row.lineNo); it != pending_.end()) {
            row.rawX = it->second.rawX;
            row.rawY = it->second.rawY;
            row.address = it->second.address;
            row.checkOk = it->second.checkOk ? 1 : 0;
            pending_.erase(it);
        }
    }
    std::optional<std::string> header;
    if (line.writesHeader) {
        header = toUtf8(line.headerText);
    }
    store_.keepLine(row, header);
    // Counted as kept only once its row is in: a reading told meanwhile (on the window's
    // thread) waits in pending_ and is taken up here. Counted before, its values could be
    // posted and written before the row existed, and were lost.
    std::optional<ReadingValues> late;
    {
        std::lock_guard<std::mutex> lock(linesMutex_);
        kept_.insert(row.lineNo);
        if (const auto it = pending_.find(row.lineNo); it != pending_.end()) {
            late = it->second;
            pending_.erase(it);
        }
    }
    if (late) {
        store_.setLineReading(row.runId, row.lineNo, late->rawX, late->rawY, late->address,
                              late->checkOk);
    }
}

void StationStore::written(const std::vector<const records::RecordEntry*>& lines, const fs::path&) {
    std::vector<std::int64_t> numbers;
    for (const records::RecordEntry* e : lines) {
        numbers.push_back(e->facts.lineNo);
    }
    store_.noteWritten(runId_, numbers, instantNow().utc);
}

// Lines that may still arrive late are settled as put aside all the same: the put-aside file
// marks them, and a later start must not put them aside a second time.
void StationStore::putAside(const std::vector<records::RecordEntry>& lines, const fs::path& file,
                            bool /*mayArriveLate*/) {
    std::map<std::string, std::vector<std::int64_t>> byRun;
    for (const records::RecordEntry& e : lines) {
        const std::string run = e.facts.outboxRun.empty() ? runId_ : e.facts.outboxRun;
        if (!e.kept && run == runId_) {
            // Never tried (the run ended at once): kept now, already put aside.
            LineRow row = rowOf(e);
            row.putAsideFile = file.filename().u8string();
            store_.keepLine(row, std::nullopt);
            continue;
        }
        byRun[run].push_back(e.facts.lineNo);
    }
    for (const auto& [run, numbers] : byRun) {
        store_.notePutAside(run, numbers, file.filename().u8string());
    }
}

void StationStore::post(std::function<void(RecordStore&)> job) {
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        if (!writer_.joinable() || stop_) {
            return;
        }
        jobs_.push_back(std::move(job));
    }
    jobsWake_.notify_all();
}

void StationStore::run() {
    for (;;) {
        std::function<void(RecordStore&)> job;
        {
            std::unique_lock<std::mutex> lock(jobsMutex_);
            busy_ = false;
            jobsDone_.notify_all();
            jobsWake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
        }
        job(store_);
    }
}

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
        jobs_.clear();  // what is left after the wait is given up: the run stays "open"
        stop_ = true;
    }
    jobsWake_.notify_all();
    writer_.join();
}

void StationStore::setPort(std::optional<std::int64_t> port, std::optional<std::int64_t> baud,
                           std::optional<std::int64_t> busAddress) {
    const std::string run = runId_;
    post([=](RecordStore& s) { s.setRunPort(run, port, baud, busAddress); });
}

void StationStore::readingTaken(const protocol::ReplyFrame& frame,
                                std::optional<std::int64_t> recordedLine) {
    const double x = frame.xAngle / 100.0;
    const double y = frame.yAngle / 100.0;
    RunFigures& f = figures_;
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

    if (recordedLine) {
        const ReadingValues v{frame.rawX, frame.rawY, frame.address, frame.checkOk};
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
            post([=](RecordStore& s) {
                s.setLineReading(run, n, v.rawX, v.rawY, v.address, v.checkOk);
            });
        }
    }
    if (frame.kind == protocol::kParameterReplyKind) {
        const protocol::ParameterBlock p = protocol::decodeParameterReply(frame.bytes);
        IdentityEvent ev;
        ev.runId = runId_;
        ev.kind = "reply";
        ev.at = instantNow();
        ev.productionDate =
            std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day);
        ev.softwareNumber = p.softwareNumber;
        ev.userCode = p.userCode;
        ev.serialNumber = p.serialNumber;
        ev.frame.assign(frame.bytes.begin(), frame.bytes.end());
        post([ev](RecordStore& s) {
            s.addIdentityEvent(ev);
            s.setRunIdentity(ev.runId, ev.serialNumber, ev.productionDate);
        });
    }
}

void StationStore::identityWritten(const protocol::ParameterBlock& p, const std::string& frame) {
    IdentityEvent ev;
    ev.runId = runId_;
    ev.kind = "write";
    ev.at = instantNow();
    ev.productionDate =
        std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day);
    ev.softwareNumber = p.softwareNumber;
    ev.userCode = p.userCode;
    ev.serialNumber = p.serialNumber;
    ev.frame = frame;
    post([ev](RecordStore& s) { s.addIdentityEvent(ev); });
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
    // The fingerprint is read on the writer thread: the window's thread never reads the file.
    post([=](RecordStore& s) mutable {
        if (saved) {
            end.dataLogSha256 = fileSha256Hex(*saved);
        }
        s.endRun(run, end, f);
    });
}

std::optional<EarlierSensor> StationStore::earlierSensor(std::int64_t serialNumber,
                                                         const std::string& productionDate) {
    return store_.earlierSensor(serialNumber, productionDate, runId_);
}

}  // namespace tiltcal::store
