"""tovan started through both boot-protocol entries by the multiboot test loader under SeaBIOS:
the 32-bit entry (paging off) and the 64-bit entry on the loader's own identity map. Each boot
ends with the test kernel proper's verdict on the command line, the initrd, the e820 table, the
relocated references, the ACPI root pointer and the random-placement flag. The order of the
mem_encrypt words decides bit 0x80 of the extended load flags."""
import bootproto_common as bp
import harness

CMDLINE = "console=ttyS0 root=/dev/vda quiet"
HEADER_FLAGS = 0x7F  # what the image's header carries
MEM_ENCRYPT = 0x80


def test(h):
    # The Intel processor passes the check through the branch that reads its feature-limit MSR.
    for options, cpu in (("entry=32", "qemu64"), ("entry=64", "qemu64"), ("entry=32", "qemu64,vendor=GenuineIntel")):
        r, initrd = bp.boot_multiboot(h, CMDLINE, options, cpu=cpu, memory=768)
        r.expect(rf"^KV loader\.entry {options[-2:]}$")
        bp.expect_handover(r, CMDLINE, initrd, 768)
        if bp.paging_levels(r) != 4:
            r.fail("a processor without LA57 must run the kernel proper with 4-level paging")
        if int(r.value("kernel.extended_load_flags")) != HEADER_FLAGS:
            r.fail("extended_load_flags changed without a mem_encrypt word")

    for cmdline, flag in (("console=ttyS0 mem_encrypt=off mem_encrypt=on", MEM_ENCRYPT),
                          ("console=ttyS0 mem_encrypt=on mem_encrypt=off", 0),
                          ("console=ttyS0 mem_encrypt=on", MEM_ENCRYPT)):
        r, initrd = bp.boot_multiboot(h, cmdline, "entry=32", cpu="qemu64")
        bp.expect_handover(r, cmdline, initrd, 512)
        if int(r.value("kernel.extended_load_flags")) != HEADER_FLAGS | flag:
            r.fail(f"{cmdline!r}: extended_load_flags {int(r.value('kernel.extended_load_flags')):#x}")


harness.main(test)
