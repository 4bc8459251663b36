// SPDX-License-Identifier: MIT
#include "check/certificate.h"

namespace tiltcal::check {

// Derives a plan, display texts and a file name from check data, each function working from its
// argument alone and keeping no state.
CheckPlan planOf(const Certificate& c) {
    CheckPlan p;
    p.name = c.planName;
    p.version = c.planVersion;
    p.toleranceX = c.toleranceX;
    p.toleranceY = c.toleranceY;
    p.marginal = c.marginal;
    // The certificate carries just the number of points, so these hold default values, not the
    // plan's angles.
    p.points.resize(c.planPoints);
    p.text = c.planText;
    return p;
}

std::string lineResultText(const LineJudgement& j) {
    switch (j.kind) {
        case LineKind::ParameterReply:
            return "参数回复（不判定）";
        case LineKind::NotInPlan:
            return "不在检验计划中";
        case LineKind::Point:
            break;
    }
    // Tested before pass, so that a failed check gets its own wording.
    if (!j.checkOk) {
        return "不合格（校验错误）";
    }
    if (!j.pass) {
        return "不合格";
    }
    return j.marginal ? "合格（临界）" : "合格";
}

std::string nextPointText(const CheckPoint& p) {
    return "下一点 X " + hundredthsText(p.x) + "° Y " + hundredthsText(p.y) + "°";
}

std::string certificateFileName(const Certificate& c) {
    std::string when;
    for (char ch : c.dateTime) {
        // Done before the general replacement below, so 14:05:00 becomes 14.05.00 and not
        // 14_05_00.
        when += ch == ':' ? '.' : ch;
    }
    std::string name = "检验证书 " + c.serialNumber + " " + when + ".pdf";
    // A serial number A/12 becomes A_12; bytes of multi-byte UTF-8 characters never match these
    // ASCII ones.
    for (char& ch : name) {
        if (ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' || ch == '"' ||
            ch == '<' || ch == '>' || ch == '|') {
            ch = '_';
        }
    }
    return name;
}

}  // namespace tiltcal::check
