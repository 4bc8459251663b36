// SPDX-License-Identifier: MIT
#pragma once
// The check plan from the program's settings file, group [check] (QA writes it; nothing in the
// program does).

#include <QSettings>

#include "check/plan.h"

namespace tiltcal::check {

/// The plan of group [check] of the settings file: none when the group is missing or empty,
/// else a plan or the message naming the bad key. The group is read from the file's own text
/// (planKeysOfIni), as QA wrote it.
PlanReading readPlanSettings(const QSettings& settingsFile);

}  // namespace tiltcal::check
