// SPDX-License-Identifier: MIT
#pragma once
// Every message the port message label (Label22) shows, in one place.
//
// The label is 93 x 21 px: one line at the window's default font. Each message must fit it on
// every station font (AR PL UMing, Droid Sans Fallback): at most 7 Chinese characters (12 px
// each at 9 pt), or fewer when digits or Latin letters (about 7 px each) join them. The layout
// test renders every message of kAll at the real font and fails for one that does not fit; a
// new message goes into kAll as well. The whole story of a failure (device or folder, and the
// fix) goes into the label's tool tip, never into the message.

#include <string_view>

#include "protocol/text.h"

namespace tiltcal::messages {

/// Who posts on the label (message_board.h): each part its own key, each clearing only its own.
namespace poster {
/// The open/close click, a hang-up.
inline constexpr std::string_view kPort = "port";
/// Another program reads the port.
inline constexpr std::string_view kPortReader = "port-reader";
/// A command that did not go out.
inline constexpr std::string_view kCommand = "command";
/// No reading after a command.
inline constexpr std::string_view kSensor = "sensor";
/// ASCII readings not framed.
inline constexpr std::string_view kAscii = "ascii";
/// The address box.
inline constexpr std::string_view kAddress = "address";
/// The identity boxes.
inline constexpr std::string_view kIdentity = "identity";
/// The data log's file steps.
inline constexpr std::string_view kDataLog = "data-log";
/// Factory-record lines waiting.
inline constexpr std::string_view kRecordQueue = "record-queue";
/// The station's lock file.
inline constexpr std::string_view kStation = "station";
/// The station records database.
inline constexpr std::string_view kDatabase = "database";
/// The start's look at where earlier lines went.
inline constexpr std::string_view kStartCheck = "start-check";
/// Runs waiting for the line server.
inline constexpr std::string_view kUpload = "upload";
/// The check plan's settings.
inline constexpr std::string_view kCheckPlan = "check-plan";
/// The run's certificate.
inline constexpr std::string_view kCertificate = "certificate";
/// The check's verdict (or why there is none) in the tool tip's notes.
inline constexpr std::string_view kCheck = "check";
/// The notes of the tool tip stand in this order (a key not listed: after these, by name).
inline constexpr std::string_view kNoteOrder[] = {kDatabase, kCheck};
}  // namespace poster

// The serial port.
inline const Text kNoSuchPort = U"串口不存在";
inline const Text kPortInUse = U"串口被占用";
inline const Text kPortAccessDenied = U"无权使用串口";
inline const Text kPortSetupFailed = U"串口无法打开";
inline const Text kPortOtherFailure = U"串口打开失败";
inline const Text kPortNumberOutOfRange = U"串口号超出范围";
inline const Text kPortSystemConsole = U"系统专用串口";
inline const Text kPortHungUp = U"串口已断开";
inline const Text kPortNotOpen = U"串口未打开";
inline const Text kPortWriteFailed = U"串口发送失败";
inline const Text kPortReadElsewhere = U"另有程序读串口";
/// The open waits while the port number is looked up (another console may be numbering).
inline const Text kPortLookingUp = U"正在查找串口";
/// The port's lock file was left by a process that no longer runs.
inline const Text kPortLockStale = U"串口锁文件残留";
/// No reading came within a few seconds of a command asking for one (another rate or bus
/// address): the bus scan (F3, 查找传感器) finds the sensor.
inline const Text kSensorSilent = U"无应答按F3查找";
/// ASCII readings without a layout came with no pause between them: none can be framed.
inline const Text kAsciiTooFast = U"字符读数过快";

// The address and identity boxes.
inline const Text kAddressInvalid = U"地址须为0到255";
inline const Text kDateOutOfRange = U"日期超限";
inline const Text kSoftwareNumberOutOfRange = U"软件号超限";
inline const Text kUserCodeOutOfRange = U"用户代码超限";
inline const Text kSerialNumberOutOfRange = U"序列号超限";

// The record files.
inline const Text kDriveCMissing = U"C盘不存在";
inline const Text kDriveFMissing = U"F盘不存在";
inline const Text kRecordLocked = U"记录文件被占用";
inline const Text kDataLogNotCreated = U"数据记录未建立";
inline const Text kDataLogNotWritten = U"数据记录未写入";
inline const Text kDataLogNotSaved = U"数据记录未保存";
inline const Text kDataLogNotDeleted = U"数据记录未删除";
inline const Text kRecordNotWritten = U"出厂记录未写入";
/// A write to the factory record has not come back for longer than a write takes (a share
/// that hangs in open() or write()); the lines wait, kept. The tool tip begins
/// "出厂记录…写入受阻" (the whole text does not fit the label).
inline const Text kRecordWriteStuck = U"F盘写入受阻";
/// A data-log line's step in C: has not come back for longer than it takes (a disk that stopped
/// answering, a file held by another program); the readings wait in order. The tool tip begins
/// "数据记录…写入受阻" and names the data log's path and the readings waiting.
inline const Text kDataLogWriteStuck = U"C盘写入受阻";
/// At the start, F: did not show within the wait whether lines an earlier process left reached
/// the factory record: they were put aside. The tool tip names the file and the lines.
inline const Text kRecordShareSilentAtStart = U"启动时F盘无响应";
/// Another console holds this station's C: (its lock file): this one writes nothing there.
inline const Text kStationBusy = U"工位已被占用";
/// The station's lock file was deleted (or replaced) under this console, which took it again;
/// the tool tip begins "工位锁文件被删除" (the whole text does not fit the label).
inline const Text kStationLockDeleted = U"工位锁被删除";

// The station records database (src/store). The files go on regardless.
inline const Text kRecordsDatabaseUnavailable = U"记录库不可用";
inline const Text kRecordsDatabaseTooNew = U"记录库版本过新";
/// Runs have waited for the line server longer than [records] upload_warning_minutes.
inline const Text kRecordsNotUploaded = U"记录未上传";

// The check against QA's plan (src/check). The station then works as without a plan.
/// The settings' [check] cannot be read; the tool tip names the key.
inline const Text kCheckPlanInvalid = U"检验计划有误";
/// The run's certificate could not be written in C:; the tool tip says where and why.
inline const Text kCertificateNotWritten = U"证书未写入";

/// The message of a missing drive: "C盘不存在", "F盘不存在".
inline const Text& driveMissing(char drive) {
    return drive == 'F' || drive == 'f' ? kDriveFMissing : kDriveCMissing;
}

/// All of them, for the tests.
// clang-format off
inline const Text* const kAll[] = {
    &kNoSuchPort,
    &kPortInUse,
    &kPortAccessDenied,
    &kPortSetupFailed,
    &kPortOtherFailure,
    &kPortNumberOutOfRange,
    &kPortSystemConsole,
    &kPortHungUp,
    &kPortNotOpen,
    &kPortWriteFailed,
    &kPortReadElsewhere,
    &kPortLookingUp,
    &kPortLockStale,
    &kSensorSilent,
    &kAsciiTooFast,
    &kAddressInvalid,
    &kDateOutOfRange,
    &kSoftwareNumberOutOfRange,
    &kUserCodeOutOfRange,
    &kSerialNumberOutOfRange,
    &kDriveCMissing,
    &kDriveFMissing,
    &kRecordLocked,
    &kDataLogNotCreated,
    &kDataLogNotWritten,
    &kDataLogNotSaved,
    &kDataLogNotDeleted,
    &kRecordNotWritten,
    &kRecordWriteStuck,
    &kDataLogWriteStuck,
    &kRecordShareSilentAtStart,
    &kStationBusy,
    &kStationLockDeleted,
    &kRecordsDatabaseUnavailable,
    &kRecordsDatabaseTooNew,
    &kRecordsNotUploaded,
    &kCheckPlanInvalid,
    &kCertificateNotWritten,
};
// clang-format on

}  // namespace tiltcal::messages
