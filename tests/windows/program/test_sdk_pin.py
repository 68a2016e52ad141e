"""The WebView2 SDK fetch refuses a package that is not the pinned one, and a version the
registry does not serve, with a clear message and nothing left behind; the pinned one passes.

    test_sdk_pin.py <scripts/fetch-webview2-sdk.sh> <scripts/install-windows-deps.sh>
"""
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

FETCH = Path(sys.argv[1])
PINS = Path(sys.argv[2]).read_text()
VERSION = re.search(r"^WEBVIEW2_SDK_VERSION=(\S+)$", PINS, re.M).group(1)
SHA512 = re.search(r"^WEBVIEW2_SDK_SHA512=([0-9a-f]{128})$", PINS, re.M).group(1)


def fetch(version, sha512, folder):
    return subprocess.run(["bash", str(FETCH), version, sha512, str(folder)],
                          capture_output=True, text=True, timeout=300)


class SdkPin(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_refusals(self):
        other = "0" * 128
        cases = [
            ("a package whose digest is not the pin", VERSION, other,
             [f"Microsoft.Web.WebView2 {VERSION} from the NuGet registry is not the pinned "
              f"package", f"the pin says {other}", "Nothing of it is used."]),
            ("a version the registry does not serve", "1.0.1.999999", SHA512,
             ["the NuGet registry did not give Microsoft.Web.WebView2 1.0.1.999999"]),
        ]
        for name, version, sha512, says in cases:
            with self.subTest(name):
                folder = self.root / name.replace(" ", "-") / "sdk"
                run = fetch(version, sha512, folder)
                self.assertEqual(run.returncode, 1, run.stderr)
                for text in says:
                    self.assertIn(text, run.stderr)
                self.assertFalse(folder.exists(), "a refused package was kept")
                self.assertEqual(list(folder.parent.glob("*")) if folder.parent.exists() else [],
                                 [], "the restore's folder was left behind")

    def test_pinned_package_is_kept_and_a_second_run_is_offline(self):
        folder = self.root / "sdk"
        first = fetch(VERSION, SHA512, folder)
        self.assertEqual(first.returncode, 0, first.stderr)
        for part in ["build/native/include/WebView2.h", "build/native/x64/WebView2Loader.dll",
                     "LICENSE.txt"]:
            self.assertTrue((folder / part).is_file(), part)
        # Quick and without the registry once it is there: no restore is started.
        second = subprocess.run(["bash", str(FETCH), VERSION, SHA512, str(folder)],
                                capture_output=True, text=True, timeout=60,
                                env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertNotIn("restoring", second.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
