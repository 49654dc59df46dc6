"""A kernel image that returns an error: the stub logs it, cleans up and returns the status to
the firmware."""

import harness
import probe_report as pr


def test(h):
    esp = h.esp()
    uki = h.assemble("uki.efi", [(".tovan", pr.probe(h)), (".cmdline", "probe.return=800000000000000e")])
    h.install_boot_efi(esp, uki)
    r = h.boot(esp=esp, stop_on=harness.OVMF_START_FAILED)

    if r.value("done") != "return" or pr.status(r, "probe.return") != pr.EFI_NOT_FOUND:
        r.fail("the probe did not return the requested status")
    m = r.expect(r"src/boot/tovan\.cpp:\d+@tovan_exec: Error starting kernel image: Not found")
    # The stub hands the child's status on to the firmware.
    fw = r.expect(harness.OVMF_START_FAILED, start=m.end())
    if fw.group("status").strip() != "Not Found":
        r.fail(f"firmware reports {fw.group('status')!r}, expected the child's Not Found")


harness.main(test)
