#!/usr/bin/env python3
"""Links and built-in functions on the site: links meant for a new window open nothing (the
link opener is the program's own content's only), plain links navigate inside the window, and
every built-in function of the shell is refused."""

import json
import time
import uuid
from urllib.parse import urlencode

import harness

SITE_REFUSAL = "Built-in function {name} not allowed for " + harness.SITE + " in window main"

# id -> (modifier held while clicking, whether the page must see the click cancelled)
CLICKS = {
    "blank-https": (None, True),
    "blank-http": (None, True),
    "blank-mailto": (None, True),
    "blank-tel": (None, True),
    "ctrl-https": ("ctrl", True),
    "blank-ftp": (None, False),  # another scheme: the page's own business
}
BUILTINS = ["plugin:window|title", "plugin:window|is_visible", "plugin:app|version",
            "plugin:opener|open_url", "plugin:updater|check", "plugin:updater|install",
            "plugin:tray|new", "plugin:nothing|here"]

# A desktop default handler for every scheme the opener knows, which only leaves a mark.
HANDLER = """[Desktop Entry]
Type=Application
Name=Fake browser
Exec=/bin/sh -c 'echo "$1" >> "{marker}"' fake %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;
NoDisplay=true
"""


class LinksOnTheSite(harness.AppTest):
    @classmethod
    def prepare(cls, session):
        cls.marker = session.tmp / "opened.txt"
        apps = session.home / ".local" / "share" / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "fake-browser.desktop").write_text(HANDLER.replace("{marker}", str(cls.marker)))
        schemes = ("http", "https", "mailto", "tel")
        (session.home / ".config" / "mimeapps.list").write_text(
            "[Default Applications]\n"
            + "".join(f"x-scheme-handler/{s}=fake-browser.desktop\n" for s in schemes))
        cls.links_run = f"{cls.__name__}-{uuid.uuid4().hex[:8]}"
        session.steer("/scenario/links?" + urlencode({"run": cls.links_run}))

    def record(self, step, timeout=harness.RESULTS_TIMEOUT):
        return self.session.wait_step(self.links_run, step, timeout)

    def click(self, wid, point, modifier=None):
        g = self.session.geometry(wid)
        x, y = g["x"] + round(point["x"]), g["y"] + round(point["y"])
        argv = ["xdotool", "mousemove", "--sync", str(x), str(y)]
        if modifier:
            argv += ["keydown", modifier]
        argv += ["click", "1"]
        if modifier:
            argv += ["keyup", modifier]
        self.session.x(*argv)

    def test_links_and_builtins(self):
        s = self.session
        # The handler works: anything that reached it would leave its mark.
        s.x("gio", "open", "https://example.invalid/control")
        harness.wait_until("the fake browser to run", self.marker.exists, 15)
        self.marker.unlink()

        for name in BUILTINS:
            with self.subTest(builtin=name):
                self.assertRejected(self.record("builtin:" + name),
                                    SITE_REFUSAL.format(name=name))

        layout = self.record("layout")["value"]
        self.assertEqual(layout["devicePixelRatio"], 1, layout)
        wid = s.find_window()
        for link, (modifier, cancelled) in CLICKS.items():
            with self.subTest(link=link):
                self.click(wid, layout["rects"][link], modifier)
                seen = self.record("click:" + link, timeout=30)
                self.assertTrue(seen["ok"], seen)
                self.assertEqual((seen["value"]["defaultPrevented"], seen["value"]["isTrusted"]),
                                 (cancelled, True), seen)
                # The page stayed where it was, in the one window there is.
                self.assertEqual(seen["value"]["hrefAfter"], layout["href"])
                self.assertEqual(s.visible_windows(), [wid])

        # Nothing was handed to the desktop, even by the clicks that were left to the page.
        time.sleep(2)
        self.assertFalse(self.marker.exists(),
                         self.marker.read_text() if self.marker.exists() else "")

        self.click(wid, layout["rects"]["plain"])
        arrived = self.record("arrived", timeout=30)
        self.assertEqual(arrived["value"]["href"], harness.SITE + "/scenario/link-arrived?"
                         + urlencode({"run": self.links_run}), json.dumps(arrived))
        self.assertEqual(arrived["value"]["referrer"], layout["href"])
        self.assertEqual(s.visible_windows(), [wid])


if __name__ == "__main__":
    harness.main()
