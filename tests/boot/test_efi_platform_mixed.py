"""The platform-state steps of tovan's EFI path on 32-bit firmware (OVMF IA32 on QEMU's 64-bit
CPU, tovan started through its IA-32 PE entry by the tests' 32-bit launcher): the secure-boot
byte, the framebuffer of the standard VGA, the option-ROM node of a network card, the merged
seed table from a virtio RNG, the TPM event-log copy (swtpm) and the bus-master bit of a PCI
bridge with efi=disable_early_pci_dma come out as on 64-bit firmware, read through the IA-32
layouts of every protocol involved. A second boot lists the graphics modes and waits the 10 s for
a key through the 32-bit timer, event and console-input calls."""
import hashlib

import chain_common as cc
import harness
from tpm_common import SHA256, extend_chain, parse_event_log

ROM = "/usr/lib/ipxe/qemu/efi-e1000.rom"
DEVICES = ["-device", "virtio-rng-pci", "-device", f"e1000,romfile={ROM}",
           "-device", "pcie-root-port,id=rp1,chassis=1", "-device", "virtio-net-pci,bus=rp1,romfile="]
CMDLINE = "console=ttyS0 efi=disable_early_pci_dma video=efifb:800x600"


def esp_with(h, cmdline):
    esp = h.esp()
    h.put(esp, "EFI/BOOT/BOOTIA32.EFI", h.build_file("tests/launcher32/launcher32.efi", "the 32-bit launcher"))
    h.put(esp, "tovan", h.build_file("boot-image/tovan", "tovan"))
    h.put(esp, "initrd", cc.initrd_bytes(4096))
    h.put(esp, "cmdline", cmdline)
    h.put(esp, "mode", "pe")
    return esp


def test(h):
    r = h.boot(esp=esp_with(h, CMDLINE), firmware="ovmf32", cpu="max", extra_args=DEVICES, tpm=True, timeout=300)
    cc.expect_kernel_ok(r)
    if bytes.fromhex(r.value("kernel.firmware_signature")) != b"EL32":
        r.fail("not started on 32-bit firmware")
    if r.value("kernel.secure_boot") not in ("2", "3"):
        r.fail(f"secure_boot_byte {r.value('kernel.secure_boot')}: the variables were not read")
    if int(r.value("kernel.display_kind")) != 0x70 or (r.value("kernel.fb_width"), r.value("kernel.fb_height")) != ("800", "600"):
        r.fail("no 800x600 framebuffer described")
    if int(r.value("kernel.fb_line_bytes")) < 3200 or int(r.value("kernel.fb_base"), 0) == 0:
        r.fail("framebuffer line length or base missing")

    with open(ROM, "rb") as f:
        rom = f.read()
    cards = [v.split() for v in r.values("kernel.pci_rom") if v.startswith("8086 100e ")]
    if len(cards) != 1 or cards[0][7] != hashlib.sha256(rom[:int(cards[0][6])]).hexdigest():
        r.fail(f"option-ROM nodes {r.values('kernel.pci_rom')} lack the card's ROM")

    if not r.values("kernel.seed_table_size") or int(r.value("kernel.seed_table_size")) < 32:
        r.fail("no seed table from the RNG protocol")
    if not int(r.value("kernel.boot_flags")) & 0x2:
        r.fail("boot_flags bit 1 clear")

    if r.value("kernel.tpm_log_format") != "2":
        r.fail("no crypto-agile event-log copy")
    events = parse_event_log(bytes.fromhex("".join(r.values("kernel.tpm_log"))))
    replay = extend_chain([d[SHA256] for p, _, d, _ in events if p == 9 and SHA256 in d])
    if replay.hex() != r.value("kernel.tpm.pcr9_sha256"):
        r.fail("the event-log copy's PCR 9 replay differs from the TPM")

    bridges = [v.split() for v in r.values("kernel.pci") if v.split()[3] == "0604"]
    if not bridges or any(int(b[4], 16) & 0x4 for b in bridges):
        r.fail(f"bridges {bridges} still bus masters")

    r = h.boot(esp=esp_with(h, "console=ttyS0 video=efifb:list"), firmware="ovmf32", cpu="max", timeout=300)
    cc.expect_kernel_ok(r)
    r.expect(r"^Mode +0 ", "no mode list")
    r.expect_not(r"Unable to read key", "the key wait failed on 32-bit firmware")
    waited = r.line_time(r"^KV kernel\.begin") - r.line_time(r"^Press any key")
    if not 9.5 <= waited < 19:
        r.fail(f"the list waited {waited:.1f} s, expected the 10 s time-out")


harness.main(test)
