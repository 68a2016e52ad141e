#!/usr/bin/env python3
"""What a person sees of `make run`: scripts/run-dev.sh and the stand-in's log, for real.

    test_run_dev.py StandInLog   the stand-in's request log, quiet and not (no app, no X)
    test_run_dev.py RunDev       run-dev.sh under make on a terminal of its own, with no DISPLAY:
                                 one line once the window is up, a screenshot of it, a word when
                                 closing the window minimises it, Enter brings it back, and Ctrl+C
                                 ends everything with make's exit status 0
"""

import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib
from pathlib import Path
from urllib import request

import harness

RUN_DEV = harness.REPO / "scripts" / "run-dev.sh"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def send(method, url, body=b"", content_type="application/json"):
    req = request.Request(url, data=body if method == "POST" else None, method=method,
                          headers={"Content-Type": content_type} if method == "POST" else {})
    try:
        with request.urlopen(req, timeout=5) as r:
            r.read()
    except request.HTTPError as e:
        e.read()


def upload_body(boundary):
    return (f"--{boundary}\r\nContent-Disposition: form-data; name=\"audit_zip\"; "
            f"filename=\"a.zip\"\r\nContent-Type: application/zip\r\n\r\nPK\x05\x06"
            f"{chr(0) * 18}\r\n--{boundary}\r\nContent-Disposition: form-data; "
            f"name=\"username\"\r\n\r\nplayer\r\n--{boundary}--\r\n").encode("latin-1")


class StandInLog(unittest.TestCase):
    """Quiet, the stand-in tells the app's calls to the service API and changes made through
    /control; not the console's page and files, nor its polling every 3 s, nor results."""

    # (method, path, body, content type, told when quiet)
    REQUESTS = [
        ("GET", "/", b"", None, False),
        ("GET", "/static/console.js", b"", None, False),
        ("GET", "/control/matches", b"", None, False),
        ("GET", "/control/uploads", b"", None, False),
        ("GET", "/control/next", b"", None, False),
        ("POST", "/results/run-1", b'{"step": "x"}', "application/json", False),
        ("GET", "/api/kelvarne/match/m-1/status", b"", None, True),
        ("POST", "/control/match/m-1", b'{"status": "COMPLETED"}', "application/json", True),
        ("POST", "/api/kelvarne/match/m-1/audit", upload_body("b0und"),
         "multipart/form-data; boundary=b0und", True),
    ]

    def log_of(self, *flags) -> str:
        site, other = free_port(), free_port()
        state = Path(tempfile.mkdtemp(prefix="quorvane-stand-in-log-"))
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        service = subprocess.Popen(
            [harness.PYTHON, str(harness.SERVICE), "--site-port", str(site), "--other-port",
             str(other), "--state-dir", str(state), *flags],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(service.stdout.readline().startswith("dev-service:"))
            for method, path, body, ctype, _ in self.REQUESTS:
                send(method, f"http://127.0.0.1:{site}{path}", body, ctype)
        finally:
            service.terminate()
            _, err = service.communicate(timeout=10)
        return err

    def told(self, log, method, path):
        return [line for line in log.splitlines() if f'"{method} {path} HTTP/' in line]

    def test_quiet(self):
        log = self.log_of("--quiet")
        for method, path, _, _, told in self.REQUESTS:
            with self.subTest(method=method, path=path):
                self.assertEqual(len(self.told(log, method, path)), 1 if told else 0, log)
        self.assertIn("audit upload 1 for 'm-1': ok", log)

    def test_everything_when_not_quiet(self):
        log = self.log_of()
        for method, path, _, _, _ in self.REQUESTS:
            with self.subTest(method=method, path=path):
                self.assertEqual(len(self.told(log, method, path)), 1, log)


def png_size_and_colours(path: Path):
    """(width, height, number of distinct byte values in its pixel rows) of an 8-bit PNG."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    pos, idat, size = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    return size[0], size[1], len(set(zlib.decompress(idat)))


class Terminal:
    """A command on a pseudo-terminal of its own, as a person's shell would run it."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        self.text = ""
        self.status = None

    def read_until(self, pattern, timeout):
        """Reads until `pattern` (a regex) shows in the output; returns its match."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.text)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                raise harness.HarnessError(f"no {pattern!r} in {timeout}s; the terminal showed:\n"
                                           + self.text)

    def _read(self, timeout) -> bool:
        ready, _, _ = select.select([self.fd], [], [], min(timeout, 0.5))
        if ready:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:  # EIO: every process on the terminal has gone
                return False
            if not chunk:
                return False
            self.text += chunk.decode(errors="replace").replace("\r\n", "\n")
        return True

    def type(self, keys: str):
        os.write(self.fd, keys.encode())

    def wait(self, timeout) -> int:
        deadline = time.monotonic() + timeout
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                raise harness.HarnessError("the command did not end; it showed:\n" + self.text)
            self._read(0.2)
        while self._read(0.1):
            pass
        return self.status

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


class RunDev(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = harness.binary()
        for port in (harness.SITE_PORT, harness.OTHER_PORT):
            if not harness.port_free(port):
                raise harness.HarnessError(f"127.0.0.1:{port} is in use (another run?)")
        cls.tmp = Path(tempfile.mkdtemp(prefix="quorvane-run-dev-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        # What the run's X server, window manager, stand-in and app said, kept for a look after.
        artifacts = harness.ARTIFACTS / cls.__name__
        shutil.rmtree(artifacts, ignore_errors=True)
        cls.addClassCleanup(shutil.copytree, cls.tmp / "bin", artifacts, symlinks=True,
                            dirs_exist_ok=True)
        # The binary under a folder of its own: run-dev.sh keeps its logs, screenshots and the
        # stand-in's state beside it.
        cls.app = cls.tmp / "bin" / "quorvane"
        cls.app.parent.mkdir()
        cls.app.symlink_to(binary)
        home = cls.tmp / "home"
        (home / ".local" / "share").mkdir(parents=True)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND_", "DBUS_", "GDK_", "QUORVANE_", "MAKE"))
               and k not in ("DISPLAY", "XAUTHORITY", "HOME", "VERBOSE", "MFLAGS")}
        env.update(HOME=str(home), XDG_DATA_HOME=str(home / ".local" / "share"),
                   NO_AT_BRIDGE="1", LANG="C.UTF-8", TERM="dumb",
                   QUORVANE_SITE_PORT=str(harness.SITE_PORT))
        # As `make run` runs it: under make, whose exit status the person sees.
        (cls.tmp / "Makefile").write_text(f"run:\n\t@bash {RUN_DEV} {cls.app}\n")
        cls.terminal = Terminal(["make", "--no-print-directory", "run"], env, cls.tmp)
        cls.addClassCleanup(cls.terminal.close)

    def test_a_run_from_start_to_ctrl_c(self):
        t = self.terminal
        up = t.read_until(r"run-dev: Quorvane is up.*on its own X server (:\d+).*look at (\S+) ",
                          harness.RESULTS_TIMEOUT)
        display, shot = up.group(1), Path(up.group(2))
        with self.subTest("one line until the window is up"):
            self.assertEqual(t.text.strip().count("\n"), 0, t.text)
            self.assertNotIn("not found", t.text)
            self.assertEqual(shot, self.app.parent / "screen.png")
        with self.subTest("the screenshot shows the screen, the window on it"):
            width, height, values = png_size_and_colours(shot)
            self.assertEqual((width, height), harness.SCREEN)
            self.assertGreater(values, 16)  # a black screen, or a blank one, has one or two

        x = dict(os.environ, DISPLAY=display)
        subprocess.run(["wmctrl", "-c", harness.TITLE], env=x, check=True, timeout=30)
        with self.subTest("closing the window, with no tray here, is told"):
            t.read_until(r"the window is minimised: .*Bring it back by pressing Enter here\.\n",
                         15)
        t.type("\n")
        with self.subTest("Enter brings it back"):
            t.read_until(r"the window is shown again\.\n", 15)

        t.type("\x03")
        with self.subTest("Ctrl+C ends it all, and make says nothing"):
            self.assertEqual(t.wait(30), 0, t.text)
            self.assertRegex(t.text, r"run-dev: stopped: .*\n$")
            self.assertNotRegex(t.text, r"make: \*\*\*|Error 130|Interrupt|X connection")
            # The app, its web engine and the window manager ended before their X server.
            for log in sorted((self.app.parent / "run-logs").glob("*.log")):
                self.assertNotIn("X connection", log.read_text(errors="replace"), log.name)
            left = [p for p in Path("/proc").iterdir() if p.name.isdigit()
                    and str(self.tmp).encode() in self.cmdline(p)]
            self.assertEqual(left, [])
            self.assertTrue(harness.port_free(harness.SITE_PORT))
            self.assertFalse(Path(f"/tmp/.X11-unix/X{display[1:]}").exists())

    @staticmethod
    def cmdline(proc: Path) -> bytes:
        try:
            return (proc / "cmdline").read_bytes()
        except OSError:
            return b""


if __name__ == "__main__":
    harness.main()
