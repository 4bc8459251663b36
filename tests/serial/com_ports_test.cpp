// SPDX-License-Identifier: MIT
// --list-ports on Windows: the COM ports present, by number, with what each is.
#include <gtest/gtest.h>

#include "serial/port_map.h"

namespace tiltcal::serial {
namespace {

TEST(ComPortList, EachPortALine) {
    struct Case {
        const char* name;
        std::vector<ComPort> ports;
        const char* text;
    };
    // The texts fix the output byte for byte: two spaces between fields and a newline after each
    // port. The last port has empty descriptions, so its line must end at COM12 with no trailing
    // spaces.
    const Case cases[] = {
        {"none: where a USB adapter's number comes from",
         {},
         "没有找到串口（COM 口）。USB 串口插上后由 Windows 分配 COM 号，"
         "见设备管理器的“端口 (COM 和 LPT)”。\n"},
        {"board port, adapter, one its driver names nothing of",
         {{1, "通信端口", "(标准端口类型)"}, {7, "USB Serial Port", "FTDI"}, {12, "", ""}},
         "串口1  COM1  通信端口  (标准端口类型)\n"
         "串口7  COM7  USB Serial Port  FTDI\n"
         "串口12  COM12\n"},
    };
    for (const Case& c : cases) {
        // toStdString() gives UTF-8; the case name tells which row failed.
        EXPECT_EQ(comPortListText(c.ports).toStdString(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace tiltcal::serial
