"""tovan's 64-bit boot-protocol entry started from UEFI firmware by the project's EFI test
launcher: the page carries "EL64", the system table and the firmware's memory map, so random
placement walks the EFI map and the ACPI root pointer comes from the EFI configuration tables.
The kernel proper reports what it received, including its paging depth."""
import bootproto_common as bp
import harness

CMDLINE = "console=ttyS0 root=/dev/vda"


def test(h):
    boots = []
    for cpu, cmdline, levels in (("max", CMDLINE, 5), ("max", CMDLINE + " no5lvl", 4),
                                 ("qemu64", CMDLINE, 4), ("max", CMDLINE, 5)):
        r, initrd = bp.boot_efi_launcher(h, cmdline, cpu=cpu)
        bp.expect_handover(r, cmdline, initrd, 512)
        if r.value("kernel.firmware_signature") != b"EL64".hex():
            r.fail("the page lost its firmware information")
        if bp.paging_levels(r) != levels:
            r.fail(f"-cpu {cpu} {cmdline!r}: {bp.paging_levels(r)}-level paging, expected {levels}")
        boots.append(bp.placement(r))
    bp.check_placement_varies(r, boots)


harness.main(test)
