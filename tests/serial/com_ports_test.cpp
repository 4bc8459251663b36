// --list-ports on Windows: the COM ports present, by number, with what each is and whether it
// can be opened now.
#include <gtest/gtest.h>

#include "serial/port_map.h"

namespace tiltcal::serial {
namespace {

TEST(ComPortList, EachPortALine) {
    using Access = ComPort::Access;
    struct Case {
        const char* name;
        std::vector<ComPort> ports;
        const char* text;
    };
    const Case cases[] = {
        {"none: where a USB adapter's number comes from",
         {},
         "没有找到串口（COM 口）。USB 串口插上后由 Windows 分配 COM 号，"
         "见设备管理器的“端口 (COM 和 LPT)”。\n"},
        {"board port, adapter held by another program, one that fails",
         {{1, "通信端口", "(标准端口类型)", Access::Free},
          {7, "USB Serial Port", "FTDI", Access::Busy},
          {12, "", "", Access::Fails}},
         "串口1  COM1  通信端口  (标准端口类型)  可以打开\n"
         "串口7  COM7  USB Serial Port  FTDI  已被其他程序占用\n"
         "串口12  COM12  无法打开\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(comPortListText(c.ports).toStdString(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace tiltcal::serial
