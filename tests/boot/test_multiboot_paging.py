"""The paging depth the kernel proper gets on the boot-protocol path: 5-level on a processor with
LA57 unless "no5lvl" is given, whichever depth the loader entered with (the switch runs in both
directions through the low-memory trampoline), and 4-level on a processor without LA57."""
import bootproto_common as bp
import harness

CASES = [
    # cpu, loader options, command line, expected levels
    ("max", "entry=32", "console=ttyS0", 5),
    ("max", "entry=32", "console=ttyS0 no5lvl", 4),
    ("max", "entry=64", "console=ttyS0", 5),               # 4 -> 5 from the 64-bit entry
    ("max", "entry=64 levels=5", "console=ttyS0", 5),      # already at the wanted depth
    ("max", "entry=64 levels=5", "console=ttyS0 no5lvl", 4),  # 5 -> 4
    ("qemu64", "entry=64", "console=ttyS0", 4),
]


def test(h):
    for cpu, options, cmdline, levels in CASES:
        r, initrd = bp.boot_multiboot(h, cmdline, options, cpu=cpu)
        bp.expect_handover(r, cmdline, initrd, 512)
        if bp.paging_levels(r) != levels:
            r.fail(f"-cpu {cpu}, {options!r}, {cmdline!r}: {bp.paging_levels(r)}-level paging, expected {levels}")


harness.main(test)
