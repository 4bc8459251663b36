// SPDX-License-Identifier: MIT
// The address box, Dizhi, and the identity parameters (Command18, Command19).

#include <gtest/gtest.h>

#include "../support/replies.h"
#include "form_fixture.h"

namespace tiltcal::console::testing {
namespace {

using IdentityPanel = FormTest;

// The typed 10 appears as 0x0A in the address byte and also changes the check byte: 0x04 ^ 0x0A ^
// 0xCD is 0xC3.
TEST_F(IdentityPanel, AddressTypedIsUsedAtOnce) {
    setBox("Text2", "10");
    click("Command19");
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0], (Bytes{0xAA, 0xAA, 0x04, 0x0A, 0xCD, 0xC3, 0x00}));
}

TEST_F(IdentityPanel, BlanksAndLeadingZerosAreAllowed) {
    for (const char* typed : {" 7 ", "007"}) {
        // Goes back to 2 before each text; otherwise the 7 left by the first pass would satisfy
        // the check for the second.
        setBox("Text2", "2");
        setBox("Text2", typed);
        EXPECT_EQ(form->console().runState().deviceAddress, 7) << typed;
        EXPECT_FALSE(marked("Text2")) << typed;
    }
}

TEST_F(IdentityPanel, WriteAddressSendsTheBoxAddress) {
    setBox("Text2", "5");
    click("Dizhi");  // converts the box itself, no tick needed
    ASSERT_EQ(writes().size(), 1u);
    // The new address 5 stands both in the address byte and as the value after 0xFF. The check
    // byte is 0x05 ^ 0x05 ^ 0xFF ^ 0x05 = 0xFA.
    EXPECT_EQ(writes()[0], (Bytes{0xAA, 0xAA, 0x05, 0x05, 0xFF, 0x05, 0xFA, 0x00}));
    EXPECT_EQ(form->console().runState().deviceAddress, 5);
}

TEST_F(IdentityPanel, InvalidAddressKeepsTheLastOneMarksTheBoxAndDizhiSendsNothing) {
    // Gives the box a valid address other than the start-up 2, so that keeping the last valid one
    // can be told apart from falling back to the first.
    setBox("Text2", "9");
    for (const char* typed : {"", "3abc", "256", "-1"}) {
        setBox("Text2", typed);
        EXPECT_EQ(form->console().runState().deviceAddress, 9) << typed;
        EXPECT_TRUE(marked("Text2")) << typed;
        click("Dizhi");
        EXPECT_TRUE(writes().empty()) << typed;
        EXPECT_EQ(text("Label22"), "地址须为0到255") << typed;
    }
    // Commands still go to the last valid address.
    click("sudu1");
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0][3], 9);

    // Valid again: the mark and the message go.
    setBox("Text2", "12");
    EXPECT_FALSE(marked("Text2"));
    EXPECT_EQ(text("Label22"), "");
    EXPECT_EQ(form->console().runState().deviceAddress, 12);
}

// Label22 is shared by several messages. Making the address valid again may clear the address
// message only, so the note about the closed port has to survive both edits.
TEST_F(IdentityPanel, AValidAddressLeavesOtherMessagesAlone) {
    click("Command1");  // close
    click("sudu1");
    ASSERT_EQ(text("Label22"), "串口未打开");
    setBox("Text2", "x");
    setBox("Text2", "3");
    EXPECT_EQ(text("Label22"), "串口未打开");
}

TEST_F(IdentityPanel, WriteParametersWithTheInitialTexts) {
    click("Command18");
    ASSERT_EQ(writes().size(), 1u);
    // The year 2006 goes out as 0x07 0xD6, followed by month 2, day 3, two one-byte values of 1
    // and the serial number 1 in two bytes. The length 0x0C counts the twelve bytes from itself to
    // the check byte 0x13.
    EXPECT_EQ(writes()[0], (Bytes{0xAA, 0xAA, 0x0C, 0x02, 0xCC, 0x07, 0xD6, 0x02, 0x03, 0x01, 0x01,
                                  0x00, 0x01, 0x13, 0x00}));
    // Only a parameter reply fills the labels under the boxes.
    EXPECT_EQ(text("Label17"), "");
    EXPECT_EQ(text("Text1"), "2006/02/03");
}

TEST_F(IdentityPanel, SerialNumber256IsSentHighByteFirst) {
    setBox("Text5", "256");
    click("Command18");
    ASSERT_EQ(writes().size(), 1u);
    // 256 is 0x0100, so the two bytes differ and a swapped order would show; the initial serial
    // number 1 is already covered by the whole-frame comparison above.
    EXPECT_EQ(writes()[0][11], 0x01);
    EXPECT_EQ(writes()[0][12], 0x00);
}

// One bad entry: the box it is typed into, the text, and the message that must name that box's
// value.
struct EntryCase {
    const char* name;
    const char* box;
    const char* value;
    const char* message;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

class OutOfRangeEntry : public FormTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(OutOfRangeEntry, SendsNothingMarksTheBoxAndNamesIt) {
    const EntryCase& c = GetParam();
    setBox(c.box, c.value);
    click("Command18");
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(marked(c.box));
    for (const char* other : {"Text1", "Text3", "Text4", "Text5"}) {
        // Converted to std::string because comparing two char pointers would compare addresses and
        // not the texts.
        if (std::string(other) != c.box) {
            EXPECT_FALSE(marked(other)) << other;
        }
    }
    EXPECT_EQ(text("Label22"), c.message);
    EXPECT_EQ(text(c.box), c.value);  // left for correction

    // Corrected: sent, and the mark and the message go.
    setBox(c.box, c.box == std::string("Text1") ? "2006/02/03" : "001");
    click("Command18");
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_FALSE(marked(c.box));
    EXPECT_EQ(text("Label22"), "");
}

// 256 and 65536 are the first values that no longer fit into one and two bytes; -1 lies just below
// the range, and 999 cannot be a month.
INSTANTIATE_TEST_SUITE_P(Entries, OutOfRangeEntry,
                         ::testing::Values(EntryCase{"date", "Text1", "2006/999/03", "日期超限"},
                                           EntryCase{"software", "Text3", "256", "软件号超限"},
                                           EntryCase{"user", "Text4", "-1", "用户代码超限"},
                                           EntryCase{"serial", "Text5", "65536", "序列号超限"}),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(IdentityPanel, ReadParametersBackShowsTheWrittenValues) {
    // Hex mode comes first, so that the reply is taken as a frame; Command19 only sends the
    // request and does not switch modes.
    click("Hexx");
    click("Command19");
    receiveHex(tiltcal::testing::parameterReply(2, 2006, 2, 3, 1, 1, 1));
    // The labels are built from the numbers in the reply, so month and day appear without the
    // leading zeros that the entry box has in 2006/02/03.
    EXPECT_EQ(text("Label17"), "2006/2/3");
    EXPECT_EQ(text("Label18"), "1");
    EXPECT_EQ(text("Label19"), "1");
    EXPECT_EQ(text("Label20"), "1");
    EXPECT_EQ(form->console().runState().serialNumber, 1);
}

}  // namespace
}  // namespace tiltcal::console::testing
