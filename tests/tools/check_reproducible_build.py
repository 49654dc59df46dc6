#!/usr/bin/env python3
"""Builds kelvarn-stub, tovan and kelvarn-assemble in two fresh build folders of different names,
a second apart, and checks that the two builds give the same bytes: the stub, tovan, and a unified
image and an add-on that each folder's own kelvarn-assemble writes from that folder's stub and
tovan (no time stamp, no build or output path in any of them).

    check_reproducible_build.py <source dir> <work dir> <cmake> <c compiler> <c++ compiler> <build type>
"""
import os
import shutil
import subprocess
import sys
import time

TARGETS = ["kelvarn-stub", "tovan-image", "kelvarn-assemble"]
CMDLINE = "console=ttyS0 root=/dev/vda1 quiet"
OSREL = 'NAME="Test System"\nID=test\nVERSION_ID=1\n'
ADDON_CMDLINE = "loglevel=7"


def run(args, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    if result.returncode != 0:
        sys.stdout.write(result.stdout.decode(errors="replace"))
        raise SystemExit("failed (%d): %s" % (result.returncode, " ".join(args)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def build(source, folder, cmake, cc, cxx, build_type):
    """Builds the three targets in `folder` and assembles with them; returns {name: bytes}."""
    shutil.rmtree(folder, ignore_errors=True)
    run([cmake, "-S", source, "-B", folder, "-G", "Ninja", "-DCMAKE_C_COMPILER=" + cc,
         "-DCMAKE_CXX_COMPILER=" + cxx, "-DCMAKE_BUILD_TYPE=" + build_type,
         "-DKELVARN_FUZZ=OFF", "-DKELVARN_BOOT_TESTS=OFF"])
    run([cmake, "--build", folder, "--parallel", "6", "--target"] + TARGETS)
    stub = os.path.join(folder, "src", "kelvarn-stub.efi")
    tovan = os.path.join(folder, "boot-image", "tovan")
    assemble = os.path.join(folder, "tools", "kelvarn-assemble")
    # Outputs named after the folder, written from a working directory inside it: a path of the
    # tool's own in the image would show up as a difference.
    out = os.path.join(folder, "out-" + os.path.basename(folder))
    os.makedirs(out)
    osrel = os.path.join(out, "os-release")
    with open(osrel, "w") as f:
        f.write(OSREL)
    image = os.path.join(out, "unified.efi")
    addon = os.path.join(out, "extra.addon.efi")
    run([assemble, "--stub", stub, "--output", image, "--section", ".tovan=" + tovan,
         "--text", ".cmdline=" + CMDLINE, "--section", ".osrel=" + osrel], cwd=out)
    run([assemble, "--addon", "--stub", stub, "--output", addon, "--text", ".cmdline=" + ADDON_CMDLINE],
        cwd=out)
    return {"kelvarn-stub.efi": read(stub), "tovan": read(tovan),
            "unified image": read(image), "add-on": read(addon)}


def first_difference(a, b):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return i
    return min(len(a), len(b))


def main():
    source, work, cmake, cc, cxx, build_type = sys.argv[1:7]
    first = build(source, os.path.join(work, "a"), cmake, cc, cxx, build_type)
    # Links and writes in another second would show a time stamp.
    time.sleep(1.1)
    second = build(source, os.path.join(work, "second-build-folder"), cmake, cc, cxx, build_type)
    failed = 0
    for name in first:
        a, b = first[name], second[name]
        if a != b:
            failed += 1
            differ = sum(1 for x, y in zip(a, b) if x != y)
            print("%s differs: %d and %d bytes, %d bytes differ, the first at 0x%x" %
                  (name, len(a), len(b), differ, first_difference(a, b)))
    # The assembled files carry the stub and tovan unchanged, so the comparison above covers them
    # only if they are really there.
    if first["tovan"] not in first["unified image"]:
        failed += 1
        print("the unified image does not carry tovan's bytes")
    if failed:
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("%d passed, 0 failed" % len(first))
    return 0


if __name__ == "__main__":
    sys.exit(main())
