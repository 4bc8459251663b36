// SPDX-License-Identifier: MIT
// The texts of a failed file step, in the operator's words.
#include "records/step_results.h"

#include <limits>
#include <utility>

#include "messages/label_messages.h"
#include "records/code_page.h"

namespace tiltcal::records::detail {

namespace {

// The system's reason in the operator's words.
Text systemReason(const std::error_code& ec) {
    // Success gives an empty text, which withReason() takes as the sign to add no brackets.
    if (!ec) {
        return {};
    }
    // Comparing with std::errc goes through the code's category, so a raw Windows number in
    // system_category matches once that category maps it to the generic condition.
    if (ec == std::errc::no_such_file_or_directory) {
        return U"找不到文件或文件夹";
    }
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        return U"没有权限";
    }
    if (ec == std::errc::no_space_on_device) {
        return U"磁盘已满";
    }
    if (ec == std::errc::read_only_file_system) {
        return U"磁盘只读";
    }
    if (ec == std::errc::io_error) {
        return U"读写出错";
    }
    if (ec == std::errc::file_exists) {
        return U"已有同名文件";
    }
    if (ec == std::errc::timed_out) {
        return U"等待超时";
    }
    if (ec == std::errc::is_a_directory) {
        return U"同名的是一个文件夹";
    }
    if (ec == std::errc::not_a_directory) {
        return U"路径中有同名的文件";
    }
    if (ec == std::errc::filename_too_long || ec == std::errc::illegal_byte_sequence ||
        ec == std::errc::invalid_argument) {
        return U"文件名不可用";
    }
    if (ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy) {
        return U"文件正被使用";
    }
    // A code none of the tests above matched still reaches the operator as its raw number, which
    // has meaning only within the code's own category.
    return U"系统错误 " + decimalText(ec.value());
}

Text withReason(Text what, const std::error_code& ec) {
    // With no_space_on_device, 写入失败 becomes 写入失败（磁盘已满）; with a zero code it comes back unchanged.
    const Text why = systemReason(ec);
    if (!why.empty()) {
        what += U"（" + why + U"）";
    }
    return what;
}

}  // namespace

std::string lineBytes(TextView line) {
    // The ending is appended after the conversion, as plain bytes, so `line` must come without one
    // of its own.
    std::string bytes = toCodePage936(line);
    bytes += kLineEnd;
    return bytes;
}

void advance(std::int64_t& counter) {
    // Incrementing the largest signed value would be undefined behaviour, so the counter stays
    // there.
    if (counter < std::numeric_limits<std::int64_t>::max()) {
        ++counter;
    }
}

Text driveName(char drive) {
    // Parentheses pick the count-and-character constructor; braces would make a two-character text
    // starting with code 1.
    Text out(1, static_cast<char32_t>(driveLetter(drive)));
    out += U"盘";
    return out;
}

Text failureReason(FileFailure failure, const std::error_code& ec, char drive) {
    // Only the cases that go through withReason() show `ec`; the others drop it, as their text
    // already names the cause.
    switch (failure) {
        case FileFailure::None:
            return {};
        case FileFailure::DriveMissing:
            return driveName(drive) + U"不存在或无法访问";
        case FileFailure::CannotOpen:
            return withReason(U"无法打开文件", ec);
        case FileFailure::Locked:
            return withReason(U"文件被其他工位占用", ec);
        case FileFailure::CannotWrite:
            return withReason(U"写入失败", ec);
        case FileFailure::CannotClose:
            return withReason(U"关闭文件时出错，内容可能没有写到磁盘上", ec);
        case FileFailure::CannotRename:
            return withReason(U"无法改名", ec);
        case FileFailure::NoFreeName:
            return U"同名文件太多，找不到可用的文件名";
        case FileFailure::CannotDelete:
            return withReason(U"无法删除", ec);
        case FileFailure::CannotEncode:
            return U"系统缺少代码页936（GBK）的转换，中文无法写入文件";
        case FileFailure::StationBusy:
            return U"这个工位上另有一个控制台在运行，C盘归它使用";
        case FileFailure::StationLockFailed:
            return withReason(U"工位锁文件无法建立", ec);
        case FileFailure::StationLockDeleted:
            return U"工位锁文件被删除（可能是清理脚本、杀毒软件或有人整理了C盘）";
        case FileFailure::NoAnswer:
            // The raw character is compared: 'C' picks the first text, any other value the one for
            // F.
            return drive == 'C' ? U"C盘没有响应（磁盘出了问题，或文件被别的程序挡住）"
                                : U"F盘没有响应（共享盘可能已断开）";
    }
    // Reached only by a value that none of the cases names.
    return {};
}

FileFailure failureOf(FileStage stage) {
    switch (stage) {
        case FileStage::None:
            return FileFailure::None;
        case FileStage::Open:
            return FileFailure::CannotOpen;
        case FileStage::Lock:
            return FileFailure::Locked;
        case FileStage::Write:
            return FileFailure::CannotWrite;
        case FileStage::Close:
            return FileFailure::CannotClose;
        case FileStage::Rename:
        // A failed existence check is told as a failed rename.
        case FileStage::Exists:
            return FileFailure::CannotRename;
        case FileStage::Remove:
            return FileFailure::CannotDelete;
    }
    // A stage outside the cases counts as a failed write, so it cannot pass for None.
    return FileFailure::CannotWrite;
}

Text inQuotes(TextView name) {
    // The view is copied into a Text first, since operator+ does not join a literal and a view.
    return U"“" + Text(name) + U"”";
}

Text location(const std::filesystem::path& path) {
    // The empty text lets failed() append this part without testing the path itself.
    if (path.empty()) {
        return {};
    }
    return U"位置：" + displayText(path) + U"。";
}

FileResult failed(FileFailure failure, std::filesystem::path path, std::error_code ec, char drive,
                  TextView subject, TextView advice, TextView what) {
    FileResult r;
    r.failure = failure;
    // These four failures have a fixed short text and ignore `what`; every other one shows `what`
    // as it was passed.
    if (failure == FileFailure::DriveMissing) {
        r.brief = messages::driveMissing(drive);
    } else if (failure == FileFailure::StationBusy) {
        r.brief = messages::kStationBusy;
    } else if (failure == FileFailure::Locked) {
        r.brief = messages::kRecordLocked;
    } else if (failure == FileFailure::StationLockDeleted) {
        r.brief = messages::kStationLockDeleted;
    } else {
        r.brief = Text(what);
    }
    // The full stops are added here, so `subject` and `advice` come without closing punctuation.
    // The path is read here and moved from only afterwards; with the move first, the message could
    // lose its location.
    r.message = Text(subject) + U"：" + failureReason(failure, ec, drive) + U"。" + location(path) +
                environmentDriveNote(drive) + Text(advice) + U"。";
    r.path = std::move(path);
    r.error = ec;
    return r;
}

FileResult succeeded(std::filesystem::path path) {
    // Only the path is set; the other fields keep the defaults of FileResult.
    FileResult r;
    r.path = std::move(path);
    return r;
}

}  // namespace tiltcal::records::detail
