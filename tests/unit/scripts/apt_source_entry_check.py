#!/usr/bin/env python3
"""scripts/apt-source-entry on sample apt configurations in a temporary folder: the deb-src entry
it writes carries the configured archive address and key for the machine's suite, and a machine
without a usable deb source gets a message that says what to add. The machine's own apt
configuration is never read."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "apt-source-entry")


def entry(uris, key=None, suite="bookworm"):
    lines = ["Types: deb-src", f"URIs: {uris}", f"Suites: {suite}", "Components: main"]
    if key is not None:
        lines.append(f"Signed-By:{key}" if key.startswith("\n") else f"Signed-By: {key}")
    return "\n".join(lines) + "\n"


MIRROR_KEY = "/usr/share/keyrings/debian-archive-keyring.gpg"
INLINE_KEY = "\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw\n -----END PGP PUBLIC KEY BLOCK-----"

# (name, files under the apt folder, os-release text, expected entry or None for a refusal)
CASES = [
    ("deb822 mirror, security stanza first, comments and several suites",
     {"sources.list.d/debian.sources":
      "# our mirror\nTypes: deb\nURIs: http://mirror.example.test/debian-security\nSuites: bookworm-security\n"
      "Components: main\nSigned-By: /k/security.gpg\n\n"
      "Types: deb deb-src\n# mirror and its fallback\nURIs: http://mirror.example.test/debian\n"
      " http://cache.example.test:3142/debian\nSuites: bookworm bookworm-updates\n"
      "Components: main contrib\nSigned-By: " + MIRROR_KEY + "\n"},
     "VERSION_CODENAME=bookworm\n",
     entry("http://mirror.example.test/debian http://cache.example.test:3142/debian", MIRROR_KEY)),
    ("one-line sources.list with options, before the deb822 files",
     {"sources.list":
      "# deb http://old.example.test/debian bookworm main\n"
      "deb-src http://src.example.test/debian bookworm main\n"
      "deb [ arch=amd64 signed-by=/etc/apt/keyrings/local.gpg ] http://proxy.example.test:8000/debian bookworm main non-free\n",
      "sources.list.d/other.sources":
      "Types: deb\nURIs: http://other.example.test/debian\nSuites: bookworm\nComponents: main\n"},
     'VERSION_CODENAME="bookworm"\n',
     entry("http://proxy.example.test:8000/debian", "/etc/apt/keyrings/local.gpg")),
    ("one-line entry without a key; disabled, contrib-only and other-suite sources skipped",
     {"sources.list.d/a.sources":
      "Enabled: no\nTypes: deb\nURIs: http://off.example.test/debian\nSuites: bookworm\nComponents: main\n\n"
      "Types: deb\nURIs: http://contrib.example.test/debian\nSuites: bookworm\nComponents: contrib\n",
      "sources.list.d/b.list": "deb http://trixie.example.test/debian trixie main\n"
                               "deb cdrom:[Debian 12]/ bookworm main\n"
                               "deb file:/srv/cache/debian bookworm main\n",
      "sources.list.d/c.list.save": "deb http://backup.example.test/debian bookworm main\n"},
     "VERSION_CODENAME=bookworm\n",
     entry("file:/srv/cache/debian")),
    ("inline key kept line for line, field names in any case",
     {"sources.list.d/debian.sources":
      "types: deb\nuris: http://mirror.example.test/debian\nsuites: trixie\ncomponents: main\n"
      "signed-by:" + INLINE_KEY + "\n"},
     "VERSION_CODENAME=trixie\n",
     entry("http://mirror.example.test/debian", INLINE_KEY, suite="trixie")),
    ("only deb-src and other suites configured",
     {"sources.list": "deb-src http://src.example.test/debian bookworm main\n"
                      "deb http://mirror.example.test/debian bookworm-updates main\n"},
     "VERSION_CODENAME=bookworm\n", None),
    ("no apt configuration at all", {}, "VERSION_CODENAME=bookworm\n", None),
    ("suite unknown", {"sources.list": "deb http://mirror.example.test/debian bookworm main\n"}, "ID=debian\n", None),
]


class AptSourceEntry(unittest.TestCase):
    def run_script(self, root, *extra):
        env = {k: v for k, v in os.environ.items() if k != "KELVARN_APT_SUITE"}
        return subprocess.run(["bash", SCRIPT, "--list", os.path.join(root, "apt", "sources.list"),
                               "--parts", os.path.join(root, "apt", "sources.list.d"),
                               "--os-release", os.path.join(root, "os-release"), *extra],
                              capture_output=True, text=True, env=env, timeout=60)

    def test_cases(self):
        for name, files, os_release, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, "apt", "sources.list.d"))
                for rel, text in files.items():
                    with open(os.path.join(root, "apt", rel), "w") as f:
                        f.write(text)
                with open(os.path.join(root, "os-release"), "w") as f:
                    f.write(os_release)
                out = os.path.join(root, "apt", "sources.list.d", "kelvarn-src.sources")
                r = self.run_script(root, "--write", out)
                if expected is None:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertFalse(os.path.exists(out))
                    if "VERSION_CODENAME" in os_release:
                        for needed in ("Types: deb\n", "Suites: bookworm\n", "Components: main\n", "Signed-By:"):
                            self.assertIn(needed, r.stderr)
                    else:
                        self.assertIn("KELVARN_APT_SUITE", r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "changed\n")
                with open(out) as f:
                    self.assertEqual(f.read(), expected)
                # The written entry is a deb-src source: deriving again leaves the file alone.
                again = self.run_script(root, "--write", out)
                self.assertEqual((again.returncode, again.stdout), (0, ""), again.stderr)
                self.assertEqual(self.run_script(root).stdout, expected)

    def test_stale_entry_is_replaced(self):
        with tempfile.TemporaryDirectory() as root:
            parts = os.path.join(root, "apt", "sources.list.d")
            os.makedirs(parts)
            with open(os.path.join(parts, "debian.sources"), "w") as f:
                f.write("Types: deb\nURIs: http://new.example.test/debian\nSuites: bookworm\nComponents: main\n")
            out = os.path.join(parts, "kelvarn-src.sources")
            with open(out, "w") as f:
                f.write(entry("http://old.example.test/debian", MIRROR_KEY))
            r = self.run_script(root, "--suite", "bookworm", "--write", out)
            self.assertEqual((r.returncode, r.stdout), (0, "changed\n"), r.stderr)
            with open(out) as f:
                self.assertEqual(f.read(), entry("http://new.example.test/debian"))
            self.assertEqual(sorted(os.listdir(parts)), ["debian.sources", "kelvarn-src.sources"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
