"""A tovan whose compressed payload has flipped bytes (the PE is unsigned, so nothing else notices):
its EFI path reports the decompression failure, gives up with a load error and kelvarn-stub gets
control back and returns to the firmware, instead of hanging or jumping into garbage."""
import pathlib
import struct

import chain_common as cc
import harness


def corrupted_tovan(h):
    data = bytearray(h.build_file(cc.TOVAN, "tovan").read_bytes())
    setup_sectors = data[0x1F1] or 4
    protected_mode_start = (setup_sectors + 1) * 512
    offset, length = struct.unpack_from("<II", data, 0x248)
    start = protected_mode_start + offset
    # Well inside the zstd frame: past its header, before the checksum and size trailer.
    middle = start + length // 2
    for i in range(middle, middle + 64):
        data[i] ^= 0x5A
    out = h.path("tovan-corrupt.efi")
    with open(out, "wb") as f:
        f.write(data)
    return out


def test(h):
    image = h.assemble("corrupt.efi", [(".tovan", pathlib.Path(corrupted_tovan(h))),
                                       (".cmdline", "console=ttyS0"), (".initrd", b"x" * 100)])
    r = cc.boot_chain(h, image, stop_on=harness.OVMF_START_FAILED, linger=1.0)
    r.expect(r"EFI stub: WARNING: Decompression failed: ZSTD-compressed data is (probably )?corrupt",
             "the decompression failure was not reported")
    r.expect(r"EFI stub: ERROR: Failed to decompress kernel")
    r.expect(r"EFI stub: ERROR: efi_stub_entry\(\) failed!")
    r.expect_not(r"^KV kernel\.begin", "the kernel proper ran from a corrupt payload")
    m = r.search(harness.OVMF_START_FAILED)
    if not m:
        r.fail("the firmware did not get control back")
    if "Load Error" not in m.group("status"):
        r.fail(f"the firmware saw {m.group('status')!r}, expected a load error")


harness.main(test)
