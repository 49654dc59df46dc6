"""The whole chain under Secure Boot: the unified image is signed with the snakeoil key the
firmware trusts; the tovan inside is unsigned, so kelvarn-stub's security override has to let the
firmware start it. The kernel proper reports the command line and initrd as without Secure Boot."""
import hashlib
import os
import sys

import chain_common as cc
import harness

CMDLINE = "console=ttyS0 chain.secure=1"


def override_built(h):
    """The stub's security override exists and the kernel start uses it."""
    try:
        with open(os.path.join(h.source_dir, "src/boot/tovan.cpp")) as f:
            return "security_override_install" in f.read()
    except OSError:
        return False


def test(h):
    if not override_built(h):
        print("SKIP: kelvarn-stub's security override (src/boot/secure-boot.cpp) is not built yet; "
              "without it the firmware refuses the unsigned tovan under Secure Boot")
        h.cleanup()
        sys.exit(77)
    initrd = cc.initrd_bytes(128 * 1024 + 9)
    image = cc.chain_image(h, CMDLINE, initrd, sign=True)
    r = cc.boot_chain(h, image, secure_boot=True)
    cc.expect_kernel_ok(r)
    if cc.text_of(r, "kernel.cmdline") != CMDLINE:
        r.fail(f"command line {cc.text_of(r, 'kernel.cmdline')!r}, expected {CMDLINE!r}")
    if r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("the initrd the kernel proper received differs from the .initrd section")
    if bytes.fromhex(r.value("kernel.firmware_signature")) != b"EL64":
        r.fail("the firmware information block does not say EL64")


harness.main(test)
