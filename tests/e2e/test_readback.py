#!/usr/bin/env python3
"""The archive's read-back at a real match's size, through the real bridge: a match whose
screenshots folder holds what a 45-minute match at 1080p leaves (90 pictures of 5 MB, which do
not compress) is stopped, and its archive is read back by the page; then the test puts other
archives under the recorded path between the page's reads: a smaller one, and one larger than
the page's engine can hold as one string, which is refused at once with the sizes.

    test_readback.py [binary]
"""

import base64
import hashlib
import os
import uuid
import zipfile
from urllib.parse import urlencode

import harness

USER = "readback-player"
# Under the sanitizers (QUORVANE_E2E_LIGHT=1) the same road with a 20 MB and a 5 MB archive.
LIGHT = os.environ.get("QUORVANE_E2E_LIGHT") == "1"
SCREENSHOTS = 4 if LIGHT else 90
SCREENSHOT_BYTES = 5 << 20
SECOND_ARCHIVE_BYTES = (5 if LIGHT else 100) << 20
# The longest string WebKitGTK's engine holds, and so the largest archive the page can take.
PAGE_STRING_CHARS = 2147483647
PAGE_ARCHIVE_BYTES = PAGE_STRING_CHARS // 4 * 3
READ_KEYS = ("type", "length", "sha256", "head", "tail", "zip")


def expected_read(path):
    """What the page must see for the archive at `path`: length and SHA-256 of its Base64, and
    what the console reads of it: its entries, or why there are none."""
    text = base64.b64encode(path.read_bytes())
    try:
        with zipfile.ZipFile(path) as z:
            summary = {"entries": [
                {"name": i.filename, "size": i.file_size, "compressedSize": i.compress_size,
                 "method": {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflate"}[
                     i.compress_type]} for i in z.infolist()]}
    except zipfile.BadZipFile:
        summary = {"error": "no ZIP end record: not a ZIP archive"}
    return {"type": "string", "length": len(text), "sha256": hashlib.sha256(text).hexdigest(),
            "head": text[:64].decode(), "tail": text[-64:].decode(),
            "zip": {"bytes": path.stat().st_size, **summary}}


class BigArchives(harness.AppTest):
    match_id = f"readback-{uuid.uuid4().hex[:8]}"
    rounds = 3

    @classmethod
    def setUpClass(cls):
        harness.binary()
        cls.session = s = harness.Session(cls.__name__)
        cls.addClassCleanup(s.close)
        s.start_desktop()
        s.start_service()
        shots = s.data_dir() / "matches" / cls.match_id / "screenshots"
        shots.mkdir(parents=True)
        for i in range(SCREENSHOTS):
            (shots / f"screenshot_20261217_1200{i:02d}000.png").write_bytes(
                os.urandom(SCREENSHOT_BYTES))
        cls.run_id = f"{cls.__name__}-{uuid.uuid4().hex[:8]}"
        s.steer("/scenario/readback?" + urlencode(
            {"run": cls.run_id, "match": cls.match_id, "game": "Valorant", "user": USER,
             "rounds": cls.rounds}))
        s.start_app()
        cls.stop = s.wait_step(cls.run_id, "stop", timeout=300)

    def read(self, round_number):
        """The page's read of round `round_number`, once the test says go."""
        harness.http("POST", f"{harness.SITE}/results/{self.run_id}",
                     {"tag": "ctl", "step": f"go:{round_number}", "ok": True})
        record = self.session.wait_step(self.run_id, f"read:{round_number}", timeout=300)
        if record["ok"]:
            print(f"read {round_number}: {record['value'].get('length')} characters in "
                  f"{record['value'].get('ms', 0) / 1000:.1f} s as the page saw it", flush=True)
        return record

    def test_reads_back_whatever_the_size(self):
        self.assertTrue(self.stop["ok"], self.stop)
        archive = self.session.data_dir() / "audits" / os.path.basename(self.stop["value"]["path"])
        self.assertGreater(archive.stat().st_size, SCREENSHOTS * SCREENSHOT_BYTES)
        uploads = self.session.match(self.match_id)["uploads"]
        self.assertEqual([u["sha256"] for u in uploads],
                         [hashlib.sha256(archive.read_bytes()).hexdigest()])

        with self.subTest("the match's own archive, about 450 MB (20 MB when light)"):
            record = self.read(0)
            self.assertTrue(record["ok"], record)
            got = {k: record["value"].get(k) for k in READ_KEYS}
            self.assertEqual(got, expected_read(archive))

        with self.subTest("another archive put in its place, 100 MB (5 MB when light)"):
            archive.write_bytes(os.urandom(SECOND_ARCHIVE_BYTES))
            record = self.read(1)
            self.assertTrue(record["ok"], record)
            got = {k: record["value"].get(k) for k in READ_KEYS}
            self.assertEqual(got, expected_read(archive))

        with self.subTest("one past what the page can hold"):
            too_big = PAGE_ARCHIVE_BYTES + 1
            os.truncate(archive, too_big)  # sparse: refused before a byte is read
            record = self.read(2)
            self.assertRejected(record, (
                f"Failed to read audit zip: the archive is {too_big} bytes; the page can take at "
                f"most {PAGE_ARCHIVE_BYTES} bytes ({PAGE_STRING_CHARS} characters of Base64)"))


if __name__ == "__main__":
    harness.main()
