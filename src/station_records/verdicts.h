// SPDX-License-Identifier: MIT
#pragma once
// The check's judgements kept in the station database (store/check_store.h): each record
// line's beside the line, the run's verdict and its plan beside the run. Called on the check's
// worker thread; a database that cannot be written changes nothing for the check (the
// database's own state is on the message label already).

#include "check/recorder.h"
#include "store/station_store.h"

namespace tiltcal::station_records {

class StationVerdicts final : public check::VerdictRecorder {
  public:
    explicit StationVerdicts(store::StationStore& store) : store_(store) {}
    void lineJudged(const check::CheckPlan& plan, const check::LineJudgement& line) override;
    void runJudged(const check::CheckPlan& plan, check::Verdict verdict,
                   std::size_t pointsTaken) override;

  private:
    store::StationStore& store_;
};

}  // namespace tiltcal::station_records
