#!/usr/bin/env python3
"""Commands called from the site's own page: answered, or refused by the exact name sent."""

import harness


class SiteCommands(harness.AppTest):
    scenario = "basic"
    fake_processes = ("cs2.exe",)

    def test_check_processes_reports_a_running_game(self):
        record = self.step("check_processes")
        self.assertTrue(record["ok"], record)
        self.assertIn("cs2.exe", record["value"]["running_games"])

    def test_monitoring_is_supported(self):
        record = self.step("is_monitoring_supported")
        self.assertEqual((record["ok"], record["value"]), (True, True), record)

    def test_unknown_names_are_refused_as_sent(self):
        for name in ("nope", "CHECK_PROCESSES", "check_processes "):
            with self.subTest(name=name):
                self.assertRejected(self.step(name), f"Command {name} not found")

    def test_page_ran_on_the_site(self):
        self.assertEqual({r["origin"] for r in self.records}, {harness.SITE})


if __name__ == "__main__":
    harness.main()
