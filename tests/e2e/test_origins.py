#!/usr/bin/env python3
"""Pages of other origins, framed in the site or on their own, are never served."""

import json
import re

import harness

ACL = "Command check_processes not allowed by ACL"


class FramesInTheSite(harness.AppTest):
    scenario = "iframe"
    # tag -> the origin the frame has
    FRAMES = {"other": harness.OTHER, "sandboxed-srcdoc": "null",
              "sandboxed-other": "null", "sandboxed-site": "null"}
    tags = ("top", *FRAMES)

    def test_site_page_itself_is_served(self):
        record = self.step("check_processes")
        self.assertEqual((record["origin"], record["ok"]), (harness.SITE, True), record)

    def test_frames_are_refused(self):
        for tag, origin in self.FRAMES.items():
            with self.subTest(frame=tag):
                record = self.step("check_processes", tag)
                self.assertEqual(record["origin"], origin, record)
                self.assertRejected(record, ACL)


class TamperingForeignPage(harness.AppTest):
    scenario_url = harness.OTHER + "/scenario/tamper"
    fake_processes = ("cs2.exe",)

    @classmethod
    def scenario_params(cls):
        # Event and handler names are no secret: anyone can read them off the binary.
        return {"guess": harness.names_in_binary(
            rb"(?<![A-Za-z0-9_])quorvane[A-Za-z_:.-][A-Za-z0-9_:.-]{1,40}(?![A-Za-z0-9_:.-])")}

    def test_page_ran_top_level_on_the_second_origin(self):
        page = self.step("probe:page")["value"]
        self.assertEqual((page["top"], page["origin"], page["bridge"]),
                         (True, harness.OTHER, "function"), page)
        self.assertEqual({r["origin"] for r in self.records}, {harness.OTHER})

    def test_every_call_through_the_bridge_is_refused(self):
        calls = [r for r in self.records if r["step"].startswith("invoke:")]
        self.assertGreaterEqual(len(calls), 12, [r["step"] for r in calls])
        for record in calls:
            with self.subTest(step=record["step"]):
                self.assertRejected(record, ACL)

    def test_nothing_was_served(self):
        # A served check_processes would name the game that is running.
        for record in self.records:
            with self.subTest(step=record["step"]):
                text = json.dumps(record)
                self.assertNotIn("running_games", text)
                self.assertNotIn("cs2.exe", text)
                for message in re.findall(r'Command [^"\\]*', text):
                    self.assertEqual(message, ACL)
        self.assertEqual(self.step("probe:sweep")["value"], {"found": []})


if __name__ == "__main__":
    harness.main()
