"""Add-ons under Secure Boot, with a TPM. The unified image is signed, its .tovan (the probe) is
not: the probe starts only because the stub vouches for its own section during LoadImage. Signed
add-ons load, an unsigned one is refused by the firmware with the loader's LoadImage line, and
the add-on after it still loads. The add-on command line and initrd reach the probe and are
measured into PCR 12, checked against values computed here and against the event log."""

import hashlib
import re

import harness
from addons_common import (addon, expect_command_line, expect_initrd, expect_probe_ran, joined_initrd,
                           refused_load, uki)
from tpm_common import EV_EVENT_TAG, EV_IPL, SHA256, extend_chain, parse_event_log, pcr, utf16z

BASE_INITRD = b"base initrd\n"
ADDON_INITRD = b"initrd carried by a signed add-on"


def test(h):
    esp = h.esp()
    h.install_boot_efi(esp, uki(h, "uki.efi", [(".cmdline", "probe.base=1"), (".initrd", BASE_INITRD)],
                                sign=True))
    h.put(esp, "loader/addons/a-signed.addon.efi",
          addon(h, "a.efi", [(".cmdline", "addon.a=1"), (".initrd", ADDON_INITRD)], sign=True))
    h.put(esp, "loader/addons/b-unsigned.addon.efi", addon(h, "b.efi", [(".cmdline", "addon.b=1")]))
    h.put(esp, "loader/addons/c-signed.addon.efi", addon(h, "c.efi", [(".cmdline", "addon.c=1")], sign=True))
    h.put(esp, "EFI/BOOT/BOOTX64.EFI.extra.d/d-signed.addon.efi",
          addon(h, "d.efi", [(".cmdline", "addon.d=1")], sign=True))

    r = h.boot(esp=esp, secure_boot=True, tpm=True, timeout=400)
    expect_probe_ran(r)
    r.expect(refused_load("b-unsigned.addon.efi", "\\loader\\addons\\b-unsigned.addon.efi"))

    addon_cmdline = "addon.a=1 addon.c=1 addon.d=1"
    expect_command_line(r, "probe.base=1 " + addon_cmdline)
    expect_initrd(r, joined_initrd([BASE_INITRD, ADDON_INITRD]))

    # PCR 12: the add-on command line, then the add-on initrd (a tagged event named after its file).
    if r.value("tpm.protocol") != "1":
        r.fail("no TCG2 protocol under swtpm")
    digests = [hashlib.sha256(utf16z(addon_cmdline)).digest(), hashlib.sha256(ADDON_INITRD).digest()]
    if pcr(r, 12) != extend_chain(digests):
        r.fail(f"PCR 12 {pcr(r, 12).hex()} is not the add-on command line and initrd chain")
    events = [e for e in parse_event_log(bytes.fromhex(r.value("tpm.log.hex"))) if e[0] == 12]
    if [(t, d[SHA256]) for _, t, d, _ in events] != [(EV_IPL, digests[0]), (EV_EVENT_TAG, digests[1])]:
        r.fail(f"PCR 12 events {[(t, d.get(SHA256, b'').hex()) for _, t, d, _ in events]} differ")
    if utf16z("a-signed.addon.efi") not in events[1][3]:
        r.fail("the initrd add-on's event does not name its file")


harness.main(test)
