"""tovan's decoder picks its code path at run time: OVMF's own loader starts tovan (QEMU's -kernel)
on a processor without BMI2 (qemu64, the plain SSE2 path) and on one with it (max: the BMI2
variants and the assembly Huffman loops), and the kernel proper runs relocated either way."""
import chain_common as cc
import harness


def test(h):
    image = h.build_file("boot-image/tovan", "tovan")
    for cpu in ("qemu64", "max"):
        r = h.boot(cpu=cpu, extra_args=["-kernel", str(image), "-append", "console=ttyS0 chain.direct=1"],
                   timeout=300)
        cc.expect_kernel_ok(r)
        if r.value("kernel.reloc_check") != "pass":
            r.fail(f"relocation check of the kernel proper failed on -cpu {cpu}")


harness.main(test)
