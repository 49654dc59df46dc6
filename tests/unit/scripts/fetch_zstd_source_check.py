#!/usr/bin/env python3
"""scripts/fetch-zstd-source against a stand-in apt-get in a temporary folder: it asks for the
source package of the entry's suite, takes any Debian revision of the expected upstream release
whose tarball has the known SHA-256, and refuses another upstream version naming both."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "fetch-zstd-source")
TARBALL = "libzstd_1.5.4+dfsg2.orig.tar.xz"
REAL_CACHE = os.path.join(os.environ.get("KELVARN_CACHE_DIR", os.path.expanduser("~/.cache/kelvarn")),
                          "zstd-1.5.4", TARBALL)

# Writes the .dsc with $FAKE_VERSION and the tarball $FAKE_TARBALL (or junk) into the folder it
# runs in, and logs its arguments.
FAKE_APT_GET = """#!/bin/sh
echo "$@" >> "$FAKE_LOG"
[ "$1" = source ] || exit 1
printf 'Source: libzstd\\nVersion: %s\\n' "$FAKE_VERSION" > "libzstd_$FAKE_VERSION.dsc"
if [ -n "$FAKE_TARBALL" ]; then cp "$FAKE_TARBALL" libzstd_1.5.4+dfsg2.orig.tar.xz
else echo junk > libzstd_1.5.4+dfsg2.orig.tar.xz; fi
"""


class FetchZstdSource(unittest.TestCase):
    def fetch(self, version, tarball=None):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "apt-get"), "w") as f:
            f.write(FAKE_APT_GET)
        os.chmod(os.path.join(bin_dir, "apt-get"), 0o755)
        entry = os.path.join(tmp, "src.sources")
        with open(entry, "w") as f:
            f.write("Types: deb-src\nURIs: http://mirror.example.test/debian\nSuites: trixie\nComponents: main\n")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], KELVARN_SRC_ENTRY=entry,
                   KELVARN_CACHE_DIR=os.path.join(tmp, "cache"), FAKE_LOG=os.path.join(tmp, "log"),
                   FAKE_VERSION=version, FAKE_TARBALL=tarball or "")
        dest = os.path.join(tmp, "zstd")
        r = subprocess.run(["bash", SCRIPT, dest], capture_output=True, text=True, env=env, timeout=120)
        with open(env["FAKE_LOG"]) as f:
            self.assertEqual(f.read(), "source --download-only -q libzstd/trixie\n")
        return r, dest

    def test_other_upstream_version_is_refused(self):
        r, dest = self.fetch("1.5.5+dfsg-1")
        self.assertEqual(r.returncode, 1)
        self.assertIn("1.5.5+dfsg-1", r.stderr)
        self.assertIn("needs upstream 1.5.4 (1.5.4+dfsg2)", r.stderr)
        self.assertFalse(os.path.exists(dest))

    def test_tarball_is_checked_whatever_the_revision(self):
        r, dest = self.fetch("1:1.5.4+dfsg2-9")
        self.assertEqual(r.returncode, 1)
        self.assertIn("does not have the expected SHA-256", r.stderr)
        self.assertFalse(os.path.exists(dest))

    @unittest.skipUnless(os.path.exists(REAL_CACHE), "the build has not fetched the real tarball")
    def test_newer_revision_of_the_same_release_is_taken(self):
        r, dest = self.fetch("1.5.4+dfsg2-9", REAL_CACHE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(dest, "lib", "decompress", "huf_decompress_amd64.S")))
        self.assertTrue(os.path.exists(os.path.join(dest, ".unpacked-1.5.4+dfsg2")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
