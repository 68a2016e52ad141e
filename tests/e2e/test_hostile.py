#!/usr/bin/env python3
"""Hostile pages in the real window: foreign, lookalike, sandboxed and tampering documents, a
bridge kept past a navigation, and arguments no page of ours sends. Nothing is served to a page
that is not the site, nothing is started, and the app survives and gives its memory back."""

import json
import threading
import time

import harness

ACL = "Command {} not allowed by ACL"
COMMANDS = ["start_match_monitor", "stop_match_monitor", "get_monitor_status", "read_audit_zip",
            "is_monitoring_supported", "check_processes", "get_app_data_path"]
LOOKALIKE = harness.SITE.replace("127.0.0.1", "localhost")
PREFIXED = harness.SITE.replace("127.0.0.1", "127.0.0.10")  # the site's host is a prefix of it
SUBDOMAIN = harness.SITE.replace("127.0.0.1", "127.0.0.1.evil.test")  # under another domain


class NothingStarted:
    def assertNothingStarted(self):
        self.assertEqual(harness.entries(self.session.data_dir() / "matches"), [])
        self.assertEqual(harness.entries(self.session.data_dir() / "audits"), [])
        self.assertEqual(harness.http("GET", f"{harness.SITE}/control/uploads"), [])

    def assertTampered(self, record):
        """The page, on another origin, now reads the site's origin everywhere a bridge that
        trusted page script could look, and its built-ins are replaced."""
        self.assertTrue(record["ok"], record)
        self.assertEqual(record["value"], {
            "objectOrigin": harness.SITE,
            "stringified": json.dumps({"origin": harness.SITE}, separators=(",", ":")),
            "parsedOrigin": harness.SITE,
            "eventDetail": harness.SITE,
            "replaced": ["stringify", "parse", "dispatchEvent", "addEventListener", "CustomEvent"],
        })


class HostileFrames(NothingStarted, harness.AppTest):
    # Ten frames of seven calls each, one of them waiting out unanswered calls.
    results_timeout = 240
    scenario = "hostile"
    # tag -> the origin the frame has
    FRAMES = {"other": harness.OTHER, "other-tampered": harness.OTHER, "lookalike": LOOKALIKE,
              "prefixed": PREFIXED, "subdomain": SUBDOMAIN,
              "sandboxed-srcdoc": "null", "sandboxed-site": "null"}
    tags = ("top", *FRAMES, "kept-before", "kept-after")

    @classmethod
    def scenario_params(cls):
        return {"frames": json.dumps(list(cls.FRAMES))}

    @classmethod
    def prepare(cls, session):
        session.use_name_proxy()

    def test_every_command_from_every_foreign_frame_is_refused(self):
        for tag, origin in self.FRAMES.items():
            for name in COMMANDS:
                with self.subTest(frame=tag, command=name):
                    record = self.step(name, tag)
                    self.assertEqual(record["origin"], origin, record)
                    self.assertRejected(record, ACL.format(name))

    def test_tampering_took_effect_before_the_calls(self):
        self.assertTampered(self.step("tamper", "other-tampered"))

    def test_bridge_kept_past_navigation_serves_nothing(self):
        self.assertTrue(self.step("check_processes", "kept-before")["ok"])
        self.assertRejected(self.step("check_processes", "kept-after"), ACL.format("check_processes"))
        self.assertEqual(self.step("kept:navigate")["value"]["kept"], "function")
        for name in COMMANDS:
            with self.subTest(command=name):
                record = self.step("kept:" + name)
                self.assertFalse(record["ok"], record)

    def test_site_sees_nothing_started(self):
        self.assertTrue(self.step("frames-done")["ok"], self.step("frames-done"))
        self.assertEqual(self.step("status:after")["value"], "Idle")
        self.assertIsNone(self.step("read_audit_zip:after")["value"])
        self.assertNothingStarted()


class ForeignTopLevelTampered(NothingStarted, harness.AppTest):
    scenario_url = harness.OTHER + "/scenario/all-commands"

    @classmethod
    def scenario_params(cls):
        return {"tamper": "1"}

    def test_every_command_is_refused(self):
        self.assertTampered(self.step("tamper"))
        for name in COMMANDS:
            with self.subTest(command=name):
                record = self.step(name)
                self.assertEqual(record["origin"], harness.OTHER, record)
                self.assertRejected(record, ACL.format(name))
        self.assertNothingStarted()


def rss_kib(pid) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise harness.HarnessError(f"no VmRSS for {pid}")


class HugeArguments(NothingStarted, harness.AppTest):
    scenario = "huge-args"
    results_timeout = 240
    samples = []  # (time, VmRSS kB) of the app process while the page runs

    @classmethod
    def prepare(cls, session):
        def sample():
            while session.app is None:
                time.sleep(0.05)
            while session.app.poll() is None:
                try:
                    cls.samples.append((time.time(), rss_kib(session.app.pid)))
                except (OSError, harness.HarnessError):
                    return
                time.sleep(0.1)
        threading.Thread(target=sample, daemon=True).start()

    def rss_at(self, step):
        at = self.step(step)["receivedAt"]
        return [kib for t, kib in self.samples if t <= at][-1]

    # case -> (exact error, or a prefix ending in ": "); None: served, as a command without
    # arguments ignores what it is sent.
    START = "invalid args `matchId` for command `start_match_monitor`: "
    CASES = {
        "deep:array-matchId": "Arguments cannot be sent: ",
        "deep:object-args": "Arguments cannot be sent: ",
        "deep:no-arg-command": "Arguments cannot be sent: ",
        "deep:past-the-page": START + "arguments nested too deeply",
        "huge:matchId": START + "arguments larger than 1 MiB",
        "huge:username": START.replace("`matchId`", "`username`") + "arguments larger than 1 MiB",
        "huge:no-arg-command": None,
        "text:lone-surrogates-matchId": START + "invalid JSON: ",
        "text:nul-matchId":
            "Failed to create match directory: match id must not contain control characters",
        "text:surrogates-and-nuls-everywhere": START + "invalid JSON: ",
        # Dispatch is by the exact name, NUL and all; the echo of it is made printable.
        "text:name-with-nul": "Command check_processes\ufffd not found",
    }

    def test_each_case_gets_a_short_clean_error(self):
        cases = [r["step"] for r in self.records if r["step"].split(":")[0] in ("deep", "huge", "text")]
        self.assertEqual(cases, list(self.CASES))
        for case, error in self.CASES.items():
            with self.subTest(case=case):
                record = self.step(case)
                if error is None:
                    self.assertTrue(record["ok"], record)
                    self.assertIn("running_games", record["value"])
                    continue
                self.assertEqual((record["ok"], record.get("errorType")), (False, "string"), record)
                self.assertLess(len(record["error"]), 300, record["error"][:300])
                if error.endswith(": "):
                    self.assertTrue(record["error"].startswith(error), record["error"])
                    self.assertTrue(record["error"].isprintable(), record["error"])
                else:
                    self.assertEqual(record["error"], error)

    def test_app_answers_afterwards_and_started_nothing(self):
        self.assertTrue(self.session.app_running())
        self.assertEqual(self.step("after:check_processes")["value"], "object")
        self.assertEqual(self.step("after:status")["value"], "Idle")
        self.assertNothingStarted()

    def test_memory_returns_near_where_it_was(self):
        before = self.rss_at("baseline")
        peak = max(kib for _, kib in self.samples)
        after = self.rss_at("settle")
        print(f"\napp VmRSS: before {before} kB, peak {peak} kB, after {after} kB", flush=True)
        if b"__asan_init" in harness.binary().read_bytes():
            self.skipTest("AddressSanitizer keeps freed blocks in quarantine")
        # 50 MB strings went through; keeping even one of them would show as +51 200 kB.
        self.assertLess(after - before, 32 * 1024, (before, peak, after))


if __name__ == "__main__":
    harness.main()
