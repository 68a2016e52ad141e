#!/usr/bin/env python3
"""The headless Wayland desktop the Wayland e2e tests stand on, checked without our program: the
portal's Screenshot is the output's true picture with the windows where they were put, focus
moves as sway is told, and a desktop without a portal has nothing that could answer for one.

    test_session.py [PortalDesktop | DesktopWithoutPortal]
"""

import shutil
import unittest
from pathlib import Path
from urllib.parse import unquote, urlsplit

import session
from session import EMPTY, GAME, GAME_COLOUR, NATIVE, NATIVE_COLOUR


class Desktop(unittest.TestCase):
    portal = True

    @classmethod
    def setUpClass(cls):
        cls.session = s = session.WaylandSession(cls.__name__, portal=cls.portal)
        cls.addClassCleanup(s.close)
        s.start_desktop()
        cls.native = s.native_window(NATIVE_COLOUR, NATIVE, "native window")
        cls.game = s.x11_window(GAME_COLOUR, GAME, "Game window")


class PortalDesktop(Desktop):

    def test_portal_screenshot_is_the_outputs_picture(self):
        s = self.session
        answer = s.portal_screenshot()
        self.assertEqual(answer.get("response"), 0, answer)
        uri = urlsplit(answer["results"]["uri"])
        self.assertEqual(uri.scheme, "file", answer)
        portal_png = shutil.copy(unquote(uri.path), s.artifacts / "portal.png")
        grim_png = s.grim(s.artifacts / "grim.png")

        width, height, _ = picture = session.decode(Path(portal_png))
        self.assertEqual((width, height), session.SCREEN)
        expected = {NATIVE.centre: session.rgb(NATIVE_COLOUR),
                    GAME.centre: session.rgb(GAME_COLOUR),
                    **{p: session.rgb(session.BACKGROUND) for p in EMPTY}}
        self.assertEqual({p: s.pixel(picture, p) for p in expected}, expected)
        self.assertEqual(session.mean_difference(Path(portal_png), grim_png), 0.0)

    def test_focus_follows_sway_and_reaches_xwayland(self):
        # What an X11 program reads as the active window: the X11 window when it has the
        # focus, none while a native one has it.
        s = self.session

        def active_window():
            out = s.run("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout
            return int(out.rsplit(" ", 1)[-1], 16)

        s.focus(self.game)
        self.assertEqual(active_window(), self.game["window"])
        s.focus(self.native)
        self.assertEqual(active_window(), 0)


class DesktopWithoutPortal(Desktop):
    portal = False

    def test_nothing_answers_for_the_portal(self):
        # Nor can anything on the bus start one: the call fails at once.
        answer = self.session.portal_screenshot()
        self.assertEqual(answer.get("error"), "org.freedesktop.DBus.Error.ServiceUnknown", answer)


if __name__ == "__main__":
    session.main()
