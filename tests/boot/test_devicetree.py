"""Devicetree choice and installation under OVMF, with the probe as the kernel image reporting the
devicetree configuration table it finds (size and SHA-256).

- A unified image with two .dtbauto sections and a .hwids table built here: QEMU's SMBIOS type 1
  strings make the stub pick the second .dtbauto; the hardware IDs are computed here from the
  strings by the ID rules (version-5 UUIDs over UTF-16LE fields).
- The same image on a machine no record describes: the notice, and the plain .dtb is installed.
- A devicetree add-on: installed after the image's .dtb and measured into PCR 12 (with a TPM)."""

import hashlib
import struct
import subprocess

import harness
import probe_report as pr
from tpm_common import EV_EVENT_TAG, SHA256, parse_event_log

NAMESPACE = bytes.fromhex("70ffd8124c7f4c7d0000000000000000")
# manufacturer, family, product name, SKU, baseboard manufacturer, baseboard product
FIELD_COUNT = 6
TYPE4_MASK = 0x0F  # manufacturer, family, product name, SKU
HWIDS_DEVICETREE = 0x1000001C
DEVICETREE_ADDON_TAG = 0x6C46F751
NOTICE = "HWID matching failed, no DT blob will be selected."


def normalize(s):
    """Leading spaces, then leading zeros, then trailing spaces go."""
    s = s.lstrip(" ").lstrip("0").rstrip(" ")
    return s


def chid(mask, fields):
    """A hardware ID in the byte order the .hwids records store (EFI GUID order)."""
    name = b""
    for n in range(FIELD_COUNT):
        if mask & (1 << n):
            if n:
                name += "&".encode("utf-16-le")
            name += normalize(fields[n]).encode("utf-16-le")
    u = bytearray(hashlib.sha1(NAMESPACE + name).digest()[:16])
    u[6] = (u[6] & 0x0F) | 0x50
    u[8] = (u[8] & 0x3F) | 0x80
    return bytes(u[0:4][::-1] + u[4:6][::-1] + u[6:8][::-1] + u[8:16])


def hwids(records):
    """records: [(chid, device name, compatible)] -> the section: 28-byte records, the
    terminating record, then the strings the records point to."""
    strings_at = 28 * (len(records) + 1)
    table, strings = b"", b""
    for c, name, compat in records:
        name_off = strings_at + len(strings)
        strings += name.encode() + b"\0"
        compat_off = strings_at + len(strings)
        strings += compat.encode() + b"\0"
        table += struct.pack("<I16sII", HWIDS_DEVICETREE, c, name_off, compat_off)
    return table + bytes(28) + strings


def dtc(h, name, source):
    src, out = h.path(name + ".dts"), h.path(name + ".dtb")
    with open(src, "w") as f:
        f.write(source)
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", out, src], check=True)
    with open(out, "rb") as f:
        return f.read()


def blob(h, name, compatible):
    return dtc(h, name, f'/dts-v1/;\n/ {{\n\tmodel = "{name}";\n\tcompatible = "{compatible}";\n}};\n')


def smbios(manufacturer, family, product, sku):
    # QEMU option values: a comma is written twice.
    values = {"manufacturer": manufacturer, "family": family, "product": product, "sku": sku}
    return ["-smbios", "type=1," + ",".join(f"{k}={v.replace(',', ',,')}" for k, v in values.items())]


def boot_probe(h, image, extra_args=(), addons=(), tpm=False):
    esp = h.esp()
    h.install_boot_efi(esp, image)
    for name, addon in addons:
        h.put(esp, f"loader/addons/{name}", addon)
    r = h.boot(esp=esp, extra_args=list(extra_args), tpm=tpm)
    r.expect_exit(harness.EXIT_PASS)
    if r.value("done") != "ok":
        r.fail("the probe did not finish its report")
    return r


def expect_table(r, want, what):
    if r.value("devicetree.present") != "1":
        r.fail(f"no devicetree table, expected {what}")
    size, digest = int(r.value("devicetree.size")), r.value("devicetree.sha256")
    if size != len(want) or digest != hashlib.sha256(want).hexdigest():
        r.fail(f"devicetree table of {size} bytes ({digest}) is not {what} ({len(want)} bytes)")


def test(h):
    plain = blob(h, "plain", "kelvarn,plain")
    board_a = blob(h, "board-a", "kelvarn,board-a")
    board_b = blob(h, "board-b", "kelvarn,board-b")

    # The strings as QEMU hands them over, padded and zero-led as firmware strings may be.
    maker, family, sku = " 0Kelvarn Labs ", "Test Family", "SKU-2"
    ids = hwids([
        (chid(TYPE4_MASK, [maker, family, "Board A", sku, "", ""]), "Board A", "kelvarn,board-a"),
        (chid(TYPE4_MASK, [maker, family, "Board B", sku, "", ""]), "Board B", "kelvarn,board-b"),
    ])
    image = h.assemble("uki.efi", [(".tovan", pr.probe(h)), (".cmdline", "console=ttyS0"), (".dtb", plain),
                                   (".dtbauto", board_a), (".dtbauto", board_b), (".hwids", ids)])

    # The machine of the second record: its .dtbauto, and no notice.
    r = boot_probe(h, image, smbios(maker, family, "Board B", sku))
    expect_table(r, board_b, "the second .dtbauto")
    r.expect_not(NOTICE)

    # A machine no record describes: the notice, then the plain .dtb.
    r = boot_probe(h, image, smbios(maker, family, "Board C", sku))
    r.expect(NOTICE)
    expect_table(r, plain, "the .dtb section")

    # A devicetree add-on is installed after the image's .dtb and measured into PCR 12.
    addon_blob = blob(h, "addon", "kelvarn,addon")
    addon = h.assemble("extra.addon.efi", [(".dtb", addon_blob)], addon=True)
    image2 = h.assemble("uki-plain.efi", [(".tovan", pr.probe(h)), (".cmdline", "console=ttyS0"), (".dtb", plain)])
    r = boot_probe(h, image2, addons=[("extra.addon.efi", addon)], tpm=True)
    expect_table(r, addon_blob, "the add-on's .dtb")
    if r.value("tpm.protocol") != "1":
        r.fail("no TCG2 protocol under swtpm")
    log = bytes.fromhex(r.value("tpm.log.hex"))
    description = "extra.addon.efi\0".encode("utf-16-le")
    want = struct.pack("<II", DEVICETREE_ADDON_TAG, len(description)) + description
    events = [e for e in parse_event_log(log) if e[0] == 12 and e[1] == EV_EVENT_TAG and e[3] == want]
    if len(events) != 1:
        r.fail(f"PCR 12 has {len(events)} devicetree add-on events, expected one")
    if events[0][2].get(SHA256) != hashlib.sha256(addon_blob).digest():
        r.fail("the add-on event's digest is not that of the add-on's .dtb")


harness.main(test)
