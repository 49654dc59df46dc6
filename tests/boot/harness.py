"""Boot-test harness: runs images under QEMU (TCG) with OVMF (64- or 32-bit), SeaBIOS or qboot
and reads what they report.

Every tests/boot/test_<name>.py is one ctest test (label "boot"). CTest sets
KELVARN_BUILD_DIR and KELVARN_SOURCE_DIR; a test file looks like this:

    import harness

    def test(h):
        esp = h.esp()
        h.install_boot_efi(esp, h.assemble("uki.efi", [(".cmdline", "quiet")]))
        r = h.boot(esp=esp, stop_on=r"BdsDxe: failed to start")
        r.expect(r"Image lacks \\.tovan section\\.")

    harness.main(test)

`main` gives the test a `Harness` with a private temporary folder (so tests run in
parallel under `ctest -j`), reports a failure with the tail of the last serial log, keeps
the folder of a failed test for inspection and removes it otherwise.

Report line format (for the probe program and the test kernel proper)
---------------------------------------------------------------------
Guest code reports what it received as lines on the first serial port (COM1, I/O port
0x3f8; the firmware's console is mirrored there too):

    KV <key> <value>\\r\\n

- `KV`, one space, the key, one space, the value, then CR LF (a bare LF also works).
- key: 1 or more characters from [A-Za-z0-9_.:/-], e.g. `cmdline`, `initrd.size`,
  `var.StubInfo`, `pcr11/sha256`.
- value: the rest of the line, taken as it is (no quoting); it may be empty. Text that may
  hold control characters or non-ASCII bytes, and every binary value (digests, raw
  variable contents), is written as lower-case hexadecimal without separators. Numbers are
  decimal unless written with a 0x prefix. A key may repeat: `values(key)` gives every
  value in order (lists), `report()[key]` the last one.
- Write reports straight to the UART (port 0x3f8, polling the line-status register at
  0x3fd bit 5) rather than through the firmware console: ConOut adds colour and
  cursor escapes and does its own line handling. The harness strips ANSI escapes and CRs
  anyway, so lines written through ConOut are read as well when they start a line.
- The last report line is `KV done <word>` (`ok`, or a short reason), after which the
  program ends the boot: by writing a non-zero byte V to the isa-debug-exit port 0xf4
  (QEMU then exits with (V << 1) | 1, decoded as `BootResult.exit_value`), or through
  ResetSystem(EfiResetShutdown) (QEMU exits 0). The probe uses V = 0x10 for success and
  0x11 for failure (`EXIT_PASS`, `EXIT_FAIL`).
- Lines not starting with "KV " are ignored by the report readers.
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid

SOURCE_DIR = os.path.abspath(os.environ.get("KELVARN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.path.abspath(os.environ.get("KELVARN_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
OVMF_SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
OVMF_SECURE_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
OVMF32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
QBOOT_ROM = "/usr/share/qemu/qboot.rom"
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"

DEBUG_EXIT_PORT = 0xF4
EXIT_PASS = 0x10
EXIT_FAIL = 0x11

# What OVMF's boot manager prints when a boot option's image returned an error status.
OVMF_START_FAILED = r'BdsDxe: failed to start Boot[0-9A-F]{4} "[^"]*" from \S+: (?P<status>[^\r\n]+)'

# ... and when it refused to load one (under Secure Boot an unsigned image: "Access Denied").
OVMF_LOAD_FAILED = r'BdsDxe: failed to load Boot[0-9A-F]{4} "[^"]*" from \S+: (?P<status>[^\r\n]+)'

# Build outputs, relative to the build folder.
STUB_EFI = "src/kelvarn-stub.efi"
ASSEMBLER = "tools/kelvarn-assemble"
TOVAN_EFI = "boot-image/tovan.efi"

_ANSI = re.compile(r"\x1b(?:\[[0-9;?=]*[A-Za-z]|[()][0-9A-Za-z]|[=>78cDEHM])")
_KV = re.compile(r"^KV ([A-Za-z0-9_.:/-]+)(?: (.*))?$")


def clean(text):
    """Text without ANSI escapes and carriage returns."""
    return _ANSI.sub("", text).replace("\r", "")


class BootFailure(AssertionError):
    pass


class BootResult:
    """What one boot produced. `lines` are (seconds since QEMU started, cleaned line)."""

    def __init__(self, returncode, raw, lines, serial_path, duration, stopped, qemu_stderr):
        self.returncode = returncode
        self.raw = raw                  # serial output as received (escapes included)
        self.lines = lines
        self.serial_path = serial_path
        self.duration = duration
        self.stopped = stopped          # True when the harness ended QEMU on `stop_on`
        self.qemu_stderr = qemu_stderr
        # isa-debug-exit: value V written to port 0xf4 makes QEMU exit with (V << 1) | 1.
        if not stopped and returncode is not None and returncode > 1 and returncode & 1:
            self.exit_value = returncode >> 1
        else:
            self.exit_value = None

    @property
    def text(self):
        """The whole serial output, cleaned, lines joined with "\\n"."""
        return "\n".join(t for _, t in self.lines)

    def tail(self, n=40):
        return "\n".join(t for _, t in self.lines[-n:])

    def search(self, pattern, start=0):
        """First match of `pattern` in the cleaned output (from character `start`), or None."""
        return re.compile(pattern, re.M).search(self.text, start)

    def line_time(self, pattern, after=None):
        """Time (s after QEMU start) of the first line matching `pattern` (at or after time
        `after`), or None."""
        rx = re.compile(pattern)
        for t, line in self.lines:
            if (after is None or t >= after) and rx.search(line):
                return t
        return None

    def fail(self, message):
        raise BootFailure(f"{message}\n--- last serial lines ({self.serial_path}) ---\n{self.tail()}\n"
                          f"--- QEMU exit status {self.returncode}{', stopped by the harness' if self.stopped else ''}"
                          + (f"\n--- QEMU stderr ---\n{self.qemu_stderr.strip()}" if self.qemu_stderr.strip() else ""))

    def expect(self, pattern, message=None, start=0):
        """The first match of `pattern` in the cleaned output; fails with the serial tail."""
        m = self.search(pattern, start)
        if not m:
            self.fail(message or f"serial output lacks /{pattern}/")
        return m

    def expect_not(self, pattern, message=None):
        m = self.search(pattern)
        if m:
            self.fail(message or f"serial output unexpectedly has /{pattern}/: {m.group(0)!r}")

    def expect_exit(self, value=EXIT_PASS):
        if self.exit_value != value:
            got = "no debug-exit value" if self.exit_value is None else f"debug-exit value {self.exit_value:#x}"
            self.fail(f"expected debug-exit value {value:#x}, got {got}")

    def reports(self):
        """All `KV <key> <value>` reports as (key, value) pairs, in order."""
        out = []
        for _, line in self.lines:
            m = _KV.match(line.strip(" \t"))
            if m:
                out.append((m.group(1), m.group(2) or ""))
        return out

    def report(self):
        """The reports as a dict: key -> last value."""
        return dict(self.reports())

    def values(self, key):
        return [v for k, v in self.reports() if k == key]

    def value(self, key):
        """The one value of `key`; fails when it is missing."""
        vs = self.values(key)
        if not vs:
            self.fail(f"no report 'KV {key} ...'")
        return vs[-1]


class Partition:
    """One GPT partition of a disk made by `Harness.gpt_disk`.

    size_mib: its size; type: an sgdisk type code ("ef00" EFI system partition, "8300"
    generic data, or a GUID); guid: its unique partition GUID (default: random); name: its
    GPT name; files: a folder whose contents go into a new FAT file system on it (None
    leaves it zero-filled)."""

    def __init__(self, size_mib=48, type="ef00", guid=None, name="EFI System", files=None):
        self.size_mib = size_mib
        self.type = type
        self.guid = str(guid or uuid.uuid4()).lower()
        self.name = name
        self.files = files


class Harness:
    def __init__(self, name):
        self.name = name
        self.source_dir = SOURCE_DIR
        self.build_dir = BUILD_DIR
        base = os.path.join(self.build_dir, "boot-tests")
        os.makedirs(base, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix=name + ".", dir=base)
        self.last = None          # the last BootResult
        self._boots = 0
        self._key = None

    # -- build outputs -------------------------------------------------------------
    def build_file(self, rel, what=None):
        """Absolute path (a pathlib.Path) of a build output; fails clearly when it was not
        built."""
        p = pathlib.Path(self.build_dir, rel)
        if not p.exists():
            raise BootFailure(f"{what or rel} not built: {p} is missing (build the tree first)")
        return p

    @property
    def stub(self):
        return self.build_file(STUB_EFI, "kelvarn-stub")

    @property
    def assembler(self):
        return self.build_file(ASSEMBLER, "kelvarn-assemble")

    def path(self, *parts):
        """A path (str) inside the test's private folder."""
        return os.path.join(self.tmp, *parts)

    # -- images --------------------------------------------------------------------
    def _contents_file(self, contents):
        if isinstance(contents, (bytes, bytearray)):
            fd, p = tempfile.mkstemp(dir=self.tmp, prefix="section-")
            with os.fdopen(fd, "wb") as f:
                f.write(contents)
            return p
        if isinstance(contents, str):
            return self._contents_file(contents.encode())
        return os.fspath(contents)  # a file: pathlib.Path or other os.PathLike

    def assemble(self, output, sections=(), profiles=(), addon=False, stub=None):
        """Writes a unified image (or an add-on) with kelvarn-assemble.

        sections: [(name, contents)] of the base set; profiles: a list of
        (profile_contents, [(name, contents)]). Contents are bytes, str (the text itself,
        UTF-8, no NUL added) or a pathlib.Path naming a file. Returns the output's path as
        a pathlib.Path (relative names land in the private folder)."""
        out = output if os.path.isabs(output) else self.path(output)
        args = [str(self.assembler), "--stub", os.fspath(stub or self.stub), "--output", out]
        if addon:
            args.append("--addon")

        def add(items):
            for name, contents in items:
                args.extend(["--section", f"{name}={self._contents_file(contents)}"])

        add(sections)
        for profile, items in profiles:
            args.append("--profile=" + self._contents_file(profile))
            add(items)
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            raise BootFailure(f"kelvarn-assemble failed ({p.returncode}): {p.stderr.strip()}")
        return pathlib.Path(out)

    def signing_key(self):
        """(key, certificate) of the snakeoil key that the Secure Boot firmware trusts; the
        key is decrypted once into the private folder."""
        if self._key is None:
            key = self.path("snakeoil-key.pem")
            run(["openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", key])
            os.chmod(key, 0o600)
            self._key = key
        return self._key, SNAKEOIL_CERT

    def sign(self, efi, output=None):
        """Signs an EFI image with the snakeoil key; returns the signed file's path
        (default: beside a file of the private folder, else in it)."""
        key, cert = self.signing_key()
        efi = os.fspath(efi)
        base = os.path.splitext(os.path.basename(efi))[0] + ".signed.efi"
        out = os.fspath(output) if output else self.path(base)
        run(["sbsign", "--key", key, "--cert", cert, "--output", out, efi])
        return pathlib.Path(out)

    # -- EFI system partitions -----------------------------------------------------
    def esp(self, name=None):
        """A new, empty folder to be used as an EFI system partition."""
        d = self.path(name or f"esp{len([e for e in os.listdir(self.tmp) if e.startswith('esp')])}")
        os.makedirs(d)
        return d

    def put(self, esp, dest, src):
        """Puts a file into a folder-ESP: `dest` like "\\\\loader\\\\addons\\\\x.addon.efi" or
        "loader/addons/x.addon.efi"; `src` is bytes or str (the contents) or a
        pathlib.Path (a file to copy). Returns the host path."""
        rel = dest.replace("\\", "/").lstrip("/")
        target = os.path.join(esp, *rel.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(src, (bytes, bytearray, str)):
            with open(target, "wb") as f:
                f.write(src.encode() if isinstance(src, str) else src)
        else:
            shutil.copyfile(src, target)
        return target

    def install_boot_efi(self, esp, efi):
        """Installs the file `efi` (str or Path) as \\EFI\\BOOT\\BOOTX64.EFI, which OVMF
        starts by default."""
        return self.put(esp, "EFI/BOOT/BOOTX64.EFI", pathlib.Path(efi))

    def shell_script(self, esp, commands):
        """Writes startup.nsh: with no \\EFI\\BOOT\\BOOTX64.EFI on the ESP, OVMF falls back to
        its built-in shell (plain firmware only: the Secure Boot build has none), which runs
        it after a 5 s countdown. Put `reset -s` last to power off."""
        if isinstance(commands, str):
            commands = [commands]
        return self.put(esp, "startup.nsh", "\r\n".join(["@echo -off", *commands]) + "\r\n")

    def gpt_disk(self, partitions=None, path=None, disk_guid=None):
        """A raw GPT disk image with the given partitions (default: one ESP of 48 MiB),
        made without root: sgdisk for the table, mkfs.vfat and mtools for each file system.
        Returns (path, disk GUID, [partition GUID, ...])."""
        partitions = partitions or [Partition()]
        disk_guid = str(disk_guid or uuid.uuid4()).lower()
        path = path or self.path(f"disk{self._boots}-{uuid.uuid4().hex[:6]}.img")
        mib = 1 << 20
        total = 1 + sum(p.size_mib for p in partitions) + 1  # 1 MiB before, backup GPT after
        with open(path, "wb") as f:
            f.truncate(total * mib)
        args = ["sgdisk", "--clear", f"--disk-guid={disk_guid}"]
        start = 1
        for i, p in enumerate(partitions, 1):
            first = start * 2048
            last = (start + p.size_mib) * 2048 - 1
            args += [f"--new={i}:{first}:{last}", f"--typecode={i}:{p.type}",
                     f"--partition-guid={i}:{p.guid}", f"--change-name={i}:{p.name}"]
            start += p.size_mib
        run(args + [path])
        start = 1
        for p in partitions:
            if p.files is not None:
                fs = path + f".part-{p.guid}"
                run(["mkfs.vfat", "-C", fs, str(p.size_mib * 1024)])
                self._mtools_copy(fs, p.files)
                with open(fs, "rb") as src, open(path, "r+b") as dst:
                    dst.seek(start * mib)
                    shutil.copyfileobj(src, dst)
                os.unlink(fs)
            start += p.size_mib
        return path, disk_guid, [p.guid for p in partitions]

    @staticmethod
    def _mtools_copy(image, folder):
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        for root, dirs, files in os.walk(folder):
            rel = os.path.relpath(root, folder)
            target = "::/" if rel == "." else "::/" + rel.replace(os.sep, "/")
            for d in sorted(dirs):
                run(["mmd", "-i", image, target.rstrip("/") + "/" + d], env=env)
            for fn in sorted(files):
                run(["mcopy", "-i", image, os.path.join(root, fn), target.rstrip("/") + "/" + fn], env=env)

    @staticmethod
    def read_fat_file(disk, partition_offset_mib, name):
        """Reads a file from the FAT file system of a disk image made by `gpt_disk` (the
        partition starting `partition_offset_mib` MiB in; the first one starts at 1)."""
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        p = subprocess.run(["mtype", "-i", f"{disk}@@{partition_offset_mib << 20}", "::/" + name.replace("\\", "/").lstrip("/")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        return p.stdout if p.returncode == 0 else None

    # -- booting -------------------------------------------------------------------
    def boot(self, esp=None, disk=None, firmware="ovmf", secure_boot=False, tpm=False, extra_args=(),
             timeout=240, stop_on=None, linger=0.0, memory=512, cpu=None, vars_file=None,
             allow_timeout=False):
        """Boots QEMU (TCG) and returns a BootResult.

        esp: a folder served as a FAT disk (fat:rw:, changes land in the folder); disk: a
        disk image path (or a list of them). firmware: "ovmf" (x86-64 OVMF), "ovmf32"
        (32-bit OVMF on the 64-bit CPU, always with SMM and the secure flash), "seabios"
        (QEMU's default BIOS) or "qboot". secure_boot: the snakeoil-enrolled OVMF.
        tpm: a TPM 2.0 (swtpm, fresh state) for this boot. extra_args: more QEMU
        arguments (-smbios ..., -kernel/-initrd/-append, -device e1000, -cpu is `cpu`).
        vars_file: use this variable store (kept across boots) instead of a fresh copy.
        stop_on: a regex; once a cleaned serial line matches, wait `linger` seconds and end
        QEMU (result.stopped). timeout: seconds; when QEMU is still running then, it is
        killed and the boot fails (BootFailure) unless allow_timeout."""
        self._boots += 1
        n = self._boots
        serial_path = self.path(f"boot{n}.serial.log")
        args = ["qemu-system-x86_64", "-accel", "tcg", "-m", str(memory), "-smp", "1",
                "-display", "none", "-monitor", "none", "-no-reboot", "-nic", "none",
                "-chardev", "stdio,id=serial0,signal=off", "-serial", "chardev:serial0",
                "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04"]
        if cpu:
            args += ["-cpu", cpu]
        if firmware in ("ovmf", "ovmf32"):
            if firmware == "ovmf32":
                code, vars_template, smm = OVMF32_CODE, OVMF32_VARS, True
            elif secure_boot:
                code, vars_template, smm = OVMF_SECURE_CODE, OVMF_SECURE_VARS, True
            else:
                code, vars_template, smm = OVMF_CODE, OVMF_VARS, False
            if vars_file is None:
                vars_file = self.path(f"boot{n}.vars.fd")
                shutil.copyfile(vars_template, vars_file)
            elif not os.path.exists(vars_file):
                shutil.copyfile(vars_template, vars_file)
            args += ["-machine", "q35,smm=on" if smm else "q35"]
            if smm:
                args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
            args += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                     "-drive", f"if=pflash,format=raw,unit=1,file={vars_file}"]
        elif firmware == "seabios":
            args += ["-machine", "q35"]
        elif firmware == "qboot":
            args += ["-machine", "q35", "-bios", QBOOT_ROM]
        else:
            raise ValueError(f"unknown firmware {firmware!r}")
        if esp is not None:
            args += ["-drive", f"format=raw,file=fat:rw:{os.path.abspath(esp)}"]
        for d in ([disk] if isinstance(disk, (str, os.PathLike)) else (disk or [])):
            args += ["-drive", f"format=raw,file={os.path.abspath(d)}"]

        swtpm = None
        if tpm:
            swtpm = _Swtpm(self.path(f"boot{n}.tpm"))
            args += swtpm.qemu_args()
        args += list(extra_args)

        with open(self.path(f"boot{n}.cmdline"), "w") as f:
            f.write(" ".join(args) + "\n")
        stderr_path = self.path(f"boot{n}.qemu-stderr.log")
        t0 = time.monotonic()
        lines, raw = [], bytearray()
        stop_rx = re.compile(stop_on) if stop_on else None
        matched = threading.Event()
        try:
            with open(stderr_path, "wb") as err, open(serial_path, "wb") as log:
                proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                        start_new_session=True)

                def reader():
                    pending = b""
                    fd = proc.stdout.fileno()
                    while True:
                        chunk = os.read(fd, 65536)
                        if not chunk:
                            break
                        now = time.monotonic() - t0
                        log.write(chunk)
                        log.flush()
                        raw.extend(chunk)
                        pending += chunk
                        *complete, pending = pending.split(b"\n")
                        for c in complete:
                            line = clean(c.decode("utf-8", "replace"))
                            lines.append((now, line))
                            if stop_rx and not matched.is_set() and stop_rx.search(line):
                                matched.set()
                    if pending:
                        lines.append((time.monotonic() - t0, clean(pending.decode("utf-8", "replace"))))

                th = threading.Thread(target=reader, daemon=True)
                th.start()
                deadline = t0 + timeout
                stopped = timed_out = False
                while proc.poll() is None:
                    if matched.is_set():
                        time.sleep(linger)
                        stopped = proc.poll() is None  # else it ended by itself meanwhile
                        break
                    if time.monotonic() > deadline:
                        timed_out = True
                        break
                    matched.wait(0.05)
                if proc.poll() is None:
                    _kill(proc)
                th.join(10)
                rc = proc.returncode
        finally:
            if swtpm:
                swtpm.stop()
        with open(stderr_path, errors="replace") as f:
            qemu_stderr = f.read()
        # A QEMU that was ended on purpose reports the signal; keep that out of the stderr text.
        qemu_stderr = "\n".join(l for l in qemu_stderr.splitlines() if "terminating on signal" not in l)
        result = BootResult(None if stopped else rc, bytes(raw).decode("utf-8", "replace"), lines, serial_path,
                            time.monotonic() - t0, stopped, qemu_stderr)
        self.last = result
        if timed_out and not allow_timeout:
            result.fail(f"boot {n} did not finish within {timeout} s (QEMU killed)")
        return result

    def run_efi(self, efi, esp=None, **kw):
        """Boots `efi` as \\EFI\\BOOT\\BOOTX64.EFI of a (new or given) folder-ESP."""
        esp = esp or self.esp()
        self.install_boot_efi(esp, efi)
        return self.boot(esp=esp, **kw)

    def run_in_shell(self, commands, esp=None, **kw):
        """Boots to OVMF's shell, which runs `commands` from startup.nsh (FS0: is the ESP);
        `reset -s` is appended so that the boot ends with the script."""
        esp = esp or self.esp()
        if isinstance(commands, str):
            commands = [commands]
        self.shell_script(esp, ["fs0:", *commands, "reset -s"])
        return self.boot(esp=esp, **kw)

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class _Swtpm:
    """A swtpm TPM 2.0 daemon for one boot; QEMU connects to its control socket."""

    def __init__(self, state_dir):
        os.makedirs(state_dir, exist_ok=True)
        self.state_dir = os.path.abspath(state_dir)
        # Unix socket paths are limited to 107 bytes: keep the socket in a short folder.
        self.sock_dir = tempfile.mkdtemp(prefix="kv-tpm-")
        self.sock = os.path.join(self.sock_dir, "sock")
        self.pid_file = os.path.join(self.state_dir, "swtpm.pid")
        self.log = os.path.join(self.state_dir, "swtpm.log")
        run(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state_dir}",
             "--ctrl", f"type=unixio,path={self.sock}", "--daemon",
             "--pid", f"file={self.pid_file}", "--log", f"file={self.log},level=1"])
        for _ in range(100):
            if os.path.exists(self.sock):
                break
            time.sleep(0.05)
        else:
            raise BootFailure(f"swtpm did not create {self.sock}")

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.sock}", "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]

    def stop(self):
        try:
            pid = int(open(self.pid_file).read().strip())
        except (OSError, ValueError):
            pid = None
        if pid:
            for _ in range(40):  # it normally ends when QEMU disconnects
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            else:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        shutil.rmtree(self.sock_dir, ignore_errors=True)


def _kill(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def run(args, env=None):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    if p.returncode != 0:
        raise BootFailure(f"{' '.join(args)} failed ({p.returncode}):\n{p.stdout}{p.stderr}")
    return p.stdout


def main(test, name=None):
    """Runs `test(harness)` as a ctest test: exit status 0 on success, 1 on failure (with
    the failure, the tail of the last serial log and the kept folder printed)."""
    name = name or os.path.splitext(os.path.basename(sys.argv[0]))[0]
    h = Harness(name)
    t0 = time.monotonic()
    try:
        test(h)
    except Exception as e:
        traceback.print_exc()
        if h.last is not None and not isinstance(e, BootFailure):
            print(f"--- last serial lines ({h.last.serial_path}) ---\n{h.last.tail()}", file=sys.stderr)
        print(f"{name}: FAILED after {time.monotonic() - t0:.1f} s; files kept in {h.tmp}", file=sys.stderr)
        sys.exit(1)
    print(f"{name}: passed in {time.monotonic() - t0:.1f} s ({h._boots} boot(s))")
    h.cleanup()
    sys.exit(0)
