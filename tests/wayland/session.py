"""A whole headless Wayland desktop for end-to-end tests: sway (with XWayland), PipeWire, a
session bus of its own and the desktop portal, all run as a throwaway user, since sway refuses
to run as root. The real app runs in it as a native Wayland client.

    s = WaylandSession("Name")            # or WaylandSession("Name", portal=False)
    s.start_desktop()
    native = s.native_window(NATIVE_COLOUR, NATIVE, "native window")
    game = s.x11_window(GAME_COLOUR, GAME, "Game window", windows_program="C:\\Games\\cs2.exe")
    s.focus(native)
    picture = s.grim(path)                 # or s.pixels(), s.portal_screenshot(), s.views()
    ...
    s.close()                              # on every path; ends every process it started

The app runs as that user too (start_app), with the desktop's WAYLAND_DISPLAY, XWayland's
DISPLAY, its session bus and SWAYSOCK, and its data folder in that user's HOME; the stand-in
runs as root on 127.0.0.1 as in the X11 tests.

Every process runs in its own process group and is ended with it; this process is the child
subreaper, so what the desktop's own programs start in the background (Xwayland, swaybg, the
portal's backends) is found and ended too.

Environment, besides the harness's: QUORVANE_WINDOW_CLIENT (the X11 test window,
build/dev/tests/x11/quorvane_x11_window_client), QUORVANE_WAYLAND_USER (default quorvane-wl).
"""

import ctypes
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402

HERE = Path(__file__).resolve().parent
USER = os.environ.get("QUORVANE_WAYLAND_USER", "quorvane-wl")
OUTPUT = "HEADLESS-1"
SCREEN = harness.SCREEN
BACKGROUND = "203050"          # the desktop's own colour, where no window is
PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
WLR_BACKEND = "org.freedesktop.impl.portal.desktop.wlr"
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")

# A bus with nothing it could start by itself except, when the portal is wanted, what Debian's
# packages install (the portal and its backends): the tests' bus must not depend on, or start,
# whatever else a machine has.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  {servicedirs}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

# No decorations, so a window's picture is exactly the rectangle it was given and focus changes
# no pixel; nothing is drawn but the windows and the background. The tests float each window
# where they want it (place()). Our app's window does not take the focus when it appears: the
# tests say which window has it.
SWAY_CONFIG = f"""xwayland enable
output {OUTPUT} mode {SCREEN[0]}x{SCREEN[1]} position 0 0 bg #{BACKGROUND} solid_color
default_border none
default_floating_border none
focus_follows_mouse no
mouse_warping none
no_focus [app_id="^{re.sub(r'[.]', '[.]', harness.APP_ID)}$"]
"""


class Rect(tuple):
    """x, y, width, height in output pixels."""

    def __new__(cls, x, y, width, height):
        return super().__new__(cls, (x, y, width, height))

    @property
    def centre(self):
        x, y, w, h = self
        return x + w // 2, y + h // 2


def rgb(hex_colour: str) -> tuple:
    return tuple(bytes.fromhex(hex_colour))


# Where the tests put things on the output: a native window top left, an X11 one bottom right,
# our app's window (at its smallest size) between them, and points none of them covers.
NATIVE, NATIVE_COLOUR = Rect(40, 40, 440, 300), "c03030"
GAME, GAME_COLOUR = Rect(1460, 740, 420, 300), "30a040"
APP = Rect(500, 200, 900, 600)
EMPTY = [(960, 950), (200, 800), (1700, 300)]


def account():
    """(uid, gid) of the throwaway user, made on first use."""
    if os.geteuid() != 0:
        raise harness.HarnessError("run the Wayland tests as root: they make the desktop's user "
                                   "and start its programs as that user")
    try:
        entry = pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", USER],
                       check=True, capture_output=True, timeout=60)
        entry = pwd.getpwnam(USER)
    if entry.pw_uid == 0:
        raise harness.HarnessError(f"{USER} is root; sway needs an ordinary user")
    return entry.pw_uid, entry.pw_gid


def _set_subreaper():
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)


def descendants(root_pid) -> list:
    """Every living process below `root_pid`, deepest first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        # The command name in parentheses may hold blanks; the fields after it do not.
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root_pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found[::-1]


class Processes(harness.Processes):
    """The harness's process groups, started as the session's user when asked, and whatever
    they left behind in the background ended after them."""

    def start(self, name, argv, env, stdin=subprocess.DEVNULL, **kw):
        log = open(self.logdir / f"{name}.log", "wb")
        try:
            p = subprocess.Popen(argv, env=env, stdin=stdin, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True,
                                 preexec_fn=harness._die_with_parent, **kw)
        finally:
            log.close()
        self.started.append((name, p))
        return p

    def stop_all(self):
        super().stop_all()
        # Orphans of our children come to us (the subreaper): Xwayland, swaybg, the portal's
        # backends, anything a program started with setsid.
        left = descendants(os.getpid())
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in left:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass  # not ours to reap: its own parent does


class WaylandSession(harness.Session):
    """sway on a headless output, XWayland, PipeWire, a session bus and (unless portal=False) the
    desktop portal, as USER in a fresh HOME; the stand-in and the app as in harness.Session."""

    def __init__(self, name: str, portal=True):
        _set_subreaper()
        self.name = name
        self.portal = portal
        self.uid, self.gid = account()
        self.artifacts = harness.ARTIFACTS / name
        shutil.rmtree(self.artifacts, ignore_errors=True)
        self.artifacts.mkdir(parents=True)
        self.tmp = Path(tempfile.mkdtemp(prefix=f"quorvane-wl-{name}-"))
        self.tmp.chmod(0o711)  # the user passes through to its HOME, and sees nothing else
        self.procs = Processes(self.artifacts)
        self.display = None       # the Wayland display's name once sway runs
        self.app = None
        self.home = self.tmp / "home"
        self.runtime = self.tmp / "runtime"
        self.sanitizer_logs = None
        self.env = self._base_env()
        self.app_env = dict(self.env)
        self.app_cwd = self.home
        self._inputs = []         # stdin pipes that keep the X11 windows alive

    # --- the user and its environment ---------------------------------------------------------
    def as_user(self) -> dict:
        return {"user": self.uid, "group": self.gid, "extra_groups": []}

    def _own(self, path: Path, mode=None):
        os.chown(path, self.uid, self.gid)
        if mode is not None:
            path.chmod(mode)

    def _base_env(self):
        for d in (self.home, self.home / ".local", self.home / ".local" / "share",
                  self.home / ".config", self.home / ".cache", self.runtime):
            d.mkdir(parents=True, exist_ok=True)
            self._own(d, 0o700 if d == self.runtime else 0o755)
        user = pwd.getpwuid(self.uid).pw_name
        env = {"PATH": PATH, "LANG": "C.UTF-8", "USER": user, "LOGNAME": user,
               "HOME": str(self.home), "XDG_DATA_HOME": str(self.home / ".local" / "share"),
               "XDG_CONFIG_HOME": str(self.home / ".config"),
               "XDG_CACHE_HOME": str(self.home / ".cache"), "XDG_RUNTIME_DIR": str(self.runtime),
               "XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "sway",
               "NO_AT_BRIDGE": "1"}
        # A sanitizer build's reports go where the user may write; close() hands them on to
        # the folder the run named, where the run looks for them.
        for key in SANITIZER_OPTIONS:
            value = os.environ.get(key)
            if value is None:
                continue
            m = re.search(r"(?:^|:)log_path=([^:]*)", value)
            if m:
                wanted = Path(m.group(1))
                ours = self.tmp / "sanitizer-logs"
                ours.mkdir(exist_ok=True)
                self._own(ours, 0o755)
                self.sanitizer_logs = (wanted.parent, ours)
                value = value[:m.start(1)] + str(ours / wanted.name) + value[m.end(1):]
            env[key] = value
        return env

    def run(self, *argv, check=True, timeout=60, **kw):
        """Runs a command as the user in the desktop's environment; the CompletedProcess."""
        kw.setdefault("cwd", self.home)  # the test's own folder may be closed to the user
        p = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout,
                           **self.as_user(), **kw)
        if check and p.returncode != 0:
            raise harness.HarnessError(f"{' '.join(argv)} failed ({p.returncode}): "
                                       f"{p.stderr.strip()}")
        return p

    def start_as_user(self, name, argv, env=None, **kw):
        kw.setdefault("cwd", self.home)  # the test's own folder may be closed to the user
        return self.procs.start(name, argv, self.env if env is None else env, **self.as_user(),
                                **kw)

    def write(self, path: Path, text: str) -> Path:
        """A file the user owns."""
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        self._own(path)
        return path

    def close(self):
        try:
            if self.display:
                self.grim(self.artifacts / "last-screen.png", quiet=True)
        finally:
            for pipe in self._inputs:
                pipe.close()
            self.procs.stop_all()
            self._drop_portal_picture()
            diagnostics = self.data_dir() / "logs" / "quorvane.log"
            if diagnostics.is_file():
                shutil.copy(diagnostics, self.artifacts / "diagnostic.log")
            if self.sanitizer_logs:
                wanted, ours = self.sanitizer_logs
                for report in ours.iterdir():
                    wanted.mkdir(parents=True, exist_ok=True)
                    shutil.copy(report, wanted / f"wayland-{self.name}-{report.name}")
            if os.environ.get("QUORVANE_E2E_KEEP") != "1":
                shutil.rmtree(self.tmp, ignore_errors=True)

    # --- the desktop --------------------------------------------------------------------------
    def runnable(self, program: Path, test="-x") -> Path:
        """`program` where the user can run (or, with test="-r", read) it: in place when every
        folder above it is open to others, else a copy in the session's folder (a checkout
        under /root, say, is closed to them)."""
        if self.run("test", test, str(program), check=False).returncode == 0:
            return program
        copies = self.tmp / "bin"
        copies.mkdir(mode=0o755, exist_ok=True)
        copy = copies / Path(program).name
        if not copy.exists():
            shutil.copy2(program, copy)
            copy.chmod(0o755)
        return copy

    def start_desktop(self):
        self._start_bus()
        self._start_sway()
        self._start_pipewire()
        self.run("dbus-update-activation-environment", "DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK",
                 "XDG_CURRENT_DESKTOP=sway")
        if self.portal:
            self._start_portal()
        self.app_env = dict(self.env)

    def _start_bus(self):
        socket = self.runtime / "bus"
        dirs = "<servicedir>/usr/share/dbus-1/services</servicedir>" if self.portal else ""
        config = self.tmp / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=socket, servicedirs=dirs))
        bus = self.start_as_user("dbus", ["dbus-daemon", "--nofork", "--nopidfile",
                                          f"--config-file={config}"])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={socket}"
        harness.wait_until("the session bus", lambda: self.run(
            "gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId",
            check=False).returncode == 0, harness.START_TIMEOUT,
            also=lambda: self.procs.check_alive("dbus", bus))

    def _start_sway(self):
        config = self.write(self.tmp / "sway.conf", SWAY_CONFIG)
        env = dict(self.env, WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                   WLR_LIBINPUT_NO_DEVICES="1")
        sway = self.start_as_user("sway", ["sway", "--config", str(config)], env)
        alive = lambda: self.procs.check_alive("sway", sway)
        socket = harness.wait_until("sway's IPC socket",
                                    lambda: next(self.runtime.glob("sway-ipc.*.sock"), None),
                                    harness.START_TIMEOUT, also=alive)
        self.env["SWAYSOCK"] = str(socket)
        harness.wait_until(f"sway to report {OUTPUT}", lambda: OUTPUT in self.run(
            "swaymsg", "-t", "get_outputs", check=False).stdout, harness.START_TIMEOUT, also=alive)
        # What sway gives the programs it starts: its Wayland display and XWayland's DISPLAY
        # (XWayland itself starts with its first client).
        dump = self.runtime / "sway-env"
        self.run("swaymsg", "exec", f"env > {dump}.part && mv {dump}.part {dump}")
        harness.wait_until("sway's environment", dump.exists, harness.START_TIMEOUT, also=alive)
        given = dict(line.split("=", 1) for line in dump.read_text().splitlines() if "=" in line)
        for key in ("WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK", "I3SOCK"):
            if not given.get(key):
                raise harness.HarnessError(f"sway gave no {key}:\n" + dump.read_text())
            self.env[key] = given[key]
        self.display = self.env["WAYLAND_DISPLAY"]
        # Drawn once swaybg shows the background.
        harness.wait_until("the background to be drawn",
                           lambda: self.pixel(self.pixels(), (SCREEN[0] - 1, SCREEN[1] - 1))
                           == rgb(BACKGROUND), harness.START_TIMEOUT, interval=0.5, also=alive)

    def _start_pipewire(self):
        pw = self.start_as_user("pipewire", ["pipewire"])
        harness.wait_until("PipeWire's socket", (self.runtime / "pipewire-0").exists,
                           harness.START_TIMEOUT,
                           also=lambda: self.procs.check_alive("pipewire", pw))

    def _start_portal(self):
        self.write(Path(self.env["XDG_CONFIG_HOME"]) / "xdg-desktop-portal-wlr" / "config",
                   f"[screencast]\noutput_name={OUTPUT}\nchooser_type=none\n")
        # The -wlr backend hands back its picture in one fixed file; an old one from another
        # run of ours is no answer of this session's.
        self._drop_portal_picture()
        # The -wlr backend started on demand may leave the first call it gets unanswered until
        # another one comes (it takes its name before it serves, and a call that arrives in
        # between waits in its queue): the frontend's first call would then hang for its 25 s
        # timeout. Started here first, and asked until it answers, it is ready before the
        # frontend asks.
        wlr = self.start_as_user("portal-wlr", ["/usr/libexec/xdg-desktop-portal-wlr"])
        alive = lambda: self.procs.check_alive("portal-wlr", wlr)
        harness.wait_until("the portal's wlroots backend to take its name",
                           lambda: self.bus_name_has_owner(WLR_BACKEND), harness.START_TIMEOUT,
                           also=alive)
        harness.wait_until("the portal's wlroots backend to answer", lambda: self.run(
            "gdbus", "call", "--session", "--timeout", "1", "--dest", WLR_BACKEND,
            "--object-path", PORTAL_PATH, "--method", "org.freedesktop.DBus.Peer.Ping",
            check=False).returncode == 0, harness.START_TIMEOUT, also=alive)
        portal = self.start_as_user("portal", ["/usr/libexec/xdg-desktop-portal"])
        alive = lambda: self.procs.check_alive("portal", portal)
        # Asked before it has its name, the bus would start a second one and hold the call
        # until that one gave up.
        harness.wait_until("the portal to take its name",
                           lambda: self.bus_name_has_owner(PORTAL), harness.START_TIMEOUT,
                           also=alive)

        def exported():
            out = self.run("gdbus", "introspect", "--session", "--dest", PORTAL,
                           "--object-path", PORTAL_PATH, check=False).stdout
            return "org.freedesktop.portal.Screenshot" in out
        harness.wait_until("the portal to offer Screenshot", exported, harness.START_TIMEOUT,
                           interval=0.5, also=alive)

    def bus_name_has_owner(self, name) -> bool:
        """Whether `name` is on the session bus now (asking never starts it)."""
        return "true" in self.run(
            "gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name,
            check=False).stdout

    def _drop_portal_picture(self):
        picture = Path("/tmp/out.png")  # where xdg-desktop-portal-wlr 0.7 has grim write
        if picture.exists() and picture.stat().st_uid == self.uid:
            picture.unlink()

    # --- what is on the screen ----------------------------------------------------------------
    def grim(self, path: Path, quiet=False):
        """The output's picture as sway has it, as a PNG at `path`."""
        p = subprocess.run(["grim", "-o", OUTPUT, "-t", "png", "-"], env=self.env,
                           capture_output=True, timeout=60, cwd=self.home, **self.as_user())
        if p.returncode != 0:
            if quiet:
                return None
            raise harness.HarnessError(f"grim failed: {p.stderr.decode(errors='replace')}")
        path.write_bytes(p.stdout)
        return path

    def pixels(self):
        """(width, height, RGB bytes) of the output now."""
        p = subprocess.run(["grim", "-o", OUTPUT, "-t", "ppm", "-"], env=self.env,
                           capture_output=True, timeout=60, cwd=self.home, **self.as_user())
        return harness.parse_ppm(p.stdout) if p.returncode == 0 else (0, 0, b"")

    @staticmethod
    def pixel(picture, point):
        width, height, data = picture
        x, y = point
        if not (0 <= x < width and 0 <= y < height):
            return None
        i = (y * width + x) * 3
        return tuple(data[i:i + 3])

    def tree(self) -> dict:
        return json.loads(self.run("swaymsg", "-t", "get_tree", "-r").stdout)

    def views(self) -> list:
        """Every window in sway's tree (tiled or floating)."""
        found, todo = [], [self.tree()]
        while todo:
            node = todo.pop()
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found.append(node)
            todo += node.get("nodes", []) + node.get("floating_nodes", [])
        return found

    def view(self, **match):
        """The one window whose tree fields equal `match` (pid=, name=, app_id=...), or None."""
        hits = [v for v in self.views() if all(v.get(k) == want for k, want in match.items())]
        return hits[0] if len(hits) == 1 else None

    def swaymsg(self, command):
        p = self.run("swaymsg", command, check=False)
        answers = json.loads(p.stdout or "[]")
        if p.returncode != 0 or not all(a.get("success") for a in answers):
            raise harness.HarnessError(f"swaymsg {command!r}: {p.stdout}{p.stderr}")

    def place(self, view, rect: Rect):
        """Floats a window at `rect` and waits until sway and the window agree on it."""
        x, y, w, h = rect
        con = view["id"]
        seen = {}

        def placed():
            seen["view"] = v = self.view(id=con)
            r = v and v["rect"]
            if r and (r["x"], r["y"], r["width"], r["height"]) == tuple(rect):
                return v
            # Asked again until it holds: a window still settling its first size may answer
            # an earlier request after this one.
            self.swaymsg(f"[con_id={con}] floating enable, resize set {w} px {h} px, "
                         f"move absolute position {x} px {y} px")
            return None
        try:
            return harness.wait_until(f"window {con} at {rect}", placed, harness.START_TIMEOUT,
                                      interval=0.5)
        except harness.HarnessError as e:
            raise harness.HarnessError(f"{e}; sway has {seen['view']}") from None

    def wait_view(self, what, process, **match):
        return harness.wait_until(f"{what} in sway's tree", lambda: self.view(**match),
                                  harness.START_TIMEOUT,
                                  also=lambda: self._check(what, process))

    def _check(self, name, process):
        if process.poll() is not None:
            raise harness.HarnessError(f"{name} exited early with status {process.returncode}\n"
                                       + harness.tail(self.artifacts / f"{name}.log"))

    def wait_drawn(self, rect: Rect, colour: str):
        harness.wait_until(f"#{colour} at {rect.centre}",
                           lambda: self.pixel(self.pixels(), rect.centre) == rgb(colour),
                           harness.START_TIMEOUT, interval=0.3)

    def native_window(self, colour: str, rect: Rect, title: str) -> dict:
        """A native Wayland window (foot, an empty terminal without a cursor) filled with
        `colour`, at `rect`. Its node in sway's tree."""
        config = self.write(self.tmp / f"foot-{colour}.ini",
                            f"[main]\npad=0x0\n[colors]\nalpha=1.0\nbackground={colour}\n"
                            f"[cursor]\nblink=no\n")
        name = f"foot-{colour}"
        foot = self.start_as_user(name, [
            "foot", "--config", str(config), "--title", title, "--app-id", "quorvane-test",
            "sh", "-c", r"printf '\033[?25l'; exec sleep infinity"])
        self.wait_view(name, foot, pid=foot.pid)
        view = self.place(self.view(pid=foot.pid), rect)
        self.wait_drawn(rect, colour)
        return view

    def x11_window(self, colour: str, rect: Rect, title: str, windows_program=None) -> dict:
        """An X11 window on XWayland of `colour` at `rect` (tests/x11's window client); with
        `windows_program` its process is named as Wine names that program. Its node in sway's
        tree; it lives until the session closes."""
        x, y, w, h = rect
        argv = [str(self.runnable(window_client()))]
        if windows_program:
            argv += ["--windows-program", windows_program]
        argv += ["--color", colour, "--geometry", f"{w}x{h}+{x}+{y}", "--title", title]
        name = f"x11-{colour}"
        client = self.start_as_user(name, argv, stdin=subprocess.PIPE)
        self._inputs.append(client.stdin)
        view = self.wait_view(name, client, pid=client.pid)
        if view.get("shell") != "xwayland":
            raise harness.HarnessError(f"{name} is not an XWayland window: {view}")
        view = self.place(view, rect)
        self.wait_drawn(rect, colour)
        return view

    def focus(self, view):
        con = view["id"]
        self.swaymsg(f"[con_id={con}] focus")
        harness.wait_until(f"window {con} to have the focus",
                           lambda: (self.view(id=con) or {}).get("focused"), harness.START_TIMEOUT)

    def focused(self):
        hits = [v for v in self.views() if v.get("focused")]
        return hits[0] if hits else None

    def portal_screenshot(self) -> dict:
        """The portal's answer to a non-interactive Screenshot call, as an app would make it
        (portal_screenshot.py): {"response": code, "results": {...}} or {"error": name}."""
        script = self.runnable(HERE / "portal_screenshot.py", test="-r")
        p = self.run("/usr/bin/python3", str(script), timeout=120)
        return json.loads(p.stdout)

    # --- the app ------------------------------------------------------------------------------
    def start_app(self):
        self.app = self.start_as_user("app", [str(self.runnable(harness.binary()))], self.app_env,
                                      cwd=self.app_cwd)
        return self.app

    def app_view(self):
        """The app's window in sway's tree, once it is there."""
        return harness.wait_until("the app's window", lambda: self.view(pid=self.app.pid),
                                  harness.START_TIMEOUT, also=self.check_app)

    def screenshot(self, path: Path, wid=None, quiet=False):
        return self.grim(path, quiet=quiet)


main = harness.main


def window_client() -> Path:
    path = os.environ.get("QUORVANE_WINDOW_CLIENT")
    if not path:
        raise harness.HarnessError("set QUORVANE_WINDOW_CLIENT (build/dev/tests/x11/"
                                   "quorvane_x11_window_client)")
    return Path(path).resolve()


def decode(png: Path):
    """(width, height, RGB bytes) of any picture ImageMagick reads; raises when it cannot."""
    p = subprocess.run(["convert", str(png), "-depth", "8", "ppm:-"], capture_output=True,
                       timeout=60)
    if p.returncode != 0:
        raise AssertionError(f"{png} does not decode: {p.stderr.decode(errors='replace')}")
    return harness.parse_ppm(p.stdout)


def mean_difference(a: Path, b: Path, leaving_out=None) -> float:
    """Mean absolute difference of two same-sized pictures, 0 (equal) to 1 (black and white),
    with the rectangle `leaving_out` (a Rect) blacked out in both."""
    with tempfile.TemporaryDirectory() as tmp:
        if leaving_out:
            x, y, w, h = leaving_out
            masked = []
            for i, picture in enumerate((a, b)):
                out = Path(tmp) / f"{i}.png"
                subprocess.run(["convert", str(picture), "-fill", "black", "-draw",
                                f"rectangle {x},{y} {x + w - 1},{y + h - 1}", str(out)],
                               check=True, capture_output=True, timeout=60)
                masked.append(out)
            a, b = masked
        p = subprocess.run(["compare", "-metric", "MAE", str(a), str(b), "null:"],
                           capture_output=True, text=True, timeout=60)
    m = re.search(r"\(([0-9.eE+-]+)\)", p.stderr)
    if p.returncode not in (0, 1) or not m:
        raise AssertionError(f"compare {a} {b}: {p.stderr}")
    return float(m.group(1))
