#!/usr/bin/env python3
"""The Windows installer under Wine: made from this build's quorvane.exe, installed silently (/S)
and passively (/P, what the updater runs: it must finish without anyone clicking), into the
user's own folders, with a Start-menu shortcut carrying the program's AppUserModelID and an
uninstall entry; the uninstaller removes all three. An install over a running quorvane.exe
waits for it to end, asking it to, and changes nothing when it does not; the WebView2 Runtime's
registration decides the note the install leaves. Runs inside scripts/wine-session.sh
(WINEPREFIX, DISPLAY).

    test_installer.py <build-installer.cmake's -D arguments but PROGRAM, OUTPUT, WEBVIEW2_SDK>

Environment: QUORVANE_CMAKE, QUORVANE_INSTALLER_SCRIPT, QUORVANE_PROGRAM (quorvane.exe),
QUORVANE_FAKE_LOADER (a DLL standing in for the vendor's loader, one that finds no runtime),
QUORVANE_FAKE_LOADER_WORKING (one whose fake runtime lets the program run with its window),
QUORVANE_WEBVIEW2_SDK (the SDK the build fetched, whose loader and licence the installer carries).
"""

import os
import signal
import struct
import sys
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvane"
WEBVIEW2_CLIENT = r"Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
WEBVIEW2_KEYS = {"machine": r"HKLM\SOFTWARE\WOW6432Node" + "\\" + WEBVIEW2_CLIENT,
                 "user": r"HKCU\Software" + "\\" + WEBVIEW2_CLIENT}
WINE_DEBUG_KEY = r"HKCU\Software\Wine\Debug"
GONE_TIMEOUT = 60  # the uninstaller copies itself away and returns at once
RUN_TIMEOUT = 120
START_TIMEOUT = 60  # the installed program up to its first navigation
EXIT_PROGRAM_RUNNING = 3  # the installer's status when a running program would not end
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


def installer_define(name):
    prefix = f"-D{name}="
    for arg in INSTALLER_ARGS:
        if arg.startswith(prefix):
            return arg[len(prefix):]
    raise AssertionError(f"no {prefix} among the installer's arguments")


def shortcut_app_id(data: bytes):
    """System.AppUserModel.ID of a shell link, read from its PropertyStoreDataBlock as the .lnk
    format lays it out ([MS-SHLLINK] 2.1-2.5, [MS-PROPSTORE] 2.2-2.3, [MS-OLEPS] 2.7, 2.15);
    None when it has none. A file that is not laid out that way raises ValueError."""
    def u32(at):
        if at + 4 > len(data):
            raise ValueError(f"the file ends at {len(data)}, inside a field at {at}")
        return struct.unpack_from("<I", data, at)[0]

    if u32(0) != 0x4C:
        raise ValueError("not a shell link header")
    flags = u32(20)
    at = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if flags & 0x02:  # HasLinkInfo: its size counts itself
        at += u32(at)
    unit = 2 if flags & 0x80 else 1  # IsUnicode
    for present in (0x04, 0x08, 0x10, 0x20, 0x40):  # the string data, each counted
        if flags & present:
            at += 2 + struct.unpack_from("<H", data, at)[0] * unit
    found = None
    while True:  # the extra data blocks, up to the terminal block
        size = u32(at)
        if size < 4:
            if at + 4 != len(data):
                raise ValueError(f"{len(data) - at - 4} bytes after the terminal block")
            return found
        if u32(at + 4) == 0xA0000009:  # PropertyStoreDataBlock
            found = storage_app_id(data[at + 8:at + size]) or found
        at += size


def storage_app_id(store: bytes):
    app_model = bytes.fromhex("55284c9f799f394ba8d0e1d42de1d5f3")  # {9F4C2855-...-E1D42DE1D5F3}
    found = None
    at = 0
    while True:
        size = struct.unpack_from("<I", store, at)[0]
        if size == 0:
            if at + 4 != len(store):
                raise ValueError("bytes after the property storages' end")
            return found
        if struct.unpack_from("<I", store, at + 4)[0] != 0x53505331:  # "1SPS"
            raise ValueError("a property storage of an unknown version")
        if store[at + 8:at + 24] == app_model:
            value = at + 24
            while (value_size := struct.unpack_from("<I", store, value)[0]) != 0:
                pid, _, vt, _, length = struct.unpack_from("<IBHHI", store, value + 4)
                if pid == 5 and vt == 0x1F:  # System.AppUserModel.ID, VT_LPWSTR
                    text = store[value + 17:value + 17 + 2 * length].decode("utf-16-le")
                    if not text.endswith("\0") or value_size != 17 + (2 * length + 3) // 4 * 4:
                        raise ValueError("a string value laid out wrongly")
                    found = text[:-1]
                value += value_size
            if value + 4 != at + size:
                raise ValueError("the values' end is not the storage's")
        at += size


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
        # The id the program gives its own process (config/identity.hpp, passed as APP_ID).
        self.assertEqual(shortcut_app_id(self.shortcut.read_bytes()), installer_define("APP_ID"))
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

    # --- the program, installed and running --------------------------------------------------

    def sdk_with(self, loader_env, name):
        """An SDK folder whose loader is the DLL named by `loader_env`."""
        loader = self.tmp / name / "build" / "native" / "x64" / "WebView2Loader.dll"
        loader.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(env(loader_env), loader)
        sdk = loader.parent.parent.parent.parent
        (sdk / "LICENSE.txt").write_text("stand-in licence\n")
        return sdk

    def start_installed_program(self, extra_env=None):
        """The installed quorvane.exe, with the working fake loader's log; returns once it has
        made its view and gone to the site, so its start-up (and mark) is behind it. Its
        standard error (Wine's own output) goes to a file, handed back beside the process."""
        log = self.tmp / f"webview-{time.monotonic_ns()}.log"
        errors = self.tmp / f"stderr-{time.monotonic_ns()}.txt"
        run_env = dict(os.environ, QUORVANE_FAKE_WEBVIEW_LOG="Z:" + str(log).replace("/", "\\"))
        run_env.update(extra_env or {})
        with open(errors, "wb") as err:
            process = subprocess.Popen(["wine", str(self.install_dir / "quorvane.exe")],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err, env=run_env)
        self.addCleanup(self.end_program, process)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if log.exists() and any(line.startswith("navigate ")
                                    for line in log.read_text(errors="replace").splitlines()):
                return process, errors
            self.assertIsNone(process.poll(), f"the program ended with {process.returncode}: "
                              + errors.read_text(errors="replace")[-2000:])
            time.sleep(0.25)
        self.fail(f"the program did not come up within {START_TIMEOUT} s")

    def end_program(self, process):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGCONT)
            process.kill()
            process.wait(timeout=RUN_TIMEOUT)

    def installed_loader(self):
        return (self.install_dir / "WebView2Loader.dll").read_bytes()

    # --- the WebView2 Runtime's registration ------------------------------------------------

    def register_webview2_runtime(self, scope, pv):
        """The runtime's client key for the machine or the user with "pv" set to `pv`, as the
        runtime's installer leaves it; taken away when the test ends."""
        key = WEBVIEW2_KEYS[scope]
        self.addCleanup(wine, "reg", "delete", key, "/f")
        p = wine("reg", "add", key, "/v", "pv", "/t", "REG_SZ", "/d", pv, "/f")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(registry_values(key).get("pv", ""), pv)

    def runtime_note(self):
        return (registry_values(UNINSTALL_KEY) or {}).get("WebView2RuntimeMissing")

    # --- the tests ---------------------------------------------------------------------------

    def test_program_takes_the_shortcuts_app_id_before_its_first_window(self):
        installer, _ = self.make_installer("identity",
                                           self.sdk_with("QUORVANE_FAKE_LOADER_WORKING", "sdk"))
        self.install(installer, "/S")
        self.assert_installed()
        # Wine 8 keeps no process id (its Get answers E_NOTIMPL), so its relay trace reports
        # the program's calls instead: the id it sets, and its windows' classes.
        traced = ("shcore.SetCurrentProcessExplicitAppUserModelID;"
                  "shell32.SetCurrentProcessExplicitAppUserModelID;user32.CreateWindowExW")
        self.addCleanup(wine, "reg", "delete", WINE_DEBUG_KEY, "/v", "RelayInclude", "/f")
        p = wine("reg", "add", WINE_DEBUG_KEY, "/v", "RelayInclude", "/d", traced, "/f")
        self.assertEqual(p.returncode, 0, p.stderr)
        process, errors = self.start_installed_program({"WINEDEBUG": "-all,+relay"})
        calls = [line for line in errors.read_text(errors="replace").splitlines()
                 if ":Call " in line and ("SetCurrentProcessExplicitAppUserModelID(" in line
                                          or 'L"QuorvaneWindow"' in line)]
        app_id = installer_define("APP_ID")
        self.assertTrue(calls, "the trace has neither call")
        # The first of them, before any window of the program's: the id, as its one argument.
        self.assertIn("SetCurrentProcessExplicitAppUserModelID(", calls[0], "\n".join(calls))
        self.assertIn(f' L"{app_id}") ', calls[0])
        self.assertTrue(any("CreateWindowExW(" in line for line in calls[1:]),
                        "no window of the program after it: " + "\n".join(calls))

    def test_install_over_the_running_program_waits_for_it_to_end(self):
        # The program asked to end ends as the tray's Quit ends it (status 0), and only then is
        # its loader, held while it runs, replaced.
        first, _ = self.make_installer("running-1",
                                       self.sdk_with("QUORVANE_FAKE_LOADER_WORKING", "sdk-1"))
        second, _ = self.make_installer("running-2",
                                        self.sdk_with("QUORVANE_FAKE_LOADER", "sdk-2"))
        for mode in ("/S", "/P"):
            with self.subTest(mode=mode):
                self.install(first, "/S")
                working = self.installed_loader()
                process, _ = self.start_installed_program()
                p = wine(second, mode)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(process.wait(timeout=RUN_TIMEOUT), 0)
                self.assertNotEqual(self.installed_loader(), working)
                self.assertEqual(self.installed_loader(),
                                 Path(env("QUORVANE_FAKE_LOADER")).read_bytes())
                self.assert_installed()

    def test_install_over_a_program_that_does_not_end_changes_nothing(self):
        # Stopped, the program holds its mark and its files but answers nothing: the silent and
        # passive installs give up with their own status and leave the install as it was.
        first, _ = self.make_installer("stuck-1",
                                       self.sdk_with("QUORVANE_FAKE_LOADER_WORKING", "sdk-1"))
        second, _ = self.make_installer("stuck-2", self.sdk_with("QUORVANE_FAKE_LOADER", "sdk-2"))
        self.install(first, "/S")
        working = self.installed_loader()
        for mode in ("/S", "/P"):
            with self.subTest(mode=mode):
                process, _ = self.start_installed_program()
                os.kill(process.pid, signal.SIGSTOP)
                p = wine(second, mode)
                self.assertEqual(p.returncode, EXIT_PROGRAM_RUNNING, p.stdout + p.stderr)
                self.assertIsNone(process.poll())
                self.assertEqual(self.installed_loader(), working)
                self.end_program(process)

    def test_the_webview2_runtime_decides_the_installs_note(self):
        # One install after another in the same folder, each finding the registration as the
        # row leaves it; missing, the install goes on (status 0) and leaves its note.
        installer, _ = self.make_installer("runtime")
        rows = [  # (scope, pv, missing)
            (None, None, True),
            ("machine", "120.0.2210.91", False),
            ("machine", "0.0.0.0", True),
            ("user", "120.0.2210.91", False),
            ("user", "", True),
        ]
        for scope, pv, missing in rows:
            with self.subTest(scope=scope, pv=pv):
                for key in WEBVIEW2_KEYS.values():
                    wine("reg", "delete", key, "/f")
                if scope:
                    self.register_webview2_runtime(scope, pv)
                self.install(installer, "/S")
                self.assertEqual(self.runtime_note(), "0x1" if missing else None)
        self.uninstall_and_wait()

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
        # No runtime in this prefix: noted, and nothing asked of a passive install.
        self.assertEqual(self.runtime_note(), "0x1")
        self.uninstall_and_wait()
        self.assertFalse((self.install_dir / "WebView2Loader-LICENSE.txt").exists())


if __name__ == "__main__":
    INSTALLER_ARGS = sys.argv[1:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
