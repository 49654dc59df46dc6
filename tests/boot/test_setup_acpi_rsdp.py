#!/usr/bin/env python3
"""A mistyped acpi_rsdp= does not stop the boot. QEMU's own boot-protocol loader (-kernel under
SeaBIOS) starts tovan with acpi_rsdp= naming low memory that holds no root pointer, an address
beyond the processor's physical-address width (40 bits on this CPU model), one that is not
canonical and one in the top 2 MiB of the address space. The value is only read for the SRAT
walk of random placement: each boot reaches the test kernel proper with the same valid RSDP as a
boot without the option."""
import bios_common
import harness

BASE = "console=ttyS0"
VALUES = [
    "0x10",                # the real-mode interrupt table
    "0xf0000",             # the BIOS area, not on the root pointer
    "0x10000000000",       # 2^40: beyond the physical-address width
    "0x800000000000",      # 2^47: not canonical
    "0xffffffffffe00000",  # the top 2 MiB
]


def boot(h, append):
    r = bios_common.boot(h, "seabios", "q35", append, cpu="qemu64", timeout=60)
    bios_common.expect_verdict(r)
    if r.value("kernel.rsdp_check") != "pass":
        r.fail(f"{append!r}: no valid RSDP")
    return int(r.value("kernel.rsdp_address"), 0)


def test(h):
    want = boot(h, BASE)
    for value in VALUES:
        got = boot(h, f"{BASE} acpi_rsdp={value}")
        if got != want:
            h.last.fail(f"acpi_rsdp={value}: RSDP {got:#x}, without the option {want:#x}")


harness.main(test)
