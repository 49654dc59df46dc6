#!/usr/bin/env python3
"""vga=ask: the setup program's mode menu, driven with the QEMU monitor's sendkey and read on
the serial console. Enter shows the list, a typed mode id selects that mode, "scan" scans for
BIOS modes and shows the list again, and 30 s without a key keep the current mode. With more
than 19 modes (SeaBIOS's VGA BIOS offers many VESA modes) the list has three columns."""
import bios_common
import harness

PROMPT = r"Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
HEADING = r"Mode: Resolution:  Type: "
ASK = r'Enter a video mode or "scan" to scan for additional modes: '
APPEND = "earlyprintk=serial console=ttyS0 vga=ask"


def test(h):
    # A typed mode id.
    def choose(monitor, wait):
        wait(PROMPT)
        monitor.keys("\n")
        wait(ASK)
        monitor.keys("f01\n")

    r = bios_common.boot(h, "seabios", "pc", APPEND, script=choose)
    bios_common.expect_verdict(r)
    r.expect(HEADING)
    r.expect(r"^0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   $")
    r.expect(r"g 311  640x480x16  VESA  ")
    r.expect(ASK + r"f01$")
    if int(r.value("kernel.video_mode_request")) != 0x0f01 or r.value("kernel.text_rows") != "50":
        r.fail("typing f01 did not set the 80x50 mode")

    # "scan", then an empty choice: the list comes again and the mode stays.
    def scan(monitor, wait):
        wait(PROMPT)
        monitor.keys("\n")
        wait(ASK)
        monitor.keys("scan\n")
        wait(ASK + r"scan\n(?:.*\n)*" + ASK)
        monitor.keys("\n")

    r = bios_common.boot(h, "seabios", "pc", APPEND, script=scan)
    bios_common.expect_verdict(r)
    if sum(line.startswith(HEADING) for _, line in r.lines) != 2:
        r.fail("the list was not shown again after the scan")
    if int(r.value("kernel.video_mode_request")) != 0x0f04:
        r.fail("an empty choice should keep the current mode (0x0f04)")

    # No key: after 30 s the current mode stays.
    r = bios_common.boot(h, "seabios", "pc", APPEND)
    bios_common.expect_verdict(r)
    asked, went_on = r.line_time(PROMPT), r.line_time(r"^KV kernel\.begin")
    if asked is None or went_on is None or went_on - asked < 28:
        r.fail(f"the menu did not wait 30 s (prompt at {asked}, kernel at {went_on})")
    r.expect_not(HEADING)
    if int(r.value("kernel.video_mode_request")) != 0x0f04:
        r.fail("the time-out should keep the current mode (0x0f04)")


harness.main(test)
