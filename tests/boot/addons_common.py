"""Pieces shared by the add-on boot tests: add-on images, the loader's refusal lines and the
initrd the kernel image is served."""

import hashlib
import re

import probe_report as pr

# The loader's lines carry its source position and function.
PREFIX = r"src/boot/addon\.cpp:\d+@load_addons: "

# What a firmware refusal reads like (status text of Access denied or Security violation).
REFUSED = r"(?:Access denied|Security violation)"


def addon(h, name, sections, sign=False):
    """An add-on image (the stub carrying the sections, no .tovan), signed when asked."""
    image = h.assemble(name, sections, addon=True)
    return h.sign(image) if sign else image


def uki(h, name, sections, sign=False):
    image = h.assemble(name, [(".tovan", pr.probe(h))] + list(sections))
    return h.sign(image) if sign else image


def refused_load(name, path):
    """The line for an add-on that LoadImage refused."""
    return (PREFIX + re.escape(f"Failed to read '{name}' from '{path}', ignoring: ") + REFUSED)


def pad4(b):
    return b + bytes(-len(b) % 4)


def joined_initrd(pieces):
    """The initrd the stub hands over: one piece as it is, several each padded to 4 bytes."""
    return pieces[0] if len(pieces) == 1 else b"".join(pad4(p) for p in pieces)


def expect_probe_ran(r):
    r.expect_exit()
    if r.value("done") != "ok":
        r.fail("the probe did not finish its report")


def expect_command_line(r, want):
    text, _ = pr.load_options(r)
    if text != want:
        r.fail(f"probe got load options {text!r}, expected {want!r}")


def expect_initrd(r, data):
    if pr.status(r, "initrd.read_status") != pr.EFI_SUCCESS:
        r.fail(f"no initrd served: {r.value('initrd.read_status')}")
    if int(r.value("initrd.size")) != len(data) or r.value("initrd.sha256") != hashlib.sha256(data).hexdigest():
        r.fail(f"initrd of {r.value('initrd.size')} bytes differs from the {len(data)} bytes expected")
