#!/usr/bin/env python3
"""Builds kelvarn-stub in two fresh build folders of different names, a second apart, and checks
that the two images are the same byte for byte (no time stamp, no build path in the image).

    check_stub_reproducible.py <source dir> <work dir> <cmake> <c compiler> <c++ compiler> <build type>
"""
import os
import shutil
import subprocess
import sys
import time


def build(source, folder, cmake, cc, cxx, build_type):
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([cmake, "-S", source, "-B", folder, "-G", "Ninja", "-DCMAKE_C_COMPILER=" + cc,
                    "-DCMAKE_CXX_COMPILER=" + cxx, "-DCMAKE_BUILD_TYPE=" + build_type,
                    "-DKELVARN_FUZZ=OFF", "-DKELVARN_BOOT_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", folder, "--target", "kelvarn-stub"], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(folder, "src", "kelvarn-stub.efi"), "rb") as f:
        return f.read()


def main():
    source, work, cmake, cc, cxx, build_type = sys.argv[1:7]
    first = build(source, os.path.join(work, "a"), cmake, cc, cxx, build_type)
    # A link in another second would show a time stamp in the headers.
    time.sleep(1.1)
    second = build(source, os.path.join(work, "second-build-folder"), cmake, cc, cxx, build_type)
    if first != second:
        differ = [i for i in range(min(len(first), len(second))) if first[i] != second[i]]
        print("the images differ: %d and %d bytes, %d bytes differ, the first at 0x%x" %
              (len(first), len(second), len(differ), differ[0] if differ else min(len(first), len(second))))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
