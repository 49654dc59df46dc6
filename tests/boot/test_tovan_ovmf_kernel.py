#!/usr/bin/env python3
"""OVMF's own loader starts tovan given with QEMU's -kernel: the firmware takes the file as a PE
application and enters image_entry_64, whose levelled message reaches the console."""
import harness

MESSAGE = r"EFI stub: ERROR: the kernel start from the PE entry is not built yet"


def test(h):
    image = h.build_file("boot-image/tovan", "tovan")
    r = h.boot(extra_args=["-kernel", str(image), "-append", "console=ttyS0"], stop_on=MESSAGE, timeout=240)
    r.expect(MESSAGE, "OVMF did not reach image_entry_64")
    # The level bytes are consumed by the logger, never printed.
    r.expect_not(r"\x01", "the message level leaked onto the console")


harness.main(test)
