"""The random seed on the EFI system partition of a GPT disk: rewritten at every boot (32 new
bytes, then zeros, the size kept) and handed to the kernel image as a 32-byte random-seed table
that differs from the file."""

import os

import harness
import probe_report as pr

SEED_FILE = "loader/random-seed"
SEED_SIZE = 512
# The firmware's RNG protocol comes from a virtio RNG device.
RNG_DEVICE = ["-device", "virtio-rng-pci"]


def test(h):
    files = h.path("esp-files")
    os.makedirs(files)
    uki = h.assemble("uki.efi", [(".tovan", pr.probe(h)), (".cmdline", "console=ttyS0")])
    h.put(files, "EFI/BOOT/BOOTX64.EFI", uki)
    original = os.urandom(SEED_SIZE)
    h.put(files, SEED_FILE, original)
    disk, _, _ = h.gpt_disk([harness.Partition(size_mib=40, files=files)])

    heads = [original[:32]]
    for n in (1, 2):
        r = h.boot(disk=disk, extra_args=RNG_DEVICE)
        r.expect_exit(harness.EXIT_PASS)

        data = h.read_fat_file(disk, 1, SEED_FILE)
        if data is None:
            r.fail(f"boot {n}: the seed file cannot be read back")
        if len(data) != SEED_SIZE:
            r.fail(f"boot {n}: the seed file is {len(data)} bytes, expected {SEED_SIZE}")
        head, tail = data[:32], data[32:]
        if tail != bytes(len(tail)):
            r.fail(f"boot {n}: the seed file's tail is not zeroed")
        if head == bytes(32) or head in heads:
            r.fail(f"boot {n}: the seed file's first 32 bytes were not renewed: {head.hex()}")
        heads.append(head)

        if r.value("seed.table.present") != "1":
            r.fail(f"boot {n}: no random-seed table")
        if int(r.value("seed.table.size")) != 32:
            r.fail(f"boot {n}: the random-seed table holds {r.value('seed.table.size')} bytes, expected 32")
        table = bytes.fromhex(r.value("seed.table.seed"))
        if table == head or table == bytes(32):
            r.fail(f"boot {n}: the table's seed {table.hex()} is the file's or zero")


harness.main(test)
