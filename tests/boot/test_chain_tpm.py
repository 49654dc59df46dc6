"""The whole chain with a TPM (swtpm): tovan's EFI path measures the load options kelvarn-stub
passed (raw UTF-16 with the NUL) and the initrd into PCR 9 as tagged events. The kernel proper
reads PCR 9 through the TPM; it must be the extension of exactly those two digests, computed here
from the command line and initrd the kernel proper reported."""
import chain_common as cc
import harness
from tpm_common import extend_chain, sha256

CMDLINE = "console=ttyS0 chain.tpm=1"


def test(h):
    initrd = cc.initrd_bytes(200 * 1024 + 3)
    r = cc.boot_chain(h, cc.chain_image(h, CMDLINE, initrd), tpm=True)
    cc.expect_kernel_ok(r)
    cmdline = cc.text_of(r, "kernel.cmdline")
    received_initrd = bytes.fromhex(r.value("kernel.initrd_sha256"))
    if received_initrd != sha256(initrd):
        r.fail("the kernel proper's initrd differs from the .initrd section")

    load_options = (cmdline + "\0").encode("utf-16-le")
    pcr = extend_chain([sha256(load_options), received_initrd])   # options first, then the initrd
    got = r.value("kernel.tpm.pcr9_sha256")
    if got != pcr.hex():
        r.fail(f"PCR 9 is {got}, expected {pcr.hex()} (load options then initrd)")


harness.main(test)
