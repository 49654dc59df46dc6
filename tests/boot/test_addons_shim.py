"""Add-ons verified through a first-stage loader's shim lock protocol, under Secure Boot. Our
test launcher (signed) installs a shim lock protocol that trusts images carrying a marker text,
then starts the signed unified image. An unsigned add-on the shim trusts loads; one that neither
the shim nor the firmware trusts is refused with the LoadImage line; a signed one the shim does
not trust still loads, since the firmware's own database then decides. The launcher also shows
that the firmware alone refuses the unsigned probe that the unified image starts."""

import re

import harness
import probe_report as pr
from addons_common import addon, expect_command_line, expect_probe_ran, refused_load, uki

SHIM_LAUNCHER_EFI = "tests/probe/shim-launcher.efi"
MARKER = "kelvarn-test-shim-trusts-this-image"


def test(h):
    esp = h.esp()
    h.install_boot_efi(esp, h.sign(h.build_file(SHIM_LAUNCHER_EFI, "shim launcher")))
    h.put(esp, "EFI/probe.efi", pr.probe(h))
    h.put(esp, "EFI/uki.efi", uki(h, "uki.efi", [(".cmdline", "probe.base=1")], sign=True))
    h.put(esp, "loader/addons/a-shim.addon.efi",
          addon(h, "a.efi", [(".cmdline", "addon.a=1"), (".osrel", f"ID={MARKER}\n")]))
    h.put(esp, "loader/addons/b-nobody.addon.efi", addon(h, "b.efi", [(".cmdline", "addon.b=1")]))
    h.put(esp, "loader/addons/c-signed.addon.efi", addon(h, "c.efi", [(".cmdline", "addon.c=1")], sign=True))

    r = h.boot(esp=esp, secure_boot=True, timeout=400)
    if pr.status(r, "shim.direct_load") == pr.EFI_SUCCESS:
        r.fail("the firmware loaded the unsigned probe by itself: the test shows nothing")
    if pr.status(r, "shim.install") != pr.EFI_SUCCESS:
        r.fail("the launcher could not install its shim lock protocol")
    expect_probe_ran(r)
    expect_command_line(r, "probe.base=1 addon.a=1 addon.c=1")
    r.expect(refused_load("b-nobody.addon.efi", "\\loader\\addons\\b-nobody.addon.efi"))

    # The shim was asked about every add-on, each with the whole file, and trusted only the first.
    verdicts = [v.split()[1] for v in r.values("shim.verify")]
    if verdicts[:1] != ["1"] or "1" in verdicts[1:] or len(verdicts) < 3:
        r.fail(f"shim verdicts {r.values('shim.verify')}, expected one acceptance (a) then refusals")


harness.main(test)
