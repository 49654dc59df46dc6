"""Shared pieces of the boot-protocol tests: tovan started by the project's own test loaders (the
multiboot loader under SeaBIOS, the EFI launcher under OVMF) and checks of the test kernel
proper's report."""

import hashlib
import os

import chain_common as cc
import harness

MBLOADER = "tests/mbloader/mbloader.elf"
TOVAN_FILE = "boot-image/tovan"


def qemu_module_path(path):
    """A path as one QEMU -initrd module name (commas doubled)."""
    return os.fspath(path).replace(",", ",,")


def boot_multiboot(h, cmdline, loader_options="", initrd=None, cpu=None, memory=512, **kw):
    """Boots tovan through the multiboot loader: tovan as the first module with `cmdline` as its
    string, `initrd` (bytes) as the second. Returns (result, initrd bytes)."""
    loader = h.build_file(MBLOADER, "the multiboot test loader")
    tovan = h.build_file(TOVAN_FILE, "tovan")
    if initrd is None:
        initrd = cc.initrd_bytes(96 * 1024 + 3)
    initrd_path = h.path(f"initrd{h._boots + 1}.img")
    with open(initrd_path, "wb") as f:
        f.write(initrd)
    if "," in cmdline:
        raise ValueError("a multiboot module string cannot hold a comma")
    modules = f"{qemu_module_path(tovan)} {cmdline},{qemu_module_path(initrd_path)}"
    args = ["-kernel", str(loader), "-initrd", modules]
    if loader_options:
        args += ["-append", loader_options]
    kw.setdefault("timeout", 180)
    r = h.boot(firmware="seabios", extra_args=args, cpu=cpu, memory=memory, **kw)
    return r, initrd


def expect_handover(r, cmdline, initrd, memory_mib):
    """The kernel proper's verdict and what it received: command line, initrd, e820 table and
    relocated references."""
    cc.expect_kernel_ok(r)
    got = cc.text_of(r, "kernel.cmdline")
    if got != cmdline:
        r.fail(f"command line {got!r}, expected {cmdline!r}")
    if r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("the initrd the kernel proper received differs from the module")
    cc.check_e820(r, memory_mib)
    if r.value("kernel.reloc_check") != "pass":
        r.fail("relocation check of the kernel proper failed")


def paging_levels(r):
    return int(r.value("kernel.paging_levels"))
