"""The framebuffer tovan's EFI path describes for the kernel proper, with QEMU's standard VGA:
type 0x70 and the mode in force (width, height, 32 bpp, base, line length); the test pattern the
kernel proper draws from that description lies where a screen dump shows it;
video=efifb:WxH, mode=N and auto select the modes they name; video=efifb:list prints the mode
list and goes on by itself after 10 s without a key."""
import json
import os
import re
import socket
import threading
import time

import chain_common as cc
import harness

MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)")


def boot(h, video, **kw):
    image = h.build_file("boot-image/tovan", "tovan")
    append = "console=ttyS0" + (f" video=efifb:{video}" if video else "")
    r = h.boot(extra_args=["-kernel", str(image), "-append", append] + kw.pop("extra", []), timeout=300, **kw)
    return r


def expect_mode(r, width, height):
    cc.expect_kernel_ok(r)
    if int(r.value("kernel.display_kind")) != 0x70:
        r.fail(f"display kind {r.value('kernel.display_kind')}, expected 0x70")
    got = (int(r.value("kernel.fb_width")), int(r.value("kernel.fb_height")))
    if got != (width, height):
        r.fail(f"the framebuffer is {got[0]}x{got[1]}, expected {width}x{height}")
    if int(r.value("kernel.fb_bpp")) != 32:
        r.fail(f"{r.value('kernel.fb_bpp')} bits per pixel, expected 32")
    line = int(r.value("kernel.fb_line_bytes"))
    if line < width * 4 or int(r.value("kernel.fb_size")) != line * height:
        r.fail(f"line length {line} or size {r.value('kernel.fb_size')} do not fit {width}x{height}")
    if int(r.value("kernel.fb_base"), 0) == 0 or int(r.value("kernel.fb_caps")) & 1 == 0:
        r.fail("no framebuffer base or capability bit")


def mode_list(r):
    modes = {}
    for _, line in r.lines:
        m = MODE_LINE.search(line)
        if m:
            modes[int(m.group(1))] = (int(m.group(4)), int(m.group(5)), m.group(2) == "*", m.group(3) == "-")
    return modes


def qmp_when(sock_path, trigger, serial_path, commands):
    """Waits for `trigger` in the serial log, then sends the QMP commands."""
    deadline = time.monotonic() + 240
    while time.monotonic() < deadline:
        try:
            with open(serial_path, "rb") as f:
                if trigger in f.read():
                    break
        except FileNotFoundError:
            pass
        time.sleep(0.2)
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    f = s.makefile("rw")
    f.readline()
    for command in [{"execute": "qmp_capabilities"}] + commands:
        f.write(json.dumps(command) + "\n")
        f.flush()
        while "return" not in json.loads(f.readline()):
            pass
    s.close()


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4]
    return width, height, lambda x, y: tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3])


def test(h):
    # The mode list goes on at a key...
    sock = h.path("qmp.sock")
    serial = h.path(f"boot{h._boots + 1}.serial.log")
    key = [{"execute": "send-key", "arguments": {"keys": [{"type": "qcode", "data": "ret"}]}}]
    t = threading.Thread(target=qmp_when, args=(sock, b"Press any key", serial, key), daemon=True)
    t.start()
    r = boot(h, "list", extra=["-qmp", f"unix:{sock},server=on,wait=off"])
    t.join(30)
    waited = r.line_time(r"^KV kernel\.begin") - r.line_time(r"^Press any key")
    if waited > 8:
        r.fail(f"the list waited {waited:.1f} s although a key was sent")
    cc.expect_kernel_ok(r)

    # ... and by itself after 10 s without one.
    r = boot(h, "list")
    modes = mode_list(r)
    r.expect(r"^Available graphics modes are 0-(\d+)")
    r.expect(r"^Press any key to continue \(or wait 10 seconds\)")
    waited = r.line_time(r"^KV kernel\.begin") - r.line_time(r"^Press any key")
    if waited < 9.5:
        r.fail(f"the list went on after {waited:.1f} s without a key")
    current = [m for m, v in modes.items() if v[2]]
    if len(modes) < 3 or len(current) != 1:
        r.fail(f"mode list {modes} has no single current mode")
    width, height = modes[current[0]][:2]
    expect_mode(r, width, height)

    # The default mode, its pattern seen in a screen dump.
    sock = h.path("qmp2.sock")
    dump = h.path("screen.ppm")
    serial = h.path(f"boot{h._boots + 1}.serial.log")
    shot = [{"execute": "screendump", "arguments": {"filename": dump}}]
    t = threading.Thread(target=qmp_when, args=(sock, b"KV done", serial, shot), daemon=True)
    t.start()
    image = h.build_file("boot-image/tovan", "tovan")
    r = h.boot(extra_args=["-kernel", str(image), "-append", "console=ttyS0 kernel.hold_screen",
                           "-qmp", f"unix:{sock},server=on,wait=off"],
               timeout=300, stop_on=r"^KV done", linger=4.0)
    t.join(30)
    if r.value("done") != "ok" or r.value("kernel.fb_pattern") != "1":
        r.fail("the kernel proper did not draw its pattern")
    if not os.path.exists(dump):
        r.fail("no screen dump")
    w, hgt, pixel = read_ppm(dump)
    if (w, hgt) != (width, height):
        r.fail(f"the screen is {w}x{hgt}, the kernel proper was told {width}x{height}")
    for x, colour in ((16, (255, 0, 0)), (48, (0, 255, 0)), (80, (0, 0, 255)), (112, (255, 255, 255))):
        for y in (0, 16, 31):
            if pixel(x, y) != colour:
                r.fail(f"pixel {x},{y} is {pixel(x, y)}, expected {colour}")

    usable = {m: v for m, v in modes.items() if not v[3]}
    # A resolution, a mode number and the largest mode.
    expect_mode(boot(h, "1024x768"), 1024, 768)
    other = next(m for m, v in sorted(usable.items()) if not v[2] and v[:2] != (1024, 768))
    expect_mode(boot(h, f"mode={other}"), *usable[other][:2])
    largest = max(usable.values(), key=lambda v: v[0] * v[1])
    expect_mode(boot(h, "auto"), *largest[:2])


harness.main(test)
