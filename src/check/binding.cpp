// SPDX-License-Identifier: MIT
#include "check/binding.h"

#include <QDateTime>
#include <QDir>

#include "check/certificate_pdf.h"
#include "check/check_window.h"
#include "check/log.h"
#include "check/settings.h"
#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "messages/label_messages.h"
#include "protocol/reply_frame.h"
#include "records/records.h"

namespace tiltcal::check {

namespace {

// Judges each factory-record line against a check plan as it is queued, and keeps the tool tip,
// check window, recorder and certificate in step with the result. Console hooks drive the run on
// the window's thread, while a worker thread takes jobs from a mutex-guarded queue for the
// recorder and the PDF. Jobs carry copies of the judgements or the whole certificate, so the
// worker does not read the run's changing state. The run end freezes the run and queues its
// certificate behind the judgements already waiting. Without a plan there is no run and no worker,
// and just the action and the error message remain.
RecordedReading recordedOf(const protocol::ReplyFrame& f) {
    return {f.xAngle, f.yAngle, f.checkOk, f.kind == protocol::kParameterReplyKind};
}

}  // namespace

CheckBinding::CheckBinding(console::CalibrationForm& form, console::RecordFilesBinding& records,
                           const records::DriveRoots& roots, QSettings& settingsFile,
                           std::string stationName)
    : form_(form), roots_(roots), stationName_(std::move(stationName)) {
    plan_ = readPlanSettings(settingsFile);
    if (plan_.plan) {
        run_.emplace(*plan_.plan);
    }

    openAction_.setText(QString::fromUtf8(kOpenCheckCaption));
    openAction_.setObjectName(QStringLiteral("openCheck"));
    openAction_.setShortcut(QKeySequence(Qt::Key_F4));
    openAction_.setShortcutContext(Qt::WindowShortcut);
    QObject::connect(&openAction_, &QAction::triggered, [this] { open(); });
    // Adding the action to the form makes F4 work in that window and, with ActionsContextMenu
    // below, puts the same action in its context menu.
    form.addAction(&openAction_);
    form.setContextMenuPolicy(Qt::ActionsContextMenu);

    console::ConsoleHooks& hooks = form.console().hooks;
    if (!plan_.error.empty()) {
        // Said from the start (the start-up's own messages cover it), and again at every reading
        // while the label is free; the tool tip keeps it throughout.
        const auto say = [this] {
            const Text story =
                fromUtf8(plan_.error) + U"。本工位按无检验计划工作，请质量部门改正配置文件。";
            console::Console& console = form_.console();
            console.messageBoard().postIfFree(messages::poster::kCheckPlan,
                                              messages::kCheckPlanInvalid, story);
            console.messageBoard().setNote(messages::poster::kCheck, story);
            if (console.takeChanged()) {
                form_.showState();
            }
        };
        say();
        // The lambda is copied into the hook and holds this, so the destructor has to reset
        // readings_ before the binding goes.
        readings_ = hooks.readingTaken.add([say](const console::Reading&) { say(); });
    }
    if (!run_) {
        return;  // no plan: everything as without the check
    }
    // Started only when there is a run, which is why the destructor asks joinable() before
    // stopping it.
    worker_ = std::thread([this] { work(); });

    lines_ = records.lineRecorded.add([this](const console::RecordedLine& line) {
        // The run end has already copied the run into its certificate, so a later line is neither
        // judged nor kept.
        if (runEnded_) {
            return;
        }
        const records::RecordEntry& entry = line.entry;
        // The header goes in ahead of its line, which keeps recordLines_ in the order of the
        // record itself.
        if (entry.writesHeader) {
            recordLines_.push_back(toUtf8(entry.headerText));
        }
        recordLines_.push_back(toUtf8(entry.lineText));
        // A fallback for a run whose identity was neither read nor sent: a serial number already
        // known is not replaced by the record's.
        if (serialNumber_.empty()) {
            serialNumber_ = toUtf8(line.state.records.factoryRecord.serialText);
        }
        recordLineQueued(entry.facts.lineNo, line.reading.frame);
    });
    readings_ = hooks.readingTaken.add([this](const console::Reading& reading) {
        run_->readingTaken(recordedOf(reading.frame));
        if (reading.identity) {
            const console::IdentityReading& id = *reading.identity;
            serialNumber_ = toUtf8(id.serialText);
            productionDate_ = toUtf8(id.dateText);
            softwareNumber_ = toUtf8(id.softwareText);
            userCode_ = toUtf8(id.userText);
        }
    });
    // Parameters sent to the unit replace the identity read earlier, so the certificate names the
    // unit by its latest values.
    identity_ = hooks.parametersSent.add(
        [this](const protocol::ParameterBlock& p, const protocol::CommandFrame&) {
            serialNumber_ = toUtf8(records::serialTextOf(p.serialNumber));
            productionDate_ = toUtf8(protocol::parameterDateText(p.year, p.month, p.day));
            softwareNumber_ = std::to_string(p.softwareNumber);
            userCode_ = std::to_string(p.userCode);
        });
    runEnd_ = records.runEndBegins.add([this](bool) { runEnds(); });
    // Single shot, and started only while idle: lines at 0, 40 and 80 ms share one refresh at
    // about 100 ms, and a steady stream of lines cannot keep postponing it.
    refresh_.setSingleShot(true);
    refresh_.setInterval(std::chrono::milliseconds(100));
    QObject::connect(&refresh_, &QTimer::timeout, [this] {
        if (window_ && window_->isVisible()) {
            window_->showRun(*run_);
        }
        showVerdict();
        wake_.notify_all();  // the judgements queued meanwhile
    });
    // Puts the plan and a count of 0 points in the tool tip before any line is recorded.
    showVerdict();
}

CheckBinding::~CheckBinding() {
    // The subscriptions go first, so that no console event can judge a line or post a job while
    // the worker is being stopped.
    readings_.reset();
    lines_.reset();
    identity_.reset();
    runEnd_.reset();
    form_.removeAction(&openAction_);
    if (worker_.joinable()) {
        {
            // stop_ is set under the mutex so that the worker cannot miss the wake-up between
            // testing its condition and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        // Joining here, in the body, keeps the run, the queue and context_ alive until the last
        // job has returned.
        worker_.join();
    }
}

void CheckBinding::open() {
    if (!window_) {
        window_ = std::make_unique<CheckWindow>();
    }
    // Filled at every call, because the refresh timer skips a hidden window and its contents may
    // be behind the run.
    if (run_) {
        window_->showRun(*run_);
    } else {
        window_->showNoPlan(plan_.error);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void CheckBinding::recordLineQueued(std::int64_t lineNo, const protocol::ReplyFrame& frame) {
    const LineJudgement& j = run_->recordLine(lineNo, recordedOf(frame));
    qCDebug(lcCheck) << "line" << lineNo << "kind" << lineKindKey(j.kind) << "point" << j.pointNo
                     << "error" << j.errorX << j.errorY << (j.pass ? "pass" : "not passed");
    if (recorder_) {
        // The judgement, verdict and point count are copied now, so each database entry shows the
        // run as it stood after this line, even if more lines come before the worker gets to it.
        // The plan goes by pointer, as run_ is set once and outlives the worker.
        post(
            [this, plan = &run_->plan(), j, verdict = run_->verdict(),
             taken = run_->pointsTaken()] {
                recorder_->lineJudged(*plan, j);
                recorder_->runJudged(*plan, verdict, taken);
            },
            false);
    }
    // The window and the tool tip catch up once the reading's handler is over, at most ten
    // times a second: the record step itself only judges (laying out the tool tip's lines
    // would cost it half as much again).
    if (!refresh_.isActive()) {
        refresh_.start();
    }
}

// Needs a run. With 3 of 8 points taken the note ends in （已记录 3/8 点）.
void CheckBinding::showVerdict() {
    const CheckPlan& plan = run_->plan();
    const Text note = U"检验 " + fromUtf8(plan.name) + U" 版本 " + fromUtf8(plan.version) + U"：" +
                      fromUtf8(verdictText(run_->verdict())) + U"（已记录 " +
                      decimalText(static_cast<std::int64_t>(run_->pointsTaken())) + U"/" +
                      decimalText(static_cast<std::int64_t>(plan.points.size())) + U" 点）";
    console::Console& console = form_.console();
    console.messageBoard().setNote(messages::poster::kCheck, note);
    if (console.takeChanged()) {
        form_.showState();
    }
}

// Reads the run and the identity without a lock, so it belongs on the window's thread. Without a
// plan it returns a default certificate, whose verdict is Incomplete. The time is that of the
// call, and runId is left empty.
Certificate CheckBinding::certificate() const {
    Certificate c;
    if (!run_) {
        return c;
    }
    const CheckPlan& plan = run_->plan();
    c.station = stationName_;
    c.serialNumber = serialNumber_.empty() ? "无" : serialNumber_;
    c.productionDate = productionDate_;
    c.softwareNumber = softwareNumber_;
    c.userCode = userCode_;
    c.dateTime =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-M-d HH:mm:ss")).toStdString();
    c.planName = plan.name;
    c.planVersion = plan.version;
    c.planText = plan.text;
    c.toleranceX = plan.toleranceX;
    c.toleranceY = plan.toleranceY;
    c.marginal = plan.marginal;
    c.planPoints = plan.points.size();
    c.lines = run_->lines();
    c.verdict = run_->verdict();
    c.recordLines = recordLines_;
    return c;
}

void CheckBinding::runEnds() {
    if (runEnded_) {
        return;
    }
    // Set before the early returns below, so a second run-end signal does nothing even when no
    // certificate was due.
    runEnded_ = true;
    // A run that recorded nothing was no check of a sensor: no certificate.
    if (run_->lines().empty()) {
        return;
    }
    // With no root for C: the run ends without a certificate, and certificateWritten() stays
    // empty.
    const auto c = roots_.root('C');
    if (!c) {
        return;
    }
    const std::filesystem::path folder = *c / std::filesystem::u8path(kCertificateFolder);
    // certificate() is evaluated here, on the calling thread, and the job owns the copy. The
    // default wake-up also sets off the judgements still queued, which run first because the queue
    // is in order.
    post([this, cert = certificate(), folder] {
        const std::filesystem::path file =
            folder / std::filesystem::u8path(certificateFileName(cert));
        QString error;
        const QString path = QString::fromStdString(file.u8string());
        if (writeCertificatePdf(cert, path, &error)) {
            // certificateWritten() reads this path from another thread.
            std::lock_guard<std::mutex> lock(mutex_);
            certificate_ = file;
        } else {
            qCWarning(lcCheck).noquote() << error;
            // Said on the window while it still stands (the run end may still be waiting for
            // record lines); the database keeps what tiltcal-records certificate makes it from.
            QMetaObject::invokeMethod(
                &context_,
                [this, error] {
                    form_.console().messageBoard().post(
                        messages::poster::kCertificate, messages::kCertificateNotWritten,
                        fromUtf8(error.toStdString()) +
                            U"。记录库中有这次运行的判定：可用 tiltcal-records certificate "
                            U"运行号 -o 文件.pdf 重新生成。");
                    if (form_.console().takeChanged()) {
                        form_.showState();
                    }
                },
                Qt::QueuedConnection);
        }
    });
}

std::filesystem::path CheckBinding::certificateWritten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return certificate_;
}

void CheckBinding::post(std::function<void()> job, bool wakeNow) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    if (wakeNow) {
        wake_.notify_all();
    }
}

// Wakes the worker first, since judgements posted with wakeNow false may be lying in the queue
// while it sleeps. Returns false when the time runs out, and true at once when nothing is queued
// or running, as without a plan.
bool CheckBinding::waitIdle(std::chrono::milliseconds wait) {
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, wait, [this] { return jobs_.empty() && !busy_; });
}

void CheckBinding::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // Reached only with stop_ set, and tested on the queue rather than on stop_, so jobs still
        // waiting at shutdown are done before the thread ends.
        if (jobs_.empty()) {
            return;  // stopped, and everything posted is done
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job has left the queue but is not finished; without this flag waitIdle() would take
        // the empty queue for idle.
        busy_ = true;
        // Released while the job runs, so that post() does not block the window's thread on a
        // disk, and because the certificate job locks this same mutex itself.
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        done_.notify_all();
    }
}

}  // namespace tiltcal::check
