"""TPM helpers shared by the boot tests that run with swtpm: digests, PCR extension, the TCG2
event log as the probe hands it over, and PCR values from the probe's report."""

import hashlib
import struct

EV_EVENT_TAG = 6
EV_IPL = 13
SHA256 = 0x000B  # the TPM's algorithm ID for SHA-256


def sha256(b):
    return hashlib.sha256(b).digest()


def extend_chain(digests):
    """A SHA-256 PCR that starts at zero, extended by each digest in turn."""
    pcr = bytes(32)
    for d in digests:
        pcr = sha256(pcr + d)
    return pcr


def utf16z(text):
    return (text + "\0").encode("utf-16-le")


def parse_event_log(log):
    """Events of a crypto-agile TCG2 log: (pcr, type, {alg: digest}, data)."""
    size = struct.unpack_from("<I", log, 28)[0]
    id_event = log[32:32 + size]
    if not id_event.startswith(b"Spec ID Event03\0"):
        raise AssertionError("event log is not in the crypto-agile format")
    n_alg = struct.unpack_from("<I", id_event, 24)[0]
    sizes = dict(struct.unpack_from("<HH", id_event, 28 + 4 * i) for i in range(n_alg))
    events, p = [], 32 + size
    while p < len(log):
        pcr, etype, count = struct.unpack_from("<III", log, p)
        p += 12
        digests = {}
        for _ in range(count):
            alg = struct.unpack_from("<H", log, p)[0]
            digests[alg] = log[p + 2:p + 2 + sizes[alg]]
            p += 2 + sizes[alg]
        dsize = struct.unpack_from("<I", log, p)[0]
        events.append((pcr, etype, digests, log[p + 4:p + 4 + dsize]))
        p += 4 + dsize
    return events


def pcr(r, n):
    """PCR n's SHA-256 value as the probe read it (a failure when it could not)."""
    key = f"tpm.pcr.{n}"
    if not r.values(key):
        r.fail(f"PCR {n} not read: {r.report().get(key + '.error')}")
    return bytes.fromhex(r.value(key))
