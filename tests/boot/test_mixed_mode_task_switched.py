#!/usr/bin/env python3
"""tovan on 32-bit UEFI firmware entered with CR0.TS set (32-bit firmware or a loader may leave
it so): the mixed-mode entry switches SSE on for the 64-bit side and clears TS with it, so the
decoder's SSE code raises no #NM and the kernel proper is reached. Through the 32-bit handover
entry of the tests' own 32-bit launcher (tests/launcher32), with interrupts off (the firmware's own
interrupt entry saves the FPU state and so cannot run with TS set). Without random placement
nothing probes the floating-point unit (which clears TS on the way) before the decoder runs."""
import hashlib

import chain_common as cc
import harness

CMDLINE = "console=ttyS0 nokaslr mixed.ts=1"


def test(h):
    initrd = cc.initrd_bytes(32 * 1024 + 5)
    esp = h.esp()
    h.put(esp, "EFI/BOOT/BOOTIA32.EFI", h.build_file("tests/launcher32/launcher32.efi", "the 32-bit launcher"))
    h.put(esp, "tovan", h.build_file("boot-image/tovan", "tovan"))
    h.put(esp, "initrd", initrd)
    h.put(esp, "cmdline", CMDLINE)
    h.put(esp, "mode", "ts handover")
    r = h.boot(esp=esp, firmware="ovmf32", cpu="max", memory=512, timeout=300)
    r.expect(r"^KV launcher32\.cr0_ts 0x0*1$", "the launcher did not set CR0.TS")
    cc.expect_kernel_ok(r)
    if cc.text_of(r, "kernel.cmdline") != CMDLINE:
        r.fail(f"command line {cc.text_of(r, 'kernel.cmdline')!r}")
    if r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("the initrd the kernel proper received differs from the file")


harness.main(test)
