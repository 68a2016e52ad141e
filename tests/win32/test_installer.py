#!/usr/bin/env python3
"""The Windows installer under Wine: made from this build's quorvane.exe, installed silently (/S)
and passively (/P, what the updater runs: it must finish without anyone clicking), into the
user's own folders, with a Start-menu shortcut and an uninstall entry; the uninstaller removes
all three. Runs inside scripts/wine-session.sh (WINEPREFIX, DISPLAY).

    test_installer.py <build-installer.cmake's -D arguments but PROGRAM, OUTPUT, WEBVIEW2_SDK>

Environment: QUORVANE_CMAKE, QUORVANE_INSTALLER_SCRIPT, QUORVANE_PROGRAM (quorvane.exe),
QUORVANE_FAKE_LOADER (a DLL standing in for the vendor's loader), QUORVANE_WEBVIEW2_SDK (the SDK the
build fetched, whose loader and licence the installer carries).
"""

import os
import sys
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane"
GONE_TIMEOUT = 60  # the uninstaller copies itself away and returns at once
RUN_TIMEOUT = 120
INSTALLER_ARGS = []


def env(name):
    value = os.environ.get(name)
    if not value:
        raise AssertionError(f"{name} is not set: run through ctest in a Wine session")
    return value


def wine(*argv, timeout=RUN_TIMEOUT):
    return subprocess.run(["wine", *map(str, argv)], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def unix_path(windows_path: str) -> Path:
    """The Unix path of a path on the prefix's drive C:, worked out rather than asked of
    winepath, which once failed here for no reason it gave."""
    drive, _, rest = windows_path.partition(":\\")
    if drive.upper() != "C" or not rest:
        raise AssertionError(f"not a path on drive C: {windows_path}")
    return Path(env("WINEPREFIX"), "drive_c", *rest.split("\\"))


def registry_values(key):
    """{name: data} of a registry key, or None when it does not exist."""
    p = wine("reg", "query", key)
    if p.returncode != 0:
        return None
    values = {}
    for line in p.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(env("WINEPREFIX"), "system.reg")):
            raise AssertionError("no Wine prefix: run inside scripts/wine-session.sh")
        cls.program = Path(env("QUORVANE_PROGRAM"))
        cls.tmp = Path(tempfile.mkdtemp(prefix="quorvane-installer-"))
        folders = wine("cmd", "/c", "echo %LOCALAPPDATA%^|%APPDATA%").stdout.strip()
        local, roaming = folders.split("|")
        cls.install_dir = unix_path(local + r"\Programs\Quorvane")
        cls.shortcut = unix_path(roaming + r"\Microsoft\Windows\Start Menu\Programs\Quorvane.lnk")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def make_installer(self, name, sdk=None):
        output = self.tmp / f"{name}.exe"
        argv = [env("QUORVANE_CMAKE"), f"-DPROGRAM={self.program}", f"-DOUTPUT={output}"]
        if sdk:
            argv.append(f"-DWEBVIEW2_SDK={sdk}")
        argv += INSTALLER_ARGS
        argv += ["-P", env("QUORVANE_INSTALLER_SCRIPT")]
        started = time.monotonic()
        p = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        print(f"{output.name}: {output.stat().st_size} bytes, made in "
              f"{time.monotonic() - started:.1f} s", flush=True)
        return output, p.stderr

    def install(self, installer, mode):
        self.addCleanup(self.uninstall_leftovers)
        p = wine(installer, mode)
        self.assertEqual(p.returncode, 0, f"installer {mode}: {p.stdout}{p.stderr}")

    def assert_installed(self):
        exe = self.install_dir / "quorvane.exe"
        self.assertEqual(exe.read_bytes(), self.program.read_bytes())
        self.assertIn(b"q\x00u\x00o\x00r\x00v\x00a\x00n\x00e\x00.\x00e\x00x\x00e",
                      self.shortcut.read_bytes().lower(), "the shortcut names no quorvane.exe")
        values = registry_values(UNINSTALL_KEY)
        self.assertIsNotNone(values, "no uninstall entry")
        self.assertEqual(values.get("DisplayName"), "Quorvane")
        self.assertEqual(values.get("DisplayVersion"), "1.0.1")
        self.assertEqual(unix_path(values.get("UninstallString", "").strip('"')),
                         self.install_dir / "uninstall.exe")
        self.assertEqual(unix_path(values.get("InstallLocation", "")), self.install_dir)

    def uninstall_and_wait(self):
        p = wine(self.install_dir / "uninstall.exe", "/S")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        deadline = time.monotonic() + GONE_TIMEOUT
        while time.monotonic() < deadline:
            left = [str(f) for f in (self.install_dir, self.shortcut) if f.exists()]
            if registry_values(UNINSTALL_KEY) is not None:
                left.append(UNINSTALL_KEY)
            if not left:
                return
            time.sleep(0.5)
        self.fail(f"still there {GONE_TIMEOUT} s after uninstalling: {left}")

    def uninstall_leftovers(self):
        # A failed case must not hand its install to the next one.
        if (self.install_dir / "uninstall.exe").exists():
            wine(self.install_dir / "uninstall.exe", "/S")
            deadline = time.monotonic() + GONE_TIMEOUT
            while self.install_dir.exists() and time.monotonic() < deadline:
                time.sleep(0.5)

    def test_silent_install_for_the_user_alone_then_uninstall(self):
        installer, warnings = self.make_installer("silent")
        self.assertIn("WebView2Loader.dll is missing from the installer", warnings)
        # No elevation asked: the manifest's execution level is the caller's own.
        self.assertIn(b'requestedExecutionLevel level="asInvoker"', installer.read_bytes())
        self.install(installer, "/S")
        self.assert_installed()
        self.assertFalse((self.install_dir / "WebView2Loader.dll").exists())
        self.uninstall_and_wait()

    def test_sdk_folder_without_the_loader_or_its_licence_is_refused(self):
        cases = [("no loader", [], "has no build/native/x64/WebView2Loader.dll"),
                 ("a loader without its licence", ["build/native/x64/WebView2Loader.dll"],
                  "has no LICENSE.txt, which must go with its loader")]
        for name, files, says in cases:
            with self.subTest(name):
                sdk = self.tmp / name.replace(" ", "-")
                for file in files:
                    (sdk / file).parent.mkdir(parents=True, exist_ok=True)
                    shutil.copy(env("QUORVANE_FAKE_LOADER"), sdk / file)
                sdk.mkdir(exist_ok=True)
                output = self.tmp / "refused.exe"
                p = subprocess.run(
                    [env("QUORVANE_CMAKE"), f"-DPROGRAM={self.program}", f"-DOUTPUT={output}",
                     f"-DWEBVIEW2_SDK={sdk}", *INSTALLER_ARGS, "-P",
                     env("QUORVANE_INSTALLER_SCRIPT")], capture_output=True, text=True,
                    timeout=RUN_TIMEOUT)
                self.assertNotEqual(p.returncode, 0)
                # CMake wraps its messages.
                self.assertIn(says, " ".join(p.stderr.split()))
                self.assertFalse(output.exists())

    def test_passive_install_with_the_vendors_loader(self):
        # The SDK the build fetched from NuGet, as the installer target and make package use it.
        sdk = Path(env("QUORVANE_WEBVIEW2_SDK"))
        loader = sdk / "build" / "native" / "x64" / "WebView2Loader.dll"
        installer, warnings = self.make_installer("passive", sdk)
        self.assertNotIn("WebView2Loader.dll is missing", warnings)
        # A page waiting for a click would hold the installer until the time-out.
        self.install(installer, "/P")
        self.assert_installed()
        self.assertEqual((self.install_dir / "WebView2Loader.dll").read_bytes(),
                         loader.read_bytes())
        self.assertEqual((self.install_dir / "WebView2Loader-LICENSE.txt").read_bytes(),
                         (sdk / "LICENSE.txt").read_bytes())
        self.uninstall_and_wait()
        self.assertFalse((self.install_dir / "WebView2Loader-LICENSE.txt").exists())


if __name__ == "__main__":
    INSTALLER_ARGS = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
