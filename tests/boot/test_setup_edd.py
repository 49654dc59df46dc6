#!/usr/bin/env python3
"""The setup program's disk probe: three raw disks, the first and third with an MBR boot
signature, give three EDD records and an MBR signature count of 3 with both disk signatures in
their slots; `edd=off` skips the probe and its message."""
import struct

import bios_common
import harness

SIGNATURES = [0x11223344, None, 0x55667788]  # None: a sector without the boot signature


def test(h):
    disks = []
    for i, signature in enumerate(SIGNATURES):
        path = h.path(f"disk{i}.img")
        sector = bytearray(512)
        if signature is not None:
            sector[0x1b8:0x1bc] = struct.pack("<I", signature)
            sector[0x1fe:0x200] = b"\x55\xaa"
        else:
            sector[0x1b8:0x1bc] = struct.pack("<I", 0x99999999)  # read, but not a boot sector
        with open(path, "wb") as f:
            f.write(bytes(sector) + bytes(1 << 20))
        disks += ["-drive", f"file={path},format=raw,if=ide,index={i}"]

    r = bios_common.boot(h, "seabios", "pc", "earlyprintk=serial console=ttyS0", extra=disks)
    bios_common.expect_verdict(r)
    r.expect(r"^Probing EDD \(edd=off to disable\)\.\.\. ok$")
    if r.value("kernel.edd_record_count") != "3":
        r.fail("three disks with EDD services should give three records")
    if r.value("kernel.edd_signature_count") != "3":
        r.fail("the signature count should reach the third disk")
    got = [int(v, 16) for v in r.values("kernel.edd_signature")]
    want = [SIGNATURES[0], 0x99999999, SIGNATURES[2]]
    if got != want:
        r.fail(f"MBR signatures {[hex(v) for v in got]}, want {[hex(v) for v in want]}")

    r = bios_common.boot(h, "seabios", "pc", "earlyprintk=serial console=ttyS0 edd=off", extra=disks)
    bios_common.expect_verdict(r)
    r.expect_not(r"Probing EDD")
    if r.value("kernel.edd_record_count") != "0" or r.value("kernel.edd_signature_count") != "0":
        r.fail("edd=off still probed the disks")


harness.main(test)
