"""tovan started through both boot-protocol entries by the multiboot test loader under SeaBIOS:
the 32-bit entry (paging off) and the 64-bit entry on the loader's own identity map. Each boot
ends with the test kernel proper's verdict on the command line, the initrd, the e820 table and
the relocated references."""
import bootproto_common as bp
import harness

CMDLINE = "console=ttyS0 root=/dev/vda quiet"


def test(h):
    for options in ("entry=32", "entry=64"):
        r, initrd = bp.boot_multiboot(h, CMDLINE, options, cpu="qemu64", memory=768)
        r.expect(rf"^KV loader\.entry {options[-2:]}$")
        bp.expect_handover(r, CMDLINE, initrd, 768)
        if bp.paging_levels(r) != 4:
            r.fail("a processor without LA57 must run the kernel proper with 4-level paging")


harness.main(test)
