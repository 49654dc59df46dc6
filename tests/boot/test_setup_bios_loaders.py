#!/usr/bin/env python3
"""QEMU's own boot-protocol loader starts tovan at its 16-bit setup program, under SeaBIOS on
the pc and q35 machines and under qboot: the test kernel proper receives the command line,
the initrd, the e820 map the BIOS reports, the extended-memory size, a valid RSDP and QEMU's
loader id. The SeaBIOS maps are compared with what SeaBIOS prints on its debug console."""
import hashlib

import bios_common
import harness

MEMORY_MIB = 512


def check_map(r, e820):
    last = 0
    for address, size, kind in sorted(e820):  # qboot's map is not sorted: handed on as it is
        if address < last or size == 0:
            r.fail(f"e820 map overlapping: {e820}")
        last = address + size
    ram_top = max(a + s for a, s, t in e820 if t == 1 and a + s <= 1 << 32)
    if not (MEMORY_MIB - 2) << 20 <= ram_top <= MEMORY_MIB << 20:
        r.fail(f"usable memory below 4 GiB ends at {ram_top:#x}, not near -m {MEMORY_MIB}")


def test(h):
    initrd = h.path("initrd.img")
    with open(initrd, "wb") as f:
        f.write(bytes(range(256)) * 37 + b"tail")
    digest = hashlib.sha256(open(initrd, "rb").read()).hexdigest()
    cmdline = "console=ttyS0 root=/dev/vda1 ro quiet marker=setup-bios"

    for firmware, machine in bios_common.MACHINES:
        log = h.path(f"{firmware}-{machine}.debugcon.log")
        r = bios_common.boot(h, firmware, machine, cmdline, initrd=initrd, debugcon=log, memory=MEMORY_MIB)
        where = f"{firmware} on {machine}: "
        bios_common.expect_verdict(r)
        if bytes.fromhex(r.value("kernel.cmdline")).decode() != cmdline:
            r.fail(where + "command line differs")
        if r.value("kernel.initrd_sha256") != digest:
            r.fail(where + "initrd digest differs")
        if int(r.value("kernel.loader_id")) != bios_common.QEMU_LOADER_ID:
            r.fail(where + f"loader id {r.value('kernel.loader_id')}, QEMU writes {bios_common.QEMU_LOADER_ID}")
        if r.value("kernel.rsdp_check") != "pass":
            r.fail(where + "no valid RSDP")
        e820 = bios_common.report_e820(r)
        if int(r.value("kernel.e820_count")) != len(e820) or not e820:
            r.fail(where + "e820 count differs from the entries")
        if firmware == "seabios":
            bios_map = bios_common.seabios_e820(log)
            if e820 != bios_map:
                r.fail(where + f"e820 map {e820} differs from SeaBIOS's {bios_map}")
        check_map(r, e820)
        # E801: KiB from 1 MiB, in 64 KiB steps above 16 MiB. qboot has no E801 service: the
        # field keeps its 0.
        kib = int(r.value("kernel.extended_memory_kib"))
        if firmware == "qboot" and kib == 0:
            continue
        if not (MEMORY_MIB - 2) * 1024 <= kib <= (MEMORY_MIB - 1) * 1024:
            r.fail(where + f"extended_memory_kib {kib} does not match -m {MEMORY_MIB}")


harness.main(test)
