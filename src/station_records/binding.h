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

#include <filesystem>
#include <optional>
#include <string>

#include "console/calibration_form.h"
#include "console/record_binding.h"
#include "records/drive_roots.h"
#include "store/station_store.h"

namespace tiltcal::station_records {

/// Where the settings put the database: `database` of group `records` ("off": none), and the
/// station's `name` of group `station`.
struct StationRecordsSettings {
    bool enabled = true;
    std::filesystem::path database;  ///< empty: <C:>/tiltcal/records.sqlite3
    std::string stationName;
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

  private:
    /// The database's state on the message label, when it changed.
    void showStatus();
    void checkSensor(std::int64_t serial, const std::string& productionDate);
    /// The port, its rate and the bus address of the run, as the window shows them now.
    void portNoted(const console::RunState& state);

    console::CalibrationForm& form_;
    console::RecordFilesBinding& records_;
    store::StationStore store_;
    QObject context_;
    std::optional<std::int64_t> recordedLine_;
    store::StoreState shown_ = store::StoreState::Ready;
    Text shownMessage_;
};

}  // namespace tiltcal::station_records
