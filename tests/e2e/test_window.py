#!/usr/bin/env python3
"""The main window: size, place, title, limits, closing, and what it shows."""

import time

import harness

SIZE = (1280, 800)
MIN_SIZE = (900, 600)


class WindowAtStart(harness.AppTest):
    scenario = "window-info"

    def setUp(self):
        self.wid = self.session.find_window()
        self.geo = self.session.geometry(self.wid)

    def test_inner_size(self):
        page = self.step("window")["value"]
        self.assertEqual((self.geo["width"], self.geo["height"]), SIZE, self.geo)
        self.assertEqual((page["innerWidth"], page["innerHeight"]), SIZE, page)

    def test_centred_on_the_screen(self):
        # The client area may sit off centre by the WM's decorations, not by more.
        left, right, top, bottom = self.session.frame_extents(self.wid)
        slack = max(left, right, top, bottom) + 4
        centre = (self.geo["x"] + self.geo["width"] / 2, self.geo["y"] + self.geo["height"] / 2)
        screen = (harness.SCREEN[0] / 2, harness.SCREEN[1] / 2)
        for axis in (0, 1):
            self.assertLessEqual(abs(centre[axis] - screen[axis]), slack,
                                 f"client centre {centre}, screen centre {screen}, {self.geo}")

    def test_title(self):
        self.assertEqual(self.session.window_name(self.wid), "Quorvane")

    def test_shows_the_site(self):
        page = self.step("window")["value"]
        self.assertTrue(page["href"].startswith(harness.SITE + "/"), page)
        self.assertTrue(page["top"], page)

    def test_screenshot_is_not_blank(self):
        shot = harness.ARTIFACTS / "window.png"

        def colours():
            return harness.distinct_colours(self.session.screenshot(shot, self.wid))
        # Painting may trail the page's report by a moment; a blank window stays at one colour.
        harness.wait_until("the window to show more than a blank page",
                           lambda: colours() > 16, 20, interval=1)
        self.assertGreater(colours(), 16)


class WindowResize(harness.AppTest):
    scenario = "window-info"

    def test_resizes_down_to_the_minimum_only(self):
        wid = self.session.find_window()
        # In order: a size above the minimum is taken as asked, one below stops exactly at the
        # minimum (a window that did not shrink at all would stay at 1000x700).
        for asked, expected in (((1000, 700), (1000, 700)), ((400, 300), MIN_SIZE)):
            with self.subTest(asked=asked):
                self.assertEqual(tuple(self.session.resize(wid, *asked)), tuple(expected))


class WindowClose(harness.AppTest):
    scenario = "window-info"

    def test_close_hides_and_the_app_keeps_running(self):
        s = self.session
        wid = s.find_window()
        s.close_window()
        harness.wait_until("the window to be unmapped",
                           lambda: s.geometry(wid)["map_state"] == "IsUnMapped", 15,
                           also=s.check_app)
        self.assertEqual(s.visible_windows(), [])
        # Still there a while later, not merely slow to exit.
        time.sleep(2)
        self.assertTrue(s.app_running(), harness.tail(s.procs.log("app")))
        self.assertEqual(s.geometry(wid)["map_state"], "IsUnMapped")


if __name__ == "__main__":
    harness.main()
