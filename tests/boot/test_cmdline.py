"""Command-line settlement without Secure Boot: the probe receives .cmdline; a passed command
line (load options from a launcher, or shell arguments) replaces it; "@1" picks profile 1 and
its .cmdline; the SMBIOS OEM string io.kelvarn.stub.kernel-cmdline-extra is appended."""

import harness
from cmdline_common import EMBEDDED, PROFILE_ONE, check_runs, launch_config, launcher, uki

EXTRA = "smbios.extra=yes"


def test(h):
    esp = h.esp()
    h.put(esp, "EFI/uki.efi", uki(h, "uki.efi"))
    h.put(esp, "launcher.efi", launcher(h))
    launch_config(h, esp, [
        ("\\EFI\\uki.efi", ""),                                 # no load options
        ("\\EFI\\uki.efi", "  probe.return=0  passed\tline "),  # normalised, inner run kept
        ("\\EFI\\uki.efi", "@1"),                               # profile 1, its .cmdline
        ("\\EFI\\uki.efi", "@1 probe.return=0 mine"),           # profile 1, passed line wins
        ("\\EFI\\uki.efi", "@1x probe.return=0"),               # not a selector: all of it
    ])
    # The shell hands its arguments over through the shell-parameters protocol; the launcher
    # runs last and powers off.
    h.shell_script(esp, [
        "fs0:",
        "\\EFI\\uki.efi @1 probe.return=0 a b",
        "\\EFI\\uki.efi probe.return=0 \"x  y\"",
        "\\launcher.efi",
    ])
    smbios = ["-smbios", f"type=11,value=io.kelvarn.stub.kernel-cmdline-extra= {EXTRA} ",
              "-smbios", "type=11,value=io.kelvarn.stub.kernel-cmdline-extraX=no"]
    r = h.boot(esp=esp, extra_args=smbios, timeout=400)
    r.expect(r"KV launch\.done ok")

    check_runs(r, [
        (f"probe.return=0 a b {EXTRA}", 1),
        (f"probe.return=0 x  y {EXTRA}", 0),  # a quoted argument keeps its inner blanks
        (f"{EMBEDDED} {EXTRA}", 0),
        (f"probe.return=0  passed line {EXTRA}", 0),
        (f"{PROFILE_ONE} {EXTRA}", 1),
        (f"probe.return=0 mine {EXTRA}", 1),
        (f"@1x probe.return=0 {EXTRA}", 0),
    ])


harness.main(test)
