// SPDX-License-Identifier: MIT
#pragma once
// What a run's certificate states: the unit's identity, the plan with its tolerance and
// decision rule, every record line's judgement, the verdict, and the run's factory-record lines
// as they were written. The station fills it at the run end, tiltcal-records from the
// database; both render it the same way (certificate_pdf.h). Plain C++, texts in UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "check/judge.h"

namespace tiltcal::check {

struct Certificate {
    std::string station;
    std::string serialNumber;  ///< "无" when the run never read one
    std::string productionDate;
    std::string softwareNumber;
    std::string userCode;
    std::string dateTime;  ///< the run's end, local "2024-3-7 14:05:00"
    std::string runId;
    std::string planName;
    std::string planVersion;
    std::string planText;
    int toleranceX = 0;
    int toleranceY = 0;
    std::optional<int> marginal;
    std::size_t planPoints = 0;
    std::vector<LineJudgement> lines;
    Verdict verdict = Verdict::Incomplete;
    /// The header and record lines as the factory record holds them, without line ends.
    std::vector<std::string> recordLines;
};

/// The plan the certificate's figures were judged by (name, version, points' count, tolerance).
CheckPlan planOf(const Certificate& c);

/// The result column of a line: "合格", "合格（临界）", "不合格", "参数回复（不判定）",
/// "不在检验计划中".
std::string lineResultText(const LineJudgement& j);

/// "下一点 X 10.00° Y 0.00°"
std::string nextPointText(const CheckPoint& p);

/// A file name for the run's certificate: "检验证书 <serial> <yyyy-M-d HH.mm.ss>.pdf" from
/// the certificate's own texts, with characters a file name cannot hold replaced.
std::string certificateFileName(const Certificate& c);

}  // namespace tiltcal::check
