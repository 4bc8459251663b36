// SPDX-License-Identifier: MIT
#include "station_records/binding.h"

#include <QDateTime>
#include <QEvent>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "line_server/plugin.h"
#include "line_server/private_file.h"
#include "messages/label_messages.h"
#include "protocol/reply_frame.h"

namespace tiltcal::station_records {

StationRecordsBinding::FirstPaint::FirstPaint(QWidget* window, std::function<void()> painted)
    : window_(window), painted_(std::move(painted)) {
    window_->installEventFilter(this);
}

bool StationRecordsBinding::FirstPaint::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Paint && painted_) {
        window_->removeEventFilter(this);
        auto painted = std::move(painted_);
        painted_ = nullptr;
        painted();
    }
    return false;
}

namespace {

// Month and day are not padded: 2024, 3 and 7 give 2024-3-7. Such texts do not sort by date, and
// they equal only texts built the same way.
std::string dateOf(const protocol::ParameterBlock& p) {
    return std::to_string(p.year) + "-" + std::to_string(p.month) + "-" + std::to_string(p.day);
}

}  // namespace

StationRecordsBinding::StationRecordsBinding(console::CalibrationForm& form,
                                             console::RecordFilesBinding& records,
                                             const records::DriveRoots& roots,
                                             StationRecordsSettings settings)
    : form_(form), records_(records), store_(roots, {settings.database, settings.stationName}) {
    if (!settings.enabled) {
        return;
    }
    // Before the first record step: the queue hands every line to the store before it tries
    // F:; until the database is open the store holds them in memory, in order.
    records_.files().setOutbox(&store_);
    // Opening may wait (a new database made and synced, a migration, another program's lock,
    // a check of every page): done once the window has painted itself, never before it shows.
    firstPaint_ = std::make_unique<FirstPaint>(&form_, [this, settings] {
        QTimer::singleShot(0, &context_, [this, settings] { openDatabase(settings); });
    });
    QTimer::singleShot(kOpenAtTheLatest, &context_, [this, settings] { openDatabase(settings); });
    console::ConsoleHooks& hooks = form.console().hooks;
    // The port and rate of the run are those of the port as it was opened (and the rate picked
    // while it is open), whatever the boxes are changed to afterwards.
    portSubscription_ = hooks.portOpened.add([this](const console::PortSetup& open) {
        port_ = open.number;
        baud_ = open.settings.baud;
    });
    lineSubscription_ = records_.lineRecorded.add([this](const console::RecordedLine& line) {
        recordedLine_ = line.entry.facts.lineNo;
        portNoted(line.state);
    });
    readingSubscription_ = hooks.readingTaken.add([this](const console::Reading& reading) {
        const protocol::ReplyFrame& frame = reading.frame;
        store_.readingTaken(frame, recordedLine_);
        recordedLine_.reset();
        ++readingsTaken_;
        lastReading_ = std::chrono::system_clock::now();
        if (frame.kind == protocol::kParameterReplyKind) {
            const protocol::ParameterBlock p = protocol::decodeParameterReply(frame.bytes);
            checkSensor(p.serialNumber, dateOf(p));
        }
        showStatus();
        // The upload's warning comes back at every reading while the label is free.
        if (uploader_) {
            showUpload();
        }
    });
    identitySubscription_ = hooks.parametersSent.add(
        [this](const protocol::ParameterBlock& p, const protocol::CommandFrame& frame) {
            store_.identityWritten(p, std::string(frame.begin(), frame.end()));
            checkSensor(p.serialNumber, dateOf(p));
        });
    // The run's row is closed once the files' run end is over (the data log saved under its
    // name), which may be a while after the click when record lines are waited for.
    runEndSubscription_ =
        records_.runEnded.add([this](const console::RunState& state, bool endButton) {
            portNoted(state);
            const records::DataLogState& log = state.records.dataLog;
            std::optional<std::string> saved;
            if (log.keepDataLog && !log.finalLogName.empty()) {
                saved = toUtf8(log.finalLogName);
            }
            store_.runEnded(endButton ? "end_button" : "window_close", saved, log.logCounter - 1);
            sendBeat(true);
        });
    // The run's end reaches the database before the window goes: a database another program
    // holds across the end is waited for as F: is (bounded); what it never takes is left for
    // the next start to write.
    records_.waitAfterRunEnd([this] { return store_.runEndSettled(); }, U"正在写入记录库");
}

void StationRecordsBinding::openDatabase(const StationRecordsSettings& settings) {
    if (opened_) {
        return;
    }
    opened_ = true;
    firstPaint_.reset();
    store_.open();
    startUpload(settings);
    // Lines an earlier process left on their way: whether each reached F: is looked at on a
    // thread of the store's (a share that hangs in stat() or read() must not hold the window),
    // and the answer comes back here as an event.
    store_.settleEarlier(earlierWait_, [this](store::StationStore::EarlierLines found) {
        auto lines = std::make_shared<store::StationStore::EarlierLines>(std::move(found));
        QMetaObject::invokeMethod(
            &context_, [this, lines] { earlierSettled(*lines); }, Qt::QueuedConnection);
    });
    shown_ = store::StoreState::Closed;  // show it whatever it is
    showStatus();
}

void StationRecordsBinding::earlierSettled(const store::StationStore::EarlierLines& found) {
    // They go where a run end puts them, with one message box, after this handler (a modal box
    // runs an event loop of its own).
    Text notice = records_.files().putAsideEarlier(found.lines);
    if (found.unchecked > 0) {
        const Text file = fromUtf8(found.silentFile.u8string());
        const Text story = U"出厂记录“" + file + U"”在启动时没有响应：上次运行留下的" +
                           decimalText(static_cast<long long>(found.unchecked)) +
                           U"行无法查看是否已写进出厂记录，已按未写入处理。补写之前请先查看"
                           U"出厂记录里是否已有它们；请检查F盘（网络、服务器）";
        notice += U"\n" + story + U"。";
        console::Console& console = form_.console();
        console.messageBoard().post(messages::poster::kStartCheck,
                                    messages::kRecordShareSilentAtStart, story + U"。");
        if (console.takeChanged()) {
            form_.showState();
        }
    }
    if (!notice.empty()) {
        QTimer::singleShot(0, &context_,
                           [this, notice = std::move(notice)] { form_.showRunEndMessage(notice); });
    }
}

void StationRecordsBinding::portNoted(const console::RunState& state) {
    store_.setPort(port_, baud_, state.deviceAddress);
}

StationRecordsBinding::~StationRecordsBinding() {
    // The look at F: for earlier lines tells context_: it ends (at once) before that goes.
    store_.stopSettling();
    store_.onCommitted({});
    records_.files().setOutbox(nullptr);
    store_.finish(kFinishWait);
    if (uploader_) {
        // The run's end is committed now: one bounded pass sends it (after the run end's beat,
        // if that is not written yet), then the thread ends
        // (a call under way gives up within a tenth of a second, whatever the server does).
        uploader_->finish(lastUpload_);
    }
}

void StationRecordsBinding::showNotes() {
    Text note = sensorNote_;
    if (!uploadNote_.empty()) {
        note += (note.empty() ? U"" : U"\n") + uploadNote_;
    }
    form_.console().messageBoard().setNote(messages::poster::kDatabase, note);
    if (form_.console().takeChanged()) {
        form_.showState();
    }
}

void StationRecordsBinding::startUpload(const StationRecordsSettings& settings) {
    if (settings.server.empty() || !store_.store().writable()) {
        return;
    }
    uploadWarningMinutes_ = settings.uploadWarningMinutes;
    lastUpload_ = settings.lastUpload;
    line_server::UploaderConfig config;
    config.heartbeat = settings.heartbeat;
    config.database = store_.store().status().file;
    config.conninfo = settings.server;
    std::string why;
    if (!settings.settingsFile.empty() && !line_server::keepPrivate(settings.settingsFile, why)) {
        std::fprintf(stderr, "tiltcal: 无法把配置文件设为仅本账户可读：%s\n", why.c_str());
    }
    // libpq and its libraries are loaded here, only on a station that names a server.
    const line_server::Api* api = line_server::loadPlugin(why);
    if (api == nullptr) {
        upload_.state = line_server::UploadStatus::State::Refused;
        upload_.error = why;
        QTimer::singleShot(0, &context_, [this] { showUpload(); });
        return;
    }
    uploader_ = api->makeUploader(config);
    // A record line's row and the run's end go up as soon as the database has them.
    store_.onCommitted([uploader = uploader_.get()] { uploader->poke(); });
    // Told on the uploader's thread; shown on the window's.
    uploader_->onStatus([this](const line_server::UploadStatus& status) {
        QMetaObject::invokeMethod(
            &context_,
            [this, status] {
                upload_ = status;
                showUpload();
            },
            Qt::QueuedConnection);
    });
    uploadClock_.setInterval(60 * 1000);
    QObject::connect(&uploadClock_, &QTimer::timeout, &context_, [this] { showUpload(); });
    heartbeatClock_.setInterval(static_cast<int>(settings.heartbeat.count()));
    QObject::connect(&heartbeatClock_, &QTimer::timeout, &context_, [this] { sendBeat(false); });
    uploader_->start();
    heartbeatClock_.start();
    QTimer::singleShot(0, &context_, [this] { sendBeat(false); });
}

void StationRecordsBinding::sendBeat(bool final) {
    if (!uploader_) {
        return;
    }
    console::Console& console = form_.console();
    line_server::StationBeat beat;
    beat.portOpen = console.portOpen();
    const console::PortSetup setup = console.portSetup();
    beat.port = setup.number;
    beat.baud = setup.settings.baud;
    beat.busAddress = console.runState().deviceAddress;
    beat.runId = store_.runId();
    beat.serialNumber = serialKnown_;
    beat.readings = readingsTaken_;
    beat.lastReading = lastReading_;
    beat.message = toUtf8(console.messageBoard().text());
    beat.version = TILTCAL_VERSION;
    beat.final = final;
    uploader_->beat(std::move(beat));
}

void StationRecordsBinding::showUpload() {
    const auto hhmm = [](std::chrono::system_clock::time_point at) {
        return QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(at))
            .toString(QStringLiteral("HH:mm"))
            .toStdString();
    };
    const line_server::UploadNotice notice = line_server::uploadNotice(
        upload_, std::chrono::system_clock::now(), uploadWarningMinutes_, hhmm);
    // The clock runs only while runs wait, so that an idle station wakes for nothing.
    if (notice.toolTip.empty()) {
        uploadClock_.stop();
    } else if (!uploadClock_.isActive()) {
        uploadClock_.start();
    }
    Text note = fromUtf8(notice.toolTip);
    if (!note.empty() && !upload_.error.empty() &&
        upload_.state != line_server::UploadStatus::State::Refused) {
        note += U"（" + fromUtf8(upload_.error) + U"）";
    }
    uploadNote_ = note;
    showNotes();
    console::Console& console = form_.console();
    messages::MessageBoard& board = console.messageBoard();
    if (notice.labelWarning) {
        board.postIfFree(messages::poster::kUpload, messages::kRecordsNotUploaded,
                         note + U"。本工位的文件和记录库照常写入；线路服务器恢复后自动上传。");
    } else {
        board.clear(messages::poster::kUpload);
    }
    if (console.takeChanged()) {
        form_.showState();
    }
}

void StationRecordsBinding::showStatus() {
    console::Console& console = form_.console();
    const store::StoreState now = store_.quickState();
    const bool failing = now == store::StoreState::Unavailable || now == store::StoreState::TooNew;
    // Shown again whenever the label is free at a reading.
    messages::MessageBoard& board = console.messageBoard();
    if (now == shown_ && !(failing && board.free())) {
        return;
    }
    shown_ = now;
    if (failing) {
        const store::StoreStatus st = store_.status();
        board.postIfFree(messages::poster::kDatabase,
                         now == store::StoreState::TooNew ? messages::kRecordsDatabaseTooNew
                                                          : messages::kRecordsDatabaseUnavailable,
                         fromUtf8(store::toolTipText(st)));
    } else {
        board.clear(messages::poster::kDatabase);
    }
    if (console.takeChanged()) {
        form_.showState();
    }
}

void StationRecordsBinding::checkSensor(std::int64_t serial, const std::string& productionDate) {
    // 0 is no serial number (the factory record writes "无"): the beat names none, and the note
    // says so instead of leaving the last sensor's.
    serialKnown_ = serial != 0 ? std::optional<std::int64_t>(serial) : std::nullopt;
    sensorNote_ = fromUtf8(store::sensorNote(serial, store_.earlierSensor(serial, productionDate)));
    showNotes();
}

}  // namespace tiltcal::station_records
