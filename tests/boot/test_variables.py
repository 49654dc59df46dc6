"""The stub's exported variables, read back by the probe: names, attributes, sizes and texts,
with the partition GUID of the GPT disk the stub was started from."""

import os
import struct

import harness
import probe_report as pr

ATTRIBUTES = 6  # boot-service and runtime access, volatile


def text_value(r, name):
    """A variable's UCS-2 text (its NUL checked and removed) and its attributes."""
    if pr.status(r, f"variables.{name}.status") != pr.EFI_SUCCESS:
        r.fail(f"{name} was not written: {r.value(f'variables.{name}.status')}")
    raw = bytes.fromhex(r.value(f"variables.{name}"))
    attributes = int(r.value(f"variables.{name}.attributes"))
    if len(raw) % 2 or len(raw) < 2 or raw[-2:] != b"\0\0":
        r.fail(f"{name} is not UCS-2 text with its NUL: {raw.hex()}")
    return raw[:-2].decode("utf-16-le"), attributes


def test(h):
    files = h.path("esp-files")
    os.makedirs(files)
    uki = h.assemble("uki.efi", [(".tovan", pr.probe(h)), (".cmdline", "console=ttyS0")])
    h.put(files, "EFI/BOOT/BOOTX64.EFI", uki)
    part = harness.Partition(size_mib=40, files=files)
    disk, _, (part_guid,) = h.gpt_disk([part])

    r = h.boot(disk=disk)
    r.expect_exit(harness.EXIT_PASS)

    vendor = bytes.fromhex(r.value("variables.firmware_vendor")).decode("utf-16-le")
    fw_rev = int(r.value("variables.firmware_revision"))
    uefi_rev = int(r.value("variables.uefi_revision"))

    expected = {
        "StubInfo": "kelvarn-stub 257.13-1~zqv13u1",
        "StubProfile": "0",
        "StubImageIdentifier": "\\EFI\\BOOT\\BOOTX64.EFI",
        "StubDevicePartUUID": part_guid.upper(),
        "LoaderImageIdentifier": "\\EFI\\BOOT\\BOOTX64.EFI",
        "LoaderDevicePartUUID": part_guid.upper(),
        "LoaderFirmwareInfo": f"{vendor} {fw_rev >> 16}.{fw_rev & 0xffff:02d}",
        "LoaderFirmwareType": f"UEFI {uefi_rev >> 16}.{uefi_rev & 0xffff:02d}",
    }
    for name, want in expected.items():
        got, attributes = text_value(r, name)
        if got != want:
            r.fail(f"{name} = {got!r}, expected {want!r}")
        if attributes != ATTRIBUTES:
            r.fail(f"{name} has attributes {attributes}, expected {ATTRIBUTES}")

    features = bytes.fromhex(r.value("variables.StubFeatures"))
    if features != struct.pack("<Q", 0x7FF):
        r.fail(f"StubFeatures = {features.hex()}, expected the u64 0x7ff")
    if int(r.value("variables.StubFeatures.attributes")) != ATTRIBUTES:
        r.fail("StubFeatures has the wrong attributes")

    # Without a TPM nothing is measured, so no PCR variable is written.
    for name in ("StubPcrKernelImage", "StubPcrKernelParameters"):
        if pr.status(r, f"variables.{name}.status") != pr.EFI_NOT_FOUND:
            r.fail(f"{name} written without a TPM")


harness.main(test)
