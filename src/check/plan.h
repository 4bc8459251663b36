// SPDX-License-Identifier: MIT
#pragma once
// QA's check plan: the reference angles a sensor is set to after calibrating, in the order they
// are taken, and the tolerance each reading must keep to. The plan is written by QA in the
// settings file's group [check]; the operator's window only reads it.
//
// Every figure is kept in hundredths of a degree, as the sensor sends its angles, so that a
// reading exactly at the tolerance compares equal and one hundredth over does not: no binary
// fraction stands between the figure QA wrote and the one the sensor sent. A plan that cannot
// be read is refused whole, with a message naming the key, and the station then works as
// without a plan. Plain C++.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tiltcal::check {

/// A reference angle pair, in hundredths of a degree.
struct CheckPoint {
    int x = 0;
    int y = 0;
    bool operator==(const CheckPoint& o) const { return x == o.x && y == o.y; }
};

struct CheckPlan {
    std::string name;
    std::string version;
    std::vector<CheckPoint> points;
    int toleranceX = 0;  ///< hundredths, each axis
    int toleranceY = 0;
    /// A pass whose error on either axis is above this (hundredths) is marginal; none: no band.
    std::optional<int> marginal;
    /// The plan's keys as QA wrote them, one "key=value" a line in the order of kPlanKeys: what
    /// the records keep, so that a later change of the plan never changes an old verdict.
    std::string text;
};

/// The keys of group [check], in the order the plan's text lists them.
inline const std::vector<std::string> kPlanKeys = {
    "name", "version", "points", "tolerance", "tolerance_x", "tolerance_y", "marginal"};

/// The outcome of reading a plan: a plan, nothing (no [check] at all), or a message.
struct PlanReading {
    std::optional<CheckPlan> plan;
    /// Chinese, for the operator and QA: names the key and what is wrong with it. Empty when
    /// the plan was read or there is none.
    std::string error;
};

/// The plan from the keys of group [check] (key, value as written); no keys: no plan.
PlanReading readPlan(const std::vector<std::pair<std::string, std::string>>& keys);

/// The keys of group [check] of an INI file's text, as written: read here, not by QSettings,
/// which takes the semicolons between the points for the start of a comment. Lines beginning
/// with ';' or '#' are comments; a key given twice keeps its last value.
std::vector<std::pair<std::string, std::string>> planKeysOfIni(const std::string& fileText);

/// A figure in hundredths as the sensor's texts write it: "-10.00", "0.05".
std::string hundredthsText(int hundredths);

/// The plan's tolerance as one text: "±0.05°", or "X ±0.05° Y ±0.10°".
std::string toleranceText(const CheckPlan& plan);

/// The decision rule, in words, as the certificate states it.
std::string decisionRuleText(const CheckPlan& plan);

}  // namespace tiltcal::check
