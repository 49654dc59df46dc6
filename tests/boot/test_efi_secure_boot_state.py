"""The Secure Boot state tovan's EFI path hands the kernel proper in secure_boot_byte: 3 (enabled)
under the snakeoil-enrolled firmware, 2 (disabled) on plain OVMF; with efi=debug the enabled
state is also announced on the console."""
import chain_common as cc
import harness

CMDLINE = "console=ttyS0 efi=debug"
ENABLED_LINE = r"EFI stub: UEFI Secure Boot is enabled\."


def test(h):
    plain = cc.chain_image(h, CMDLINE, cc.initrd_bytes(4096), name="plain.efi")
    r = cc.boot_chain(h, plain)
    cc.expect_kernel_ok(r)
    if r.value("kernel.secure_boot") != "2":
        r.fail(f"secure_boot_byte {r.value('kernel.secure_boot')} on plain OVMF, expected 2")
    r.expect_not(ENABLED_LINE, "Secure Boot announced on plain OVMF")

    signed = cc.chain_image(h, CMDLINE, cc.initrd_bytes(4096), name="signed.efi", sign=True)
    r = cc.boot_chain(h, signed, secure_boot=True)
    cc.expect_kernel_ok(r)
    if r.value("kernel.secure_boot") != "3":
        r.fail(f"secure_boot_byte {r.value('kernel.secure_boot')} under Secure Boot, expected 3")
    r.expect(ENABLED_LINE, "the enabled state was not announced")


harness.main(test)
