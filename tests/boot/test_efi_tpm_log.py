"""The TPM event log on tovan's EFI path, with swtpm: the copy tovan installs as a configuration
table reaches the kernel proper, tpm2_eventlog parses it, its replay of PCRs 9, 11 and 12 equals
the PCR values the kernel proper reads from the TPM after the firmware is gone (12 has no
events with an embedded command line and stays zero), and it holds
the "Tovan initrd" event. MemoryOverwriteRequestControl is set to 1 only where the firmware has
the variable. None of the OVMF builds here creates it, so the kept variable store must not gain
one on a fresh store; a second boot (Secure Boot) starts from a store into which the test wrote the
variable (NV|BS|RT, one byte 0) and must find 01 there afterwards."""
import re
import shutil
import struct
import subprocess

import chain_common as cc
import harness
from tpm_common import SHA256, extend_chain, parse_event_log

MOR_NAME = "MemoryOverwriteRequestControl\0".encode("utf-16-le")
MOR_GUID = bytes.fromhex("be3909e2d432be41a150897f85d49829")   # e20939be-32d4-41be-a150-897f85d49829
VAR_ADDED = 0x3F
VAR_HEADER = 60


def variable_store_values(path, name, guid):
    """Data of every added instance of the variable in an OVMF variable store (authenticated
    headers: start 0x55aa, state, attributes, count, time, key index, name size, data size, GUID)."""
    with open(path, "rb") as f:
        store = f.read()
    out = []
    for m in re.finditer(re.escape(name), store):
        header = m.start() - 60
        if header < 0:
            continue
        start, state, _, _, _, _, _, name_size, data_size = struct.unpack_from("<HBBIQ16sIII", store, header)
        if start != 0x55AA or state != VAR_ADDED or name_size != len(name) or store[header + 44:header + 60] != guid:
            continue
        out.append(store[m.end():m.end() + data_size])
    return out


def add_variable(path, name, guid, attributes, data):
    """Appends a variable (header state added, no authentication data) after the last one in an
    OVMF variable store file: firmware volume header, store header, then 4-byte aligned records."""
    with open(path, "r+b") as f:
        store = bytearray(f.read())
        fv_header_size = struct.unpack_from("<H", store, 0x30)[0]
        store_size = struct.unpack_from("<I", store, fv_header_size + 16)[0]
        end = fv_header_size + store_size
        at = fv_header_size + 28
        while struct.unpack_from("<H", store, at)[0] == 0x55AA:
            name_size, data_size = struct.unpack_from("<II", store, at + 36)
            at = (at + VAR_HEADER + name_size + data_size + 3) & ~3
        record = struct.pack("<HBBIQ16sIII", 0x55AA, VAR_ADDED, 0, attributes, 0, bytes(16), 0,
                             len(name), len(data)) + guid + name + data
        assert at + len(record) <= end and store[at:at + len(record)] == b"\xff" * len(record)
        f.seek(at)
        f.write(record)


def test(h):
    image = cc.chain_image(h, "console=ttyS0 chain.tpm_log=1", cc.initrd_bytes(64 * 1024 + 1))
    r, vars_file = check_log(h, image)

    # The firmware lacks the variable: the stub must not create it.
    if variable_store_values(vars_file, MOR_NAME, MOR_GUID):
        r.fail("MemoryOverwriteRequestControl appeared in a store that had none")

    # The firmware has it (written into the store beforehand, 0): the stub arms it. The plain
    # build deletes the variable at start-up; the SMM build (Secure Boot) keeps it at 0 unless
    # something sets it, so this boot runs under Secure Boot.
    seeded = h.path("seeded.vars.fd")
    shutil.copyfile(harness.OVMF_SECURE_VARS, seeded)
    add_variable(seeded, MOR_NAME, MOR_GUID, 7, b"\x00")
    if variable_store_values(seeded, MOR_NAME, MOR_GUID) != [b"\x00"]:
        raise harness.BootFailure("the test could not write the variable into the store copy")
    signed = cc.chain_image(h, "console=ttyS0", cc.initrd_bytes(4096), name="signed.efi", sign=True)
    r = cc.boot_chain(h, signed, tpm=True, secure_boot=True, vars_file=seeded)
    cc.expect_kernel_ok(r)
    values = variable_store_values(seeded, MOR_NAME, MOR_GUID)
    if values != [b"\x01"]:
        r.fail(f"MemoryOverwriteRequestControl in the kept store is {[v.hex() for v in values]}, expected [01]")


def check_log(h, image):
    """Boots with a fresh, kept variable store and checks the log; gives the result and the store."""
    vars_file = h.path("kept.vars.fd")
    r = cc.boot_chain(h, image, tpm=True, vars_file=vars_file)
    cc.expect_kernel_ok(r)
    if r.value("kernel.tpm_log_format") != "2":
        r.fail(f"log format {r.value('kernel.tpm_log_format')}, expected 2 (crypto-agile)")
    log = bytes.fromhex("".join(r.values("kernel.tpm_log")))
    if len(log) != int(r.value("kernel.tpm_log_size")) or not log:
        r.fail("the log copy's size and bytes disagree")
    path = h.path("eventlog.bin")
    with open(path, "wb") as f:
        f.write(log)
    parsed = subprocess.run(["tpm2_eventlog", path], capture_output=True, text=True)
    if parsed.returncode != 0:
        r.fail(f"tpm2_eventlog refused the log: {parsed.stderr.strip()}")

    events = parse_event_log(log)
    for index, key in ((9, "kernel.tpm.pcr9_sha256"), (11, "kernel.tpm.pcr11_sha256"), (12, "kernel.tpm.pcr12_sha256")):
        replay = extend_chain([d[SHA256] for p, _, d, _ in events if p == index and SHA256 in d])
        if replay.hex() != r.value(key):
            r.fail(f"replay of PCR {index} is {replay.hex()}, the TPM holds {r.value(key)}")
        # tpm2_eventlog's own replay agrees (it lists only PCRs that have events).
        if replay == bytes(32):
            continue
        m = re.search(rf"sha256:\s*\n(?:\s+\d+\s*:\s*0x[0-9A-Fa-f]+\s*\n)*?\s+{index}\s*:\s*0x([0-9A-Fa-f]+)", parsed.stdout)
        if not m or m.group(1).lower() != replay.hex():
            r.fail(f"tpm2_eventlog's PCR {index} differs from the replay")
    if not any(p == 9 and b"Tovan initrd" in data for p, _, _, data in events):
        r.fail("no \"Tovan initrd\" event in PCR 9")
    return r, vars_file


harness.main(test)
