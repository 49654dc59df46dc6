#!/usr/bin/env python3
"""Checks that the unpacking side links without the EFI stub.

tovan's unpacking side (boot-image/unpack) serves the boot-protocol path too, where there is no
EFI stub: none of its objects may take a symbol from an object of boot-image/efi-stub. The check
reads the symbol tables of the image's objects with llvm-nm and fails on every symbol that an
unpack/ object, or an object outside both folders that an unpack/ object pulls in, leaves
undefined and an efi-stub/ object defines, and on every weak unpack/ definition that an efi-stub/
object defines strongly. Objects are told apart by the
folder of their source in the object's path (.../unpack/x.cpp.o, .../efi-stub/y.cpp.o).

Usage: check_unpack_links_alone.py <llvm-nm> <object>... Prints every such symbol with the objects
that take it and exits 1 if there is any.
"""
import os
import subprocess
import sys


def symbols(nm, path):
    """({defined name: weak}, {undefined names}) of one object's global symbols."""
    out = subprocess.run([nm, "--extern-only", path], check=True, capture_output=True, text=True).stdout
    defined, undefined = {}, set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] in ("U", "w", "v"):
            undefined.add(fields[1])
        elif len(fields) == 3:
            defined[fields[2]] = fields[1] in ("W", "V")  # name -> weak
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
    table = {path: symbols(nm, path) for path in objects}
    definers = {}
    for path, (defined, _) in table.items():
        for name in defined:
            definers.setdefault(name, []).append(path)
    counts = {"unpack": 0, "efi-stub": 0}
    for path in objects:
        which = layer(path)
        if which:
            counts[which] += 1
    if not counts["unpack"] or not counts["efi-stub"]:
        print(f"expected objects of both unpack/ and efi-stub/, got {counts}", file=sys.stderr)
        return 1
    # What the unpack/ objects pull in, through every object that is not the EFI stub's (the
    # shared headers' code, the entries): none of it may need a symbol only efi-stub/ gives.
    breaches = {}
    pending = [path for path in objects if layer(path) == "unpack"]
    pulled = set(pending)
    while pending:
        path = pending.pop()
        defined, undefined = table[path]
        for name in undefined:
            for definer in definers.get(name, []):
                if layer(definer) == "efi-stub":
                    breaches.setdefault(name, set()).add(os.path.basename(path))
                elif definer not in pulled:
                    pulled.add(definer)
                    pending.append(definer)
        # A weak definition here that the EFI stub defines strongly binds to the EFI stub's. (Weak
        # on both sides is one inline entity of a shared header, emitted where it is used.)
        if layer(path) == "unpack":
            for name, weak in defined.items():
                if weak and any(layer(d) == "efi-stub" and not table[d][0][name] for d in definers[name]):
                    breaches.setdefault(name, set()).add(os.path.basename(path))
    for name in sorted(breaches):
        print(f"{name}: defined in efi-stub/, taken by {', '.join(sorted(breaches[name]))}")
    if breaches:
        return 1
    print(f"{counts['unpack']} unpack/ objects (and the {len(pulled) - counts['unpack']} other objects they "
          f"pull in) take nothing from {counts['efi-stub']} efi-stub/ objects")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
