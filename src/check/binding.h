// SPDX-License-Identifier: MIT
#pragma once
// Joins the check against QA's plan to a running console from outside, as the trend is joined:
// every record line the factory-record stage queues is judged at once against the plan's next
// point; the check window shows it (F4, the console window's context menu, opened with the
// console when a plan is set); the verdict stands in the message label's tool tip; the
// judgements go to the station database and, at the run end, the certificate to C: — both on a
// worker thread of the check's own, so that the window's thread never waits for a disk. The
// console knows nothing of any of this, and the data log and the factory record are the same
// bytes with a plan as without.
//
// A plan that cannot be read is said on the message label (检验计划有误), the tool tip naming
// the key; the station then works as without a plan.

#include <QAction>
#include <QObject>
#include <QSettings>
#include <QTimer>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "check/certificate.h"
#include "check/judge.h"
#include "check/plan.h"
#include "check/recorder.h"
#include "console/listeners.h"
#include "protocol/reply_frame.h"
#include "records/drive_roots.h"

namespace tiltcal::console {
class CalibrationForm;
class RecordFilesBinding;
}  // namespace tiltcal::console

namespace tiltcal::check {

class CheckWindow;

/// Caption of the action that opens the check window, in the console's context menu.
inline constexpr const char* kOpenCheckCaption = "检验";
/// The folder in C: that takes the certificates.
inline constexpr const char* kCertificateFolder = "检验证书";

class CheckBinding {
  public:
    /// Install after the record files (and the station database, when there is one) and
    /// before the console's window is shown. `records` tells the lines recorded and the run
    /// end; `settingsFile` holds group [check]; `stationName` goes on the certificate.
    CheckBinding(console::CalibrationForm& form, console::RecordFilesBinding& records,
                 const records::DriveRoots& roots, QSettings& settingsFile,
                 std::string stationName);
    /// Waits for the worker's last jobs (the run's certificate), then stops it.
    ~CheckBinding();
    CheckBinding(const CheckBinding&) = delete;
    CheckBinding& operator=(const CheckBinding&) = delete;

    /// Where the judgements are kept; set before the first record line. nullptr: nowhere.
    void setRecorder(VerdictRecorder* recorder) { recorder_ = recorder; }

    /// Shows the check window (made at the first call) and brings it to the front.
    void open();

    /// The run judged so far; nullptr without a plan.
    const CheckRun* run() const { return run_ ? &*run_ : nullptr; }
    CheckWindow* window() { return window_.get(); }
    QAction& openAction() { return openAction_; }

    /// The certificate of the run as it stands (what the run end writes).
    Certificate certificate() const;
    /// Waits up to `wait` until the worker has done everything posted so far.
    bool waitIdle(std::chrono::milliseconds wait);
    /// The run's certificate once written (empty until then, or when it could not be).
    std::filesystem::path certificateWritten() const;

  private:
    void recordLineQueued(std::int64_t lineNo, const protocol::ReplyFrame& frame);
    void runEnds();
    /// The verdict in the message label's tool tip.
    void showVerdict();
    /// Queues `job` for the worker; `wakeNow` false: it waits for the next wake-up (the refresh
    /// after a record line, the run end), so that the record step makes no system call.
    void post(std::function<void()> job, bool wakeNow = true);
    void work();

    console::CalibrationForm& form_;
    const records::DriveRoots& roots_;
    std::string stationName_;
    PlanReading plan_;
    std::optional<CheckRun> run_;
    VerdictRecorder* recorder_ = nullptr;
    QAction openAction_;
    std::unique_ptr<CheckWindow> window_;
    QTimer refresh_;  // the window and the tool tip after a record line
    bool runEnded_ = false;
    /// What the worker brings back to the window's thread is delivered through this object, and
    /// dropped with it.
    QObject context_;

    // The unit's identity, as the run last read (or wrote) it.
    std::string serialNumber_, productionDate_, softwareNumber_, userCode_;
    std::vector<std::string> recordLines_;

    // The worker.
    mutable std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stop_ = false;
    std::filesystem::path certificate_;
    std::thread worker_;

    // Last: off the console before the rest goes.
    console::Subscription readings_;
    console::Subscription lines_;
    console::Subscription identity_;
    console::Subscription runEnd_;
};

}  // namespace tiltcal::check
