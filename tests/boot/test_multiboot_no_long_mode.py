"""A processor without long mode, entering through the 32-bit entry: tovan halts before it
touches the target region of its copy. The test reads the halted state through QEMU's monitor
(QMP): the processor sits in a halt inside the entry code, and the page-table area of the target
region, where the entry would build its first tables, is still all zero."""
import json
import os
import socket
import threading
import time

import bootproto_common as bp
import harness


class Qmp:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.buf = b""
        self._read()  # greeting
        self.execute("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("QMP closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, **arguments):
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = self._read()
            if "return" in reply or "error" in reply:
                return reply

    def hmp(self, line):
        return self.execute("human-monitor-command", **{"command-line": line}).get("return", "")


def xp_words(qmp, address, count):
    words = []
    for line in qmp.hmp(f"xp /{count}gx {address:#x}").splitlines():
        words += [int(w, 16) for w in line.split(":", 1)[1].split()]
    return words


def test(h):
    data = h.build_file(bp.TOVAN_FILE, "tovan").read_bytes()
    pm_start = (data[0x1F1] + 1) * 512
    pe = int.from_bytes(data[0x3C:0x40], "little")
    extent = int.from_bytes(data[pe + 24 + 56:pe + 24 + 60], "little") - pm_start  # SizeOfImage
    boot_memory_size = int.from_bytes(data[0x260:0x264], "little")
    pgtable = 16 * bp.MIB + boot_memory_size - extent + extent - 33 * 4096  # target + page-table area

    sock = h.path("qmp.sock")
    serial = h.path(f"boot{h._boots + 1}.serial.log")
    seen = {}

    def inspect():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if os.path.exists(serial) and b"KV loader.entry 32" in open(serial, "rb").read():
                break
            time.sleep(0.1)
        time.sleep(2)  # let the entry run into its halt
        try:
            q = Qmp(sock)
            seen["registers"] = q.hmp("info registers")
            seen["tables"] = xp_words(q, pgtable, 6 * 512)
            seen["load"] = int(open(serial, "rb").read().split(b"KV loader.load_address ")[1].split()[0], 16)
            q.execute("quit")
        except (OSError, EOFError) as e:
            seen["error"] = repr(e)

    t = threading.Thread(target=inspect, daemon=True)
    t.start()
    r, _ = bp.boot_multiboot(h, "console=ttyS0", "entry=32", cpu="qemu32",
                             extra_args=["-qmp", f"unix:{sock},server=on,wait=off"], timeout=150)
    t.join(10)
    if "error" in seen or "registers" not in seen:
        r.fail(f"could not read the halted state: {seen.get('error')}")
    r.expect_not(r"^KV kernel\.begin", "the kernel proper ran on a processor without long mode")
    regs = seen["registers"]
    if "HLT=1" not in regs:
        r.fail(f"the processor is not halted:\n{regs}")
    eip = int(regs.split("EIP=")[1].split()[0], 16)
    if not seen["load"] <= eip < seen["load"] + 0x200:
        r.fail(f"halted at {eip:#x}, outside the 32-bit entry at {seen['load']:#x}")
    if any(seen["tables"]):
        r.fail("the target region's page-table area was written")


harness.main(test)
