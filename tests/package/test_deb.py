#!/usr/bin/env python3
"""The .deb made from a build tree: what it holds, what it depends on, and that dpkg installs it
into a throwaway root where the installed program starts and shows its window.

    QUORVANE_BUILD_DIR=build/dev python3 test_deb.py

The throwaway root has its own dpkg database, seeded from the machine's, so the machine's
installed libraries satisfy the package's Depends; the machine's own database is left alone.
The program runs in a network namespace of its own: the site it opens must not be reached.
"""

import hashlib
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

APP_ID = "com.quorvane.desktop"
TITLE = "Quorvane"
HOST_STATUS = Path("/var/lib/dpkg/status")
START_TIMEOUT = 60  # first WebKit start on a busy machine included
STAYS_ALIVE = 3


def run(*argv, **kw):
    p = subprocess.run(argv, capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)
    if p.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, argv))} failed ({p.returncode}):\n"
                             f"{p.stdout}{p.stderr}")
    return p.stdout


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


class Deb(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ.get("QUORVANE_BUILD_DIR")
        if not build:
            raise AssertionError("set QUORVANE_BUILD_DIR to a build tree of the app")
        cls.build = Path(build)
        cls.tmp = Path(tempfile.mkdtemp(prefix="quorvane-deb-"))
        started = time.monotonic()
        run("cpack", "-G", "DEB", "--config", str(cls.build / "CPackConfig.cmake"),
            "-B", str(cls.tmp / "out"))
        debs = sorted((cls.tmp / "out").glob("*.deb"))
        assert len(debs) == 1, f"cpack made {debs}"
        cls.deb = debs[0]
        print(f"cpack: {time.monotonic() - started:.1f} s, {cls.deb.name} "
              f"{cls.deb.stat().st_size} bytes", flush=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_contents_and_control(self):
        listing = {}
        for line in run("dpkg-deb", "-c", str(self.deb)).splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            listing[name.split(" -> ")[0].removeprefix(".")] = (mode, owner)
        expected = {"/usr/bin/quorvane": "-rwxr-xr-x",
                    f"/usr/share/applications/{APP_ID}.desktop": "-rw-r--r--"}
        for size in ("32x32", "128x128", "256x256"):
            expected[f"/usr/share/icons/hicolor/{size}/apps/{APP_ID}.png"] = "-rw-r--r--"
        for path, mode in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, listing)
                self.assertEqual(listing[path], (mode, "root/root"))
        # Nothing of the build's own (tests, headers, static libraries) comes along.
        files = sorted(p for p, (m, _) in listing.items() if not m.startswith("d"))
        self.assertEqual(files, sorted(expected))

        control = {}
        for field in ("Package", "Version", "Architecture", "Maintainer", "Depends",
                      "Recommends", "Description"):
            control[field] = run("dpkg-deb", "-f", str(self.deb), field).strip()
        self.assertEqual(control["Package"], "quorvane")
        self.assertEqual(control["Version"], "1.0.1")
        self.assertEqual(control["Architecture"],
                         run("dpkg", "--print-architecture").strip())
        self.assertEqual(control["Maintainer"], "Quorvane")
        self.assertEqual(control["Description"].splitlines()[0],
                         "Quorvane Desktop - Secure wrapper with Kelvarne match monitoring")
        depends = {re.split(r"[\s(]", alt.strip())[0]
                   for dep in control["Depends"].split(",") for alt in dep.split("|")}
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libc6"):
            with self.subTest(depends=library):
                self.assertIn(library, depends)
        # Screenshots on Wayland desktops go through the desktop portal, which needs PipeWire.
        recommends = {alt.strip() for dep in control["Recommends"].split(",")
                      for alt in dep.split("|")}
        for package in ("xdg-desktop-portal", "xdg-desktop-portal-gtk", "pipewire"):
            with self.subTest(recommends=package):
                self.assertIn(package, recommends)

    def test_installs_into_a_throwaway_root_and_starts(self):
        root, admin = self.tmp / "root", self.tmp / "admin"
        for d in (root, admin / "info", admin / "updates", admin / "triggers"):
            d.mkdir(parents=True)
        shutil.copy(HOST_STATUS, admin / "status")
        host_before = sha256(HOST_STATUS)
        dpkg = ["dpkg", f"--admindir={admin}", f"--instdir={root}", "--log=/dev/null"]
        if os.geteuid() != 0:
            dpkg.append("--force-not-root")
        # Depends are checked against the seeded database: no --force-depends.
        run(*dpkg, "--install", str(self.deb))
        self.assertEqual(sha256(HOST_STATUS), host_before, "the machine's dpkg database changed")
        status = run("dpkg-query", f"--admindir={admin}", "-W", "-f=${db:Status-Status}",
                     "quorvane")
        self.assertEqual(status, "installed")
        binary = root / "usr" / "bin" / "quorvane"
        self.assertTrue(os.access(binary, os.X_OK))
        self.assert_starts(binary)

        run(*dpkg, "--purge", "quorvane")
        self.assertFalse(binary.exists())
        self.assertFalse((root / "usr" / "share" / "applications" / f"{APP_ID}.desktop").exists())

    def assert_starts(self, binary: Path):
        """The installed program opens its window under a fresh Xvfb and keeps running."""
        home = self.tmp / "home"
        runtime = self.tmp / "runtime"
        for d in (home, runtime):
            d.mkdir(mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND_", "DBUS_", "GDK_", "QUORVANE_"))
               and k not in ("DISPLAY", "XAUTHORITY", "HOME", "SESSION_MANAGER")}
        env.update(HOME=str(home), XDG_RUNTIME_DIR=str(runtime), GDK_BACKEND="x11",
                   NO_AT_BRIDGE="1", LANG="C.UTF-8")
        procs = []
        log = open(self.tmp / "app.log", "w+")
        try:
            r, w = os.pipe()
            procs.append(subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten",
                 "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            os.close(w)
            number = b""
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                if select.select([r], [], [], 0.5)[0]:
                    chunk = os.read(r, 16)
                    if not chunk:
                        break
                    number += chunk
            os.close(r)
            self.assertTrue(number.endswith(b"\n"), "Xvfb gave no display")
            env["DISPLAY"] = ":" + number.decode().strip()

            netns = ["unshare", "--net"] if os.geteuid() == 0 else \
                ["unshare", "--user", "--map-root-user", "--net"]
            app = subprocess.Popen(netns + ["--", str(binary)], env=env, cwd=home,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            procs.append(app)

            def app_log():
                log.seek(0)
                return log.read()[-4000:]

            window = ""
            deadline = time.monotonic() + START_TIMEOUT
            while not window and time.monotonic() < deadline:
                self.assertIsNone(app.poll(), f"the program ended ({app.returncode}):\n"
                                  f"{app_log()}")
                window = subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$"], env=env,
                    capture_output=True, text=True).stdout.strip()
                time.sleep(0.3)
            self.assertTrue(window, f"no window titled {TITLE} within {START_TIMEOUT} s:\n"
                            f"{app_log()}")
            time.sleep(STAYS_ALIVE)
            self.assertIsNone(app.poll(), f"the program ended ({app.returncode}):\n{app_log()}")
        finally:
            for p in reversed(procs):
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            log.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
