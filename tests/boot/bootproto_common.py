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
    args += list(kw.pop("extra_args", ()))
    kw.setdefault("timeout", 180)
    r = h.boot(firmware="seabios", extra_args=args, cpu=cpu, memory=memory, **kw)
    return r, initrd


def expect_handover(r, cmdline, initrd, memory_mib):
    """The kernel proper's verdict and what it received: command line, initrd, e820 table,
    relocated references, the ACPI root pointer and the random-placement flag."""
    cc.expect_kernel_ok(r)
    got = cc.text_of(r, "kernel.cmdline")
    if got != cmdline:
        r.fail(f"command line {got!r}, expected {cmdline!r}")
    if r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("the initrd the kernel proper received differs from the module")
    cc.check_e820(r, memory_mib)
    if r.value("kernel.reloc_check") != "pass":
        r.fail("relocation check of the kernel proper failed")
    # The test kernel checks the root pointer's signature and checksums itself.
    if int(r.value("kernel.rsdp_address"), 0) == 0 or r.value("kernel.rsdp_check") != "pass":
        r.fail("rsdp_address does not name a valid root pointer")
    random = "nokaslr" not in cmdline.split()
    if bool(int(r.value("kernel.boot_flags")) & 0x02) != random:
        r.fail(f"boot_flags_byte bit 1 is {'clear' if random else 'set'}")


def paging_levels(r):
    return int(r.value("kernel.paging_levels"))


KERNEL_ELF = "tests/kernel/test-kernel.elf"
MIB = 1 << 20


def kernel_buffer_size(h):
    """Bytes the unpacking reserves for the kernel proper: the larger of the decompressed length
    (tovan's size trailer) and the kernel proper's memory span, rounded up to 2 MiB."""
    data = h.build_file(TOVAN_FILE, "tovan").read_bytes()
    pm_start = (data[0x1F1] + 1) * 512
    off = int.from_bytes(data[0x248:0x24C], "little")
    length = int.from_bytes(data[0x24C:0x250], "little")
    out = int.from_bytes(data[pm_start + off + length - 4:pm_start + off + length], "little")
    elf = h.build_file(KERNEL_ELF, "the test kernel").read_bytes()
    phoff = int.from_bytes(elf[0x20:0x28], "little")
    phnum = int.from_bytes(elf[0x38:0x3A], "little")
    top = 0
    for i in range(phnum):
        ph = elf[phoff + 56 * i:phoff + 56 * (i + 1)]
        if int.from_bytes(ph[0:4], "little") == 1:
            paddr = int.from_bytes(ph[0x18:0x20], "little")
            memsz = int.from_bytes(ph[0x28:0x30], "little")
            top = max(top, paddr + memsz - 16 * MIB)
    size = max(out, top)
    return (size + 2 * MIB - 1) // (2 * MIB) * (2 * MIB)


def placement(r):
    """(physical address, virtual base) the kernel proper reports it runs at."""
    return int(r.value("kernel.load_address"), 0), int(r.value("kernel.virtual_base"), 0)


def check_placement_varies(r, boots):
    """Over several boots the 2 MiB-aligned physical address and the virtual base take at least
    two values each.

    How often a sound implementation fails this by chance: only when every boot lands on the same
    value. The callers boot four times, at least three of them with RDRAND (-cpu max), whose draws
    are uniform and independent; counting only those, the chance is at most 1 / S^2 for S values.
    In these 512 MiB guests the 6 MiB kernel buffer has about 220 physical slots (222-225 counted
    on the EFI path), at most 1 / 220^2 = 2.1e-5, and the virtual base about 500 values, 4e-6:
    together below 2.5e-5, one run in 40,000.
    """
    phys = {p for p, _ in boots}
    virt = {v for _, v in boots}
    if any(p % (2 * MIB) for p in phys) or any(v % (2 * MIB) for v in virt):
        r.fail(f"a placement is not 2 MiB-aligned: {sorted(map(hex, phys))} {sorted(map(hex, virt))}")
    if len(phys) < 2 or len(virt) < 2:
        r.fail(f"placement did not vary over {len(boots)} boots: physical {sorted(map(hex, phys))}, "
               f"virtual {sorted(map(hex, virt))}")


LAUNCHER = "tests/probe/bootproto-launcher.efi"


def boot_efi_launcher(h, cmdline, initrd=None, cpu=None, memory=512, **kw):
    """Boots tovan through the EFI test launcher under OVMF: it enters the 64-bit entry on the
    firmware's identity map after leaving boot services. Returns (result, initrd bytes)."""
    if initrd is None:
        initrd = cc.initrd_bytes(80 * 1024 + 9)
    esp = h.esp()
    h.install_boot_efi(esp, h.build_file(LAUNCHER, "the EFI test launcher"))
    h.put(esp, "tovan", h.build_file(TOVAN_FILE, "tovan"))
    h.put(esp, "cmdline.txt", cmdline)
    h.put(esp, "initrd.img", initrd)
    kw.setdefault("timeout", 240)
    r = h.boot(esp=esp, cpu=cpu, memory=memory, **kw)
    return r, initrd
