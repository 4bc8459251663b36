// SPDX-License-Identifier: MIT
#pragma once
// What the record files' steps share inside this library: the bytes of a line, and the texts of a
// failed step (what it addressed, the system's reason in the operator's words, what to do), so
// that every step of the data log, the factory record and the run end says its failure alike.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "records/records.h"

namespace tiltcal::records::detail {

inline constexpr char kLineEnd[] = "\r\n";

/// A line's bytes in the files: code page 936 and CR LF.
std::string lineBytes(TextView line);

/// Counts on, stopping at the largest value rather than wrapping.
void advance(std::int64_t& counter);

/// "C盘", "F盘".
Text driveName(char drive);

/// The reason of a failure after its subject: "无法打开文件（没有权限）" and so on.
Text failureReason(FileFailure failure, const std::error_code& ec, char drive);

FileFailure failureOf(FileStage stage);

/// A name in Chinese quotation marks.
Text inQuotes(TextView name);

/// "位置：<path>。", empty for no path.
Text location(const std::filesystem::path& path);

/// "<subject>：<reason>。位置：<path>。<advice>。"
/// `what` names the file step for the short text: "数据记录写入失败" and so on.
FileResult failed(FileFailure failure, std::filesystem::path path, std::error_code ec, char drive,
                  TextView subject, TextView advice, TextView what);

FileResult succeeded(std::filesystem::path path);

}  // namespace tiltcal::records::detail
