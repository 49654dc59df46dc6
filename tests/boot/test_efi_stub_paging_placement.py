"""The EFI path's paging depth and random placement: tovan started by OVMF's own loader
(-kernel) and from a unified image runs the kernel proper with 5-level paging on a processor with
LA57 (the stub switches after leaving boot services), with 4-level under "no5lvl" or without
LA57; over four boots its physical address and virtual base vary."""
import bootproto_common as bp
import chain_common as cc
import harness

APPEND = "console=ttyS0"


def boot_direct(h, append, cpu):
    image = h.build_file("boot-image/tovan", "tovan")
    r = h.boot(extra_args=["-kernel", str(image), "-append", append], cpu=cpu, timeout=300)
    cc.expect_kernel_ok(r)
    return r


def test(h):
    boots = []
    for cpu, append, levels in (("max", APPEND, 5), ("max", APPEND + " no5lvl", 4), ("qemu64", APPEND, 4),
                                ("max", APPEND, 5)):
        r = boot_direct(h, append, cpu)
        if bp.paging_levels(r) != levels:
            r.fail(f"-cpu {cpu} {append!r}: {bp.paging_levels(r)}-level paging, expected {levels}")
        if r.value("kernel.reloc_check") != "pass":
            r.fail("relocation check of the kernel proper failed")
        boots.append(bp.placement(r))
    bp.check_placement_varies(r, boots)

    # The unified image: kelvarn-stub starts tovan, whose EFI stub switches the depth.
    for cmdline, levels in ((APPEND, 5), (APPEND + " no5lvl", 4)):
        image = cc.chain_image(h, cmdline, cc.initrd_bytes(4096), name=f"chain{levels}.efi")
        r = cc.boot_chain(h, image, cpu="max")
        cc.expect_kernel_ok(r)
        if bp.paging_levels(r) != levels:
            r.fail(f"unified image {cmdline!r}: {bp.paging_levels(r)}-level paging, expected {levels}")


harness.main(test)
