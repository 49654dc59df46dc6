"""The stub starts the kernel image in .tovan (here the probe) through the firmware's loader:
the child is loaded from our media path, gets .cmdline as its load options, and finds the
initrd (or none) on the initrd media path through LoadFile2."""

import hashlib
import os

import harness
import probe_report as pr


def boot_probe(h, name, sections):
    esp = h.esp()
    h.install_boot_efi(esp, h.assemble(name, [(".tovan", pr.probe(h))] + sections))
    r = h.boot(esp=esp)
    r.expect_exit(harness.EXIT_PASS)
    if r.value("done") != "ok":
        r.fail("the probe did not finish its report")
    return r


def test(h):
    cmdline = "console=ttyS0 probe.test=yes"

    # No .initrd: no provider is installed, so the lookup finds nothing.
    r = boot_probe(h, "plain.efi", [(".cmdline", cmdline)])
    if bytes.fromhex(r.value("image.file_path")) != pr.KERNEL_IMAGE_MEDIA_PATH:
        r.fail(f"child not loaded from the kernel image media path: {r.value('image.file_path')}")
    if r.value("image.has_parent") != "1":
        r.fail("child has no parent image")
    text, size = pr.load_options(r)
    if text != cmdline or size != (len(cmdline) + 1) * 2:
        r.fail(f"load options {text!r} ({size} bytes), expected {cmdline!r} ({(len(cmdline) + 1) * 2})")
    if pr.status(r, "initrd.locate_status") != pr.EFI_NOT_FOUND:
        r.fail(f"an initrd provider answered without .initrd: {r.value('initrd.locate_status')}")

    # With .initrd its bytes arrive, served with the two-call protocol.
    initrd = os.urandom(300_001)
    r = boot_probe(h, "initrd.efi", [(".cmdline", cmdline), (".initrd", initrd)])
    checks = {
        "initrd.locate_status": pr.EFI_SUCCESS,
        "initrd.boot_policy_status": pr.EFI_UNSUPPORTED,
        "initrd.query_status": pr.EFI_BUFFER_TOO_SMALL,
        "initrd.short_status": pr.EFI_BUFFER_TOO_SMALL,
        "initrd.read_status": pr.EFI_SUCCESS,
    }
    for key, want in checks.items():
        if pr.status(r, key) != want:
            r.fail(f"{key} = {r.value(key)}, expected {want:#018x}")
    for key in ("initrd.query_size", "initrd.size"):
        if int(r.value(key)) != len(initrd):
            r.fail(f"{key} = {r.value(key)}, expected {len(initrd)}")
    if r.value("initrd.sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("initrd bytes differ from .initrd")


harness.main(test)
