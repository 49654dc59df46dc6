"""Shared pieces of the whole-chain boot tests: a unified image of kelvarn-stub with the built
tovan, a command line and an initrd, and checks of the test kernel proper's report."""

import hashlib
import os
import re

import harness

TOVAN = "boot-image/tovan.efi"
KERNEL_DONE = r"^KV done "
KERNEL_EXIT_PASS = 0x10

BOOT_MEMMAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
INITRD_TABLE_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"

E820_USABLE = 1


def initrd_bytes(size=300 * 1024 + 17):
    """Initrd contents that no two offsets share by chance."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(block.to_bytes(8, "little")).digest()
        block += 1
    return bytes(out[:size])


def chain_image(h, cmdline, initrd, name="chain.efi", sign=False):
    tovan = h.build_file(TOVAN, "tovan")
    image = h.assemble(name, [(".tovan", tovan), (".cmdline", cmdline), (".initrd", initrd)])
    return h.sign(image) if sign else image


def boot_chain(h, image, **kw):
    esp = h.esp()
    h.install_boot_efi(esp, image)
    kw.setdefault("timeout", 300)
    return h.boot(esp=esp, **kw)


def text_of(r, key):
    return bytes.fromhex(r.value(key)).decode("utf-8", "replace")


def expect_kernel_ok(r):
    """The kernel proper ran, checked what it could itself, and ended the boot."""
    r.expect(r"^KV kernel\.begin 1", "the kernel proper never reported")
    if r.value("done") != "ok":
        r.fail(f"the kernel proper's verdict is {r.value('done')!r}")
    r.expect_exit(KERNEL_EXIT_PASS)


def e820_entries(r):
    out = []
    for v in r.values("kernel.e820"):
        a, s, t = v.split()
        out.append((int(a, 0), int(s, 0), int(t)))
    return out


def check_e820(r, memory_mib):
    """Sorted, non-overlapping entries; usable memory adds up to most of the guest's RAM and none
    lies beyond it (QEMU puts RAM above 4 GiB only for guests larger than this)."""
    entries = e820_entries(r)
    if int(r.value("kernel.e820_count")) != len(entries) or not entries:
        r.fail("e820 count and entries disagree")
    for (a, s, _), (b, _, _) in zip(entries, entries[1:]):
        if a + s > b:
            r.fail(f"e820 entries overlap or are unsorted at {a:#x}")
    for (a, s, t), (b, _, u) in zip(entries, entries[1:]):
        if t == u and a + s == b:
            r.fail(f"adjacent e820 entries of type {t} at {b:#x} were not merged")
    ram = memory_mib << 20
    usable = sum(s for _, s, t in entries if t == E820_USABLE)
    if not ram * 0.8 <= usable <= ram:
        r.fail(f"usable e820 memory {usable:#x} does not fit a {memory_mib} MiB guest")
    if any(a + s > ram for a, s, t in entries if t == E820_USABLE):
        r.fail("usable e820 memory beyond the guest's RAM")


def config_tables(r):
    tables = {}
    for v in r.values("kernel.config_table"):
        guid, addr = v.split()
        tables.setdefault(guid, int(addr, 0))
    return tables
