#!/usr/bin/env python3
"""Runs a Windows test program beside the stand-in service on the site address the windows
build is made for:

    with_stand_in.py -- COMMAND...      (e.g. -- scripts/wine-run.sh build/windows/x.exe)

The program under test opens its site at http://127.0.0.1:47821 (the `windows` configure
preset), so the stand-in (tools/dev-service/server.py) listens there, its second origin on
47822. The test reaches it as QUORVANE_TEST_STAND_IN. Its exit code is ours; a taken port is
a failure, named as such.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
SITE_PORT, OTHER_PORT = 47821, 47822


def main(argv) -> int:
    if "--" not in argv:
        sys.exit(__doc__)
    command = argv[argv.index("--") + 1:]
    with tempfile.TemporaryDirectory(prefix="quorvane-stand-in-") as state:
        stand_in = subprocess.Popen(
            [sys.executable, str(REPO / "tools/dev-service/server.py"),
             "--site-port", str(SITE_PORT), "--other-port", str(OTHER_PORT),
             "--state-dir", state],
            stdout=subprocess.PIPE, text=True)
        if not stand_in.stdout.readline().startswith("dev-service:"):
            stand_in.wait()
            sys.exit(f"with_stand_in: the stand-in did not start on {SITE_PORT}/{OTHER_PORT}")
        env = dict(os.environ, QUORVANE_TEST_STAND_IN=f"http://127.0.0.1:{SITE_PORT}")
        try:
            return subprocess.call(command, env=env)
        finally:
            stand_in.terminate()
            stand_in.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
