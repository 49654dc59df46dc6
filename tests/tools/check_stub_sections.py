#!/usr/bin/env python3
"""Checks the stub image's own data sections: `.sbat` rows and the `.qzmagic` text."""
import struct
import sys


def sections(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "no PE signature"
    count = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    out = {}
    for i in range(count):
        name, vsize, _va, rsize, rptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        out[name.rstrip(b"\0").decode()] = data[rptr:rptr + min(vsize, rsize)]
    return out


def main():
    s = sections(sys.argv[1])
    assert s[".qzmagic"] == b"#### LoaderInfo: kelvarn-stub 257.13-1~zqv13u1 ####", s[".qzmagic"]
    rows = [r.split(",") for r in s[".sbat"].rstrip(b"\0").decode().splitlines()]
    assert [(r[0], r[1]) for r in rows] == [("sbat", "1"), ("kelvarn-stub", "1"),
                                             ("kelvarn-stub.ostrev", "1"), ("uki", "1")], rows
    assert all(len(r) == 6 for r in rows), rows
    assert rows[0][4] == "1" and rows[1][4] == "257" and rows[2][4] == "257.13-1~zqv13u1" and rows[3][4] == "1"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
