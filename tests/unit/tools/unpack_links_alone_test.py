#!/usr/bin/env python3
"""The unpacking side's link check on small objects laid out as the image's are: a clean set
passes; a symbol taken from efi-stub/ directly, one taken through an object outside both folders,
and a weak unpack/ definition that efi-stub/ defines strongly each fail, naming the symbol.

Usage: unpack_links_alone_test.py <check script> <C compiler> <llvm-nm>"""
import os
import subprocess
import sys
import tempfile

CASES = [
    # (what, {object path: C source}, symbol the check must name, or None for a pass)
    ("clean", {"unpack/a.c": "int shared(void); int a(void) { return shared(); }",
               "headers/h.c": "int shared(void) { return 1; }",
               "efi-stub/e.c": "int a(void); int e(void) { return a(); }"}, None),
    ("one inline entity in both", {"unpack/a.c": "__attribute__((weak)) int tag = 1; int a(void) { return tag; }",
                                   "efi-stub/e.c": "__attribute__((weak)) int tag = 1; int e(void) { return tag; }"},
     None),
    ("direct", {"unpack/a.c": "int efi_only(void); int a(void) { return efi_only(); }",
                "efi-stub/e.c": "int efi_only(void) { return 2; }"}, "efi_only"),
    ("through a shared object", {"unpack/a.c": "int helper(void); int a(void) { return helper(); }",
                                 "headers/h.c": "int efi_only(void); int helper(void) { return efi_only(); }",
                                 "efi-stub/e.c": "int efi_only(void) { return 2; }"}, "efi_only"),
    ("weak here, strong there", {"unpack/a.c": "__attribute__((weak)) int answer(void) { return 0; }",
                                 "efi-stub/e.c": "int answer(void) { return 1; }"}, "answer"),
]


def main(check, cc, nm):
    failures = 0
    for what, sources, symbol in CASES:
        with tempfile.TemporaryDirectory() as root:
            objects = []
            for rel, text in sources.items():
                src = os.path.join(root, rel)
                os.makedirs(os.path.dirname(src), exist_ok=True)
                with open(src, "w") as f:
                    f.write(text + "\n")
                obj = src + ".o"
                subprocess.run([cc, "-c", "-O1", "-o", obj, src], check=True)
                objects.append(obj)
            r = subprocess.run([sys.executable, check, nm, *objects], capture_output=True, text=True)
            ok = r.returncode == 0 if symbol is None else (r.returncode == 1 and f"{symbol}:" in r.stdout)
            if not ok:
                failures += 1
                print(f"FAIL {what}: exit {r.returncode}\n{r.stdout}{r.stderr}")
            else:
                print(f"ok   {what}")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
