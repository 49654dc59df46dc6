"""The whole chain under OVMF: kelvarn-stub starts the built tovan from a unified image, tovan's
EFI path unpacks the test kernel proper, loads the initrd through the stub's LoadFile2 provider,
leaves boot services and jumps; the kernel proper reports what it received."""
import hashlib

import chain_common as cc
import harness

CMDLINE = "console=ttyS0 chain.test=\"one two\" nokaslr efi=debug"
MEMORY_MIB = 512


def test(h):
    initrd = cc.initrd_bytes()
    r = cc.boot_chain(h, cc.chain_image(h, CMDLINE, initrd), memory=MEMORY_MIB)
    cc.expect_kernel_ok(r)

    if cc.text_of(r, "kernel.cmdline") != CMDLINE:
        r.fail(f"command line {cc.text_of(r, 'kernel.cmdline')!r}, expected {CMDLINE!r}")
    if int(r.value("kernel.initrd_size")) != len(initrd):
        r.fail(f"initrd size {r.value('kernel.initrd_size')}, expected {len(initrd)}")
    if r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("the initrd the kernel proper received differs from the .initrd section")
    if bytes.fromhex(r.value("kernel.firmware_signature")) != b"EL64":
        r.fail("the firmware information block does not say EL64")
    if int(r.value("kernel.loader_id")) != 0x21:
        r.fail("loader id of the EFI stub's own page expected")
    # nokaslr: the kernel proper stays at its link-time virtual base and the flag stays clear.
    if r.value("kernel.reloc_check") != "pass" or int(r.value("kernel.reloc_delta"), 0) != 0:
        r.fail("the kernel proper was moved or relocated wrongly under nokaslr")
    if int(r.value("kernel.boot_flags")) & 2:
        r.fail("random placement flag set under nokaslr")
    cc.check_e820(r, MEMORY_MIB)

    tables = cc.config_tables(r)
    memmap = tables.get(cc.BOOT_MEMMAP_TABLE_GUID)
    if not memmap:
        r.fail("no memory-map configuration table")
    # The firmware block points at the descriptors inside that table's record.
    if int(r.value("kernel.memory_map"), 0) != memmap + 0x28:
        r.fail("the firmware block's memory map is not the installed table's descriptors")
    if int(r.value("kernel.memory_descriptor_version")) != 1:
        r.fail("memory descriptor version")
    initrd_table = tables.get(cc.INITRD_TABLE_GUID)
    if not initrd_table:
        r.fail("no initrd configuration table")
    # efi=debug shows the information messages.
    r.expect(r"EFI stub: Loaded initrd from TOVAN_EFI_INITRD_MEDIA_GUID device path")


harness.main(test)
