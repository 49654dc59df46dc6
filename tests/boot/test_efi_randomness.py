"""Randomness on tovan's EFI path, in a unified image started from a GPT disk whose EFI system
partition holds a random-seed file (so kelvarn-stub installs its 32-byte seed table):
- with an RNG protocol (OVMF serves one for a virtio RNG device) the kernel proper's physical address
  and virtual base vary across five boots (at least three values each; see BOOTS), boot_flags bit 1
  is set, and the seed table arrives as 64 bytes: 32 fresh ones, then the 32 the unified image's
  stub installed (they change with every boot as the stub's seed does, and the stub's own 32-byte
  table is gone);
- nokaslr keeps both places fixed;
- without any RNG protocol (no virtio RNG; this OVMF offers none for RDRAND) and no system token,
  neither stub installs a seed table and tovan prints nothing about the seed."""
import os

import chain_common as cc
import harness

KERNEL_LINK_BASE = 0xffffffff81000000
RNG_DEVICE = ["-device", "virtio-rng-pci"]

# What randomness guarantees, and how often a sound implementation still fails the check. Each boot
# draws its physical slot and its virtual base uniformly and independently (the low and high
# halves of a seed from the RNG protocol). Asking for all different values fails by chance about
# once in 40 runs (a pair of four draws from ~220 slots coincides with probability ~6/220).
# Asking instead for at least DISTINCT different values among BOOTS draws from S values fails only
# when all draws fall on at most two values: probability (S + C(S, 2) * (2^5 - 2)) / S^5, about
# 15 / S^3. The 6 MiB kernel buffer has about 220 physical slots in this 512 MiB guest (222
# counted): 15 / 220^3 = 1.4e-6; the virtual base about 500 values: 1.2e-7. Together below 1.6e-6,
# one run in 600,000. The stub's half of the seed table is 32 random bytes: five boots repeat one
# with probability below 2^-250.
BOOTS = 5
DISTINCT = 3


def disk_with(h, name, cmdline):
    files = h.path(f"{name}-files")
    os.makedirs(files)
    tovan = h.build_file(cc.TOVAN, "tovan")
    uki = h.assemble(f"{name}.efi", [(".tovan", tovan), (".cmdline", cmdline)])
    h.put(files, "EFI/BOOT/BOOTX64.EFI", uki)
    h.put(files, "loader/random-seed", os.urandom(512))
    disk, _, _ = h.gpt_disk([harness.Partition(size_mib=40, files=files)], path=h.path(f"{name}.img"))
    return disk


def boot(h, disk, rng=True):
    r = h.boot(disk=disk, extra_args=RNG_DEVICE if rng else [], timeout=300)
    cc.expect_kernel_ok(r)
    if r.value("kernel.reloc_check") != "pass":
        r.fail("relocation check failed")
    return r


def places(r):
    return int(r.value("kernel.load_address"), 0), int(r.value("kernel.virtual_base"), 0)


def seed(r):
    if not r.values("kernel.seed_table_size"):
        r.fail("no seed table reached the kernel proper")
    return int(r.value("kernel.seed_table_size")), bytes.fromhex("".join(r.values("kernel.seed_table")))


def test(h):
    disk = disk_with(h, "random", "console=ttyS0")
    seen, tails = set(), set()
    for n in range(BOOTS):
        r = boot(h, disk)
        if not int(r.value("kernel.boot_flags")) & 0x2:
            r.fail("boot_flags bit 1 (random placement) is clear")
        seen.add(places(r))
        size, table = seed(r)
        if size != 64 or len(table) != 64:
            r.fail(f"the seed table holds {size} bytes, expected 64 (32 fresh, 32 from the stub)")
        if table[:32] == bytes(32) or table[32:] == bytes(32):
            r.fail(f"a half of the seed table is zero: {table.hex()}")
        tails.add(table[32:])
        r.expect_not(r"EFI stub: WARNING", "a seed warning with a working RNG protocol")
    physical = {p for p, _ in seen}
    virtual = {v for _, v in seen}
    if len(physical) < DISTINCT or len(virtual) < DISTINCT:
        r.fail(f"{BOOTS} boots gave physical places {sorted(map(hex, physical))} and virtual bases "
               f"{sorted(map(hex, virtual))}; expected at least {DISTINCT} of each")
    if len(tails) != BOOTS:
        r.fail("the stub's part of the seed table repeated across boots")

    fixed = disk_with(h, "fixed", "console=ttyS0 nokaslr")
    a = boot(h, fixed)
    b = boot(h, fixed)
    if places(a) != places(b) or places(a)[1] != KERNEL_LINK_BASE:
        a.fail(f"nokaslr places {places(a)} and {places(b)}; expected one fixed place at the link base")
    if int(a.value("kernel.boot_flags")) & 0x2:
        a.fail("nokaslr left boot_flags bit 1 set")

    r = boot(h, disk, rng=False)
    if r.values("kernel.seed_table_size"):
        r.fail("a seed table without any source of randomness")
    r.expect_not(r"EFI stub: WARNING", "a seed warning without an RNG protocol")


harness.main(test)
