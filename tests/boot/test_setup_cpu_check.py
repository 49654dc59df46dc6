#!/usr/bin/env python3
"""Processors that cannot run the 64-bit kernel: the setup program names the level it found,
or the missing features, and refuses to boot (read on the serial console, earlyprintk)."""
import bios_common
import harness

UNABLE = r"Unable to boot - please use a kernel appropriate for your CPU\."
LEVEL = r"This kernel requires an x86-64 CPU, but only detected an {} CPU\."

CASES = [
    ("qemu32", LEVEL.format("i686")),
    ("486", LEVEL.format("i486")),
    ("pentium", LEVEL.format("i586")),
    ("qemu64,-lm", LEVEL.format("i686")),  # family 15 counts as 6
    ("qemu64,-pge,-cmov",
     r"This kernel requires the following features not present on the CPU:\npge cmov "),
]


def test(h):
    for cpu, message in CASES:
        r = bios_common.boot(h, "seabios", "pc", "earlyprintk=serial", cpu=cpu, stop_on=UNABLE, linger=0.5,
                             timeout=120)
        r.expect(message + r"\n" + UNABLE, f"-cpu {cpu}: no processor-check message")
        r.expect_not(r"KV kernel\.begin", f"-cpu {cpu}: the kernel proper was started")


harness.main(test)
