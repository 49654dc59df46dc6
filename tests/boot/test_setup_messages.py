#!/usr/bin/env python3
"""The setup program's own messages: `debug` announces the early console; an image whose
header claims fewer setup sectors than the program has (a loader that loads too few) stops
with "No setup signature found..." on the screen, read from the text memory at 0xb8000."""
import shutil

import bios_common
import harness

SETUP_SECTOR_COUNT_OFFSET = 0x1f1


def test(h):
    r = bios_common.boot(h, "seabios", "pc", "earlyprintk=serial debug console=ttyS0")
    r.expect(r"^early console in setup code$")
    bios_common.expect_verdict(r)

    r = bios_common.boot(h, "seabios", "pc", "earlyprintk=serial console=ttyS0")
    r.expect_not(r"early console in setup code")
    bios_common.expect_verdict(r)

    truncated = h.path("tovan-truncated")
    shutil.copyfile(h.build_file(bios_common.TOVAN), truncated)
    with open(truncated, "r+b") as f:
        f.seek(SETUP_SECTOR_COUNT_OFFSET)
        f.write(bytes([2]))  # the end marker lies far beyond the three sectors loaded

    def screen(monitor, wait):
        for _ in range(120):
            rows = monitor.text_screen()
            if any("No setup signature found..." in row for row in rows):
                break
            bios_common.time.sleep(0.5)
        monitor.quit()
        return rows

    r = bios_common.boot(h, "seabios", "pc", "earlyprintk=serial", image=truncated, script=screen, timeout=90)
    rows = r.script_value or []
    if not any("No setup signature found..." in row for row in rows):
        r.fail("the screen lacks 'No setup signature found...':\n" + "\n".join(rows))
    r.expect_not(r"KV kernel\.begin")


harness.main(test)
