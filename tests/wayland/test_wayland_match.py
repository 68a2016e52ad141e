#!/usr/bin/env python3
"""A match watched by the real app running as a native Wayland client on a headless sway
desktop, driven from the stand-in's match page. With the desktop portal, the screenshots are
the desktop's picture and the focus log names the window that has the focus, native or X11;
without a portal every capture fails with a reason and the match still ends with its archive.
One app run per class, as an app watches one match per run.

    test_wayland_match.py WaylandMatch        (or WaylandMatchWithoutPortal)
"""

import json
import re
import uuid
import zipfile
from pathlib import Path
from urllib.parse import urlencode

import session
from session import APP, EMPTY, GAME_COLOUR, NATIVE, NATIVE_COLOUR, harness

GAME = "Counter-Strike 2"
USER = "wl-player"
GAME_WINDOW, GAME_TITLE = session.GAME, "Game window"
GAME_PROGRAM = r"C:\Games\cs2.exe"   # the window's process is named cs2.exe, as under Wine
NATIVE_TITLE = "native window"
TIME = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\] "
SHOT_NAME = re.compile(r"^screenshot_\d{8}_\d{9}\.png$")
NATIVE_FOCUSED = f"Window: '{NATIVE_TITLE}' | Exe: foot | Game focused: false"
GAME_FOCUSED = f"Window: '{GAME_TITLE}' | Exe: cs2.exe | Game focused: true"
# Mean difference from the desktop's picture after the match, the app's window left out: the
# rest does not change, and a black picture is some 0.4 away.
MEAN_DIFFERENCE_LIMIT = 0.001


class WaylandMatchTest(harness.AppTest):
    """One desktop, the stand-in and one app run per class; the page watches one match."""

    portal = True
    stop_after = 0   # seconds from the start to the page's stop
    results_timeout = 240

    @classmethod
    def setUpClass(cls):
        harness.binary()
        cls.match_id = f"wl-{uuid.uuid4().hex[:8]}"
        cls.session = s = session.WaylandSession(cls.__name__, portal=cls.portal)
        cls.addClassCleanup(s.close)
        s.start_desktop()
        s.start_service()
        cls.native = s.native_window(NATIVE_COLOUR, NATIVE, NATIVE_TITLE)
        cls.game = s.x11_window(GAME_COLOUR, GAME_WINDOW, GAME_TITLE, windows_program=GAME_PROGRAM)
        s.focus(cls.native)
        cls.run_id = f"{cls.__name__}-{uuid.uuid4().hex[:8]}"
        query = urlencode({"run": cls.run_id, "match": cls.match_id, "game": GAME, "user": USER,
                           "minutes": 2, "stopAfter": cls.stop_after})
        s.steer(f"/scenario/match?{query}")
        s.start_app()
        s.place(s.app_view(), APP)
        cls.during_match(s)
        cls.records = s.wait_results(cls.run_id, cls.tags, cls.results_timeout)

    @classmethod
    def during_match(cls, s):
        """What the test does on the desktop while the match runs."""

    # --- what the match left ----------------------------------------------------------------
    @classmethod
    def screenshots_dir(cls) -> Path:
        return cls.session.data_dir() / "matches" / cls.match_id / "screenshots"

    def archive(self) -> zipfile.ZipFile:
        stopped = Path(self.value("stop"))
        self.assertEqual((stopped.parent, stopped.suffix),
                         (self.session.data_dir() / "audits", ".zip"))
        return zipfile.ZipFile(stopped)

    def value(self, name):
        record = self.step(name)
        self.assertTrue(record["ok"], record)
        return record["value"]

    def logs(self):
        """The archive's process log and its focus log without their times, and its shots."""
        with self.archive() as z:
            process = z.read("process_log.txt").decode().split("\n")
            focus = [re.sub(f"^{TIME}", "", line)
                     for line in z.read("focus_log.txt").decode().split("\n")]
            shots = {n: z.read(n) for n in z.namelist() if n.startswith("screenshots/")}
        return process, focus, shots


class WaylandMatch(WaylandMatchTest):
    """Two screenshots (at 30 and 60 s): the native window has the focus until the first one
    is on the disk, the X11 game window after it."""

    stop_after = 68

    @classmethod
    def during_match(cls, s):
        def first_shot():
            return [p for p in harness.entries(cls.screenshots_dir()) if SHOT_NAME.match(p.name)]
        harness.wait_until("the first screenshot", first_shot, 90, interval=0.2,
                           also=s.check_app)
        s.focus(cls.game)

    def test_screenshots_are_the_desktops_picture(self):
        s = self.session
        now = s.grim(s.artifacts / "desktop-after.png")
        desktop = session.decode(now)
        inside_app = (APP[0] + 10, APP[1] + 10)  # the page's own background, not its text
        expected = {NATIVE.centre: session.rgb(NATIVE_COLOUR),
                    GAME_WINDOW.centre: session.rgb(GAME_COLOUR),
                    inside_app: s.pixel(desktop, inside_app),
                    **{p: session.rgb(session.BACKGROUND) for p in EMPTY}}
        _, _, shots = self.logs()
        self.assertGreaterEqual(len(shots), 2, sorted(shots))
        for name, data in sorted(shots.items()):
            with self.subTest(shot=name):
                path = s.artifacts / Path(name).name
                path.write_bytes(data)
                width, height, _ = picture = session.decode(path)
                self.assertEqual((width, height), session.SCREEN)
                self.assertEqual({p: s.pixel(picture, p) for p in expected}, expected)
                # Only the app's page changes as the match goes on.
                self.assertLess(session.mean_difference(path, now, leaving_out=APP),
                                MEAN_DIFFERENCE_LIMIT)

    def test_no_tray_icon_it_cannot_show(self):
        # No StatusNotifierWatcher on this desktop's bus, and a Wayland display has no XEmbed
        # tray: the program makes no icon there, and GTK has nothing to complain of.
        log = self.session.procs.log("app").read_text(errors="replace")
        self.assertNotIn("CRITICAL", log)

    def test_focus_log_names_the_focused_window(self):
        process, focus, _ = self.logs()
        checks = [line for line in process if "Games running:" in line]
        self.assertEqual(len(focus), len(checks), focus)
        first_shot = next(i for i, line in enumerate(process) if "Screenshot saved:" in line)
        # The check just before the first screenshot ran with the native window focused; the
        # switch came as soon as the file was there, so one check later at the latest.
        before = sum(1 for line in process[:first_shot] if "Games running:" in line)
        self.assertGreater(len(focus), before + 1, focus)
        self.assertEqual(focus[:before], [NATIVE_FOCUSED] * before, focus)
        self.assertIn(focus[before], (NATIVE_FOCUSED, GAME_FOCUSED), focus)
        after = focus[before + 1:]
        self.assertEqual(after, [GAME_FOCUSED] * len(after), focus)


class WaylandMatchWithoutPortal(WaylandMatchTest):
    """No portal on the desktop: the capture at 30 s fails with a reason, nothing is written,
    and the stop at 35 s still archives and uploads the match."""

    portal = False
    stop_after = 35

    def test_captures_fail_and_the_match_still_ends(self):
        s = self.session
        self.assertEqual(json.loads(self.value("status:stopped")),
                         {"Completed": {"match_id": self.match_id}})
        process, _, shots = self.logs()
        self.assertEqual(sorted(shots), [])
        self.assertEqual([line for line in process if "Screenshot saved:" in line], [])
        self.assertEqual(harness.entries(self.screenshots_dir()), [])
        uploads = s.match(self.match_id)["uploads"]
        self.assertEqual([u["parts_ok"] for u in uploads], [True], uploads)
        # The reason is in the program's diagnostic log.
        log_file = s.data_dir() / "logs" / "quorvane.log"
        self.assertTrue(log_file.is_file(), harness.entries(s.data_dir()))
        log = log_file.read_text()
        reasons = re.findall(rf"^\[[^\]]+\] Match {re.escape(self.match_id)}: screenshot failed: "
                             rf"(.*)$", log, re.M)
        self.assertEqual(len(reasons), 1, log)
        self.assertNotEqual(reasons[0].strip(), "", log)


if __name__ == "__main__":
    session.main()
