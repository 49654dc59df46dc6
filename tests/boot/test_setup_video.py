#!/usr/bin/env python3
"""The setup program's video step under SeaBIOS's VGA BIOS: the default request describes an
80x25 text screen; `vga=` numbers for 80x50 text and for a VESA mode (VBE 0x111, 640x480 with
16 bits per pixel, requested as 0x200 + 0x111) set the screen that screendump shows, and the
display information the test kernel receives matches it (for VESA: the framebuffer at the VGA
device's BAR 0)."""
import bios_common
import harness

CASES = [
    # vga= value, screendump size, expected kernel reports
    (None, (720, 400), {"video_mode_request": 0x0f00, "text_columns": 80, "text_rows": 25, "display_kind": 1,
                        "font_height": 16}),
    ("0x0f01", (720, 400), {"video_mode_request": 0x0f01, "text_columns": 80, "text_rows": 50, "display_kind": 1,
                            "font_height": 8}),
    ("0x311", (640, 480), {"video_mode_request": 0x311, "display_kind": 0x23, "fb_width": 640, "fb_height": 480,
                           "fb_bpp": 16, "fb_line_bytes": 1280}),
]


def test(h):
    for vga, size, want in CASES:
        append = "earlyprintk=serial console=ttyS0 kernel.hold_screen" + (f" vga={vga}" if vga else "")

        def look(monitor, wait):
            wait(r"^KV done ")
            shown = monitor.screendump_size(h.path(f"screen-{vga}.ppm"))
            bar = monitor.vga_bar0()
            monitor.quit()
            return shown, bar

        r = bios_common.boot(h, "seabios", "pc", append, script=look)
        bios_common.expect_verdict_held(r)
        shown, bar = r.script_value
        if tuple(shown) != size:
            r.fail(f"vga={vga}: screendump {shown[0]}x{shown[1]}, want {size[0]}x{size[1]}")
        for k, v in want.items():
            if int(r.value("kernel." + k)) != v:
                r.fail(f"vga={vga}: {k} is {r.value('kernel.' + k)}, want {v}")
        if "fb_width" in want and int(r.value("kernel.fb_base"), 16) != bar:
            r.fail(f"vga={vga}: framebuffer at {r.value('kernel.fb_base')}, the VGA BAR 0 at {bar:#x}")


harness.main(test)
