#!/usr/bin/env python3
"""The setup program's stack stays within the 0x400 bytes it reserves below the loader's stack
pointer, BIOS services and interrupts included, on its deepest path: the vga=ask menu, whose
mode list is printed with setup_printf. The menu is driven with sendkey; while it waits for the
typed mode the test reads the program's segment through the QEMU monitor. Guest memory starts
zeroed and nothing else writes there, so the lowest non-zero byte below the stack pointer is as
deep as the stack went, and every byte below the reserve must still be zero.

- QEMU's loader as it is (heap flag set, SS = DS, SP 16 bytes below the command line at 0x20000),
  under SeaBIOS on pc and q35.
- A loader that sets no heap flag: the same image with header version 2.00, for which QEMU's
  loader leaves the heap flag clear (and puts the program at 0x90000 with the old command-line
  scheme). Without a heap the program's only data above its end (0x5a00) is the stack: the
  bytes from there up to the reserve, a canary of zeros, stay untouched."""
import shutil
import struct

import bios_common
import harness

PROMPT = r"Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
ASK = r'Enter a video mode or "scan" to scan for additional modes: '
APPEND = "earlyprintk=serial console=ttyS0 vga=ask"
RESERVE = 0x400
PROGRAM_END = 0x5a00       # the setup program's code and data: the image's first 0x5a00 bytes
HEAP_USABLE = 0x80
LOADER_STACK_GAP = 16      # QEMU's loader: SS = DS, SP 16 bytes below the command line
BELOW_RESERVE = 0xc00      # with a heap: bytes below the reserve that are checked


def stack_view(monitor):
    """Where the loader put the program and its stack, and how deep the stack has gone."""
    base = next((b for b in (0x10000, 0x90000) if monitor.memory(b + 0x202, 4) == b"HdrS"), None)
    if base is None:
        raise harness.BootFailure("no setup program at 0x10000 or 0x90000")
    header = monitor.memory(base, 0x240)
    version = struct.unpack_from("<H", header, 0x206)[0]
    heap = bool(header[0x211] & HEAP_USABLE)
    if version >= 0x202:
        cmdline = struct.unpack_from("<I", header, 0x228)[0]
    else:  # the old scheme: an offset in the program's segment
        cmdline = base + struct.unpack_from("<H", header, 0x22)[0]
    sp = cmdline - base - LOADER_STACK_GAP
    low = sp - RESERVE - BELOW_RESERVE if heap else PROGRAM_END
    mem = monitor.memory(base + low, sp - low)
    lowest = next((i for i, b in enumerate(mem) if b), len(mem))
    untouched = mem[:sp - RESERVE - low]
    return {"base": base, "heap": heap, "sp": sp, "depth": len(mem) - lowest, "low": low,
            "untouched": not any(untouched), "checked": len(untouched)}


def menu_boot(h, machine, image=None):
    seen = {}

    def script(monitor, wait):
        wait(PROMPT)
        monitor.keys("\n")
        wait(ASK)  # the list is printed: the deepest chain has run
        seen.update(stack_view(monitor))
        monitor.keys("f01\n")

    r = bios_common.boot(h, "seabios", machine, APPEND, image=image, script=script)
    bios_common.expect_verdict(r)
    if int(r.value("kernel.video_mode_request")) != 0x0f01 or r.value("kernel.text_rows") != "50":
        r.fail("typing f01 did not set the 80x50 mode")
    return r, seen


def check(r, where, s):
    print(f"{where}: the stack went {s['depth']:#x} bytes below the loader's SP {s['sp']:#x} "
          f"(segment {s['base']:#x}, heap {'set' if s['heap'] else 'not set'})")
    if s["depth"] == 0:
        r.fail(where + ": nothing on the stack below the expected SP: the loader's stack is elsewhere")
    if s["depth"] > RESERVE:
        r.fail(where + f": the stack went {s['depth']:#x} bytes deep, past its {RESERVE:#x} reserve")
    if not s["untouched"]:
        r.fail(where + f": bytes between {s['low']:#x} and the reserve at {s['sp'] - RESERVE:#x} were written")


def test(h):
    for machine in ("pc", "q35"):
        r, s = menu_boot(h, machine)
        if not s["heap"]:
            r.fail("QEMU's loader was expected to set the heap flag")
        check(r, f"SeaBIOS {machine}", s)

    old = h.path("tovan-protocol-2.00")
    shutil.copyfile(h.build_file(bios_common.TOVAN), old)
    with open(old, "r+b") as f:
        f.seek(0x206)
        f.write(struct.pack("<H", 0x0200))
    r, s = menu_boot(h, "pc", image=old)
    if s["heap"]:
        r.fail("the loader set the heap flag for a version 2.00 header")
    r.expect(r"^WARNING: Ancient bootloader, some functionality may be limited!$")
    r.expect_not(r"VESA", "without a heap no VESA mode can be listed")
    check(r, "SeaBIOS pc, no heap flag", s)
    if s["checked"] < 0x1000:
        r.fail(f"only {s['checked']:#x} bytes between the program's end and the reserve were checked")


harness.main(test)
