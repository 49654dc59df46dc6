#!/usr/bin/env python3
"""The stub's EFI handover start path under OVMF.

1. A small kernel image of the test's own (PE image version 0, a boot header, a 64-bit handover
   entry that reports its registers and the boot-parameter page over COM1 and returns): the stub
   calls the entry in the System V convention with the system table and a page it filled, below
   the limits of a kernel that cannot live above 4 GiB; when the entry returns, the start fails
   with EFI_LOAD_ERROR.
2. The chain: a tovan whose PE MajorImageVersion is 0 starts through its 64-bit EFI handover
   entry, and the kernel proper reports what the firmware-loader path gives it: the same command
   line, the same initrd bytes, a good relocation; only the loader id says which path was taken
   (0xff: the stub's handover page; 0x21: the image's own EFI stub filled it). The loader path
   boots first, as the reference. When it does not reach the kernel proper, the chain itself
   cannot boot yet and the test reports a skip (77) instead of blaming the handover path."""

import hashlib
import struct
import sys

import harness

LOADER_ID_HANDOVER = 0xFF
LOADER_ID_EFI_STUB = 0x21

# What both paths must hand the kernel proper alike.
SAME_KEYS = ("kernel.cmdline", "kernel.initrd_size", "kernel.initrd_sha256", "kernel.reloc_check",
             "kernel.firmware_signature", "kernel.secure_boot")


# The returning entry (64-bit code, rdi/rsi/rdx = image, system table, page), assembled from:
#   save rbx, r12-r15; rbx = page, r15 = system table
#   print "\nKV handover.page 0x" + hex64(page)
#   print "\nKV handover.system_table_signature 0x" + hex64(*system table)
#   print "\nKV handover.entry 0x" + hex64(address of the entry itself)
#   print "\nKV handover.page_bytes " + hex of the page's 4096 bytes
#   print "\nKV handover.cmdline_bytes " + hex of 128 bytes at the page's command-line address (if set)
#   print "\nKV handover.initrd_bytes " + hex of 64 bytes at the page's initrd address (if set)
#   print "\nKV handover.returning 1\n"; restore, ret
# Characters go to port 0x3f8 once bit 5 of port 0x3fd is set.
RETURNING_ENTRY = bytes.fromhex(
    "5341544155415641574889d34989f74c8d2537010000e8c10000004889d8e8de"
    "0000004c8d2538010000e8ad000000498b07e8ca0000004c8d254b010000e899"
    "000000488d05b6ffffffe8b20000004c8d2549010000e8810000004989dcb900"
    "100000e8c10000004c8d2549010000e868000000448ba3280200008b83c80000"
    "0048c1e0204909c4b9800000004d85e47405e8920000004c8d2536010000e839"
    "000000448ba3180200008b83c000000048c1e0204909c4b9400000004d85e474"
    "05e8630000004c8d2522010000e80a000000415f415e415d415c5bc3410fb604"
    "2484c0740ae80600000049ffc4ebedc35066bafd03eca82074fb5866baf803ee"
    "c34989c541be1000000049c1c5044489e8e80600000041ffce75efc383e00f3c"
    "0a720204270430ebc74189ce410fb604244189c5c1e804e8e0ffffff4489e8e8"
    "d8ffffff49ffc441ffce75e0c30a4b562068616e646f7665722e706167652030"
    "78000a4b562068616e646f7665722e73797374656d5f7461626c655f7369676e"
    "6174757265203078000a4b562068616e646f7665722e656e747279203078000a"
    "4b562068616e646f7665722e706167655f627974657320000a4b562068616e64"
    "6f7665722e636d646c696e655f627974657320000a4b562068616e646f766572"
    "2e696e697472645f627974657320000a4b562068616e646f7665722e72657475"
    "726e696e6720310a00")

SYSTEM_TABLE_SIGNATURE = 0x5453595320494249  # "IBI SYST"
ENTRY_RVA = 0x1000        # where the entry's code lies in the small image
SETUP_SECTORS = 1         # protected-mode part at 0x400
HANDOVER_OFFSET = ENTRY_RVA - (SETUP_SECTORS + 1) * 512 - 0x200
SMALL_SIZE_OF_IMAGE = 0x3000   # more than the file: the stub copies it and zeroes the tail


def small_kernel():
    """A PE32+ image with MajorImageVersion 0 and a boot header for protocol 2.15 that allows the
    handover entry but nothing above 4 GiB."""
    b = bytearray(0x2000)
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 0x3C, 0x40)
    b[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", b, 0x44, 0x8664, 1, 0, 0, 0, 0xF0, 0x206)
    opt = 0x58
    struct.pack_into("<H", b, opt, 0x20B)
    struct.pack_into("<I", b, opt + 0x10, ENTRY_RVA)
    struct.pack_into("<II", b, opt + 0x20, 0x1000, 0x200)
    struct.pack_into("<H", b, opt + 0x2C, 0)                     # MajorImageVersion: handover path
    struct.pack_into("<II", b, opt + 0x38, SMALL_SIZE_OF_IMAGE, 0x1000)
    struct.pack_into("<H", b, opt + 0x44, 10)
    struct.pack_into("<I", b, opt + 0x6C, 16)
    sec = opt + 0xF0
    b[sec:sec + 8] = b".text\0\0\0"
    struct.pack_into("<IIIII", b, sec + 8, 0x1000, 0x1000, 0x1000, 0x1000, 0)
    struct.pack_into("<I", b, sec + 36, 0x60000020)
    # Boot header: every field a distinct value, so that the page shows what was copied.
    for i in range(0x1F1, 0x26C):
        b[i] = (i * 5 + 1) & 0xFF
    b[0x1F1] = SETUP_SECTORS
    struct.pack_into("<H", b, 0x1FE, 0xAA55)
    b[0x200:0x202] = bytes([0xEB, 0x6A])
    b[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", b, 0x206, 0x020F)
    b[0x234] = 1                                                 # relocatable
    struct.pack_into("<H", b, 0x236, 0x0008)                     # handover entry, not above 4 GiB
    struct.pack_into("<I", b, 0x238, 0x7FF)
    struct.pack_into("<I", b, 0x264, HANDOVER_OFFSET)
    b[ENTRY_RVA:ENTRY_RVA + len(RETURNING_ENTRY)] = RETURNING_ENTRY
    return bytes(b)


def u32(page, off):
    return struct.unpack_from("<I", page, off)[0]


def check_returning_entry(h):
    kernel = small_kernel()
    cmdline = "console=ttyS0 caf\u00e9 root=/dev/vda"
    initrd = bytes((i * 13) & 0xFF for i in range(5000)) + b"\0" * 4   # a multiple of 4 bytes
    uki = h.assemble("small.efi", [(".tovan", kernel), (".cmdline", cmdline), (".initrd", initrd)])
    r = h.run_efi(uki, stop_on=harness.OVMF_START_FAILED + "|^Shell> ", linger=1.0, timeout=240)
    r.expect(r"^KV handover\.returning 1$", "the stub did not reach the kernel's handover entry")
    m = r.expect(harness.OVMF_START_FAILED, "the stub did not come back to the firmware")
    if m.group("status") != "Load Error":
        r.fail(f"the stub returned {m.group('status')!r} after the entry returned, expected Load Error")
    r.expect_not(r"Error starting kernel image", "the firmware-loader path was taken")

    if int(r.value("handover.system_table_signature"), 16) != SYSTEM_TABLE_SIGNATURE:
        r.fail("the second argument is not the system table")
    page_address = int(r.value("handover.page"), 16)
    page = bytes.fromhex(r.value("handover.page_bytes"))
    kernel_address = int(r.value("handover.entry"), 16) - ENTRY_RVA
    if page_address + 4096 > 1 << 32 or kernel_address + SMALL_SIZE_OF_IMAGE > 1 << 32:
        r.fail(f"page at {page_address:#x}, kernel at {kernel_address:#x}: not below 4 GiB")

    cl = u32(page, 0x228) | u32(page, 0x0C8) << 32
    ia = u32(page, 0x218) | u32(page, 0x0C0) << 32
    if not cl or cl > 0xA0000:
        r.fail(f"command line at {cl:#x}: a kernel without bit 1 wants it at or below 0xa0000")
    if not ia or ia + len(initrd) > 1 << 32:
        r.fail(f"initrd at {ia:#x}: not below 4 GiB")

    # The page: the header copy, the loader id, the loader fields; every other byte zero.
    want = bytearray(4096)
    want[0x1F1:0x26C] = kernel[0x1F1:0x26C]
    want[0x210] = 0xFF
    struct.pack_into("<I", want, 0x214, (kernel_address + (SETUP_SECTORS + 1) * 512) & 0xFFFFFFFF)
    struct.pack_into("<II", want, 0x218, ia & 0xFFFFFFFF, len(initrd))
    struct.pack_into("<I", want, 0x228, cl)
    struct.pack_into("<I", want, 0x0C0, ia >> 32)
    if page != bytes(want):
        diff = [f"{i:#x}: {page[i]:#04x} (expected {want[i]:#04x})" for i in range(4096) if page[i] != want[i]]
        r.fail("boot-parameter page differs at " + ", ".join(diff[:12]))

    text = bytes.fromhex(r.value("handover.cmdline_bytes"))
    expected_text = b"console=ttyS0 caf  root=/dev/vda\0"   # 8-bit text: U+00E9 became a blank
    if text[:len(expected_text)] != expected_text:
        r.fail(f"command line {text[:len(expected_text)]!r}, expected {expected_text!r}")
    if bytes.fromhex(r.value("handover.initrd_bytes")) != initrd[:64]:
        r.fail("the initrd address does not lead to the initrd's bytes")


def with_image_version_zero(tovan):
    """tovan with the PE optional header's MajorImageVersion set to 0."""
    image = bytearray(tovan)
    (lfanew,) = struct.unpack_from("<I", image, 0x3C)
    if image[lfanew:lfanew + 4] != b"PE\0\0":
        raise harness.BootFailure("tovan has no PE header where e_lfanew points")
    major = lfanew + 0x18 + 0x2C
    if struct.unpack_from("<H", image, major)[0] == 0:
        raise harness.BootFailure("tovan already carries MajorImageVersion 0: the test would not choose the path")
    struct.pack_into("<H", image, major, 0)
    return bytes(image)


def boot(h, name, tovan, cmdline, initrd):
    uki = h.assemble(name, [(".tovan", tovan), (".cmdline", cmdline), (".initrd", initrd)])
    # The kernel proper ends the boot itself; a start that comes back lands in OVMF's boot manager.
    return h.run_efi(uki, stop_on=r"^KV done |BdsDxe: failed to start|^Shell> ", linger=1.0, timeout=300)


def test(h):
    check_returning_entry(h)

    tovan = h.build_file("boot-image/tovan", "tovan").read_bytes()
    cmdline = "console=ttyS0 handover.check=1 quiet"
    initrd = bytes(range(256)) * 1031

    reference = boot(h, "loader.efi", tovan, cmdline, initrd)
    if reference.search(r"^KV done ok$") is None:
        print("skipped: the chain does not reach the kernel proper through the firmware loader yet\n"
              f"--- last serial lines ---\n{reference.tail(15)}")
        h.cleanup()
        sys.exit(77)
    if int(reference.value("kernel.loader_id")) != LOADER_ID_EFI_STUB:
        reference.fail("the reference boot did not take the firmware-loader path")

    r = boot(h, "handover.efi", with_image_version_zero(tovan), cmdline, initrd)
    r.expect(r"^KV kernel\.begin 1$", "the kernel proper was not reached through the handover entry")
    r.expect(r"^KV done ok$", "the kernel proper found a fault in what the handover path gave it")
    r.expect_exit(harness.EXIT_PASS)
    if int(r.value("kernel.loader_id")) != LOADER_ID_HANDOVER:
        r.fail(f"loader id {r.value('kernel.loader_id')}: the stub's handover page was not the one used")

    # The values the test computes itself, then everything else both paths share.
    if bytes.fromhex(r.value("kernel.cmdline")).decode() != cmdline:
        r.fail(f"command line {bytes.fromhex(r.value('kernel.cmdline'))!r}, expected {cmdline!r}")
    if int(r.value("kernel.initrd_size")) != len(initrd) or \
            r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("the initrd did not arrive as the .initrd section holds it")
    for key in SAME_KEYS:
        if r.value(key) != reference.value(key):
            r.fail(f"{key}: {r.value(key)!r} through the handover entry, {reference.value(key)!r} through the loader")


harness.main(test)
