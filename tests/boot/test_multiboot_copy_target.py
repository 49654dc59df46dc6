"""Where the boot-protocol path copies itself, seen through the multiboot test loader on both
entries:

1. An initrd on the first page boundary after the protected-mode part lies in the running
   image's zero-initialised data and boot stack: the boot stops with a message naming the initrd,
   before the kernel proper.
2. An initrd at 16 MiB + boot_memory_size - 256 KiB, with the image below 16 MiB: the loader kept
   it outside [load address, load address + boot_memory_size), the raise to 16 MiB meets it, and
   the region moves above it. The kernel proper gets the initrd's bytes intact.
3. A page whose header copy ends before load_alignment (a loader of an older protocol version):
   load_alignment and boot_memory_size are 0 there, and the image's own values decide.
4. On the 64-bit entry, a loader whose map leaves out its own tables' pages: what the loader maps
   is found from those tables, and a read of them that faults means "not mapped", not a stop."""
import bootproto_common as bp
import harness

MIB = bp.MIB
CMDLINE = "console=ttyS0 earlyprintk=serial nokaslr"


def boot_memory_size(h):
    data = h.build_file(bp.TOVAN_FILE, "tovan").read_bytes()
    return int.from_bytes(data[0x260:0x264], "little")


def test(h):
    top_initrd = 16 * MIB + boot_memory_size(h) - 256 * 1024
    for entry in ("32", "64"):
        why = "The initrd lies in the running image's memory"
        r, _ = bp.boot_multiboot(h, CMDLINE, f"entry={entry} initrd=after", cpu="max", stop_on=why,
                                 linger=1.0, timeout=60)
        if not r.stopped:
            r.fail(f"entry {entry}: the boot did not stop naming the initrd")
        r.expect(r"-- System halted")
        r.expect_not(r"KV kernel\.begin")

        # The default load address (2 MiB, above the loader's modules) is below 16 MiB.
        r, initrd = bp.boot_multiboot(h, CMDLINE, f"entry={entry} initrd={top_initrd:#x}", cpu="max")
        if int(r.value("loader.load_address"), 0) >= 16 * MIB:
            r.fail("the loader put the image at or above 16 MiB")
        if int(r.value("loader.initrd_address"), 0) != top_initrd:
            r.fail("the loader did not move the initrd")
        bp.expect_handover(r, CMDLINE, initrd, 512)
        # nokaslr: the kernel proper goes to the region's start, now above the initrd.
        phys, _ = bp.placement(r)
        if phys < top_initrd + len(initrd):
            r.fail(f"the kernel proper at {phys:#x} is not above the initrd")

        r, initrd = bp.boot_multiboot(h, CMDLINE, f"entry={entry} header_end=0x230", cpu="max")
        if int(r.value("loader.load_alignment"), 0) != 0 or int(r.value("loader.boot_memory_size"), 0) != 0:
            r.fail("the page holds load_alignment or boot_memory_size")
        bp.expect_handover(r, CMDLINE, initrd, 512)
        if bp.placement(r)[0] != 16 * MIB:
            r.fail(f"the kernel proper at {bp.placement(r)[0]:#x}, not at 16 MiB")

    r, initrd = bp.boot_multiboot(h, CMDLINE, "entry=64 tables_unmapped", cpu="max")
    if r.value("loader.tables_unmapped") != "1":
        r.fail("the loader did not leave its tables out of the map")
    bp.expect_handover(r, CMDLINE, initrd, 512)


harness.main(test)
