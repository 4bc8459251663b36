#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The far end of serial_com_tests' port: a pseudo-terminal whose name it prints, then answers
# the first byte "1" with "abc" and, once a "2" comes, closes its end and exits, which hangs up
# the line of whoever has it open (COM1 under wine).
import os
import pty
import tty

master, slave = pty.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
got = b""
while b"1" not in got:
    got += os.read(master, 64)
os.write(master, b"abc")
while b"2" not in got:
    got += os.read(master, 64)
os.close(master)
