"""Shared pieces of the boot tests that start the probe program as the kernel image."""

import os
import struct
import uuid

PROBE_EFI = "tests/probe/probe.efi"

EFI_SUCCESS = 0
EFI_UNSUPPORTED = (1 << 63) | 3
EFI_BUFFER_TOO_SMALL = (1 << 63) | 5
EFI_NOT_FOUND = (1 << 63) | 14


def probe(h):
    return h.build_file(PROBE_EFI, "probe program")


def vendor_media_path(guid):
    """A vendor media node with `guid`, then the end node, as the firmware lays them out."""
    return bytes([4, 3, 20, 0]) + uuid.UUID(guid).bytes_le + bytes([0x7F, 0xFF, 4, 0])


KERNEL_IMAGE_MEDIA_PATH = vendor_media_path("55c5d1f8-04cd-46b5-8a20-e56cbb3052d0")


def status(r, key):
    return int(r.value(key), 16)


def load_options(r):
    """The probe's load options as text (UCS-2 up to the first NUL) and their byte size."""
    size = int(r.value("load_options.size"))
    if r.value("load_options.present") != "1":
        return None, size
    raw = bytes.fromhex(r.value("load_options.hex"))
    text = raw.decode("utf-16-le")
    return text.split("\0", 1)[0], size
