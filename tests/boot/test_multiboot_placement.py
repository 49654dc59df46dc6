"""Random placement of the kernel proper on the boot-protocol path, seen from outside: the
physical address and the virtual base vary over boots of the same image; "nokaslr" keeps the
aligned load address (at least 16 MiB, rounded up to the alignment) and 16 MiB virtual with a
warning; "mem=" keeps every choice below the limit and a "memmap=" reservation is never
overlapped."""
import bootproto_common as bp
import harness

MIB = bp.MIB
LINKED_VIRTUAL = 0xFFFFFFFF81000000


def test(h):
    needed = bp.kernel_buffer_size(h)

    boots = []
    for _ in range(4):
        r, initrd = bp.boot_multiboot(h, "console=ttyS0", "entry=32", cpu="max")
        bp.expect_handover(r, "console=ttyS0", initrd, 512)
        boots.append(bp.placement(r))
    bp.check_placement_varies(r, boots)

    # nokaslr: the loader put the protected-mode part at 2 MiB; the entry raises that to 16 MiB.
    r, initrd = bp.boot_multiboot(h, "earlyprintk=ttyS0 nokaslr", "entry=64", cpu="max")
    bp.expect_handover(r, "earlyprintk=ttyS0 nokaslr", initrd, 512)
    if bp.placement(r) != (16 * MIB, LINKED_VIRTUAL):
        r.fail(f"nokaslr placed the kernel at {tuple(map(hex, bp.placement(r)))}")
    r.expect(r"'nokaslr' on cmdline", "no warning about the disabled random placement")
    # An unaligned load address above 16 MiB is rounded up to the load alignment (2 MiB).
    r, initrd = bp.boot_multiboot(h, "console=ttyS0 nokaslr", "entry=32 load=0x1100000", cpu="max")
    bp.expect_handover(r, "console=ttyS0 nokaslr", initrd, 512)
    if bp.placement(r)[0] != 18 * MIB:
        r.fail(f"loaded at 0x1100000, the kernel proper runs at {bp.placement(r)[0]:#x}, not 0x1200000")

    # mem=512M in a 2 GiB guest; a memmap= reservation of 1 GiB from 64 MiB in a 1.5 GiB guest.
    reserved = (64 * MIB, 64 * MIB + 1024 * MIB)
    for cmdline, memory, ok in (
            ("console=ttyS0 mem=512M", 2048, lambda p: p + needed <= 512 * MIB),
            ("console=ttyS0 memmap=1G$0x4000000", 1536,
             lambda p: p + needed <= reserved[0] or p >= reserved[1])):
        for _ in range(3):
            r, initrd = bp.boot_multiboot(h, cmdline, "entry=32", cpu="max", memory=memory)
            bp.expect_handover(r, cmdline, initrd, memory)
            phys, _ = bp.placement(r)
            if not ok(phys):
                r.fail(f"{cmdline!r}: the kernel proper at {phys:#x} (+{needed:#x}) breaks the limit")


harness.main(test)
