#!/usr/bin/env python3
"""Whole matches on real time, driven from the site page: one that runs its minute out, one
stopped early, one the service ends. One app run each, since an app watches one match per run.

    test_match.py FullMatch     (or StopEarly, StopOutlastsTheEnginesIdleTime, ServiceEndsMatch)
"""

import base64
import hashlib
import json
import re
import time
import uuid
import zipfile
from pathlib import Path

import harness

GAME = "Counter-Strike 2"   # the label of cs2.exe as well as the game the page names
USER = "e2e-player"
TEXT_ENTRIES = ["process_log.txt", "focus_log.txt", "metadata.txt"]
METHODS = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflate"}
TIME = r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\]"
PROCESS_LINE = re.compile(rf"^{TIME} Games running: (.*) \| Any: (true|false)$")
SCREENSHOT_LINE = re.compile(rf"^{TIME} Screenshot saved: (.+)$")
FOCUS_LINE = re.compile(rf"^{TIME} Window: '.*' \| Exe: .* \| Game focused: (true|false)$")


def changes(texts) -> list:
    """The statuses in `texts`, one per change of value (the text's member order aside)."""
    values = []
    for v in map(json.loads, texts):
        if not values or values[-1] != v:
            values.append(v)
    return values


class MatchChecks:
    """What every finished match must show; the classes below add what their ending shows."""

    scenario = "match"
    minutes = 90

    @classmethod
    def scenario_params(cls):
        return {"match": cls.match_id, "game": GAME, "user": USER, "minutes": cls.minutes,
                **cls.params}

    def value(self, name):
        record = self.step(name)
        self.assertTrue(record["ok"], record)
        return record["value"]

    def monitoring(self):
        return {"Monitoring": {"match_id": self.match_id, "game": GAME}}

    def completed(self):
        return {"Completed": {"match_id": self.match_id}}

    def statuses_seen(self) -> list:
        """Every status text the page saw, in order."""
        texts = [r["value"] for r in self.records if r["step"].startswith("status:") and r["ok"]]
        waits = [r["value"]["seen"] for r in self.records if r["step"] == "wait" and r["ok"]]
        return texts + [t for seen in waits for t in seen]

    def test_started_and_monitoring(self):
        self.assertEqual(self.value("start"), "Monitoring started")
        self.assertEqual(json.loads(self.value("status:started")), self.monitoring())

    def test_status_texts_are_exact(self):
        # Members in their order, no blanks: what a page that keeps the text sees.
        exact = {json.dumps(v, separators=(",", ":"), ensure_ascii=False)
                 for v in (self.monitoring(), self.completed())}
        for text in self.statuses_seen():
            self.assertIn(text, exact)

    def test_one_archive_reached_the_service(self):
        audits = sorted((self.session.data_dir() / "audits").iterdir())
        self.assertEqual([p.suffix for p in audits], [".zip"], audits)
        data = audits[0].read_bytes()
        uploads = self.session.match(self.match_id)["uploads"]
        self.assertEqual(len(uploads), 1, uploads)
        got = uploads[0]
        self.assertTrue(got["parts_ok"], got["reason"])
        self.assertEqual((got["filename"], got["username"], got["sha256"]),
                         (audits[0].name, USER, hashlib.sha256(data).hexdigest()))
        self.assertRegex(got["filename"], rf"^\d\d-\d\d-\d{{4}}-\({USER}\)-\d{{6}}\.zip$")
        # The screenshots first, then the three texts in their order.
        shots = [e for e in got["entries"] if e.startswith("screenshots/")]
        self.assertEqual(got["entries"], shots + TEXT_ENTRIES)
        for name in shots:
            self.assertRegex(name, r"^screenshots/screenshot_\d{8}_\d{9}\.png$")
        self.assertEqual(base64.b64decode(self.value("read_audit_zip"), validate=True), data)

    def test_console_lists_the_archives_entries(self):
        # The console's summary of read_audit_zip's answer, read in the page from its text.
        (path,) = (self.session.data_dir() / "audits").glob("*.zip")
        with self.archive() as z:
            entries = [{"name": i.filename, "size": i.file_size, "compressedSize": i.compress_size,
                        "method": METHODS[i.compress_type]} for i in z.infolist()]
        self.assertEqual(self.value("read_audit_zip:entries"),
                         {"bytes": path.stat().st_size, "entries": entries})

    def archive(self) -> zipfile.ZipFile:
        (path,) = (self.session.data_dir() / "audits").glob("*.zip")
        return zipfile.ZipFile(path)


class FullMatch(MatchChecks, harness.AppTest):
    match_id = f"e2e-full-{uuid.uuid4().hex[:8]}"
    minutes = 1
    params = {"waitFor": 120}
    fake_processes = ("cs2.exe",)
    results_timeout = 240

    def test_completed_once_the_minute_is_over(self):
        wait = self.value("wait")
        self.assertEqual(changes(wait["seen"]), [self.monitoring(), self.completed()], wait)
        # It cannot end before its minute; about 65 s is the expected, 120 s the limit.
        self.assertGreaterEqual(wait["seconds"], 60, wait)

    def test_service_was_asked_and_kept_it_going(self):
        queries = self.session.match(self.match_id)["queries"]
        self.assertGreaterEqual(len(queries), 1)
        self.assertEqual({q["answer"] for q in queries}, {"status 'in_progress'"})

    def test_logs_of_the_match(self):
        with self.archive() as z:
            process = z.read("process_log.txt").decode().split("\n")
            focus = z.read("focus_log.txt").decode().split("\n")
            shots = sorted(n for n in z.namelist() if n.startswith("screenshots/"))
            metadata = z.read("metadata.txt").decode()
        checks = [PROCESS_LINE.match(line) for line in process if "Games running:" in line]
        saved = [SCREENSHOT_LINE.match(line) for line in process if "Screenshot saved:" in line]
        self.assertEqual(len(checks) + len(saved), len(process), process)
        # A check every 5 s for a minute; the cadence drifts, so one fewer is fine.
        self.assertIn(len(checks), range(10, 13), process)
        for m in checks:
            self.assertIsNotNone(m, process)
            self.assertIn(GAME, m.group(1).split(", "), m.group(0))
            self.assertEqual(m.group(2), "true", m.group(0))
        self.assertEqual(len(focus), len(checks), focus)
        for line in focus:
            self.assertRegex(line, FOCUS_LINE)
        # Every screenshot saved is in the archive, and only those (one every 30 s).
        self.assertIn(len(saved), (1, 2), process)
        self.assertEqual(sorted("screenshots/" + Path(m.group(1)).name for m in saved), shots)
        self.assertTrue(metadata.startswith(f"Match ID: {self.match_id}\nGenerated: "), metadata)


class StopEarly(MatchChecks, harness.AppTest):
    match_id = f"e2e-stop-{uuid.uuid4().hex[:8]}"
    params = {"stopAfter": 5}

    def test_stop_answers_the_archive(self):
        path = Path(self.value("stop"))
        self.assertEqual((path.parent, path.suffix), (self.session.data_dir() / "audits", ".zip"))
        self.assertTrue(path.is_file(), path)
        self.assertEqual(json.loads(self.value("status:stopped")), self.completed())

    def test_nothing_more_after_the_stop(self):
        for name, error in (("stop:again", "No active match monitoring"),
                            ("start:again", "A match is already being monitored")):
            with self.subTest(step=name):
                self.assertRejected(self.step(name), error)


class StopOutlastsTheEnginesIdleTime(StopEarly):
    """The stop waits 12 s for the upload's answer while the page makes no other call: longer than
    the web engine keeps the script context it converts script messages in. The answer and every
    call after it must still arrive whole, and the program must live on."""

    match_id = f"e2e-slow-{uuid.uuid4().hex[:8]}"
    params = {"stopAfter": 1}

    @classmethod
    def prepare(cls, session):
        session.set_match(cls.match_id, upload="slow")

    def test_answers_after_the_long_stop(self):
        # The page's read after the stop is the archive the stop named, whole.
        archive = Path(self.value("stop")).read_bytes()
        self.assertEqual(base64.b64decode(self.value("read_audit_zip")), archive)
        # The engine lets the context of those calls go once they have been idle for 10 s.
        time.sleep(13)
        self.session.check_app()


class ServiceEndsMatch(MatchChecks, harness.AppTest):
    # Characters that must be encoded to stay one path segment.
    match_id = f"e2e end #{uuid.uuid4().hex[:8]}"
    params = {"waitFor": 60}

    @classmethod
    def prepare(cls, session):
        session.set_match(cls.match_id, status="COMPLETED")

    def test_completed_at_the_first_query(self):
        wait = self.value("wait")
        self.assertEqual(changes(wait["seen"]), [self.monitoring(), self.completed()], wait)
        queries = self.session.match(self.match_id)["queries"]
        self.assertEqual([q["answer"] for q in queries], ["status 'COMPLETED'"])


if __name__ == "__main__":
    harness.main()
