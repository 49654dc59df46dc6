"""A memory map that names more than the processor reaches: the multiboot test loader makes the
last usable e820 record (RAM from 4 GiB) run on past 2^64, so that its end wraps. The guest has a
33-bit physical-address width and RAM up to exactly 2^33 (2 GiB below 4 GiB, 4 GiB above it), so
every place random placement may pick below the width is RAM, while the default memory limit
(2^46) would let it pick far beyond: there the identity map cannot follow and the boot would stop
with "Unexpected page-fault". Each boot must reach the kernel proper, with its buffer inside the
guest's RAM, on both entries."""
import hashlib

import bootproto_common as bp
import chain_common as cc
import harness

MIB = bp.MIB
GIB = 1024 * MIB
MEMORY_MIB = 6144
CPU = "max,phys-bits=33"
CMDLINE = "console=ttyS0 earlyprintk=serial"
# Without the 64-bit PCI window above RAM the machine fits a 33-bit address space.
MACHINE_ARGS = ["-global", "q35-pcihost.pci-hole64-size=0"]


def test(h):
    needed = bp.kernel_buffer_size(h)
    for options in ("entry=32 e820wrap", "entry=64 e820wrap", "entry=32 e820wrap", "entry=64 e820wrap"):
        r, initrd = bp.boot_multiboot(h, CMDLINE, options, cpu=CPU, memory=MEMORY_MIB,
                                       extra_args=MACHINE_ARGS, stop_on=r"System halted", linger=0.5,
                                       timeout=120)
        if int(r.value("loader.e820_wrapped"), 0) != 4 * GIB:
            r.fail("the loader did not wrap the record of the RAM above 4 GiB")
        r.expect_not(r"Unexpected page-fault")
        cc.expect_kernel_ok(r)
        if cc.text_of(r, "kernel.cmdline") != CMDLINE:
            r.fail("the kernel proper received another command line")
        if r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
            r.fail("the initrd the kernel proper received differs from the module")
        phys, _ = bp.placement(r)
        in_low = 16 * MIB <= phys and phys + needed <= 2 * GIB
        in_high = 4 * GIB <= phys and phys + needed <= 8 * GIB
        if phys % (2 * MIB) or not (in_low or in_high):
            r.fail(f"{options!r}: the kernel proper runs at {phys:#x} (+{needed:#x}), outside the guest's RAM")


harness.main(test)
