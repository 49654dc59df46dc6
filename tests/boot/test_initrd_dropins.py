"""Drop-in files beside the unified image and on the volume become generated cpio archives: the
probe, started as the kernel image, reads the initrd the stub serves over LoadFile2 and it must
equal the concatenation built here from the format rules (.ucode, .initrd, then the archives in
slot order, each padded to 4 bytes). With swtpm the archives' measurements into PCRs 12 and 13
must match their SHA-256 digests, the logged descriptions and the PCR variables."""

import hashlib
import os

import harness
import probe_report as pr
from tpm_common import EV_IPL, SHA256, extend_chain, parse_event_log, sha256, utf16z


def pad4(b):
    return b + bytes(-len(b) % 4)


TRAILER = (b"070701" + b"00000000" * 4 + b"00000001" + b"00000000" * 6 + b"0000000B" + b"00000000"
           + b"TRAILER!!!\0" + bytes(3))


class Newc:
    """A "newc" archive as the kernel unpacks it: uid, gid, mtime 0, nlink 1, no checksum."""

    def __init__(self):
        self.out = b""
        self.inode = 1

    def entry(self, name, mode, data=b""):
        fields = [self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        self.inode += 1
        header = b"070701" + b"".join(b"%08x" % f for f in fields)
        self.out = pad4(pad4(self.out + header + name.encode() + b"\0") + data)
        return self

    def prefix(self, path, mode):
        parts = path.split("/")
        for i in range(1, len(parts)):
            self.entry("/".join(parts[:i]), 0o40555)
        return self.entry(path, 0o40000 | mode)

    def finish(self):
        return self.out + TRAILER


def dropin_archive(files, target, dir_mode, file_mode):
    """files: {name: bytes} already filtered; packed in code-unit order."""
    a = Newc().prefix(target, dir_mode)
    for name in sorted(files, key=lambda n: n.encode("utf-16-be")):
        a.entry(f"{target}/{name}", 0o100000 | file_mode, files[name])
    return a.finish()


def one_file_archive(name, data):
    return Newc().prefix(".extra", 0o555).entry(f".extra/{name}", 0o100444, data).finish()


def test(h):
    ucode, base_initrd = b"UCODE", b"base-initrd"
    osrel = b"ID=kelvarn-test\n"
    pcrsig = b'{"sha256":[]}'
    uki = h.assemble("uki.efi", [(".tovan", pr.probe(h)), (".cmdline", "console=ttyS0"), (".osrel", osrel),
                                 (".pcrsig", pcrsig), (".initrd", base_initrd), (".ucode", ucode)])
    esp = h.esp()
    h.install_boot_efi(esp, uki)

    dropin = "EFI/BOOT/BOOTX64.EFI.extra.d/"
    sysext_image = os.urandom(70_001)
    files = {
        "a.cred": b"credential a\n",
        "B.cred": b"credential B",
        ".hidden.cred": b"never packed",
        "note.txt": b"not a credential",
        "base.raw": sysext_image,
        "etc.confext.raw": b"configuration extension",
    }
    for name, data in files.items():
        h.put(esp, dropin + name, data)
    global_files = {"g1.cred": b"global one", "G2.CRED": b"global two!"}
    for name, data in global_files.items():
        h.put(esp, "loader/credentials/" + name, data)

    archives = [
        ("Credentials initrd", 12,
         dropin_archive({"a.cred": files["a.cred"], "B.cred": files["B.cred"]}, ".extra/credentials", 0o500, 0o400)),
        ("Global credentials initrd", 12, dropin_archive(global_files, ".extra/global_credentials", 0o500, 0o400)),
        ("System extension initrd", 13, dropin_archive({"base.raw": sysext_image}, ".extra/sysext", 0o555, 0o444)),
        ("Configuration extension initrd", 12,
         dropin_archive({"etc.confext.raw": files["etc.confext.raw"]}, ".extra/confext", 0o555, 0o444)),
    ]
    embedded = [one_file_archive("tpm2-pcr-signature.json", pcrsig), one_file_archive("os-release", osrel)]
    expected = b"".join(pad4(p) for p in [ucode, base_initrd] + [a for _, _, a in archives] + embedded)

    r = h.boot(esp=esp, tpm=True)
    r.expect_exit(harness.EXIT_PASS)
    if r.value("done") != "ok":
        r.fail("the probe did not finish its report")

    if pr.status(r, "initrd.read_status") != pr.EFI_SUCCESS:
        r.fail(f"initrd not read: {r.value('initrd.read_status')}")
    if int(r.value("initrd.size")) != len(expected):
        r.fail(f"initrd is {r.value('initrd.size')} bytes, expected {len(expected)}")
    if r.value("initrd.sha256") != hashlib.sha256(expected).hexdigest():
        r.fail("initrd differs from .ucode, .initrd and the generated archives in slot order")

    if r.value("tpm.protocol") != "1":
        r.fail("no TCG2 protocol under swtpm")
    log = bytes.fromhex(r.value("tpm.log.hex"))
    events = parse_event_log(log)
    for pcr_index in (12, 13):
        want = [(EV_IPL, utf16z(d), sha256(a)) for d, p, a in archives if p == pcr_index]
        got = [(t, d, dg.get(SHA256)) for p, t, dg, d in events if p == pcr_index]
        if got != want:
            r.fail(f"PCR {pcr_index} events {[(t, d) for t, d, _ in got]} differ from the archives' "
                   f"{[(t, d) for t, d, _ in want]} (or their digests differ)")
        value = bytes.fromhex(r.value(f"tpm.pcr.{pcr_index}"))
        if value != extend_chain([dg for _, _, dg in want]):
            r.fail(f"PCR {pcr_index} is not the chain of the archives' digests")

    for name, value in (("StubPcrKernelParameters", "12"), ("StubPcrInitRDSysExts", "13"),
                        ("StubPcrInitRDConfExts", "12")):
        if pr.status(r, f"tpm.var.{name}.status") != pr.EFI_SUCCESS:
            r.fail(f"{name} not written: {r.value(f'tpm.var.{name}.status')}")
        if bytes.fromhex(r.value(f"tpm.var.{name}")) != utf16z(value):
            r.fail(f"{name} = {r.value(f'tpm.var.{name}')}, expected {value!r}")


harness.main(test)
