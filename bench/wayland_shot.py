#!/usr/bin/env python3
"""One screenshot on headless sway, request to file on disk: the program's road there (the
desktop portal: screen sharing where it starts, else its Screenshot) beside grim writing the
same output to a PNG, the anchor. Both run as the desktop's user, one after the other, with a
native window and an X11 window on screen.

    python3 bench/wayland_shot.py [--count 10] [--build build/dev]

Needs the Wayland test packages (scripts/install-deps.sh) and root (sway runs as a throwaway
user). Prints each tool's times and the ratio of the medians.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "wayland"))
import session as wl  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--build", default=str(REPO / "build" / "dev"))
    args = parser.parse_args()
    bench = Path(args.build) / "bench" / "quorvane_bench_shot"
    os.environ.setdefault("QUORVANE_WINDOW_CLIENT",
                          str(Path(args.build) / "tests" / "x11" / "quorvane_x11_window_client"))

    s = wl.WaylandSession("BenchShot")
    try:
        s.start_desktop()
        s.native_window("c03030", wl.Rect(100, 100, 600, 400), "native window")
        s.x11_window("30a040", wl.Rect(900, 300, 500, 400), "X11 window")
        out = s.tmp / "shots"
        out.mkdir()
        s._own(out)
        s.runnable(bench)

        # The program's road: every shot in one process, as a match takes them.
        p = s.run(str(bench), "--count", str(args.count), "--session", str(s.tmp / "data"),
                  str(out), check=False, timeout=600)
        ours = [float(line.split()[1]) for line in p.stdout.splitlines()
                if line.startswith("shot ")]
        failed = [line for line in p.stdout.splitlines() if line.startswith("failed ")]
        if failed or not ours:
            raise SystemExit("the program's shots failed:\n" + p.stdout + p.stderr)

        grim = []
        for i in range(args.count):
            started = time.monotonic()
            s.run("grim", "-o", wl.OUTPUT, str(out / f"grim-{i}.png"))
            grim.append((time.monotonic() - started) * 1000)

        print(f"ours ms: {' '.join(f'{t:.0f}' for t in ours)}")
        print(f"grim ms: {' '.join(f'{t:.0f}' for t in grim)}")
        ours_median, grim_median = statistics.median(ours), statistics.median(grim)
        print(f"median: ours {ours_median:.0f} ms, grim {grim_median:.0f} ms, "
              f"ratio {ours_median / grim_median:.2f} (goal: at most 1.5)")
    finally:
        s.close()


if __name__ == "__main__":
    main()
