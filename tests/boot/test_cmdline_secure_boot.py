"""Command-line settlement under Secure Boot: with .cmdline present a passed line is ignored
(in every profile); without .cmdline, outside a confidential VM, the passed line is used."""

import harness
import probe_report as pr
from cmdline_common import EMBEDDED, PROFILE_ONE, check_runs, launch_config, launcher, uki


def test(h):
    esp = h.esp()
    probe = h.sign(pr.probe(h))
    h.put(esp, "EFI/with.efi", h.sign(uki(h, "with.efi", probe=probe)))
    h.put(esp, "EFI/without.efi", h.sign(uki(h, "without.efi", probe=probe, embedded=False)))
    h.install_boot_efi(esp, h.sign(launcher(h)))
    launch_config(h, esp, [
        ("\\EFI\\with.efi", "probe.return=0 passed"),
        ("\\EFI\\with.efi", "@1 probe.return=0 passed"),
        ("\\EFI\\without.efi", "probe.return=0 passed"),
        ("\\EFI\\with.efi", ""),
    ])
    r = h.boot(esp=esp, secure_boot=True, timeout=400)
    r.expect(r"KV launch\.done ok")

    runs = r.values("launch.status")
    if len(runs) != 4 or any(int(s, 16) != 0 for s in runs):
        r.fail(f"launch statuses {runs}: an image was refused")
    check_runs(r, [
        (EMBEDDED, 0),
        (PROFILE_ONE, 1),
        ("probe.return=0 passed", 0),
        (EMBEDDED, 0),
    ])


harness.main(test)
