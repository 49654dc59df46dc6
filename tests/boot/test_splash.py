"""The stub shows the image's .splash picture centred on a black screen before it starts the
kernel image: the probe, told to wait, holds the screen while the test takes a screendump
through the QEMU monitor, and the test compares the picture's pixels at the centred position
and the background around it."""

import os
import socket
import struct
import threading
import time

import harness
import probe_report as pr

# Odd sizes, so that centring has to round down; pixel colours depend on both coordinates, so a
# picture upside down, mirrored or shifted by one does not match.
WIDTH, HEIGHT = 61, 37


def colour(x, y):
    """(red, green, blue) of picture pixel (x, y), y counted from the top."""
    return (x * 4 + 3) & 0xFF, (y * 6 + 1) & 0xFF, 0x80 | ((x * 3 + y * 5) & 0x7F)


def bmp24():
    """A 24-bit BMP of WIDTH x HEIGHT, rows bottom-up and padded to 4 bytes."""
    row_size = (WIDTH * 24 + 31) // 32 * 4
    rows = []
    for y in reversed(range(HEIGHT)):
        row = bytearray()
        for x in range(WIDTH):
            r, g, b = colour(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row.ljust(row_size, b"\xee")))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    offset = 14 + len(info)
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    return header + info + pixels


def read_ppm(path):
    """(width, height, rgb bytes) of a binary PPM (P6, maxval 255)."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1  # the single white-space character before the raster
    if fields[0] != b"P6" or fields[3] != b"255":
        raise harness.BootFailure(f"unexpected screendump format {fields}")
    width, height = int(fields[1]), int(fields[2])
    raster = data[pos:pos + width * height * 3]
    if len(raster) != width * height * 3:
        raise harness.BootFailure(f"screendump of {width}x{height} is short: {len(raster)} bytes")
    return width, height, raster


class Screendump(threading.Thread):
    """Waits for `line` in the serial log, then asks the monitor for a screendump."""

    def __init__(self, serial_log, monitor, line, ppm):
        super().__init__(daemon=True)
        self.serial_log, self.monitor, self.line, self.ppm = serial_log, monitor, line, ppm
        self.error = None
        self.done = threading.Event()

    def run(self):
        try:
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                if os.path.exists(self.serial_log):
                    with open(self.serial_log, "rb") as f:
                        if self.line in f.read():
                            break
                time.sleep(0.1)
            else:
                raise TimeoutError(f"{self.line!r} never appeared on the serial port")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(30)
                s.connect(self.monitor)
                self._until_prompt(s)
                s.sendall(f"screendump {self.ppm}\n".encode())
                self._until_prompt(s)
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            self.done.set()

    @staticmethod
    def _until_prompt(s):
        got = b""
        while not got.endswith(b"(qemu) "):
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError(f"monitor closed: {got!r}")
            got += chunk
        return got


def test(h):
    esp = h.esp()
    image = h.assemble("splash.efi", [(".tovan", pr.probe(h)), (".cmdline", "probe.wait=8"),
                                      (".splash", bmp24())])
    h.install_boot_efi(esp, image)

    monitor = h.path("monitor.sock")
    ppm = h.path("screen.ppm")
    shot = Screendump(h.path(f"boot{h._boots + 1}.serial.log"), monitor, b"KV probe.wait ", ppm)
    shot.start()
    r = h.boot(esp=esp, extra_args=["-monitor", f"unix:{monitor},server,nowait"])
    shot.done.wait(30)
    r.expect_exit(harness.EXIT_PASS)
    if r.value("done") != "ok":
        r.fail("the probe did not finish its report")
    if shot.error:
        r.fail(f"no screendump: {shot.error}")

    sw, sh, raster = read_ppm(ppm)
    x0, y0 = (sw - WIDTH) // 2, (sh - HEIGHT) // 2
    wrong = []
    for y in range(sh):
        for x in range(sw):
            inside = x0 <= x < x0 + WIDTH and y0 <= y < y0 + HEIGHT
            want = colour(x - x0, y - y0) if inside else (0, 0, 0)
            i = (y * sw + x) * 3
            got = tuple(raster[i:i + 3])
            if got != want:
                wrong.append((x, y, "picture" if inside else "background", got, want))
    if wrong:
        shown = "; ".join(f"({x},{y}) {where} {got} != {want}" for x, y, where, got, want in wrong[:8])
        r.fail(f"{len(wrong)} of {sw}x{sh} pixels differ (picture expected at {x0},{y0}): {shown}")


harness.main(test)
