// SPDX-License-Identifier: MIT
#pragma once
// The window's controls as constant tables: every control with its kind, caption, place and
// size in twips, font, colour, face, enabled state and place in the focus order; and the plain
// command buttons with the command each sends and the output modes it switches. The window builds
// itself from these tables and the tests read the same tables.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "console/toolkit.h"
#include "protocol/command_frame.h"
#include "serial/port_control.h"

namespace tiltcal::console {

// Describes a fixed window as constant data, joined by object name. A command button's name links
// its row in kControls, which gives its look and place, to its row in kCommandButtons, which gives
// its command and mode switches. The names in role cover controls that have no row in
// kCommandButtons. findControl() and findCommandButton() scan from the first row and give nullptr
// on a miss, while control() ends the program. What they give points into the tables, so it stays
// valid for the whole run and shows the values written here, not later changes in the window.
enum class ControlKind { Label, TextBox, ComboBox, CommandButton, Shape };

/// The console font ("宋体") at a size, bold or not; points 0 is the window's default font.
struct FontChoice {
    // A double because kFont105b needs 10.5. Zero is taken as the mark of the default font, so it
    // cannot serve as a size.
    double points = 0;
    bool bold = false;
    // Looks at the size alone: {0, true} still counts as the default font. The exact comparison
    // works because the sizes here are literals, not results of arithmetic.
    bool isDefault() const { return points == 0; }
};

// Empty braces take the member defaults, points 0 and not bold, so isDefault() is true. Every
// command button in kControls uses it.
constexpr FontChoice kDefaultFont{};
constexpr FontChoice kFont12{12, false};
// Shared by the reading labels and most of the text boxes. Each row has a fixed width and height,
// so a larger size here does not make room for itself.
constexpr FontChoice kFont12b{12, true};
// A point is 20 twips, so 10.5 points is 210 twips; Text2, at 372 twips high, has 162 left for
// line spacing and border.
constexpr FontChoice kFont105b{10.5, true};

/// The back colour of a label, the face of a graphical button, the fill of the shape.
struct ColourChoice {
    // Kept apart from the value so that no colour number has to double as "none". Shape2 starts
    // black, and that is still a colour chosen.
    bool set = false;
    // Has a meaning only when set is true; the 0 in kNoColour is just a filler.
    ColourValue value = 0;
};
constexpr ColourChoice kNoColour{};
// Fills both members at once, so a value cannot be given and left unmarked: colour(kBlack) is
// {true, kBlack}, which differs from kNoColour in set.
constexpr ColourChoice colour(ColourValue value) {
    return {true, value};
}

// Shared by the label used as receive lamp and the end button, so a change here recolours both.
constexpr ColourValue kRed = rgb(255, 0, 0);
constexpr ColourValue kBlack = rgb(0, 0, 0);
// Used on the two record buttons, JL_max and JL_lingdian. As a set colour, it also makes them
// graphical.
constexpr ColourValue kLightYellow = rgb(255, 255, 128);
constexpr ColourValue kLightGreen = rgb(128, 255, 128);

// Negative because 0 is a real place, held by Dizhi. In kControls the labels and the shape carry
// this value, and the boxes and buttons each have a number of their own.
constexpr int kNoTab = -1;

// Rows are filled by position, so the order of these fields is part of the table's format. The
// four measures are all ints: swapping two of them, in a row or here, still compiles and moves or
// resizes the control.
struct ControlRow {
    // The lookup key, compared by content and case. The scan stops at the first match, so a second
    // row of the same name would never be found. It must be a terminated string and not null, as
    // the comparison reads it up to its end.
    const char* name;
    ControlKind kind;
    // Points to a literal, so nothing has to free it. A control without text has U"" rather than
    // nullptr. Combo1 starts with "9600", which is also the fourth entry of kRateList; keep the
    // two in step.
    const char32_t* caption;       // caption or initial text
    // Right and bottom edges are sums: Label22 ends at 7320 + 1395 = 8715, inside the client width
    // of 8805. A twip is 1/1440 inch, so at 96 dpi 15 twips make a pixel; Text2's height of 372 is
    // then 24.8 pixels, not a whole number.
    int left, top, width, height;  // twips, relative to the top-left of the client area
    FontChoice font;
    ColourChoice colour;  // a set colour on a command button makes it graphical
    // False for twelve rows: the four maximum and minimum buttons and the X1, Y1, X2 and Y2 pairs.
    // They have rows in kCommandButtons all the same, so a row there does not mean that the button
    // starts enabled.
    bool enabled;
    // Only the order of the numbers counts, and gaps are allowed: 25 is followed by 37. It follows
    // neither the rows nor the layout: Text5, Text4, Text3 and Text1 hold 44 to 47, so focus
    // passes through them from right to left.
    int tab;  // place in the focus order, kNoTab for controls that take no focus
};

/// Client area, in twips.
constexpr int kClientWidthTwips = 8805;
// The lowest control edge is that of Command19, 6720 + 435 = 7155, which leaves 150 twips below
// it. A row placed further down needs a larger value here.
constexpr int kClientHeightTwips = 7305;

// The brackets are full-width characters, so a search for this title with ASCII brackets finds
// nothing.
inline constexpr const char32_t* kWindowCaption = U"Ostrelle（0.1）（31XR）";

/// The list of the rate box (Combo1), in order.
inline constexpr std::array<const char32_t*, 6> kRateList = {U"1200", U"2400",  U"4800",
                                                             U"9600", U"19200", U"38400"};

// clang-format off
inline constexpr ControlRow kControls[] = {
    // Port panel
    {"Label21", ControlKind::Label, U"选择串口", 7860, 1020, 735, 195, kDefaultFont, kNoColour, true, kNoTab},
    {"Text6", ControlKind::TextBox, U"1", 8040, 1260, 375, 375, kFont12b, kNoColour, true, 56},
    {"Label23", ControlKind::Label, U"波特率", 6780, 1020, 615, 195, kDefaultFont, kNoColour, true, kNoTab},
    {"Combo1", ControlKind::ComboBox, U"9600", 6660, 1260, 1155, 360, kFont12b, kNoColour, true, 60},
    {"Command1", ControlKind::CommandButton, serial::kCaptionOpen, 7560, 1740, 1035, 375, kDefaultFont, kNoColour, true, 57},
    {"Shape2", ControlKind::Shape, U"", 8520, 1320, 195, 195, kDefaultFont, colour(kBlack), true, kNoTab},
    {"Label22", ControlKind::Label, U"", 7320, 600, 1395, 315, kDefaultFont, kNoColour, true, kNoTab},
    // Reading display
    {"Label6", ControlKind::Label, U"", 840, 120, 255, 255, kDefaultFont, colour(kRed), true, kNoTab},
    {"Label1", ControlKind::Label, U" ", 1560, 120, 5895, 375, kFont12b, colour(kTitleBarText), true, kNoTab},
    {"Label10", ControlKind::Label, U"x轴角度：", 120, 720, 1095, 375, kFont105b, kNoColour, true, kNoTab},
    {"Label4", ControlKind::Label, U" ", 1080, 600, 1095, 375, kFont12b, colour(kTitleBarText), true, kNoTab},
    {"Label11", ControlKind::Label, U"y轴角度：", 2280, 720, 1095, 255, kFont105b, kNoColour, true, kNoTab},
    {"Label5", ControlKind::Label, U" ", 3240, 600, 1095, 375, kFont12b, colour(kTitleBarText), true, kNoTab},
    {"Label8", ControlKind::Label, U" ", 4560, 600, 1935, 435, kFont12b, kNoColour, true, kNoTab},
    {"Label2", ControlKind::Label, U" ", 1080, 1080, 1095, 375, kFont12b, colour(kTitleBarText), true, kNoTab},
    {"Label3", ControlKind::Label, U" ", 3240, 1080, 1095, 375, kFont12b, colour(kTitleBarText), true, kNoTab},
    {"Label9", ControlKind::Label, U"地址号：", 120, 1800, 975, 255, kFont105b, kNoColour, true, kNoTab},
    {"Label7", ControlKind::Label, U" ", 1080, 1680, 1095, 375, kFont12b, colour(kTitleBarText), true, kNoTab},
    // Address and identity panel
    {"Text2", ControlKind::TextBox, U"Text2", 3240, 1680, 1095, 372, kFont105b, kNoColour, true, 6},
    {"Dizhi", ControlKind::CommandButton, U"写地址", 4560, 1680, 1095, 372, kDefaultFont, kNoColour, true, 0},
    {"Label13", ControlKind::Label, U"日期", 0, 6240, 495, 255, kFont12, kNoColour, true, kNoTab},
    {"Text1", ControlKind::TextBox, U"2006/02/03", 600, 6240, 1455, 375, kFont12b, kNoColour, true, 47},
    {"Label14", ControlKind::Label, U"软件号", 2040, 6240, 735, 255, kFont12, kNoColour, true, kNoTab},
    {"Text3", ControlKind::TextBox, U"001", 2880, 6240, 735, 375, kFont12b, kNoColour, true, 46},
    {"Label15", ControlKind::Label, U"用户代码", 3600, 6240, 975, 255, kFont12, kNoColour, true, kNoTab},
    {"Text4", ControlKind::TextBox, U"001", 4680, 6240, 735, 375, kFont12b, kNoColour, true, 45},
    {"Label16", ControlKind::Label, U"序列号", 5520, 6240, 735, 255, kFont12, kNoColour, true, kNoTab},
    {"Text5", ControlKind::TextBox, U"001", 6360, 6240, 975, 375, kFont12b, kNoColour, true, 44},
    {"Command18", ControlKind::CommandButton, U"写入参数", 7500, 6120, 1095, 435, kDefaultFont, kNoColour, true, 8},
    {"Label17", ControlKind::Label, U"", 600, 6720, 1455, 375, kFont12b, kNoColour, true, kNoTab},
    {"Label18", ControlKind::Label, U"", 2880, 6720, 735, 375, kFont12b, kNoColour, true, kNoTab},
    {"Label19", ControlKind::Label, U"", 4680, 6720, 735, 375, kFont12b, kNoColour, true, kNoTab},
    {"Label20", ControlKind::Label, U"", 6360, 6720, 975, 375, kFont12b, kNoColour, true, kNoTab},
    {"Command19", ControlKind::CommandButton, U"读出参数", 7560, 6720, 1035, 435, kDefaultFont, kNoColour, true, 7},
    // Command buttons
    {"sudu1", ControlKind::CommandButton, U"速度1", 120, 2520, 1035, 435, kDefaultFont, kNoColour, true, 15},
    {"sudu2", ControlKind::CommandButton, U"速度2", 120, 3120, 1035, 375, kDefaultFont, kNoColour, true, 14},
    {"sudu3", ControlKind::CommandButton, U"速度3", 120, 3720, 1035, 435, kDefaultFont, kNoColour, true, 13},
    {"sudu4", ControlKind::CommandButton, U"速度4", 120, 4320, 1035, 435, kDefaultFont, kNoColour, true, 12},
    {"sudu5", ControlKind::CommandButton, U"速度5", 120, 4920, 1035, 435, kDefaultFont, kNoColour, true, 11},
    {"Hexx", ControlKind::CommandButton, U"hex输出", 120, 5640, 1035, 435, kDefaultFont, kNoColour, true, 2},
    {"X_zuida", ControlKind::CommandButton, U"x最大", 1320, 2520, 1035, 435, kDefaultFont, kNoColour, false, 25},
    {"X_zuixiao", ControlKind::CommandButton, U"x最小", 1320, 3120, 1035, 435, kDefaultFont, kNoColour, false, 24},
    {"Y_zuida", ControlKind::CommandButton, U"y最大", 1320, 3720, 1035, 435, kDefaultFont, kNoColour, false, 23},
    {"Y_zuixiao", ControlKind::CommandButton, U"y最小", 1320, 4320, 1035, 435, kDefaultFont, kNoColour, false, 22},
    {"JL_max", ControlKind::CommandButton, U"纪录最大值", 1320, 4920, 1035, 435, kDefaultFont, colour(kLightYellow), true, 21},
    {"ASCII", ControlKind::CommandButton, U"ascii输出", 1320, 5640, 1035, 435, kDefaultFont, kNoColour, true, 3},
    {"X0_zheng", ControlKind::CommandButton, U"X0+", 2520, 2520, 1035, 435, kDefaultFont, kNoColour, true, 20},
    {"X0_fu", ControlKind::CommandButton, U"X0-", 2520, 3120, 1035, 435, kDefaultFont, kNoColour, true, 39},
    {"Y0_zheng", ControlKind::CommandButton, U"Y0+", 2520, 3720, 1035, 435, kDefaultFont, kNoColour, true, 19},
    {"Y0_fu", ControlKind::CommandButton, U"Y0-", 2520, 4320, 1035, 435, kDefaultFont, kNoColour, true, 40},
    {"X1_zheng", ControlKind::CommandButton, U"X1+", 3720, 2520, 1035, 435, kDefaultFont, kNoColour, false, 37},
    {"X1_fu", ControlKind::CommandButton, U"X1-", 3720, 3120, 1035, 435, kDefaultFont, kNoColour, false, 38},
    {"Y1_zheng", ControlKind::CommandButton, U"Y1+", 3720, 3720, 1035, 435, kDefaultFont, kNoColour, false, 41},
    {"Y1_fu", ControlKind::CommandButton, U"Y1-", 3720, 4320, 1035, 435, kDefaultFont, kNoColour, false, 42},
    {"JL_lingdian", ControlKind::CommandButton, U"纪录零点", 3720, 4920, 1035, 435, kDefaultFont, colour(kLightYellow), true, 18},
    {"X2_zheng", ControlKind::CommandButton, U"X2+", 4920, 2520, 1035, 435, kDefaultFont, kNoColour, false, 62},
    {"X2_fu", ControlKind::CommandButton, U"X2-", 4920, 3120, 1035, 435, kDefaultFont, kNoColour, false, 63},
    {"Y2_zheng", ControlKind::CommandButton, U"Y2+", 4920, 3720, 1035, 435, kDefaultFont, kNoColour, false, 64},
    {"Y2_fu", ControlKind::CommandButton, U"Y2-", 4920, 4320, 1035, 435, kDefaultFont, kNoColour, false, 65},
    {"Command6", ControlKind::CommandButton, U"进入标定", 6240, 2520, 1035, 435, kDefaultFont, colour(kLightGreen), true, 66},
    {"Command7", ControlKind::CommandButton, U"退出标定", 6240, 3120, 1035, 435, kDefaultFont, colour(kLightGreen), true, 67},
    {"XX_0", ControlKind::CommandButton, U"x角置零", 6240, 3720, 1035, 435, kDefaultFont, kNoColour, true, 17},
    {"YY_0", ControlKind::CommandButton, U"y角置零", 6240, 4320, 1035, 435, kDefaultFont, kNoColour, true, 16},
    {"HF_shezhi", ControlKind::CommandButton, U"恢复工厂零点", 6240, 4920, 1035, 435, kDefaultFont, kNoColour, true, 1},
    {"KS_biaoding", ControlKind::CommandButton, U"开始标定", 7440, 2520, 1095, 435, kDefaultFont, colour(kLightGreen), true, 5},
    {"Danci", ControlKind::CommandButton, U"单次输出", 7440, 3120, 1095, 435, kDefaultFont, colour(kLightGreen), true, 9},
    {"LX_shuchu", ControlKind::CommandButton, U"连续输出", 7440, 3720, 1095, 435, kDefaultFont, colour(kLightGreen), true, 10},
    // File buttons
    {"WJ_baocun", ControlKind::CommandButton, U"保存文件", 7440, 4320, 1095, 435, kDefaultFont, colour(kLightGreen), true, 43},
    {"Command2", ControlKind::CommandButton, U"记录文件", 7440, 4860, 1095, 435, kDefaultFont, colour(kLightGreen), true, 68},
    {"jieshu", ControlKind::CommandButton, U"结束", 7440, 5400, 1095, 435, kDefaultFont, colour(kRed), true, 4},
};
// clang-format on

/// The controls the code acts on by their role. Their object names stay those of kControls:
/// the layout table, the tests and automation know the window by them.
namespace role {
// This name and those below must match a row of kControls exactly. A wrong one still compiles:
// findControl() then gives nullptr and control() aborts at run time.
inline constexpr const char* portBox = "Text6";
inline constexpr const char* rateBox = "Combo1";
// This button and the five others named in this namespace have no row in kCommandButtons, so
// findCommandButton() gives nullptr for them and their action has to come from elsewhere.
inline constexpr const char* openCloseButton = "Command1";
// A Shape, whose colour is its fill, while receiveLamp is a Label, whose colour is its back
// colour. Code that recolours both has to allow for the two kinds.
inline constexpr const char* portLamp = "Shape2";
inline constexpr const char* messageLabel = "Label22";
inline constexpr const char* receiveLamp = "Label6";
// Its initial text is the word "Text2", not a number, so code that reads an address from it must
// cope with text that does not parse.
inline constexpr const char* addressBox = "Text2";
inline constexpr const char* writeAddressButton = "Dizhi";
// The date, software, user and serial boxes stand in one line. Label17 to Label20 lie below them
// with the same left edges and widths, so moving a box means moving its label too.
inline constexpr const char* dateBox = "Text1";
inline constexpr const char* softwareBox = "Text3";
inline constexpr const char* userBox = "Text4";
inline constexpr const char* serialBox = "Text5";
// Its counterpart Command19, which reads the parameters, is a plain command button and so is found
// in kCommandButtons instead.
inline constexpr const char* writeParametersButton = "Command18";
inline constexpr const char* saveButton = "WJ_baocun";
inline constexpr const char* recordButton = "Command2";
inline constexpr const char* endButton = "jieshu";
}  // namespace role

/// The control of that name; nullptr when there is none.
const ControlRow* findControl(std::string_view name);
/// The control of that name, which must exist.
const ControlRow& control(std::string_view name);

// ---- plain command buttons ----

enum class ModeSwitch { None, AsciiOff, AsciiOn, HexOff, HexOn };

// Holds only what a press does. A new plain button needs a row here and one of the same name in
// kControls; nothing at compile time checks that both exist.
struct CommandButtonRow {
    const char* name;  // the button's row in kControls, which holds its caption
    // Does not identify the button: KS_biaoding and LX_shuchu both carry ContinuousOutput, so look
    // rows up by name.
    protocol::SensorCommand command;
    // Two slots are enough to turn one mode off and the other on. Hexx has AsciiOff before HexOn,
    // and ASCII has HexOff before AsciiOn, so the old mode goes off before the new one comes on. A
    // button with one switch, such as Danci, fills the second slot with None.
    std::array<ModeSwitch, 2> switches;  // made in this order after the frame is written
};

using protocol::SensorCommand;
constexpr std::array<ModeSwitch, 2> kNoSwitch{ModeSwitch::None, ModeSwitch::None};

/// The 33 command buttons and Command19 (read parameters), in table order.
// clang-format off
inline constexpr CommandButtonRow kCommandButtons[] = {
    {"sudu1", SensorCommand::Speed1, kNoSwitch},
    {"sudu2", SensorCommand::Speed2, kNoSwitch},
    {"sudu3", SensorCommand::Speed3, kNoSwitch},
    {"sudu4", SensorCommand::Speed4, kNoSwitch},
    {"sudu5", SensorCommand::Speed5, kNoSwitch},
    {"Hexx", SensorCommand::HexOutput, {ModeSwitch::AsciiOff, ModeSwitch::HexOn}},
    {"X_zuida", SensorCommand::XMaximum, kNoSwitch},
    {"X_zuixiao", SensorCommand::XMinimum, kNoSwitch},
    {"Y_zuida", SensorCommand::YMaximum, kNoSwitch},
    {"Y_zuixiao", SensorCommand::YMinimum, kNoSwitch},
    {"JL_max", SensorCommand::RecordMaximum, kNoSwitch},
    {"ASCII", SensorCommand::AsciiOutput, {ModeSwitch::HexOff, ModeSwitch::AsciiOn}},
    {"X0_zheng", SensorCommand::X0Plus, kNoSwitch},
    {"X0_fu", SensorCommand::X0Minus, kNoSwitch},
    {"Y0_zheng", SensorCommand::Y0Plus, kNoSwitch},
    {"Y0_fu", SensorCommand::Y0Minus, kNoSwitch},
    {"X1_zheng", SensorCommand::X1Plus, kNoSwitch},
    {"X1_fu", SensorCommand::X1Minus, kNoSwitch},
    {"Y1_zheng", SensorCommand::Y1Plus, kNoSwitch},
    {"Y1_fu", SensorCommand::Y1Minus, kNoSwitch},
    {"JL_lingdian", SensorCommand::RecordZero, kNoSwitch},
    {"X2_zheng", SensorCommand::X2Plus, kNoSwitch},
    {"X2_fu", SensorCommand::X2Minus, kNoSwitch},
    {"Y2_zheng", SensorCommand::Y2Plus, kNoSwitch},
    {"Y2_fu", SensorCommand::Y2Minus, kNoSwitch},
    {"Command6", SensorCommand::EnterCalibration, kNoSwitch},
    {"Command7", SensorCommand::ExitCalibration, kNoSwitch},
    {"XX_0", SensorCommand::ZeroX, kNoSwitch},
    {"YY_0", SensorCommand::ZeroY, kNoSwitch},
    {"HF_shezhi", SensorCommand::RestoreFactoryZero, kNoSwitch},
    {"KS_biaoding", SensorCommand::ContinuousOutput, {ModeSwitch::HexOn, ModeSwitch::None}},
    {"Danci", SensorCommand::SingleOutput, {ModeSwitch::HexOn, ModeSwitch::None}},
    {"LX_shuchu", SensorCommand::ContinuousOutput, {ModeSwitch::HexOn, ModeSwitch::None}},
    {"Command19", SensorCommand::ReadParameters, kNoSwitch},
};
// clang-format on

const CommandButtonRow* findCommandButton(std::string_view name);

}  // namespace tiltcal::console
