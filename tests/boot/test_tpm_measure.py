"""With a TPM (swtpm) the stub measures its image into PCR 11 and the profile and passed command
line into PCR 12. The probe, started as the kernel image, reads PCRs 11-13 through the TPM and
hands over the TCG2 event log; the expected PCR 11 is computed here from the unified image file
itself (name event, then contents event, for every section present but .pcrsig), PCR 12 from the
profile number and the command line given on the shell's command line."""

import hashlib
import os
import shutil
import struct
import subprocess

import harness
import probe_report as pr
from tpm_common import EV_EVENT_TAG, EV_IPL, SHA256, extend_chain, parse_event_log, pcr, sha256, utf16z

# The unified image's section names, in the order the stub measures them.
SECTION_NAMES = [".tovan", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname",
                 ".sbat", ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids"]

PROFILE_TAG = 0x13AED6DB


def pe_sections(image):
    """(name, memory contents) of every section header in table order."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise AssertionError("not a PE image")
    n, opt_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 0x14)[0]
    table = pe + 0x18 + opt_size
    out = []
    for i in range(n):
        h = table + 40 * i
        name = image[h:h + 8].split(b"\0", 1)[0].decode("ascii", "replace")
        vsize, _vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", image, h + 8)
        data = image[raw_ptr:raw_ptr + min(vsize, raw_size)]
        out.append((name, data + bytes(vsize - len(data))))
    return out


def expected_pcr11_events(image, profile):
    """(name, contents) pairs the stub measures: the base sections (those before the first
    .profile) overlaid name by name by those of the given profile; first header wins in each."""
    headers = pe_sections(image)
    groups = [[]]
    for name, data in headers:
        if name == ".profile":
            groups.append([])
        groups[-1].append((name, data))
    base, profiles = groups[0], groups[1:]

    def lookup(group):
        found = {}
        for name, data in group:
            if name in SECTION_NAMES and name not in found:
                found[name] = data
        return found

    chosen = lookup(base)
    chosen.update(lookup(profiles[profile]))
    return [(name, chosen[name]) for name in SECTION_NAMES
            if name != ".pcrsig" and name in chosen and len(chosen[name]) > 0]


def test(h):
    cmdline = "console=ttyS0 probe.pcr=twelve"
    profile = 1
    uki = h.assemble("uki.efi",
                     [(".tovan", pr.probe(h)), (".osrel", "ID=kelvarn-test\n"), (".cmdline", "base.cmdline=1"),
                      (".uname", "6.1.0-test"), (".pcrsig", '{"sha256":[]}')],
                     profiles=[("ID=zero\n", []),
                               ("ID=one\nTITLE=Profile one\n", [(".cmdline", "profile.cmdline=1"),
                                                                (".pcrpkey", "public key")])])
    esp = h.esp()
    shutil.copyfile(uki, os.path.join(esp, "uki.efi"))
    r = h.run_in_shell([f"uki.efi @{profile} {cmdline}"], esp=esp, tpm=True)
    if r.report().get("done") != "ok":
        r.fail("the probe did not finish its report")
    text, _ = pr.load_options(r)
    if text != cmdline:
        r.fail(f"probe got load options {text!r}, expected {cmdline!r}")
    if r.value("tpm.protocol") != "1":
        r.fail("no TCG2 protocol under swtpm")

    # PCR 11 from the image file, by the measuring rules.
    with open(uki, "rb") as f:
        image = f.read()
    sections = expected_pcr11_events(image, profile)
    names = [n for n, _ in sections]
    for must in (".tovan", ".osrel", ".cmdline", ".uname", ".pcrpkey", ".profile"):
        if must not in names:
            raise AssertionError(f"test image lacks {must}: {names}")
    digests11 = []
    for name, data in sections:
        digests11 += [sha256(name.encode() + b"\0"), sha256(data)]
    if pcr(r, 11) != extend_chain(digests11):
        r.fail(f"PCR 11 {pcr(r, 11).hex()} differs from the value computed from the image sections {names}")

    # PCR 12: the profile number as a tagged event, then the passed command line.
    digests12 = [sha256(utf16z(str(profile))), sha256(utf16z(cmdline))]
    if pcr(r, 12) != extend_chain(digests12):
        r.fail(f"PCR 12 {pcr(r, 12).hex()} is not the profile and command-line chain")
    if pcr(r, 13) != bytes(32):
        r.fail("PCR 13 extended without system extensions")

    # The event log: the stub's events, in order, with the descriptions of their records.
    if r.value("tpm.log.truncated") != "0":
        r.fail("event log truncated")
    log = bytes.fromhex(r.value("tpm.log.hex"))
    events = parse_event_log(log)
    ev11 = [e for e in events if e[0] == 11]
    want11 = []
    for name, _ in sections:
        want11 += [(EV_IPL, utf16z(name))] * 2
    if [(t, d) for _, t, _, d in ev11] != want11:
        r.fail(f"PCR 11 events {[(t, d) for _, t, _, d in ev11]} differ from {want11}")
    if [e[2].get(SHA256) for e in ev11] != digests11:
        r.fail("PCR 11 event digests differ from the section hashes")

    ev12 = [e for e in events if e[0] == 12]
    tag = struct.pack("<II", PROFILE_TAG, len(utf16z(str(profile)))) + utf16z(str(profile))
    want12 = [(EV_EVENT_TAG, tag), (EV_IPL, utf16z(cmdline))]
    if [(t, d) for _, t, _, d in ev12] != want12:
        r.fail(f"PCR 12 events {[(t, d) for _, t, _, d in ev12]} differ from {want12}")
    if extend_chain([e[2][SHA256] for e in ev12]) != pcr(r, 12):
        r.fail("replaying the logged PCR 12 events does not give PCR 12")

    # tpm2_eventlog reads the saved log.
    path = h.path("eventlog.bin")
    with open(path, "wb") as f:
        f.write(log)
    p = subprocess.run(["tpm2_eventlog", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise AssertionError(f"tpm2_eventlog failed ({p.returncode}): {p.stderr.strip()}")
    if "PCRIndex: 11" not in p.stdout or "EV_EVENT_TAG" not in p.stdout:
        raise AssertionError("tpm2_eventlog output lacks the stub's events")

    # The stub says which PCRs it extended.
    if pr.status(r, "tpm.var.StubPcrKernelImage.status") != pr.EFI_SUCCESS:
        r.fail(f"StubPcrKernelImage not written: {r.value('tpm.var.StubPcrKernelImage.status')}")
    if bytes.fromhex(r.value("tpm.var.StubPcrKernelImage")) != utf16z("11"):
        r.fail(f"StubPcrKernelImage = {r.value('tpm.var.StubPcrKernelImage')}")
    for name in ("StubPcrInitRDSysExts", "StubPcrInitRDConfExts"):
        if pr.status(r, f"tpm.var.{name}.status") != pr.EFI_NOT_FOUND:
            r.fail(f"{name} written without the extension archives")


harness.main(test)
