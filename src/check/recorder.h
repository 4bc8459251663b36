// SPDX-License-Identifier: MIT
#pragma once
// Where the check's judgements are kept beyond the window (the station database). Called on
// the check's worker thread, never on the window's, in the order the lines were judged. Plain
// C++.

#include <cstddef>

#include "check/judge.h"

namespace tiltcal::check {

class VerdictRecorder {
  public:
    virtual ~VerdictRecorder() = default;
    /// A record line judged: its judgement, then the run's verdict as it now stands.
    virtual void lineJudged(const CheckPlan& plan, const LineJudgement& line) = 0;
    virtual void runJudged(const CheckPlan& plan, Verdict verdict, std::size_t pointsTaken) = 0;
};

}  // namespace tiltcal::check
