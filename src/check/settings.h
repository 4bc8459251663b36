#pragma once
// The check plan from the program's settings file, group [check] (QA writes it; nothing in the
// program does).

#include <QSettings>

#include "check/plan.h"

namespace tiltcal::check {

/// The plan of group [check]: none when the group is missing or empty, else a plan or the
/// message naming the bad key. A value QSettings read as a list (the commas of
/// points=0,0; 10,0) is joined again with its commas.
PlanReading readPlanSettings(QSettings& settingsFile);

}  // namespace tiltcal::check
