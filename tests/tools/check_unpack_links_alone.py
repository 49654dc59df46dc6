#!/usr/bin/env python3
"""Checks that the unpacking side links without the EFI stub.

tovan's unpacking side (boot-image/unpack) serves the boot-protocol path too, where there is no
EFI stub: none of its objects may take a symbol from an object of boot-image/efi-stub. The check
reads the symbol tables of the image's objects with llvm-nm and fails on every symbol that an
unpack/ object leaves undefined and an efi-stub/ object defines. Objects are told apart by the
folder of their source in the object's path (.../unpack/x.cpp.o, .../efi-stub/y.cpp.o).

Usage: check_unpack_links_alone.py <llvm-nm> <object>... Prints every such symbol with the objects
that take it and exits 1 if there is any.
"""
import os
import subprocess
import sys


def symbols(nm, path):
    """(defined, undefined) global symbol names of one object."""
    out = subprocess.run([nm, "--extern-only", path], check=True, capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] in ("U", "w", "v"):
            undefined.add(fields[1])
        elif len(fields) == 3:
            defined.add(fields[2])
    return defined, undefined


def layer(path):
    parts = os.path.normpath(path).split(os.sep)
    for name in ("unpack", "efi-stub"):
        if name in parts[:-1]:
            return name
    return None


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    nm, objects = argv[1], argv[2:]
    efi_defined = set()
    unpack_takes = {}
    counts = {"unpack": 0, "efi-stub": 0}
    for path in objects:
        which = layer(path)
        if which is None:
            continue
        counts[which] += 1
        defined, undefined = symbols(nm, path)
        if which == "efi-stub":
            efi_defined |= defined
        else:
            for name in undefined:
                unpack_takes.setdefault(name, []).append(os.path.basename(path))
    if not counts["unpack"] or not counts["efi-stub"]:
        print(f"expected objects of both unpack/ and efi-stub/, got {counts}", file=sys.stderr)
        return 1
    breaches = sorted(name for name in unpack_takes if name in efi_defined)
    for name in breaches:
        print(f"{name}: defined in efi-stub/, taken by unpack/ {', '.join(sorted(unpack_takes[name]))}")
    if breaches:
        return 1
    print(f"{counts['unpack']} unpack/ objects take nothing from {counts['efi-stub']} efi-stub/ objects")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
