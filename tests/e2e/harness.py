"""End-to-end harness: the real binary in a real X session (Xvfb + openbox), showing pages of the
stand-in service (tools/dev-service). Everything is started fresh per test class and ended on
every path, by process group.

A test class names the page the app should open at start; the harness steers the site root
there, launches the app and waits for the page's results:

    class Basic(harness.AppTest):
        scenario = "basic"                 # or scenario_url = harness.OTHER + "/scenario/tamper"
        def test_x(self):
            self.assertTrue(self.step("check_processes")["ok"])

Environment: QUORVANE_BINARY (the app; or the first argument of a test module),
QUORVANE_SITE_URL (what the app was built with; default http://127.0.0.1:47801),
QUORVANE_E2E_ARTIFACTS (logs and screenshots; default build/dev/e2e-artifacts),
QUORVANE_E2E_KEEP=1 keeps the temporary HOME.
"""

import ctypes
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from pathlib import Path
from urllib import error, request
from urllib.parse import quote, urlencode, urlsplit

REPO = Path(__file__).resolve().parents[2]
SERVICE = REPO / "tools" / "dev-service" / "server.py"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

SITE = os.environ.get("QUORVANE_SITE_URL", "http://127.0.0.1:47801").rstrip("/")
_site = urlsplit(SITE)
if _site.scheme != "http" or _site.hostname != "127.0.0.1" or not _site.port:
    raise SystemExit(f"e2e: the app must be built for the stand-in (http://127.0.0.1:<port>), "
                     f"not {SITE}")
SITE_PORT = _site.port
OTHER_PORT = SITE_PORT + 1
OTHER = f"http://127.0.0.1:{OTHER_PORT}"
NAME_PROXY_PORT = SITE_PORT + 2  # the stand-in's proxy that gives it any host name

SCREEN = (1920, 1080)
TITLE = "Quorvane"
APP_ID = "com.quorvane.desktop"  # the name of the app's data folder
ARTIFACTS = Path(os.environ.get("QUORVANE_E2E_ARTIFACTS") or REPO / "build" / "dev" / "e2e-artifacts")

START_TIMEOUT = 30     # for X, the window manager and the stand-in to come up
RESULTS_TIMEOUT = 90   # for a page to report all it does, first WebKit start included


class HarnessError(AssertionError):
    """Something the test depends on did not happen; the message says what and where to look."""


def binary() -> Path:
    path = os.environ.get("QUORVANE_BINARY")
    if not path:
        raise HarnessError("set QUORVANE_BINARY (or pass the binary as the first argument)")
    p = Path(path).resolve()
    if not p.is_file() or not os.access(p, os.X_OK):
        raise HarnessError(f"QUORVANE_BINARY={path} is not an executable file")
    # The site address is compiled in; a binary built for the real site would never come here.
    if SITE.encode() not in p.read_bytes():
        raise HarnessError(f"{p} was not built with QUORVANE_SITE_URL={SITE}")
    return p


def names_in_binary(pattern: bytes) -> list:
    """Distinct strings of the app binary matching `pattern`: what anyone can read off it."""
    return sorted({m.decode() for m in re.findall(pattern, binary().read_bytes())})


def entries(folder: Path) -> list:
    """What `folder` holds, sorted; nothing when it does not exist."""
    return sorted(folder.iterdir()) if folder.exists() else []


def tail(path: Path, lines=40) -> str:
    try:
        text = path.read_text(errors="replace").splitlines()
    except OSError:
        return f"({path} unreadable)"
    return f"--- {path} (last {lines} lines) ---\n" + "\n".join(text[-lines:])


def wait_until(what, probe, timeout, interval=0.2, also=None):
    """Polls probe() until it returns a true value and returns that; fails after timeout seconds.
    `also` is called on every round and may raise to stop early (a process that died)."""
    deadline = time.monotonic() + timeout
    while True:
        if also:
            also()
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


_LIVE = []  # every Processes not yet stopped, for the signal handler


def _die_with_parent():
    # In the child before exec: if the harness is killed outright (a CTest timeout), its
    # children get SIGTERM instead of holding the display and the ports.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Processes:
    """Children started in their own process groups and ended together, newest first."""

    def __init__(self, logdir: Path):
        self.logdir = logdir
        self.started = []  # (name, Popen)
        _LIVE.append(self)

    def start(self, name, argv, env, **kw):
        log = open(self.logdir / f"{name}.log", "wb")
        try:
            p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True,
                                 preexec_fn=_die_with_parent, **kw)
        finally:
            log.close()
        self.started.append((name, p))
        return p

    def log(self, name) -> Path:
        return self.logdir / f"{name}.log"

    def check_alive(self, name, p):
        if p.poll() is not None:
            raise HarnessError(f"{name} exited early with status {p.returncode}\n"
                               + tail(self.log(name)))

    @staticmethod
    def stop(p, grace=5.0):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # The group may outlive its leader (WebKit's helper processes): end the rest too.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            p.wait(grace)
        except subprocess.TimeoutExpired:
            pass

    def stop_all(self):
        while self.started:
            _, p = self.started.pop()
            self.stop(p)
        if self in _LIVE:
            _LIVE.remove(self)


def port_free(port) -> bool:
    with socket.socket() as s:
        # As the server binds: connections it closed a moment ago (TIME_WAIT) do not count.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def http(method, url, body=None, timeout=60):
    # A guard against a stand-in that hangs, not a speed check: a loaded 2-core machine has been
    # seen to take 9 s over a request while a 450 MB archive was being made.
    data = None if body is None else json.dumps(body).encode()
    req = request.Request(url, data=data, method=method,
                          headers={"Content-Type": "application/json"} if data else {})
    with request.urlopen(req, timeout=timeout) as r:
        raw = r.read()
    return json.loads(raw) if raw else None


class Session:
    """One X display with a window manager, the stand-in, and the app, in a fresh HOME."""

    def __init__(self, name: str):
        self.name = name
        self.artifacts = ARTIFACTS / name
        shutil.rmtree(self.artifacts, ignore_errors=True)
        self.artifacts.mkdir(parents=True)
        self.tmp = Path(tempfile.mkdtemp(prefix=f"quorvane-e2e-{name}-"))
        self.procs = Processes(self.artifacts)
        self.display = None
        self.app = None
        self.home = self.tmp / "home"
        self.env = self._base_env()
        # What the app alone starts with; a test class may change both before it starts.
        self.app_env = dict(self.env)
        self.app_cwd = self.home

    def _base_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "WAYLAND_", "DBUS_", "GDK_", "QUORVANE_"))
               and k not in ("DISPLAY", "XAUTHORITY", "HOME", "SESSION_MANAGER")}
        runtime = self.tmp / "runtime"
        for d in (self.home / ".local" / "share", self.home / ".config", self.home / ".cache",
                  runtime):
            d.mkdir(parents=True, exist_ok=True)
        runtime.chmod(0o700)
        env.update(HOME=str(self.home), XDG_DATA_HOME=str(self.home / ".local" / "share"),
                   XDG_CONFIG_HOME=str(self.home / ".config"),
                   XDG_CACHE_HOME=str(self.home / ".cache"), XDG_RUNTIME_DIR=str(runtime),
                   GDK_BACKEND="x11", NO_AT_BRIDGE="1", LANG="C.UTF-8")
        return env

    def close(self):
        try:
            if self.display:
                self.screenshot(self.artifacts / "last-screen.png", quiet=True)
        finally:
            self.procs.stop_all()
            if os.environ.get("QUORVANE_E2E_KEEP") != "1":
                shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the X session -----------------------------------------------------------------------
    def start_desktop(self):
        # Xvfb picks a free display itself and writes its number once it accepts clients.
        r, w = os.pipe()
        try:
            xvfb = self.procs.start("xvfb", [
                "Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                "-nolisten", "tcp", "-noreset"], self.env, pass_fds=(w,))
            os.close(w)
            w = None
            number = b""
            deadline = time.monotonic() + START_TIMEOUT
            while not number.endswith(b"\n"):
                self.procs.check_alive("xvfb", xvfb)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise HarnessError("Xvfb did not report a display\n" + tail(self.procs.log("xvfb")))
                ready, _, _ = select.select([r], [], [], min(left, 0.5))
                if ready:
                    chunk = os.read(r, 16)
                    if not chunk:
                        self.procs.check_alive("xvfb", xvfb)
                    number += chunk
        finally:
            os.close(r)
            if w is not None:
                os.close(w)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.app_env["DISPLAY"] = self.display
        wm = self.procs.start("openbox", ["openbox", "--sm-disable"], self.env)
        wait_until("openbox to manage the screen",
                   lambda: self.x("wmctrl", "-m", check=False).returncode == 0,
                   START_TIMEOUT, also=lambda: self.procs.check_alive("openbox", wm))

    def x(self, *argv, check=True):
        """Runs an X client on this display."""
        p = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
        if check and p.returncode != 0:
            raise HarnessError(f"{' '.join(argv)} failed ({p.returncode}): {p.stderr.strip()}")
        return p

    # --- the stand-in ------------------------------------------------------------------------
    def start_service(self):
        for port in (SITE_PORT, OTHER_PORT, NAME_PROXY_PORT):
            if not port_free(port):
                raise HarnessError(
                    f"127.0.0.1:{port} is in use: the stand-in needs it (is `make run` or another "
                    f"test still running?)")
        svc = self.procs.start("service", [
            PYTHON, str(SERVICE), "--site-port", str(SITE_PORT), "--other-port", str(OTHER_PORT),
            "--name-proxy-port", str(NAME_PROXY_PORT),
            "--state-dir", str(self.artifacts / "service-state")], self.env)

        def up():
            try:
                return all(http("GET", f"{o}/healthz", timeout=1) for o in (SITE, OTHER))
            except (OSError, ValueError):
                return False
        wait_until("the stand-in service", up, START_TIMEOUT,
                   also=lambda: self.procs.check_alive("service", svc))

    def use_name_proxy(self):
        """Sends the app's plain-HTTP traffic through the stand-in's name proxy, so pages may
        come from any host name (such as 127.0.0.1.evil.test) and still reach the stand-in."""
        self.app_env["http_proxy"] = f"http://127.0.0.1:{NAME_PROXY_PORT}"
        self.app_env.pop("no_proxy", None)

    def steer(self, location: str):
        """Makes the site root send the app to `location` (a site path or an absolute URL)."""
        body = {"path": location} if location.startswith("/") else {"url": location}
        http("POST", f"{SITE}/control/next", body)

    def results(self, run):
        return http("GET", f"{SITE}/results/{run}")

    # --- the stand-in's service API --------------------------------------------------------------
    def set_match(self, match_id, **setting):
        """What the stand-in answers about `match_id`: status="..." or fault="404|stall|malformed"."""
        http("POST", f"{SITE}/control/match/{quote(match_id, safe='')}", setting)

    def match(self, match_id) -> dict:
        """{setting, queries, uploads} the stand-in has for `match_id`."""
        return http("GET", f"{SITE}/control/match/{quote(match_id, safe='')}")

    def wait_step(self, run, step, timeout=RESULTS_TIMEOUT):
        """Waits for the first record of step `step` in run `run` and returns it."""
        found = wait_until(f"step {step!r} of run {run}",
                           lambda: [r for r in self.results(run) if r.get("step") == step],
                           timeout, also=self.check_app)
        return found[0]

    def wait_results(self, run, tags, timeout=RESULTS_TIMEOUT):
        """Waits until every frame tag in `tags` has reported "done"; returns all records."""
        def finished():
            records = self.results(run)
            done = {r.get("tag") for r in records if r.get("step") == "done"}
            return records if set(tags) <= done else None
        try:
            records = wait_until(f"results of run {run} from frames {sorted(tags)}", finished,
                                 timeout, interval=0.3, also=self.check_app)
        except HarnessError as e:
            self.screenshot(self.artifacts / "timeout-screen.png", quiet=True)
            raise HarnessError(f"{e}\nreceived so far: {json.dumps(self.results(run), indent=1)}\n"
                               + tail(self.procs.log("app"))) from None
        (self.artifacts / f"results-{run}.json").write_text(json.dumps(records, indent=1))
        return records

    # --- stand-ins for the games a player runs -------------------------------------------------
    def start_fake_process(self, image_name):
        """A long-sleeping process whose name is `image_name` (what the process table shows)."""
        exe = self.tmp / "games" / image_name
        exe.parent.mkdir(exist_ok=True)
        shutil.copy2("/bin/sleep", exe)
        return self.procs.start(f"proc-{image_name}", [str(exe), "600"], self.env)

    # --- the app -----------------------------------------------------------------------------
    def start_app(self):
        self.app = self.procs.start("app", [str(binary())], self.app_env, cwd=self.app_cwd)
        return self.app

    def data_dir(self) -> Path:
        """Where the app keeps its data when XDG_DATA_HOME names a folder."""
        return Path(self.app_env["XDG_DATA_HOME"]) / APP_ID

    def check_app(self):
        if self.app is not None:
            self.procs.check_alive("app", self.app)

    def app_running(self) -> bool:
        return self.app is not None and self.app.poll() is None

    def find_window(self, timeout=START_TIMEOUT, visible=True):
        """The X id of the app's top-level window (the client window, not the WM frame)."""
        def search():
            argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + [
                "--name", f"^{TITLE}$"]
            ids = self.x(*argv, check=False).stdout.split()
            return ids[0] if len(ids) == 1 else None
        return wait_until(f'one window titled "{TITLE}"', search, timeout, also=self.check_app)

    def visible_windows(self):
        return self.x("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$",
                      check=False).stdout.split()

    def geometry(self, wid) -> dict:
        """Client area in root coordinates, from xwininfo: x, y, width, height, mapped."""
        out = self.x("xwininfo", "-id", wid).stdout
        field = lambda label: re.search(rf"^\s*{label}:\s*(\S+)", out, re.M).group(1)
        return {"x": int(field("Absolute upper-left X")), "y": int(field("Absolute upper-left Y")),
                "width": int(field("Width")), "height": int(field("Height")),
                "map_state": field("Map State")}

    def frame_extents(self, wid):
        """(left, right, top, bottom) the window manager's decorations add."""
        out = self.x("xprop", "-id", wid, "_NET_FRAME_EXTENTS", check=False).stdout
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", out)
        return tuple(int(v) for v in m.groups()) if m else (0, 0, 0, 0)

    def window_name(self, wid) -> str:
        return self.x("xdotool", "getwindowname", wid).stdout.rstrip("\n")

    def resize(self, wid, width, height):
        """Asks for a size as a user's drag would, and returns the size once it settles."""
        g = self.geometry(wid)
        before = (g["width"], g["height"])
        self.x("xdotool", "windowsize", wid, str(width), str(height))
        asked = time.monotonic()
        last = [None]

        def settled():
            g = self.geometry(wid)
            size = (g["width"], g["height"])
            same, last[0] = size == last[0], size
            # A refused request leaves the size as it was; give the WM a moment to act first.
            return size if same and (size != before or time.monotonic() - asked > 3) else None
        return wait_until("the window size to settle", settled, 15, interval=0.5)

    def close_window(self):
        self.x("wmctrl", "-c", TITLE)

    # --- pictures ----------------------------------------------------------------------------
    def screenshot(self, path: Path, wid="root", quiet=False):
        p = self.x("import", "-window", wid, f"png:{path}", check=not quiet)
        return path if p.returncode == 0 else None



def distinct_colours(png: Path) -> int:
    """How many different colours a picture has: 1 for a blank one."""
    ppm = subprocess.run(["convert", str(png), "-depth", "8", "ppm:-"], capture_output=True,
                         check=True, timeout=60).stdout
    width, height, pixels = parse_ppm(ppm)
    return len({pixels[i:i + 3] for i in range(0, width * height * 3, 3)})


def parse_ppm(data: bytes):
    """Width, height and RGB bytes of a binary 8-bit PPM (P6)."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError(f"not an 8-bit P6 picture: {magic!r} maxval {maxval}")
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError("short PPM")
    return width, height, pixels


class AppTest(unittest.TestCase):
    """Base of the test classes: one session and one app launch per class."""

    scenario = None        # site page the app opens, e.g. "basic" (-> /scenario/basic)
    scenario_url = None    # or an absolute URL on the stand-in (the second origin)
    tags = ("top",)        # frames whose results the class waits for
    fake_processes = ()    # process names running while the app runs, e.g. ("cs2.exe",)
    results_timeout = RESULTS_TIMEOUT  # for the page to finish, app start-up included

    @classmethod
    def setUpClass(cls):
        binary()  # fail before starting anything when there is no usable app
        cls.session = s = Session(cls.__name__)
        cls.addClassCleanup(s.close)
        s.start_desktop()
        s.start_service()
        for name in cls.fake_processes:
            s.start_fake_process(name)
        cls.prepare(s)
        cls.run_id = f"{cls.__name__}-{uuid.uuid4().hex[:8]}"
        if cls.scenario or cls.scenario_url:
            base = f"/scenario/{cls.scenario}" if cls.scenario else cls.scenario_url
            query = urlencode({"run": cls.run_id, **cls.scenario_params()}, doseq=True)
            s.steer(f"{base}?{query}")
        s.start_app()
        cls.records = s.wait_results(cls.run_id, cls.tags, cls.results_timeout) \
            if (cls.scenario or cls.scenario_url) else []

    @classmethod
    def scenario_params(cls) -> dict:
        """More query parameters for the scenario page."""
        return {}

    @classmethod
    def prepare(cls, session):
        """Runs when the desktop and the stand-in are up, before the app starts: the place to
        change session.app_env or session.app_cwd, or what the stand-in will answer."""

    def step(self, name, tag="top"):
        """The one record of step `name` from frame `tag`."""
        found = [r for r in self.records if r.get("step") == name and r.get("tag") == tag]
        self.assertEqual(len(found), 1, f"expected one record of step {name!r} from {tag!r}; "
                                        f"got {json.dumps(self.records, indent=1)}")
        return found[0]

    def assertRejected(self, record, error):
        """The call was refused with exactly `error`, as a plain string."""
        self.assertEqual((record["ok"], record.get("error"), record.get("errorType")),
                         (False, error, "string"), json.dumps(record, indent=1))


def _stop_everything(signum, _frame):
    # unittest would report the interrupt as one test's error and go on with the next ones.
    for procs in list(_LIVE):
        procs.stop_all()
    os._exit(128 + signum)


def main():
    """unittest.main, taking the binary as an optional first argument."""
    signal.signal(signal.SIGTERM, _stop_everything)
    signal.signal(signal.SIGINT, _stop_everything)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-") and os.path.isfile(sys.argv[1]):
        os.environ["QUORVANE_BINARY"] = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
