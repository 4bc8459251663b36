// SPDX-License-Identifier: MIT
// The message label's board: which part's message shows after a sequence of posts and clears,
// and what its tool tip says. Each case plays what the parts of the window do on the one label.
#include "messages/message_board.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "messages/label_messages.h"

namespace tiltcal::messages {
namespace {

using Step = std::function<void(MessageBoard&)>;

struct BoardCase {
    const char* name;
    std::vector<Step> steps;
    std::string key;   // whose message shows; empty: the label is free
    std::string text;  // the label
    std::string tip;   // its tool tip, the notes left out
};

void PrintTo(const BoardCase& c, std::ostream* os) {
    *os << c.name;
}

Step post(std::string_view key, Text brief, Text story = {}) {
    return [=](MessageBoard& b) { b.post(key, brief, story); };
}
Step postIfFree(std::string_view key, Text brief, Text story = {}) {
    return [=](MessageBoard& b) { b.postIfFree(key, brief, story); };
}
Step clear(std::string_view key) {
    return [=](MessageBoard& b) { b.clear(key); };
}
Step clearAll() {
    return [](MessageBoard& b) { b.clearAll(); };
}

class Board : public ::testing::TestWithParam<BoardCase> {};

TEST_P(Board, ShowsWhatTheRulesSay) {
    MessageBoard board;
    for (const Step& step : GetParam().steps) {
        step(board);
    }
    const std::string& key = GetParam().key;
    EXPECT_EQ(board.free(), key.empty());
    if (!key.empty()) {
        EXPECT_TRUE(board.shows(key));
    }
    EXPECT_EQ(toUtf8(board.text()), GetParam().text);
    EXPECT_EQ(toUtf8(board.story()), GetParam().tip);
}

using namespace poster;

INSTANTIATE_TEST_SUITE_P(
    Rules, Board,
    ::testing::Values(
        BoardCase{"APostShowsWithItsStory",
                  {post(kDataLog, kDataLogNotWritten, U"C:\\数据.txt 写不进去")},
                  "data-log",
                  "数据记录未写入",
                  "C:\\数据.txt 写不进去"},
        BoardCase{"WithoutAStoryTheTipIsTheMessage",
                  {post(kCommand, kPortNotOpen)},
                  "command",
                  "串口未打开",
                  "串口未打开"},
        // The one a post covers is gone: clearing the newer one leaves the label free.
        BoardCase{
            "ALaterPostCoversAndTheCoveredIsGone",
            {post(kPort, kPortInUse, U"held"), post(kDataLog, kDataLogNotWritten), clear(kDataLog)},
            "",
            "",
            ""},
        BoardCase{"APartClearsOnlyItsOwn",
                  {post(kRecordQueue, kRecordNotWritten, U"F: 写不进去"), clear(kDataLog),
                   clear(kDatabase)},
                  "record-queue",
                  "出厂记录未写入",
                  "F: 写不进去"},
        // Two parts saying the same words are not taken for each other.
        BoardCase{"TheSameWordsOfAnotherPartAreNotOwn",
                  {post(kDataLog, kDriveCMissing, U"data log"),
                   post(kRecordQueue, kDriveCMissing, U"record"), clear(kDataLog)},
                  "record-queue",
                  "C盘不存在",
                  "record"},
        BoardCase{"AHintGivesWayToAnyMessageShown",
                  {post(kPortReader, kPortReadElsewhere), postIfFree(kSensor, kSensorSilent)},
                  "port-reader",
                  "另有程序读串口",
                  "另有程序读串口"},
        BoardCase{"AHintShowsOnAFreeLabel",
                  {post(kAddress, kAddressInvalid), clear(kAddress),
                   postIfFree(kSensor, kSensorSilent, U"F3")},
                  "sensor",
                  "无应答按F3查找",
                  "F3"},
        BoardCase{"AStandingWarningRenewsItsOwnMessage",
                  {postIfFree(kDatabase, kRecordsDatabaseUnavailable, U"locked"),
                   postIfFree(kDatabase, kRecordsDatabaseTooNew, U"too new")},
                  "database",
                  "记录库版本过新",
                  "too new"},
        // Posted over, a standing warning is back only when its part posts it again on a free
        // label (the database does at every reading).
        BoardCase{"AStandingWarningComesBackWhenPostedOnAFreeLabel",
                  {postIfFree(kDatabase, kRecordsDatabaseUnavailable, U"locked"),
                   post(kDataLog, kDataLogNotWritten), clear(kDataLog),
                   postIfFree(kDatabase, kRecordsDatabaseUnavailable, U"locked")},
                  "database",
                  "记录库不可用",
                  "locked"},
        BoardCase{"APortClickThatWentThroughFreesTheLabel",
                  {post(kCommand, kPortNotOpen), clearAll()},
                  "",
                  "",
                  ""},
        BoardCase{"AnEmptyPostFreesTheLabel",
                  {post(kStation, kStationLockDeleted), post(kCommand, U"")},
                  "",
                  "",
                  ""}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return info.param.name; });

// The notes stay whatever shows, in their fixed order, and only a change counts as one.
TEST(Board, NotesStayInTheirOrderAndOnlyChangesAreTold) {
    MessageBoard board;
    board.setNote(kCheck, U"检验 A：合格");
    board.setNote(kDatabase, U"序列号 12 已有");
    EXPECT_EQ(toUtf8(board.toolTip()), "序列号 12 已有\n检验 A：合格");
    EXPECT_TRUE(board.takeChanged());

    board.post(kDataLog, kDataLogNotWritten, U"why");
    EXPECT_EQ(toUtf8(board.toolTip()), "why\n序列号 12 已有\n检验 A：合格");
    board.clear(kDataLog);
    board.setNote(kDatabase, U"");
    EXPECT_EQ(toUtf8(board.toolTip()), "检验 A：合格");
    EXPECT_TRUE(board.takeChanged());

    // The same again changes nothing.
    board.setNote(kCheck, U"检验 A：合格");
    board.post(kPort, kPortInUse, U"held");
    EXPECT_TRUE(board.takeChanged());
    board.post(kPort, kPortInUse, U"held");
    board.clear(kDataLog);
    board.postIfFree(kSensor, kSensorSilent);
    EXPECT_FALSE(board.takeChanged());
}

}  // namespace
}  // namespace tiltcal::messages
