"""Without a TPM (and without confidential-computing registers) the stub measures nothing, and
none of its StubPcr variables exists when the kernel image runs."""

import harness
import probe_report as pr

PCR_VARIABLES = ("StubPcrKernelImage", "StubPcrKernelParameters", "StubPcrInitRDSysExts", "StubPcrInitRDConfExts")


def test(h):
    esp = h.esp()
    h.install_boot_efi(esp, h.assemble("uki.efi", [(".tovan", pr.probe(h)), (".cmdline", "console=ttyS0"),
                                                   (".osrel", "ID=kelvarn-test\n")]))
    r = h.boot(esp=esp)
    r.expect_exit(harness.EXIT_PASS)
    if r.value("done") != "ok":
        r.fail("the probe did not finish its report")
    # The firmware may offer the TCG2 protocol without a TPM behind it; then it must say so.
    if r.value("tpm.protocol") == "1" and r.values("tpm.capability"):
        if bytes.fromhex(r.value("tpm.capability"))[16] != 0:
            r.fail("the firmware reports a TPM although none is attached")
    for name in PCR_VARIABLES:
        if pr.status(r, f"tpm.var.{name}.status") != pr.EFI_NOT_FOUND:
            r.fail(f"{name} exists without a TPM: {r.value(f'tpm.var.{name}.status')}")
    # The variables the stub always writes are there, so the reads themselves work.
    if r.values("variables.StubInfo.status") and pr.status(r, "variables.StubInfo.status") != pr.EFI_SUCCESS:
        r.fail("StubInfo missing: the stub's variables were not exported")


harness.main(test)
