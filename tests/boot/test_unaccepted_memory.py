"""Unaccepted memory on a machine that has no platform to accept it (QEMU's TCG offers neither
TDX nor SEV-SNP): a launcher plays firmware that installed an unaccepted-memory table marking all
of the first 4 GiB, then starts tovan. On the EFI path a table of version 2 ends the start with
the stub's error; on the boot-protocol path a version-1 table marks the kernel proper's
destination, which cannot be accepted, so the unpacking code halts with its fatal message."""
import bootproto_common as bp
import chain_common as cc
import harness

LAUNCHER = "tests/probe/unaccepted-launcher.efi"
EFI_UNSUPPORTED = "0x8000000000000003"


def test(h):
    launcher = h.build_file(LAUNCHER, "the unaccepted-memory launcher")

    # EFI path: tovan started as a PE application by the launcher.
    esp = h.esp()
    h.install_boot_efi(esp, launcher)
    h.put(esp, "unaccepted.cfg", "2\n")
    h.put(esp, "EFI/next.efi", h.build_file(bp.TOVAN_FILE, "tovan"))
    r = h.boot(esp=esp, timeout=240)
    r.expect(r"^KV unaccepted\.install 0x0+$")
    r.expect(r"EFI stub: ERROR: Unknown version of unaccepted memory table",
             "a version-2 table must end the EFI start")
    r.expect(rf"^KV unaccepted\.start {EFI_UNSUPPORTED}$", "the start must fail with EFI_UNSUPPORTED")
    r.expect_not(r"^KV done ", "the kernel proper must not run")

    # Boot-protocol path: the EFI test launcher enters the 64-bit entry after the exit.
    esp = h.esp()
    h.install_boot_efi(esp, launcher)
    h.put(esp, "unaccepted.cfg", "1\n")
    h.put(esp, "EFI/next.efi", h.build_file(bp.LAUNCHER, "the EFI test launcher"))
    h.put(esp, "tovan", h.build_file(bp.TOVAN_FILE, "tovan"))
    h.put(esp, "cmdline.txt", "earlyprintk=ttyS0 console=ttyS0 root=/dev/vda")
    h.put(esp, "initrd.img", cc.initrd_bytes(4096))
    # The halt line ends without a newline, so the boot is stopped on the message before it.
    r = h.boot(esp=esp, timeout=240, stop_on=r"Cannot accept memory", linger=1.0)
    r.expect(r"^KV unaccepted\.install 0x0+$")
    r.expect(r"^Cannot accept memory: unknown platform$", "the marked destination must halt the start")
    if not r.stopped:
        r.fail("the boot went on past the fatal message")
    r.expect_not(r"^KV done ", "the kernel proper must not run")


harness.main(test)
