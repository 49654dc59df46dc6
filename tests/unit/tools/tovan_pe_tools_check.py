#!/usr/bin/env python3
"""Standard PE tools accept the built tovan: llvm-readobj reads it as a PE32+ EFI application
with the expected header fields and sections, and sbsign signs it so that sbverify accepts it.

    tovan_pe_tools_check.py <tovan> <llvm-readobj>
"""
import os
import re
import struct
import subprocess
import sys
import tempfile


def fail(msg):
    print(f"tovan_pe_tools_check: {msg}", file=sys.stderr)
    sys.exit(1)


def run(args):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        fail(f"{' '.join(args)} failed ({p.returncode}):\n{p.stdout}")
    return p.stdout


def field(text, name):
    m = re.search(rf"^\s*{name}: (.+)$", text, re.M)
    if not m:
        fail(f"llvm-readobj shows no {name}")
    return m.group(1).strip()


def main():
    image, readobj = sys.argv[1], sys.argv[2]
    data = open(image, "rb").read()
    out = run([readobj, "--file-headers", "--sections", image])

    entry_in_file = struct.unpack_from("<I", data, 0x58 + 16)[0]
    data_vs, data_va = struct.unpack_from("<II", data, 0xf8 + 3 * 40 + 8)
    expected = {
        "Format": "COFF-x86-64",
        "Machine": "IMAGE_FILE_MACHINE_AMD64 (0x8664)",
        "Magic": "0x20B",
        "Subsystem": "IMAGE_SUBSYSTEM_EFI_APPLICATION (0xA)",
        "ImageBase": "0x0",
        "MajorImageVersion": "3",
        "MinorImageVersion": "0",
        "SectionAlignment": "4096",
        "FileAlignment": "512",
        "SizeOfHeaders": "4096",
        "SectionCount": "4",
        "OptionalHeaderSize": "160",
        "MajorLinkerVersion": "2",
        "MinorLinkerVersion": "20",
        "BaseOfCode": "0x5000",
        "AddressOfEntryPoint": f"0x{entry_in_file:X}",
        "SizeOfImage": str(data_va + data_vs),
    }
    for k, v in expected.items():
        got = field(out, k)
        if got != v:
            fail(f"{k} is {got!r}, expected {v!r}")
    if "IMAGE_DLL_CHARACTERISTICS_NX_COMPAT" not in out:
        fail("the image is not marked NX compatible")
    names = re.findall(r"^\s*Name: (\.\w+) ", out, re.M)
    if names != [".setup", ".compat", ".text", ".data"]:
        fail(f"sections are {names}")
    for name, va in ((".setup", 0x1000), (".compat", 0x4000), (".text", 0x5000)):
        block = out[out.index(f"Name: {name} "):]
        if field(block, "VirtualAddress") != f"0x{va:X}" or field(block, "PointerToRawData") != f"0x{va:X}":
            fail(f"{name} is not at 0x{va:x}")

    with tempfile.TemporaryDirectory() as d:
        key, cert, signed = (os.path.join(d, n) for n in ("key.pem", "cert.pem", "tovan.signed"))
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=tovan test key/",
             "-days", "1", "-keyout", key, "-out", cert])
        run(["sbsign", "--key", key, "--cert", cert, "--output", signed, image])
        run(["sbverify", "--cert", cert, signed])
        signed_data = open(signed, "rb").read()
        rva, size = struct.unpack_from("<II", signed_data, 0x58 + 112 + 4 * 8)
        if size == 0 or rva + size != len(signed_data):
            fail("the signed image has no certificate table at its end")
        # The signature covers the image: a changed byte in .text makes verification fail.
        tampered = bytearray(signed_data)
        tampered[0x5000 + 0x100] ^= 1
        bad = os.path.join(d, "tampered")
        open(bad, "wb").write(tampered)
        if subprocess.run(["sbverify", "--cert", cert, bad], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            fail("sbverify accepted a tampered image")
    print("tovan_pe_tools_check: llvm-readobj, sbsign and sbverify accept tovan")


main()
