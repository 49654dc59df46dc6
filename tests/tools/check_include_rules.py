#!/usr/bin/env python3
"""Checks two rules of the tree's includes.

1. No include climbs out of its folder: no included path has a ".." component. What several parts
   of the tree share is included by its own name, through the include directories of the build.
2. The shared layer (src/fundamental) depends on neither deliverable: each of its files includes
   only headers of src/fundamental and src/efi (by quotes) or of the system (by angle brackets),
   never a header of src/boot or boot-image.
3. The unpacking side (boot-image/unpack) depends on nothing above it: it includes headers of its
   own folder, of boot-image/headers, src/fundamental and src/efi, and of the zstd build, never a
   header of the EFI stub (boot-image/efi-stub), the setup program or the stub.

Usage: check_include_rules.py <source root>. Prints every breach as path:line and exits 1 if any.
"""
import os
import re
import sys

FOLDERS = ("src", "boot-image", "tools", "tests", "bench")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".S", ".s")
# `#include "x"`, `#include <x>`, `#include_next ...`, and the assembler's `.include "x"`.
INCLUDE = re.compile(r'^\s*(?:#\s*include(?:_next)?|\.include)\s*([<"])([^">]+)[">]')


def sources(root):
    for folder in FOLDERS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = sorted(d for d in dirnames if d != "corpus")
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2)


def headers_below(root, folder):
    names = set()
    for dirpath, _dirnames, filenames in os.walk(os.path.join(root, folder)):
        names.update(filenames)
    return names


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    fundamental = os.path.join(root, "src", "fundamental")
    shared = [fundamental, os.path.join(root, "src", "efi")]
    deliverable_headers = headers_below(root, os.path.join("src", "boot")) | headers_below(root, "boot-image")
    unpack = os.path.join(root, "boot-image", "unpack")
    below_unpack = (headers_below(root, os.path.join("boot-image", "unpack"))
                    | headers_below(root, os.path.join("boot-image", "headers"))
                    | headers_below(root, os.path.join("src", "fundamental"))
                    | headers_below(root, os.path.join("src", "efi")))
    above_unpack = (headers_below(root, os.path.join("boot-image", "efi-stub"))
                    | headers_below(root, os.path.join("boot-image", "setup"))
                    | headers_below(root, os.path.join("src", "boot"))) - below_unpack
    breaches = []
    checked = 0

    for path in sources(root):
        checked += 1
        rel = os.path.relpath(path, root)
        in_fundamental = os.path.dirname(path) == fundamental
        for number, kind, name in includes(path):
            where = f"{rel}:{number}"
            if ".." in name.replace("\\", "/").split("/"):
                breaches.append(f'{where}: includes "{name}", climbing out of its folder')
            if os.path.dirname(path) == unpack and os.path.basename(name) in above_unpack:
                breaches.append(f'{where}: includes "{name}", a header of a layer above the unpacking side')
            if not in_fundamental:
                continue
            if kind == '"' and not any(os.path.isfile(os.path.join(d, name)) for d in shared):
                breaches.append(f'{where}: includes "{name}", which is not a header of src/fundamental or src/efi')
            elif kind == "<" and os.path.basename(name) in deliverable_headers:
                breaches.append(f"{where}: includes <{name}>, a header of src/boot or boot-image")

    for b in breaches:
        print(b)
    print(f"{checked} files checked, {len(breaches)} breaches")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())
