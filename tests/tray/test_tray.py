#!/usr/bin/env python3
"""The tray icon of the real app on three kinds of desktop, each under Xvfb with openbox and a
private session bus (run this under dbus-run-session):

- a StatusNotifier desktop: our own minimal watcher (QUORVANE_SNI_WATCHER) owns
  org.kde.StatusNotifierWatcher, and the test talks to the item and its dbusmenu with gdbus;
- an X11 panel: trayer holds the XEmbed system tray selection and shows the fallback icon;
- no tray host at all, where closing the window must minimise it rather than strand it.

    dbus-run-session --config-file=../support/session-bus.conf -- python3 test_tray.py SniItem

(or another class name; that bus configuration keeps the bus from starting anything on demand).
"""

import ast
import json
import os
import re
import struct
import subprocess
import sys
import time
import uuid
import zlib
from pathlib import Path
from urllib.parse import urlencode

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402

ITEM_PATH = "/StatusNotifierItem"
ITEM = "org.kde.StatusNotifierItem"
MENU_PATH = "/MenuBar"
TRAY_PNG = harness.REPO / "icons" / "32x32.png"
EXPECTED_MENU = [
    {"id": 1, "label": "Show/Hide", "shortcut": [["Control", "Shift", "S"]]},
    {"id": 2, "type": "separator"},
    {"id": 3, "label": "Quit", "shortcut": [["Control", "Q"]]},
]
TOGGLE_ID, QUIT_ID = 1, 3


def rgba_of_png(path: Path):
    """(width, height, RGBA bytes) of a non-interlaced 8-bit RGBA PNG, such as our tray image."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0), header
    raw, stride, out = zlib.decompress(idat), width * 4, bytearray()
    previous = bytearray(stride)
    for row in range(height):
        kind = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        out += line
        previous = line
    return width, height, bytes(out)


class TrayDesktop(harness.AppTest):
    """A session whose app runs on a private session bus, with the tray host the class asks for."""

    watcher_args = None   # a list: start our StatusNotifierWatcher with these arguments
    xembed_tray = False   # start trayer, an XEmbed system tray

    @classmethod
    def prepare(cls, session):
        address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        if not address:
            raise harness.HarnessError("run this under dbus-run-session: no session bus")
        # The harness keeps the outer session's buses away from the app; this one is ours.
        for env in (session.env, session.app_env):
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        cls.watcher = None
        if cls.watcher_args is not None:
            # Whatever an earlier class left on this bus must not answer for this one.
            harness.wait_until("the last watcher to leave the bus",
                               lambda: not name_has_owner(session, "org.kde.StatusNotifierWatcher"),
                               harness.START_TIMEOUT)
            program = os.environ.get("QUORVANE_SNI_WATCHER")
            if not program:
                raise harness.HarnessError("set QUORVANE_SNI_WATCHER to the test watcher program")
            cls.watcher = session.procs.start("watcher", [program, *cls.watcher_args], session.env)
            harness.wait_until("the watcher to own its name",
                               lambda: "READY" in session.procs.log("watcher").read_text(),
                               harness.START_TIMEOUT,
                               also=lambda: session.procs.check_alive("watcher", cls.watcher))
        if cls.xembed_tray:
            tray = session.procs.start("trayer", [
                "trayer", "--edge", "bottom", "--align", "left", "--widthtype", "request",
                "--heighttype", "pixel", "--height", "32", "--SetDockType", "true",
                "--transparent", "false", "--tint", "0x404040"], session.env)
            harness.wait_until("trayer to hold the system tray selection",
                               lambda: tray_manager(session) is not None, harness.START_TIMEOUT,
                               also=lambda: session.procs.check_alive("trayer", tray))

    # --- the main window, as the window manager sees it -----------------------------------------
    def wm_state(self, wid) -> str:
        """ICCCM WM_STATE: "Normal", "Iconic" or "Withdrawn" (hidden: the WM drops it)."""
        out = self.session.x("xprop", "-id", wid, "WM_STATE", check=False).stdout
        m = re.search(r"window state:\s*(\w+)", out)
        return m.group(1) if m else "Withdrawn"

    def window_state(self, wid) -> str:
        """"shown", "hidden", "minimised", or "changing" while the WM re-frames it."""
        try:
            mapped = self.session.geometry(wid)["map_state"] == "IsViewable"
        except harness.HarnessError:
            return "changing"  # xwininfo raced the WM destroying or making the frame
        state = self.wm_state(wid)
        if state == "Iconic":
            return "minimised"
        return "shown" if mapped and state == "Normal" else "hidden"

    def wait_window(self, wid, state, timeout=15):
        s = self.session
        harness.wait_until(f"the window to be {state}", lambda: self.window_state(wid) == state,
                           timeout, also=s.check_app)

    def active_window(self):
        return self.session.x("xdotool", "getactivewindow", check=False).stdout.strip()

    def wait_focused(self, wid, timeout=15):
        harness.wait_until("the window to have the focus", lambda: self.active_window() == wid,
                           timeout, also=self.session.check_app)

    def main_window(self):
        """The app's window, shown or not."""
        return self.session.find_window(visible=False)

    def close_and_expect(self, state):
        """Closes the shown main window through the WM as a user would; waits for `state`."""
        s = self.session
        wid = self.main_window()
        self.wait_window(wid, "shown")
        s.close_window()
        self.wait_window(wid, state)
        # Still there a moment later, not merely slow to exit.
        time.sleep(1)
        self.assertTrue(s.app_running(), harness.tail(s.procs.log("app")))
        self.assertEqual(self.window_state(wid), state)
        return wid


def name_has_owner(session, name) -> bool:
    out = session.x("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                    "--object-path", "/org/freedesktop/DBus",
                    "--method", "org.freedesktop.DBus.NameHasOwner", name, check=False).stdout
    return "true" in out


def tray_manager(session):
    """trayer's panel, the window that holds the embedded icons, once it is on screen."""
    ids = session.x("xdotool", "search", "--onlyvisible", "--class", "trayer",
                    check=False).stdout.split()
    return ids[0] if ids else None


class SniDesktop(TrayDesktop):
    watcher_args = []

    def item(self) -> str:
        """The bus name of the app's item, as the watcher recorded it."""
        s = self.session
        log = lambda: s.procs.log("watcher").read_text()
        line = harness.wait_until("the app to register its tray item",
                                  lambda: re.search(r"^REGISTERED (\S+)$", log(), re.M),
                                  harness.START_TIMEOUT, also=s.check_app)
        service, _, path = line.group(1).partition("/")
        self.assertEqual("/" + path, ITEM_PATH)
        return service

    def gdbus(self, path, method, *args, check=True):
        p = self.session.x("gdbus", "call", "--session", "--dest", self.item(), "--object-path",
                           path, "--method", method, *args, check=False)
        if check and p.returncode != 0:
            raise AssertionError(f"{method} failed: {p.stderr.strip()}")
        return p.stdout

    def item_property(self, name):
        return self.gdbus(ITEM_PATH, "org.freedesktop.DBus.Properties.Get", ITEM, name)

    def menu_event(self, item_id, event="clicked"):
        self.gdbus(MENU_PATH, "com.canonical.dbusmenu.Event", str(item_id), event, "<int32 0>",
                   "0")

    def menu_layout(self):
        """The menu's children as dicts: id, and label / type / shortcut where set."""
        # dbusmenu exports itself a moment after the item: ask until it answers.
        out = harness.wait_until(
            "the menu to answer",
            lambda: self.gdbus(MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "--", "-1",
                               "[]", check=False),
            harness.START_TIMEOUT)
        children = []
        for m in re.finditer(r"<\((\d+), (@a\{sv\} \{\}|\{[^{}]*\}), @av \[\]\)>", out):
            props = m.group(2)
            child = {"id": int(m.group(1))}
            for key in ("label", "type"):
                found = re.search(rf"'{key}': <'([^']*)'>", props)
                if found:
                    child[key] = found.group(1)
            found = re.search(r"'shortcut': <(\[\[.*?\]\])>", props)
            if found:
                child["shortcut"] = ast.literal_eval(found.group(1))
            children.append(child)
        return children


class SniItem(SniDesktop):
    """The item, its properties and its menu; the window toggled through them."""

    def test_item_registers_with_the_watcher(self):
        self.assertRegex(self.item(), r"^:\d+\.\d+$")

    def test_tooltip(self):
        self.assertEqual(self.item_property("ToolTip").strip(),
                         "(<('', @a(iiay) [], 'Quorvane', '')>,)")

    def test_icon_pixmap_is_the_built_in_image(self):
        out = self.item_property("IconPixmap")
        pixmaps = re.findall(r"\((\d+), (\d+), \[([^\]]*)\]\)", out)
        self.assertEqual(len(pixmaps), 1, out[:300])
        width, height, body = int(pixmaps[0][0]), int(pixmaps[0][1]), pixmaps[0][2]
        argb = bytes(int(v.replace("byte", "").strip(), 16) for v in body.split(","))
        png_width, png_height, rgba = rgba_of_png(TRAY_PNG)
        self.assertEqual((width, height), (32, 32))
        self.assertEqual((width, height), (png_width, png_height))
        # ARGB in network byte order, pixel by pixel the PNG's RGBA.
        expected = b"".join(bytes([rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]])
                            for i in range(0, len(rgba), 4))
        self.assertEqual(argb, expected)

    def test_menu_layout(self):
        self.assertEqual(self.menu_layout(), EXPECTED_MENU)

    def test_activate_shows_and_focuses_the_hidden_window(self):
        wid = self.close_and_expect("hidden")
        self.gdbus(ITEM_PATH, f"{ITEM}.Activate", "10", "20")
        self.wait_window(wid, "shown")
        self.wait_focused(wid)

    def test_toggle_hides_then_shows(self):
        s = self.session
        wid = self.main_window()
        self.wait_window(wid, "shown")
        self.menu_layout()  # the menu is there
        self.menu_event(TOGGLE_ID)
        self.wait_window(wid, "hidden")
        self.menu_event(TOGGLE_ID)
        self.wait_window(wid, "shown")
        self.wait_focused(wid)
        # The page was not reloaded on the way: the site root was loaded once.
        self.assertEqual(harness.http("GET", f"{harness.SITE}/control/next")["rootLoads"], 1)


# How soon the app must be gone after Quit. A sanitizer build also checks the whole heap for
# leaks on the way out, which takes its own time.
QUIT_LIMIT = 15 if os.environ.get("ASAN_OPTIONS") else 2


class QuitDesktop(SniDesktop):
    """A match under way, then "Quit" from the tray menu."""

    match_setting = {}         # what the stand-in does with this match's calls
    scenario_params_extra = {"waitFor": 3600}

    @classmethod
    def prepare(cls, session):
        super().prepare(session)
        cls.match_id = f"{cls.__name__}-{uuid.uuid4().hex[:8]}"
        cls.quit_run = f"{cls.__name__}-{uuid.uuid4().hex[:8]}"
        if cls.match_setting:
            session.set_match(cls.match_id, **cls.match_setting)
        query = urlencode({"run": cls.quit_run, "match": cls.match_id, "game": "Counter-Strike 2",
                           "user": "tray-player", "minutes": 90, **cls.scenario_params_extra})
        session.steer(f"/scenario/match?{query}")

    def wait_started(self):
        status = self.session.wait_step(self.quit_run, "status:started")["value"]
        self.assertEqual(json.loads(status) if isinstance(status, str) else status,
                         {"Monitoring": {"match_id": self.match_id, "game": "Counter-Strike 2"}})

    def quit(self):
        """Quits from the tray menu; answers the exit status, the seconds it took and when."""
        s = self.session
        self.menu_layout()
        quit_at = time.time()
        started = time.monotonic()
        self.menu_event(QUIT_ID)
        try:
            status = s.app.wait(30)
        except subprocess.TimeoutExpired:
            self.fail("the app did not end within 30 s of Quit\n" + harness.tail(s.procs.log("app")))
        seconds = time.monotonic() - started
        print(f"{type(self).__name__}: exited {seconds:.2f} s after Quit", flush=True)
        return status, seconds, quit_at

    def assert_quick_clean_exit(self, status, seconds, quit_at):
        s = self.session
        self.assertEqual(status, 0, harness.tail(s.procs.log("app")))
        self.assertLess(seconds, QUIT_LIMIT)
        # Held calls are abandoned, and nothing of ours starts on the way out.
        late = [r for r in s.match(self.match_id)["requests"] if r["at"] >= quit_at]
        self.assertEqual(late, [])


class SniQuitWhileMonitoring(QuitDesktop):
    """"Quit" ends the app with status 0 in the middle of a match, leaving no archive."""

    def test_quit_ends_the_app_with_status_0_and_no_archive(self):
        s = self.session
        self.wait_started()
        # A few ticks into the match, so there is evidence that an archive could be made of.
        time.sleep(6)
        self.assertTrue((s.data_dir() / "matches" / self.match_id).is_dir())
        self.assert_quick_clean_exit(*self.quit())
        self.assertEqual(harness.entries(s.data_dir() / "audits"), [])
        self.assertEqual(s.match(self.match_id)["uploads"], [])


class SniQuitWhileTheServiceHoldsAStatusQuery(QuitDesktop):
    """The service holds the status query of wake 6 open; Quit does not wait for it."""

    match_setting = {"fault": "hold"}

    def test_quit_abandons_the_query(self):
        s = self.session
        self.wait_started()
        harness.wait_until("the status query of wake 6",
                           lambda: s.match(self.match_id)["queries"], 60, also=s.check_app)
        time.sleep(0.5)  # the query is in flight, not just begun
        self.assert_quick_clean_exit(*self.quit())
        self.assertEqual(harness.entries(s.data_dir() / "audits"), [])
        self.assertEqual(s.match(self.match_id)["uploads"], [])


class SniQuitWhileTheServiceHoldsAnUpload(QuitDesktop):
    """A stop is archiving and uploading; the service holds the upload open. Quit does not wait
    for it."""

    match_setting = {"upload": "hold"}
    scenario_params_extra = {"stopAfter": 1}

    def test_quit_abandons_the_upload(self):
        s = self.session
        self.wait_started()
        harness.wait_until("the stop's upload to reach the service",
                           lambda: s.match(self.match_id)["uploads"], 60, also=s.check_app)
        self.assert_quick_clean_exit(*self.quit())
        # The archive made before Quit stays; it was sent once.
        self.assertEqual(len(harness.entries(s.data_dir() / "audits")), 1)
        self.assertEqual(len(s.match(self.match_id)["uploads"]), 1)


class XEmbedTray(TrayDesktop):
    """No watcher on the bus, an X11 system tray on the screen: the XEmbed icon stands in."""

    xembed_tray = True

    def test_closing_hides_and_a_click_on_the_icon_shows(self):
        s = self.session
        panel = tray_manager(s)
        # Empty, trayer's panel is a sliver; it grows to hold the icon it embeds.
        g = harness.wait_until("the icon to be embedded in the tray",
                               lambda: (lambda g: g if g["width"] >= 16 else None)(
                                   s.geometry(panel)),
                               harness.START_TIMEOUT, also=s.check_app)
        wid = self.close_and_expect("hidden")
        s.x("xdotool", "mousemove", str(g["x"] + g["width"] // 2), str(g["y"] + g["height"] // 2),
            "click", "1")
        self.wait_window(wid, "shown")
        self.assertTrue(s.app_running())


class NoTrayHost(TrayDesktop):
    """No watcher and no system tray: closing minimises, so the window can still come back."""

    def test_closing_minimises_instead_of_hiding(self):
        wid = self.close_and_expect("minimised")
        # Back from the task bar as any minimised window is.
        self.session.x("xdotool", "windowactivate", wid)
        self.wait_window(wid, "shown")


class WatcherWithoutHost(TrayDesktop):
    """A watcher with no host behind it shows no icon either: closing minimises."""

    watcher_args = ["--no-host"]

    def test_closing_minimises_instead_of_hiding(self):
        self.close_and_expect("minimised")


if __name__ == "__main__":
    harness.main()
