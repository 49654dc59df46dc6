"""tovan started by the multiboot test loader with what a careless loader may leave behind:

1. CR0.TS set, on either entry: the entries switch SSE on for the decoder and clear TS with it,
   so the first SSE instruction does not raise #NM (no gate: the machine would reset).
2. CR4.LA57 set on the 32-bit entry (paging off): the entry builds 4-level tables and clears the
   bit before it turns paging on.
3. A boot-parameter page whose load_alignment is 3 or 0: the image copies itself by its own
   alignment and boot memory size, whatever the page holds, and boots."""
import bootproto_common as bp
import harness

CMDLINE = "console=ttyS0 earlyprintk=serial"
# Without random placement nothing else probes the floating-point unit (which clears TS on the
# way) before the decoder's first SSE instruction.
CMDLINE_TS = "console=ttyS0 nokaslr"


def test(h):
    for cpu, options in (("qemu64", "entry=64 ts"), ("max", "entry=64 levels=5 ts"), ("max", "entry=32 la57 ts")):
        r, initrd = bp.boot_multiboot(h, CMDLINE_TS, options, cpu=cpu)
        if int(r.value("loader.cr0_set"), 0) != 0x8:
            r.fail("the loader did not set CR0.TS")
        if "la57" in options.split() and int(r.value("loader.cr4_set"), 0) != 0x1000:
            r.fail("the loader did not set CR4.LA57")
        bp.expect_handover(r, CMDLINE_TS, initrd, 512)

    for options in ("entry=32 align=3", "entry=64 align=0"):
        r, initrd = bp.boot_multiboot(h, CMDLINE_TS, options, cpu="qemu64")
        bp.expect_handover(r, CMDLINE_TS, initrd, 512)
        r.expect_not(r"is not a power of two")


harness.main(test)
