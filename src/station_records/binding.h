// SPDX-License-Identifier: MIT
#pragma once
// Joins the station records database to a running console from outside, as the trend is
// joined: the record queue keeps each line in the database before F: is tried, the run's row
// follows the readings, parameter replies and identity writes, and start-up puts aside what an
// earlier process left on its way. The console's files are the same bytes with or without it.
//
// What the operator sees: nothing while the database works. When it cannot be opened or
// written, "记录库不可用" (or "记录库版本过新") on the message label, the tool tip naming the
// file, the reason and what to do; the run goes on with its files. A serial number the database
// holds for another production date is told in the tool tip, with that run's day and station.

#include <QObject>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QTimer>

#include "console/calibration_form.h"
#include "console/listeners.h"
#include "console/record_binding.h"
#include "records/drive_roots.h"
#include "store/station_store.h"

#include "line_server/api.h"

namespace tiltcal::station_records {

/// Where the settings put the database: `database` of group `records` ("off": none), and the
/// station's `name` of group `station`.
struct StationRecordsSettings {
    bool enabled = true;
    std::filesystem::path database;  ///< empty: <C:>/tiltcal/records.sqlite3
    std::string stationName;
    /// The line server, `server` of group `records` (a libpq connection string; empty: none),
    /// and how long runs may wait for it before the label says so (`upload_warning_minutes`).
    std::string server;
    int uploadWarningMinutes = 60;
    /// How often the console tells the line server what it is doing (the line's page).
    std::chrono::milliseconds heartbeat{15000};
    /// The settings file: made the station account's alone when it names a server.
    std::filesystem::path settingsFile;
    /// The uploader's last pass after the run's last rows, at the end: the run just ended
    /// reaches the line server when it is up (the window is gone by then).
    std::chrono::milliseconds lastUpload{1000};
};

class StationRecordsBinding {
  public:
    /// Install after the record files (RecordFilesBinding) and before the window is shown.
    StationRecordsBinding(console::CalibrationForm& form, console::RecordFilesBinding& records,
                          const records::DriveRoots& roots, StationRecordsSettings settings);
    /// Waits a moment (kFinishWait) for the run's last rows, then lets the database go.
    ~StationRecordsBinding();
    StationRecordsBinding(const StationRecordsBinding&) = delete;
    StationRecordsBinding& operator=(const StationRecordsBinding&) = delete;

    static constexpr std::chrono::milliseconds kFinishWait{500};

    store::StationStore& store() { return store_; }
    /// How long the start waits for F: to show where earlier lines went (tests shorten it);
    /// before the window is shown.
    void setEarlierWait(std::chrono::milliseconds wait) { earlierWait_ = wait; }

  private:
    /// At the latest this long after the binding is made the database is opened, painted or not
    /// (a window that starts minimised).
    static constexpr std::chrono::milliseconds kOpenAtTheLatest{1000};
    /// Calls `painted` once, at the window's first paint.
    class FirstPaint : public QObject {
      public:
        FirstPaint(QWidget* window, std::function<void()> painted);
        bool eventFilter(QObject* watched, QEvent* event) override;

      private:
        QWidget* window_;
        std::function<void()> painted_;
    };
    /// After the first paint: the database opened (made, migrated), the line server's upload
    /// started, lines an earlier process left put aside, the state shown.
    void openDatabase(const StationRecordsSettings& settings);
    /// The earlier lines' look at F: has come back (on the window's thread): put aside, told.
    void earlierSettled(const store::StationStore::EarlierLines& found);
    std::chrono::milliseconds earlierWait_ = store::StationStore::kEarlierCheckWait;
    std::unique_ptr<FirstPaint> firstPaint_;
    bool opened_ = false;
    /// The database's state on the message label, when it changed.
    void showStatus();
    void checkSensor(std::int64_t serial, const std::string& productionDate);
    /// The port, its rate (as last opened) and the bus address of the run.
    void portNoted(const console::RunState& state);
    std::optional<std::int64_t> port_;
    std::optional<std::int64_t> baud_;

    /// The line server's upload: nothing while all is well; "N 个记录等待上传，自 HH:MM" in the
    /// tool tip while runs wait; 记录未上传 on the label once the oldest has waited longer than
    /// the warning.
    void startUpload(const StationRecordsSettings& settings);
    void showUpload();
    std::unique_ptr<line_server::UploadService> uploader_;
    line_server::UploadStatus upload_;
    int uploadWarningMinutes_ = 60;
    std::chrono::milliseconds lastUpload_{1000};
    QTimer uploadClock_;  // the warning's minutes pass without news from the uploader
    /// The heartbeat: what the window shows now, handed to the uploader (which writes it).
    void sendBeat(bool final);
    QTimer heartbeatClock_;
    std::int64_t readingsTaken_ = 0;
    std::optional<std::chrono::system_clock::time_point> lastReading_;
    std::optional<std::int64_t> serialKnown_;
    /// The tool tip's notes: a sensor met before, and the upload's.
    void showNotes();
    Text sensorNote_;
    Text uploadNote_;

    console::CalibrationForm& form_;
    console::RecordFilesBinding& records_;
    store::StationStore store_;
    QObject context_;
    std::optional<std::int64_t> recordedLine_;
    store::StoreState shown_ = store::StoreState::Ready;
    // Last, so that the listeners go before anything they use.
    console::Subscription portSubscription_;
    console::Subscription lineSubscription_;
    console::Subscription readingSubscription_;
    console::Subscription identitySubscription_;
    console::Subscription runEndSubscription_;
};

}  // namespace tiltcal::station_records
