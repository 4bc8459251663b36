// SPDX-License-Identifier: MIT
// The file steps as the rest of the program calls them: the platform's step, then its line in
// the file log when one listens.
#include "records/file_ops.h"

#include <atomic>
#include <string>

#include "records/file_log.h"
#include "records/file_ops_os.h"

namespace tiltcal::records {

namespace fs = std::filesystem;

namespace {

// Runs each file step through its os:: counterpart, describes the outcome to the log and returns
// the result unchanged. logStep asks listening() for the current log, builds one line and hands it
// over on the calling thread. This pointer is the state the steps share: the release store in
// setFileLog pairs with the acquire load in listening(), so a thread that sees a log also sees the
// fields filled in before it was set.
std::atomic<const FileLog*> g_fileLog{nullptr};

const FileLog* listening() {
    const FileLog* log = g_fileLog.load(std::memory_order_acquire);
    // The order matters: the pointer is tested before its fields, and enabled() is called only
    // when there is a write function to serve.
    if (log == nullptr || log->write == nullptr || (log->enabled != nullptr && !log->enabled())) {
        return nullptr;
    }
    return log;
}

const char* stageName(FileStage stage) {
    // Without a default label a compiler can warn about a stage that has no case; the return after
    // the switch covers values outside the enumerators.
    switch (stage) {
        case FileStage::None:
            return "ok";
        case FileStage::Open:
            return "failed to open";
        case FileStage::Lock:
            return "failed to lock";
        case FileStage::Write:
            return "failed to write";
        case FileStage::Close:
            return "failed to close";
        case FileStage::Rename:
            return "failed to rename";
        case FileStage::Exists:
            return "name taken";
        case FileStage::Remove:
            return "failed to delete";
    }
    return "failed";
}

// "<step> <path>[ -> <path>]: <outcome>[ (<reason>)][, <note>]"
void logStep(const char* step, const fs::path& file, const fs::path* to, const FileOpResult& r,
             const std::string& note = {}) {
    const FileLog* log = listening();
    if (log == nullptr) {
        return;
    }
    std::string line = step;
    line += ' ';
    line += file.u8string();
    if (to != nullptr) {
        line += " -> ";
        line += to->u8string();
    }
    line += ": ";
    line += stageName(r.stage);
    // A stage can fail without a system reason; the line then ends after the stage, as in "rename
    // a -> b: name taken".
    if (r.error) {
        line += " (" + r.error.message() + ")";
    }
    if (!note.empty()) {
        line += ", " + note;
    }
    log->write(line);
}

std::string bytesNote(std::size_t n) {
    return std::to_string(n) + " bytes";
}

}  // namespace

void setFileLog(const FileLog* log) {
    // Does not wait for a step that has already loaded the old pointer, so the old log has to stay
    // alive until such steps are done.
    g_fileLog.store(log, std::memory_order_release);
}

FileOpResult createEmptyFile(const fs::path& file) {
    const FileOpResult r = os::createEmptyFile(file);
    logStep("create empty", file, nullptr, r);
    return r;
}

FileOpResult appendToFile(const fs::path& file, std::string_view bytes, bool lock,
                          std::chrono::milliseconds lockWait) {
    const FileOpResult r = os::appendToFile(file, bytes, lock, lockWait);
    // The size noted is the one asked for, so a failed append shows it too.
    logStep(lock ? "append locked" : "append", file, nullptr, r, bytesNote(bytes.size()));
    return r;
}

SharedAppendResult appendShared(const fs::path& file, const SharedAppend& request) {
    const SharedAppendResult r = os::appendShared(file, request);
    std::string note = bytesNote(request.bytes.size());
    // The result tells whether the prefix went in, since that is settled only under the lock. The
    // sizes stay apart: 40 bytes behind a 25-byte prefix read "40 bytes, header first (25 bytes)",
    // 65 in all.
    if (r.prefixed) {
        note += ", header first (" + bytesNote(request.prefixWhenMoved.size()) + ")";
    }
    logStep("append shared", file, nullptr, r.op, note);
    return r;
}

FileOpResult renameNoReplace(const fs::path& from, const fs::path& to) {
    const FileOpResult r = os::renameNoReplace(from, to);
    logStep("rename", from, &to, r);
    return r;
}

FileOpResult createNewFile(const fs::path& file, std::string_view bytes) {
    const FileOpResult r = os::createNewFile(file, bytes);
    logStep("create new", file, nullptr, r, bytesNote(bytes.size()));
    return r;
}

FileOpResult removeFile(const fs::path& file) {
    const FileOpResult r = os::removeFile(file);
    logStep("delete", file, nullptr, r);
    return r;
}

}  // namespace tiltcal::records
