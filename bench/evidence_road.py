#!/usr/bin/env python3
"""The whole evidence road of one real-size match, on Xvfb, through the real program and the
real bridge: a match whose screenshots folder holds what a 45-minute match at 1080p leaves
(90 pictures of 5 MB that do not compress) is stopped (archive and upload to the local stand-in),
then its archive is read back by the page. Reports each phase's time and the peak memory of the
program and of the web engine's processes in it (VmHWM, reset at the start of each phase).

    python3 bench/evidence_road.py [--binary build/dev/quorvane] [--shots 90] [--shot-mib 5]
    python3 bench/evidence_road.py --limit-mib 1535,1537     # also reads sparse archives of
                                                             # these sizes (the engine's limit)

Needs a binary built for the stand-in (the dev preset) and runs as root (it resets peak RSS
through /proc/<pid>/clear_refs). Goals on the 2-core machine: the program's peak during archive
and upload within 64 MiB of its idle figure; during the read-back within the archive plus its
Base64 text plus 64 MiB; the read-back of a 450 MB archive, as the page sees it, within 5 s.
"""

import argparse
import os
import sys
import time
import uuid
from pathlib import Path
from urllib.parse import urlencode

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

MIB = 1 << 20


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def parent_of(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("PPid:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def engine_processes(app_pid):
    """The web engine's processes the program started (its WebKit helpers, sandbox or not)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            comm = (entry / "comm").read_text().strip()
        except OSError:
            continue
        if not comm.startswith("WebKit"):
            continue
        pid, seen = int(entry.name), 0
        while pid > 1 and seen < 16:
            pid, seen = parent_of(pid), seen + 1
            if pid == app_pid:
                found.append((int(entry.name), comm))
                break
    return found


def reset_peaks(pids):
    for pid in pids:
        Path(f"/proc/{pid}/clear_refs").write_text("5")


def mib(kib):
    return kib / 1024


class Road:
    def __init__(self, args):
        self.args = args
        self.session = harness.Session("bench-evidence-road")
        self.match_id = f"bench-{uuid.uuid4().hex[:8]}"
        self.run_id = f"bench-{uuid.uuid4().hex[:8]}"
        self.rounds = 1 + len(args.limit_mib)

    def go(self, name):
        harness.http("POST", f"{harness.SITE}/results/{self.run_id}",
                     {"tag": "ctl", "step": name, "ok": True})

    def wait(self, step, timeout=900):
        return self.session.wait_step(self.run_id, step, timeout=timeout)

    def run(self):
        s, a = self.session, self.args
        s.start_desktop()
        s.start_service()
        shots = s.data_dir() / "matches" / self.match_id / "screenshots"
        shots.mkdir(parents=True)
        for i in range(a.shots):
            (shots / f"screenshot_20261217_12{i // 60:02d}{i % 60:02d}000.png").write_bytes(
                os.urandom(a.shot_mib * MIB))
        s.steer("/scenario/readback?" + urlencode(
            {"run": self.run_id, "match": self.match_id, "game": "Valorant", "user": "bench",
             "rounds": self.rounds, "stopGo": 1, "digest": 0}))
        app = s.start_app().pid
        self.wait("start", timeout=120)
        time.sleep(3)
        engines = engine_processes(app)
        pids = [app] + [pid for pid, _ in engines]
        idle = {pid: status_kib(pid, "VmRSS") for pid in pids}

        reset_peaks(pids)
        self.go("go:stop")
        stop = self.wait("stop")
        assert stop["ok"], stop
        archive = s.data_dir() / "audits" / os.path.basename(stop["value"]["path"])
        size = archive.stat().st_size
        stop_peaks = {pid: status_kib(pid, "VmHWM") for pid in pids}
        uploads = s.match(self.match_id)["uploads"]

        reset_peaks(pids)
        self.go("go:0")
        read = self.wait("read:0")
        assert read["ok"], read
        read_peaks = {pid: status_kib(pid, "VmHWM") for pid in pids}

        limits = []
        for n, size_mib in enumerate(a.limit_mib, start=1):
            os.truncate(archive, size_mib * MIB)
            self.go(f"go:{n}")
            record = self.wait(f"read:{n}")
            limits.append((size_mib, record))

        text_bytes = (size + 2) // 3 * 4
        print(f"archive: {size / 1e6:.1f} MB from {a.shots} screenshots of {a.shot_mib} MiB; "
              f"uploaded: {[u['size'] == size and u['parts_ok'] for u in uploads]}")
        print(f"archive and upload (stop, as the page saw it): {stop['value']['ms'] / 1000:.2f} s")
        print(f"read-back of {read['value']['length']} characters as the page saw it: "
              f"{read['value']['ms'] / 1000:.2f} s")
        print()
        print("| process | idle RSS MiB | peak archive+upload MiB | peak read-back MiB |")
        print("|---|---:|---:|---:|")
        names = {app: "program"} | {pid: f"{comm} {pid}" for pid, comm in engines}
        for pid in pids:
            print(f"| {names[pid]} | {mib(idle[pid]):.0f} | {mib(stop_peaks[pid]):.0f} | "
                  f"{mib(read_peaks[pid]):.0f} |")
        print()
        archive_goal = mib(idle[app]) + 64
        read_goal = mib(idle[app]) + (size + text_bytes) / MIB + 64
        print(f"goal, program during archive+upload <= idle + 64 MiB = {archive_goal:.0f} MiB: "
              f"{'met' if mib(stop_peaks[app]) <= archive_goal else 'MISSED'}")
        print(f"goal, program during read-back <= idle + archive + Base64 + 64 MiB = "
              f"{read_goal:.0f} MiB: {'met' if mib(read_peaks[app]) <= read_goal else 'MISSED'}")
        print(f"goal, read-back within 5 s: "
              f"{'met' if read['value']['ms'] <= 5000 else 'MISSED'}")
        for size_mib, record in limits:
            outcome = (f"{record['value']['length']} characters" if record["ok"]
                       else f"refused: {record['error']}")
            print(f"sparse archive of {size_mib} MiB: {outcome}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=str(REPO / "build" / "dev" / "quorvane"))
    parser.add_argument("--shots", type=int, default=90)
    parser.add_argument("--shot-mib", type=int, default=5)
    parser.add_argument("--limit-mib", default="",
                        type=lambda v: [int(x) for x in v.split(",") if x])
    args = parser.parse_args()
    os.environ["QUORVANE_BINARY"] = os.path.abspath(args.binary)
    road = Road(args)
    try:
        road.run()
    finally:
        road.session.close()


if __name__ == "__main__":
    main()
