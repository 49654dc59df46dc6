"""Add-ons without Secure Boot: unsigned add-ons from \\loader\\addons and from the image's own
.extra.d directory load in name order, global ones first; their command lines follow .cmdline
and their initrds follow the image's own. Add-ons the section checks refuse (a wrong .uname, a
.tovan, nothing an add-on carries) are reported, and the next one is still read."""

import re

import harness
from addons_common import (PREFIX, addon, expect_command_line, expect_initrd, expect_probe_ran, joined_initrd,
                           uki)

BASE_INITRD = b"base initrd\n"
ADDON_INITRD = b"initrd of add-on b, 29 bytes"


def test(h):
    esp = h.esp()
    h.install_boot_efi(esp, uki(h, "uki.efi", [(".cmdline", "probe.base=1"), (".initrd", BASE_INITRD),
                                               (".uname", "6.1.0-test")]))
    put = lambda dest, name, sections: h.put(esp, dest, addon(h, name, sections))
    put("loader/addons/B-first.addon.efi", "b.efi", [(".cmdline", "addon.b=1"), (".initrd", ADDON_INITRD)])
    put("loader/addons/a-second.addon.efi", "a.efi", [(".cmdline", "addon.a=1"), (".uname", "6.1")])
    put("loader/addons/c-release.addon.efi", "c.efi", [(".cmdline", "addon.c=1"), (".uname", "6.2.0")])
    # A unified image under an add-on's name.
    h.put(esp, "loader/addons/d-kernel.addon.efi", h.assemble("d.efi", [(".cmdline", "addon.d=1"), (".tovan", b"MZ")]))
    put("loader/addons/e-empty.addon.efi", "e.efi", [(".osrel", "ID=x\n")])
    put("loader/addons/f-last.ADDON.EFI", "f.efi", [(".cmdline", "addon.f=1")])
    put("loader/addons/g-ignored.efi", "g.efi", [(".cmdline", "addon.g=1")])
    put("EFI/BOOT/BOOTX64.EFI.extra.d/a-own.addon.efi", "own.efi", [(".cmdline", "addon.own=1")])

    r = h.boot(esp=esp)
    expect_probe_ran(r)
    expect_command_line(r, "probe.base=1 addon.b=1 addon.a=1 addon.f=1 addon.own=1")
    expect_initrd(r, joined_initrd([BASE_INITRD, ADDON_INITRD]))

    r.expect(PREFIX + re.escape(".uname mismatch between c-release.addon.efi and UKI, ignoring"))
    r.expect(PREFIX + re.escape("d-kernel.addon.efi is a UKI, not an addon, ignoring."))
    r.expect(PREFIX + re.escape("Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in "
                                "e-empty.addon.efi, ignoring: Not found"))
    r.expect_not(r"g-ignored", "a file without the add-on suffix was looked at")


harness.main(test)
