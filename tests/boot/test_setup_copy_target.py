#!/usr/bin/env python3
"""QEMU's own boot-protocol loader puts the protected-mode part at 1 MiB and the initrd at the top
of memory below the ACPI data it reserves (its size down to a page boundary, 0x30000 below the
memory's end; QEMU rounds the memory size to 256 KiB). With the memory sized so that the initrd starts at 16 MiB + boot_memory_size -
256 KiB, the loader has kept it outside [1 MiB, 1 MiB + boot_memory_size), and the raise of the
boot memory region to 16 MiB meets it: no usable memory above the initrd has room for the region,
so the boot stops with a message naming the initrd (before, the copy's zero-initialised data and
page tables went over it without a word)."""
import bios_common
import bootproto_common as bp
import harness

MIB = bp.MIB
QEMU_ACPI_RESERVE = 0x30000
RAM_STEP = 256 * 1024
MESSAGE = "The initrd overlaps the boot memory region"


def test(h):
    data = h.build_file(bios_common.TOVAN, "tovan").read_bytes()
    boot_memory_size = int.from_bytes(data[0x260:0x264], "little")
    initrd_at = 16 * MIB + boot_memory_size - 256 * 1024
    # initrd address = (memory - QEMU_ACPI_RESERVE - 1 - size) rounded down to 4 KiB
    memory = (initrd_at + QEMU_ACPI_RESERVE + 96 * 1024 + RAM_STEP - 1) // RAM_STEP * RAM_STEP
    size = memory - QEMU_ACPI_RESERVE - initrd_at - 0x800
    initrd = h.path("initrd.img")
    with open(initrd, "wb") as f:
        f.write(bytes(range(251)) * (size // 251) + b"x" * (size % 251))
    r = bios_common.boot(h, "seabios", None, "console=ttyS0 earlyprintk=serial nokaslr", initrd=initrd,
                         memory=f"{memory // 1024}K", stop_on=MESSAGE, linger=1.0, timeout=60)
    if not r.stopped:
        # Had the initrd gone elsewhere, the kernel proper says where.
        r.fail(f"the boot did not stop naming the initrd (initrd at {r.values('kernel.initrd_address')}, "
               f"expected {initrd_at:#x})")
    r.expect(r"no usable memory above it has room for the region")
    r.expect(r"-- System halted")
    r.expect_not(r"KV kernel\.begin")


harness.main(test)
