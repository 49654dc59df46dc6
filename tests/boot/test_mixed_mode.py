#!/usr/bin/env python3
"""tovan on 32-bit UEFI firmware (OVMF IA32 on QEMU's 64-bit CPU), started by the tests' own
32-bit launcher (tests/launcher32) the two ways a 32-bit loader does:

1. through the 32-bit handover entry, with a boot-parameter page the launcher prepared from the
   file's boot header (command line and initrd filled in);
2. through the IA-32 PE entry of the .compat table, the image placed by the launcher, the initrd
   read by tovan's EFI stub from the initrd= option of its load options.

Each ends with the test kernel proper's verdict: "EL32" firmware information, the command line,
the initrd's SHA-256, an e820 map that fits -m, the memory-map and initrd configuration tables
found through the 32-bit system table, and the stub's descriptor-table copy intact (the kernel
proper runs on the appended 64-bit code descriptor; its stack and data descriptors still read as
flat data segments after every firmware call).

3. A processor without long mode: the PE entry returns EFI_UNSUPPORTED in its 32-bit form
   (0x80000003), which the launcher reports; the handover entry, called next, says so on the
   firmware's console and halts. Nothing else happens.
4. A firmware descriptor table too large to copy and extend (the launcher loads one of 64 KiB with
   the limits 0xffff, then 0xfff8): the same refusals, with the descriptor table's message."""

import hashlib

import chain_common as cc
import harness

MEMORY_MIB = 512
CMDLINE = "console=ttyS0 mixed.test=1"
CODE_64 = 0x00AF9B000000FFFF


def esp_for(h, mode, initrd):
    esp = h.esp()
    h.put(esp, "EFI/BOOT/BOOTIA32.EFI", h.build_file("tests/launcher32/launcher32.efi", "the 32-bit launcher"))
    h.put(esp, "tovan", h.build_file("boot-image/tovan", "tovan"))
    h.put(esp, "initrd", initrd)
    h.put(esp, "cmdline", CMDLINE)
    h.put(esp, "mode", mode)
    return esp


def check_descriptor_table(r):
    """The firmware's table (limit L as the launcher saw it) holds (L + 1) // 8 whole descriptors;
    the copy appends one, so its selector is their size and the new limit size + 7."""
    size = (int(r.value("launcher32.firmware_gdt_limit"), 0) + 1) & ~7
    limit = int(r.value("kernel.gdt_limit"))
    selectors = {}
    for v in r.values("kernel.selector"):
        name, selector, descriptor = v.split()
        selectors[name] = (int(selector), int(descriptor, 16))
    cs, code = selectors["cs"]
    if cs != size or limit != size + 7:
        r.fail(f"selector {cs:#x} and limit {limit:#x} after a firmware table of {size:#x} bytes")
    if code != CODE_64:
        r.fail(f"the appended code descriptor reads {code:#018x}")
    for name in ("ss", "ds"):
        selector, d = selectors[name]
        present, data, writable = d >> 47 & 1, (d >> 43 & 1) == 0 and (d >> 44 & 1), d >> 41 & 1
        if not (selector and present and data and writable):
            r.fail(f"the {name} descriptor {d:#018x} (selector {selector:#x}) is no longer a data segment")


def check_e820(r):
    """The e820 table in the firmware map's order (this firmware lists a low range last):
    no two entries overlap, usable memory adds up to most of the guest's RAM and none lies
    beyond it."""
    entries = sorted(cc.e820_entries(r))
    if int(r.value("kernel.e820_count")) != len(entries) or not entries:
        r.fail("e820 count and entries disagree")
    for (a, s, _), (b, _, _) in zip(entries, entries[1:]):
        if a + s > b:
            r.fail(f"e820 entries overlap at {b:#x}")
    ram = MEMORY_MIB << 20
    usable = [(a, s) for a, s, t in entries if t == cc.E820_USABLE]
    if not ram * 0.8 <= sum(s for _, s in usable) <= ram or any(a + s > ram for a, s in usable):
        r.fail(f"usable e820 memory does not fit a {MEMORY_MIB} MiB guest")


def check_kernel(r, initrd, cmdline_has, initrd_table):
    cc.expect_kernel_ok(r)
    if bytes.fromhex(r.value("kernel.firmware_signature")) != b"EL32":
        r.fail(f"firmware signature {r.value('kernel.firmware_signature')} is not EL32")
    line = cc.text_of(r, "kernel.cmdline")
    if cmdline_has not in line:
        r.fail(f"command line {line!r} lacks {cmdline_has!r}")
    if r.value("kernel.initrd_sha256") != hashlib.sha256(initrd).hexdigest():
        r.fail("the initrd the kernel proper received differs from the file")
    check_e820(r)
    tables = cc.config_tables(r)
    if cc.BOOT_MEMMAP_TABLE_GUID not in tables:
        r.fail("no memory-map configuration table in the 32-bit system table")
    # The stub publishes an initrd it loaded itself; a loader's initrd stays in the page only.
    if initrd_table and cc.INITRD_TABLE_GUID not in tables:
        r.fail("no initrd configuration table in the 32-bit system table")
    check_descriptor_table(r)


def test(h):
    initrd = cc.initrd_bytes(48 * 1024 + 3)
    handover = esp_for(h, "handover", initrd)
    pe = esp_for(h, "pe", initrd)
    no_long_mode = esp_for(h, "pe handover", initrd)
    large_table = esp_for(h, "gdt=0xffff pe gdt=0xfff8 pe handover", initrd)

    def boot(esp, cpu):
        return h.boot(esp=esp, firmware="ovmf32", cpu=cpu, memory=MEMORY_MIB, timeout=300)

    r_handover = boot(handover, "max")
    r_handover.expect(r"^KV launcher32\.handover_entry ", "the launcher did not reach the handover entry")
    check_kernel(r_handover, initrd, CMDLINE, initrd_table=False)
    if int(r_handover.value("kernel.loader_id")) != 0xFF:
        r_handover.fail("the loader's page was not the one the kernel proper received")

    r_pe = boot(pe, "max")
    r_pe.expect(r"^KV launcher32\.pe_entry ", "the launcher did not reach the PE entry")
    check_kernel(r_pe, initrd, CMDLINE + " initrd=\\initrd", initrd_table=True)

    def refused(esp, cpu, pe_calls, message, what):
        r = h.boot(esp=esp, firmware="ovmf32", cpu=cpu, memory=MEMORY_MIB, timeout=300, stop_on=message,
                   linger=0.5)
        if r.values("launcher32.pe_status") != ["0x80000003"] * pe_calls:
            r.fail(f"{what}: the PE entry returned {r.values('launcher32.pe_status')}")
        r.expect(r"^KV launcher32\.handover_entry ", "the launcher did not reach the handover entry")
        r.expect(message, f"{what}: the handover entry did not say why it stops")
        r.expect_not(r"^KV kernel\.begin", f"the kernel proper ran with {what}")
        return r

    refused(no_long_mode, "max,lm=off", 1, r"EFI stub: ERROR: This processor has no long mode \(64-bit mode\)",
            "a processor without long mode")
    r = refused(large_table, "max", 2, r"EFI stub: ERROR: Firmware descriptor table too large to extend",
                "a descriptor table of 64 KiB")
    if r.values("launcher32.gdt_limit") != ["0x0000ffff", "0x0000fff8"]:
        r.fail(f"the launcher loaded the limits {r.values('launcher32.gdt_limit')}")


harness.main(test)
