#!/usr/bin/env python3
"""A unified image without a .tovan section: the stub reports it, waits so that the line can
be read, and hands EFI_NOT_FOUND back to the firmware, which moves on to its next option."""
import os

import harness


def _source_line():
    """The line of the stub's source that logs the message: the prefix names it."""
    src = os.path.join(os.environ.get("KELVARN_SOURCE_DIR", "."), "src", "boot", "stub.cpp")
    for no, line in enumerate(open(src, encoding="utf-8"), 1):
        if '"Image lacks .tovan section."' in line:
            return no
    raise SystemExit("src/boot/stub.cpp no longer logs the message")


# The section lookup is a routine of its own inside the main flow; it logs the line.
MESSAGE = r"src/boot/stub\.cpp:%d@find_sections: Image lacks \.tovan section\." % _source_line()
# One logged line: the stub pauses 2.5 s before returning. The timestamps are those of the
# serial output reaching the host, so allow some slack below and keep well under the pause
# for four lines or more (10 s).
MIN_PAUSE, MAX_PAUSE = 2.0, 20.0


def test(h):
    image = h.assemble("no-tovan.efi", [(".cmdline", "console=ttyS0 quiet"), (".osrel", "ID=kelvarn\n")])
    r = h.run_efi(image, stop_on=harness.OVMF_START_FAILED, timeout=180)

    shown = r.line_time(MESSAGE)
    if shown is None:
        elsewhere = r.search(r"src/boot/\S+:\d+@\w+: Image lacks \.tovan section\.")
        if elsewhere:
            r.fail(f"the line comes with the wrong source position: {elsewhere.group(0)!r}, expected "
                   "src/boot/stub.cpp:<line>@find_sections: ...")
        r.fail("the stub did not report the missing .tovan section")
    # The line is the stub's only output: nothing else was logged before it.
    r.expect_not(r"src/boot/\S+:\d+@\w+: (?!Image lacks)")

    failed = r.line_time(harness.OVMF_START_FAILED, after=shown)
    if failed is None:
        r.fail("the firmware did not report the failed start after the stub's message")
    status = r.expect(harness.OVMF_START_FAILED, start=r.expect(MESSAGE).end()).group("status")
    if status.strip() != "Not Found":
        r.fail(f"the stub returned {status!r} to the firmware, not EFI_NOT_FOUND")

    pause = failed - shown
    if not MIN_PAUSE <= pause <= MAX_PAUSE:
        r.fail(f"the stub returned {pause:.2f} s after its message; expected the 2.5 s log pause")
    print(f"message at {shown:.2f} s, firmware moved on {pause:.2f} s later")


harness.main(test)
