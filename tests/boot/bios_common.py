"""Boots of `tovan` by QEMU's own boot-protocol loader (-kernel/-initrd/-append) under SeaBIOS
or qboot: the 16-bit setup program runs first. Helpers for the test kernel's report, SeaBIOS's
debug console and the QEMU monitor (screen memory, screendump, sendkey) during a boot."""
import os
import re
import socket
import struct
import threading
import time

import harness

TOVAN = "boot-image/tovan"
QEMU_LOADER_ID = 0xB0
MACHINES = [("seabios", "pc"), ("seabios", "q35"), ("qboot", "q35")]


class Monitor:
    """QEMU's human monitor on a unix socket."""

    def __init__(self, path):
        self.path = path
        self.sock = None

    def connect(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.path)
                self.sock = s
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise harness.BootFailure(f"no QEMU monitor at {self.path}")
                time.sleep(0.1)
        self._read_prompt()

    def _read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return harness.clean(data.decode("utf-8", "replace"))

    def cmd(self, line):
        self.sock.sendall(line.encode() + b"\n")
        out = self._read_prompt()
        return out.split("\n", 1)[1] if "\n" in out else out

    def quit(self):
        """Ends QEMU (the boot then returns)."""
        self.sock.sendall(b"quit\n")
        try:
            while self.sock.recv(4096):  # QEMU closes the connection as it ends
                pass
        except OSError:
            pass

    def close(self):
        if self.sock:
            self.sock.close()

    def memory(self, address, length):
        """Bytes of guest physical memory (through xp)."""
        out = bytearray()
        text = self.cmd(f"xp /{length}bx {address:#x}")
        for line in text.splitlines():
            if ":" in line:
                out.extend(int(b, 16) for b in line.split(":", 1)[1].split())
        return bytes(out[:length])

    def text_screen(self, rows=25, columns=80, base=0xB8000):
        """The VGA text screen's characters, one string per row."""
        cells = self.memory(base, rows * columns * 2)
        chars = "".join(chr(c) if 32 <= c < 127 else " " for c in cells[0::2])
        return [chars[i:i + columns] for i in range(0, len(chars), columns)]

    def screendump_size(self, path):
        """(width, height) of the screen, from a screendump (PPM)."""
        reply = self.cmd(f"screendump {path}")
        for _ in range(50):
            if os.path.exists(path) and os.path.getsize(path) > 16:
                break
            time.sleep(0.1)
        else:
            raise harness.BootFailure(f"screendump wrote nothing: {reply.strip()}")
        with open(path, "rb") as f:
            m = re.match(rb"P6\s+(\d+)\s+(\d+)\s", f.read(32))
        if not m:
            raise harness.BootFailure("screendump is not a PPM picture")
        return int(m.group(1)), int(m.group(2))

    def vga_bar0(self):
        """The VGA device's BAR 0 (its framebuffer), from `info pci`."""
        text = self.cmd("info pci")
        for block in text.split("Bus "):
            if "VGA controller" in block:
                m = re.search(r"BAR0: 32 bit (?:prefetchable )?memory at (0x[0-9a-f]+)", block)
                if m:
                    return int(m.group(1), 16)
        raise harness.BootFailure("no VGA BAR 0 in `info pci`")

    def keys(self, text):
        names = {" ": "spc", "\n": "ret", "\b": "backspace"}
        for c in text:
            self.cmd("sendkey " + names.get(c, c))
            time.sleep(0.15)


def wait_for(path, pattern, timeout=120):
    """Waits until the serial log at `path` matches `pattern`; returns the cleaned text."""
    rx = re.compile(pattern, re.M)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                text = harness.clean(f.read().decode("utf-8", "replace"))
            if rx.search(text):
                return text
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    raise harness.BootFailure(f"serial output never showed /{pattern}/")


def boot(h, firmware="seabios", machine=None, append="", initrd=None, image=None, cpu=None, extra=(),
         script=None, debugcon=None, timeout=240, stop_on=None, linger=0.0, memory=512, allow_timeout=False):
    """Boots `tovan` (or `image`) with QEMU's -kernel. `script(monitor, wait)` runs during the
    boot with the monitor connected; wait(pattern) waits for serial output. `debugcon`: a
    file for the firmware's debug console (port 0x402)."""
    args = ["-kernel", os.fspath(image or h.build_file(TOVAN, "tovan")), "-append", append]
    if initrd:
        args += ["-initrd", os.fspath(initrd)]
    if machine:
        args += ["-machine", machine]
    if debugcon:
        args += ["-chardev", f"file,id=firmwarelog,path={debugcon}",
                 "-device", "isa-debugcon,iobase=0x402,chardev=firmwarelog"]
    args += list(extra)
    outcome = {}
    thread = None
    if script:
        n = h._boots + 1
        sock = h.path(f"boot{n}.monitor.sock")
        serial = h.path(f"boot{n}.serial.log")
        args += ["-monitor", f"unix:{sock},server=on,wait=off"]

        def run():
            m = Monitor(sock)
            try:
                m.connect()
                outcome["value"] = script(m, lambda pattern, t=120: wait_for(serial, pattern, t))
            except BaseException as e:  # handed to the test below
                outcome["error"] = e
            finally:
                outcome["done"] = True
                m.close()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
    try:
        r = h.boot(firmware=firmware, cpu=cpu, extra_args=args, timeout=timeout, stop_on=stop_on, linger=linger,
                   memory=memory, allow_timeout=allow_timeout)
    except harness.BootFailure as e:
        if "error" in outcome:  # the script's failure explains the boot's
            raise harness.BootFailure(f"{e}\n--- monitor script failed: {outcome['error']!r}") from outcome["error"]
        raise
    if thread:
        thread.join(30)
        if "error" in outcome:
            raise outcome["error"]
        r.script_value = outcome.get("value")
    return r


def report_e820(r):
    """The e820 table the test kernel received: [(address, size, type)]."""
    out = []
    for v in r.values("kernel.e820"):
        a, s, t = v.split()
        out.append((int(a, 16), int(s, 16), int(t)))
    return out


def seabios_e820(path):
    """The last e820 map SeaBIOS printed on its debug console: [(address, size, type)]."""
    with open(path, errors="replace") as f:
        text = f.read()
    maps = re.findall(r"e820 map has \d+ items:\n((?:\s+\d+: [0-9a-f]+ - [0-9a-f]+ = \d+.*\n)+)", text)
    if not maps:
        raise harness.BootFailure("SeaBIOS printed no e820 map")
    out = []
    for m in re.finditer(r"\d+: ([0-9a-f]+) - ([0-9a-f]+) = (\d+)", maps[-1]):
        a, e = int(m.group(1), 16), int(m.group(2), 16)
        out.append((a, e - a, int(m.group(3))))
    return out


def expect_verdict(r):
    r.expect(r"^KV done ok$", "the test kernel did not report success")
    r.expect_exit()


def expect_verdict_held(r):
    """The verdict of a kernel held by "kernel.hold_screen" (the test ended QEMU itself)."""
    r.expect(r"^KV done ok$", "the test kernel did not report success")
