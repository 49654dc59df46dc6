#!/usr/bin/env python3
"""Checks images written by kelvarn-assemble with readers of our own choosing: llvm-readobj
(section table and contents) and sbsign/sbverify (the signed hash covers
the layout, so a signature that verifies means the sections and headers are consistent).

Usage: assembled_image_check.py ASSEMBLER CXX LLD_LINK READOBJ
"""
import os
import re
import subprocess
import sys
import tempfile

ASSEMBLER, CXX, LLD_LINK, READOBJ = sys.argv[1:5]
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"

CARRIER_SOURCE = r"""
typedef unsigned long long u64;
extern "C" __attribute__((ms_abi)) u64 efi_main(void *image, void *st) { return 14; }
const char sbat[] __attribute__((section(".sbat"))) = "sbat,1\n";
"""


def run(*cmd, check=True):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and p.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    return p


def sections_of(path):
    out = run(READOBJ, "--file-headers", "--sections", path).stdout
    headers = {k: int(v, 0) for k, v in re.findall(r"^\s*(SectionAlignment|FileAlignment|SizeOfImage|SizeOfHeaders): (\S+)$", out, re.M)}
    secs = []
    for block in out.split("Section {")[1:]:
        f = dict(re.findall(r"^\s*(Name|VirtualSize|VirtualAddress|RawDataSize|PointerToRawData): (\S+)", block, re.M))
        secs.append((f["Name"], int(f["VirtualSize"], 0), int(f["VirtualAddress"], 0),
                     int(f["RawDataSize"], 0), int(f["PointerToRawData"], 0)))
    return headers, secs


def dump(path, name):
    """Contents of the (unique) section `name`, as llvm-readobj prints them."""
    out = run(READOBJ, "--hex-dump=" + name, path).stdout
    data = b""
    for line in out.splitlines():
        m = re.match(r"^0x[0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})", line.strip() + " ")
        if m:
            data += bytes.fromhex("".join(m.group(1).split()))
    return data


def check_layout(path, added):
    """`added`: [(name, bytes)] appended in this order after the carrier's sections."""
    headers, secs = sections_of(path)
    sa, fa = headers["SectionAlignment"], headers["FileAlignment"]
    tail = secs[len(secs) - len(added):]
    assert [s[0] for s in tail] == [n for n, _ in added], (tail, added)
    prev_mem_end = max(s[2] + max(s[1], s[3]) for s in secs[:len(secs) - len(added)])
    prev_file_end = max(s[4] + s[3] for s in secs[:len(secs) - len(added)])
    data = open(path, "rb").read()
    for (name, vsize, va, rsize, rptr), (_, contents) in zip(tail, added):
        assert va % sa == 0 and va >= prev_mem_end, (name, hex(va), hex(prev_mem_end))
        assert rptr % fa == 0 and rptr >= prev_file_end and rsize % fa == 0, (name, rptr, rsize)
        assert vsize == len(contents) and data[rptr:rptr + vsize] == contents, name
        prev_mem_end, prev_file_end = va + vsize, rptr + rsize
    assert headers["SizeOfImage"] == -(-prev_mem_end // sa) * sa, headers
    assert headers["SizeOfHeaders"] >= 0x188 and headers["SizeOfHeaders"] % fa == 0


def sign_and_verify(tmp, path):
    key = os.path.join(tmp, "key.pem")
    if not os.path.exists(key):
        run("openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", key)
    signed = path + ".signed"
    run("sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", signed, path)
    run("sbverify", "--cert", SNAKEOIL_CERT, signed)
    return signed


def main():
    passed = 0
    with tempfile.TemporaryDirectory(prefix="assemble-check-") as tmp:
        src = os.path.join(tmp, "carrier.cpp")
        open(src, "w").write(CARRIER_SOURCE)
        obj = os.path.join(tmp, "carrier.o")
        carrier = os.path.join(tmp, "carrier.efi")
        run(CXX, "--target=x86_64-unknown-windows", "-ffreestanding", "-O2", "-c", src, "-o", obj)
        run(LLD_LINK, "/nologo", "/subsystem:efi_application", "/entry:efi_main", "/nodefaultlib",
            "/machine:x64", f"/out:{carrier}", obj)

        def path(n):
            return os.path.join(tmp, n)

        # Base set and two profiles, contents from files and from text.
        tovan = bytes(range(256)) * 40 + b"\x01"
        open(path("tovan.bin"), "wb").write(tovan)
        open(path("p0"), "wb").write(b"ID=zero\n")
        added = [(".tovan", tovan), (".cmdline", b"quiet splash"), (".osrel", b"ID=kv\n"),
                 (".profile", b"ID=zero\n"), (".cmdline", b"p0"), (".dtbauto", b"\xd0\x0d\xfe\xed"),
                 (".profile", b"ID=one\n"), (".uname", b"1.2.3")]
        open(path("dtb.bin"), "wb").write(b"\xd0\x0d\xfe\xed")
        run(ASSEMBLER, "--stub", carrier, "--output", path("uki.efi"),
            "--section", ".tovan=" + path("tovan.bin"), "--text", ".cmdline=quiet splash",
            "--text=.osrel=ID=kv\n", "--profile=" + path("p0"), "--text", ".cmdline=p0",
            "--section", ".dtbauto=" + path("dtb.bin"), "--profile-text", "ID=one\n", "--text", ".uname=1.2.3")
        check_layout(path("uki.efi"), added)
        assert dump(path("uki.efi"), ".tovan") == tovan
        signed = sign_and_verify(tmp, path("uki.efi"))
        passed += 1

        # Re-assembling a signed image drops its signature and still verifies once re-signed.
        run(ASSEMBLER, "--stub", signed, "--output", path("again.efi"), "--text", ".pcrsig={}")
        p = run("sbverify", "--list", path("again.efi"), check=False)
        assert "No signature table present" in p.stdout + p.stderr, p
        sign_and_verify(tmp, path("again.efi"))
        passed += 1

        # Many sections: the headers must grow, and the result still reads and verifies.
        many = [(f".m{i}", f"section {i}".encode()) for i in range(40)]
        args = []
        for n, c in many:
            args += ["--text", f"{n}={c.decode()}"]
        run(ASSEMBLER, "--stub", carrier, "--output", path("many.efi"), *args)
        check_layout(path("many.efi"), many)
        assert sections_of(path("many.efi"))[0]["SizeOfHeaders"] > sections_of(carrier)[0]["SizeOfHeaders"]
        assert dump(path("many.efi"), ".m39") == b"section 39"
        sign_and_verify(tmp, path("many.efi"))
        passed += 1

        # Add-on: the carrier plus its sections, never a .tovan.
        run(ASSEMBLER, "--addon", "--stub", carrier, "--output", path("x.addon.efi"),
            "--text", ".cmdline=addon=1", "--section", ".initrd=" + path("p0"))
        _, secs = sections_of(path("x.addon.efi"))
        assert ".tovan" not in [s[0] for s in secs]
        check_layout(path("x.addon.efi"), [(".cmdline", b"addon=1"), (".initrd", b"ID=zero\n")])
        p = run(ASSEMBLER, "--addon", "--stub", carrier, "--output", path("bad.addon.efi"),
                "--section", ".tovan=" + path("tovan.bin"), check=False)
        assert p.returncode != 0 and ".tovan" in p.stderr and not os.path.exists(path("bad.addon.efi")), p
        passed += 1

        # Failures leave no output behind and say what is wrong.
        for args, text in [
            (["--text", ".cmdline=x", "--section", ".initrd=" + path("missing")], "cannot open"),
            (["--text", ".waytoolong=x"], "bad section name"),
            (["--profile", "--text", ".cmdline=x"], "a profile needs"),
        ]:
            p = run(ASSEMBLER, "--stub", carrier, "--output", path("fail.efi"), *args, check=False)
            assert p.returncode != 0 and text in p.stderr, (args, p.stderr)
            assert not os.path.exists(path("fail.efi"))
        p = run(ASSEMBLER, "--stub", path("tovan.bin"), "--output", path("fail.efi"), check=False)
        assert p.returncode == 1 and "no MZ header" in p.stderr and not os.path.exists(path("fail.efi")), p.stderr
        passed += 1
    print(f"{passed} passed, 0 failed")


if __name__ == "__main__":
    main()
