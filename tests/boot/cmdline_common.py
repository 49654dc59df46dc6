"""Pieces shared by the command-line boot tests: the unified image with two profiles, the
launcher and reading the probe's report launch by launch."""

import harness
import probe_report as pr

LAUNCHER_EFI = "tests/probe/launcher.efi"

# Every command line carries probe.return=0, so that the probe returns to the stub (and that
# to its launcher) instead of powering off, and one boot can try several lines.
EMBEDDED = "probe.return=0 embedded"
PROFILE_ONE = "probe.return=0 profile-one"


def launcher(h):
    return h.build_file(LAUNCHER_EFI, "test launcher")


def uki(h, name, probe=None, embedded=True):
    """A unified image around the probe: base .cmdline (unless embedded is false), profile 0
    without a .cmdline of its own, profile 1 with one."""
    base = [(".tovan", probe or pr.probe(h))]
    if embedded:
        base.append((".cmdline", EMBEDDED))
    profiles = [("ID=zero\n", []), ("ID=one\n", [(".cmdline", PROFILE_ONE)])]
    return h.assemble(name, base, profiles=profiles)


def launch_config(h, esp, launches):
    """Writes \\launch.cfg: launches is a list of (image path on the ESP, load options)."""
    h.put(esp, "launch.cfg", "".join(f"{path}|{options}\n" for path, options in launches))


def probe_runs(r):
    """The probe's reports, one dict per run of the probe, in order."""
    runs, cur = [], None
    for key, value in r.reports():
        if key == "probe.begin":
            cur = {}
            runs.append(cur)
        elif cur is not None:
            cur[key] = value
    return runs


def command_line(r, run):
    """The load options one probe run received, as text, checked to be NUL-terminated UCS-2."""
    if run.get("load_options.present") != "1":
        return None
    raw = bytes.fromhex(run["load_options.hex"])
    size = int(run["load_options.size"])
    if len(raw) != size or size % 2 or raw[-2:] != b"\0\0":
        r.fail(f"load options are not UCS-2 text with its NUL: {raw.hex()}")
    return raw[:-2].decode("utf-16-le")


def profile_of(r, run):
    raw = bytes.fromhex(run["variables.StubProfile"])
    return raw.decode("utf-16-le").rstrip("\0")


def check_runs(r, expected):
    """expected: [(command line, profile)] for the probe runs in order."""
    runs = probe_runs(r)
    if len(runs) != len(expected):
        r.fail(f"{len(runs)} probe runs, expected {len(expected)}")
    for i, (run, (line, profile)) in enumerate(zip(runs, expected)):
        got = command_line(r, run)
        if got != line:
            r.fail(f"run {i}: command line {got!r}, expected {line!r}")
        if profile_of(r, run) != str(profile):
            r.fail(f"run {i}: StubProfile {profile_of(r, run)!r}, expected {profile}")
