"""PCI state from tovan's EFI path: a network card's option ROM reaches the kernel proper as one
type-3 extra-data node with the card's IDs and the ROM file's bytes; with
efi=disable_early_pci_dma the PCI bridge a device sits behind has its bus-master bit cleared
when the kernel proper reads its command register (ports 0xcf8/0xcfc), while the display keeps
its driver and framebuffer."""
import hashlib
import os

import chain_common as cc
import harness

ROM = "/usr/lib/ipxe/qemu/efi-e1000.rom"
DEVICES = ["-device", f"e1000,romfile={ROM}",
           "-device", "pcie-root-port,id=rp1,chassis=1",
           "-device", "virtio-net-pci,bus=rp1,romfile="]
PCI_BUS_MASTER = 0x4


def pci_functions(r):
    out = {}
    for v in r.values("kernel.pci"):
        bdf, vendor, device, class_word, command = v.split()
        out[bdf] = (int(vendor, 16), int(device, 16), int(class_word, 16), int(command, 16))
    return out


def bridges_with_devices(r):
    """Bridges (class 0x0604) on bus 0 of a guest whose only bridge is the root port."""
    functions = pci_functions(r)
    behind = any(not bdf.startswith("00:") for bdf in functions)
    return [(bdf, f) for bdf, f in functions.items() if f[2] == 0x0604] if behind else []


def boot(h, append):
    image = h.build_file("boot-image/tovan", "tovan")
    r = h.boot(extra_args=["-kernel", str(image), "-append", append] + DEVICES, timeout=300)
    cc.expect_kernel_ok(r)
    return r


def test(h):
    if not os.path.exists(ROM):
        raise harness.BootFailure(f"{ROM} is missing (ipxe-qemu)")
    with open(ROM, "rb") as f:
        rom = f.read()

    r = boot(h, "console=ttyS0")
    nodes = [v.split() for v in r.values("kernel.pci_rom")]
    cards = [n for n in nodes if n[0] == "8086" and n[1] == "100e"]
    if len(cards) != 1:
        r.fail(f"expected one option-ROM node of the e1000 card, got {nodes}")
    _, _, segment, bus, device, function, size, digest = cards[0]
    functions = pci_functions(r)
    location = f"{int(bus):02x}:{int(device):02x}.{int(function):x}"
    if functions.get(location, (0, 0))[:2] != (0x8086, 0x100e) or segment != "0":
        r.fail(f"the node's location {segment}/{location} is not the card's")
    size = int(size)
    if not 0 < size <= len(rom) or digest != hashlib.sha256(rom[:size]).hexdigest():
        r.fail(f"the node's {size} ROM bytes are not the ROM file's")
    bridges = bridges_with_devices(r)
    if not bridges or not all(f[3] & PCI_BUS_MASTER for _, f in bridges):
        r.fail(f"without the option the root port should be a bus master: {bridges}")

    r = boot(h, "console=ttyS0 efi=disable_early_pci_dma")
    bridges = bridges_with_devices(r)
    if not bridges:
        r.fail("no PCI bridge with a device behind it")
    for bdf, f in bridges:
        if f[3] & PCI_BUS_MASTER:
            r.fail(f"bridge {bdf} is still a bus master (command {f[3]:#06x})")
    if int(r.value("kernel.display_kind")) != 0x70 or r.value("kernel.fb_pattern") != "1":
        r.fail("the display lost its framebuffer")
    vga = [f for f in pci_functions(r).values() if f[2] == 0x0300]
    if not vga or not vga[0][3] & 0x2:
        r.fail("the display controller's memory decoding was switched off")


harness.main(test)
