"""OVMF's own loader starts tovan given with QEMU's -kernel, -initrd and -append: the firmware
takes the file as a PE application, passes the command line as load options and serves the initrd
through its LoadFile2 provider; tovan's EFI path starts the kernel proper, which reports both."""
import hashlib

import chain_common as cc
import harness

APPEND = "console=ttyS0 chain.direct=1"


def test(h):
    image = h.build_file("boot-image/tovan", "tovan")
    initrd = cc.initrd_bytes(64 * 1024 + 5)
    initrd_path = h.path("initrd.img")
    with open(initrd_path, "wb") as f:
        f.write(initrd)
    r = h.boot(extra_args=["-kernel", str(image), "-initrd", initrd_path, "-append", APPEND], timeout=300)
    cc.expect_kernel_ok(r)
    # The firmware may add its own initrd= word; what was appended arrives as it was given.
    if APPEND not in cc.text_of(r, "kernel.cmdline"):
        r.fail(f"command line {cc.text_of(r, 'kernel.cmdline')!r} lacks {APPEND!r}")
    if r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("the initrd the kernel proper received differs from the -initrd file")
    if r.value("kernel.reloc_check") != "pass":
        r.fail("relocation check of the kernel proper failed")
    if cc.INITRD_TABLE_GUID not in cc.config_tables(r):
        r.fail("no initrd configuration table")


harness.main(test)
