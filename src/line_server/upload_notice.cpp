// SPDX-License-Identifier: MIT
#include "line_server/api.h"

namespace tiltcal::line_server {

UploadNotice uploadNotice(
    const UploadStatus& status, std::chrono::system_clock::time_point now, int warningMinutes,
    const std::function<std::string(std::chrono::system_clock::time_point)>& clockText) {
    UploadNotice notice;
    if (status.state == UploadStatus::State::Refused) {
        // The connection string itself is wrong: no run will go until it is mended.
        notice.toolTip = "线路服务器未启用：" + status.error;
        notice.labelWarning = true;
        return notice;
    }
    if (status.runsWaiting > 0 && status.waitingSince) {
        notice.toolTip = std::to_string(status.runsWaiting) + " 个记录等待上传，自 " +
                         clockText(*status.waitingSince);
        if (status.state == UploadStatus::State::ServerTooOld)
            notice.toolTip +=
                "（服务器的记录库版本过旧，请先执行 tiltcal-records migrate --server）";
        notice.labelWarning = now - *status.waitingSince > std::chrono::minutes(warningMinutes);
    }
    for (const SetAsideRun& run : status.setAside) {
        if (!notice.toolTip.empty())
            notice.toolTip += "\n";
        notice.toolTip += "运行 " + run.runId.substr(0, 8) + "（" + run.startedLocal +
                          " 开始）被线路服务器拒收，已搁置，其余运行照常上传：" + run.reason;
        // A refused run waits for a person: say so at once, whatever the warning's minutes.
        notice.labelWarning = true;
    }
    return notice;
}

}  // namespace tiltcal::line_server
