#!/usr/bin/python3
"""The standard update (a program, a data file, three scripts and a library in three manifests), again and
again with the default ftp_sessions, in active and in passive mode, against the harness's pyftpdlib,
pure-ftpd and vsftpd: no failed row, and no run longer than --longest seconds. The suite runs the same
test three times per server and mode; this runs it --repeats times (50 by default). It also runs the
update against pyftpdlib as Debian ships it, whose active-mode descriptor fault stalls a session now and
then: there every run must install, and a stalled session may cost the time-out of that test (4 s).

Needs the test programs of a build (the release build's by default) and root, as the suite does (the
servers run as root and drop to their accounts), and the MariaDB server the harness starts.
"""

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build" / "release"), help="build folder with the tests")
    parser.add_argument("--repeats", type=int, default=50, help="updates per server and mode (default 50)")
    parser.add_argument("--longest", type=float, default=5.0,
                        help="seconds no run against the three servers may take (default 5)")
    options = parser.parse_args()
    program = Path(options.build) / "tests" / "update" / "update_session_tests"
    if not program.exists():
        sys.exit(f"repeated_updates: {program} is missing; build the tests first")
    environment = dict(os.environ, AU_SESSION_REPEATS=str(options.repeats))
    done = subprocess.run([str(program), "--gtest_filter=Servers/RepeatedUpdate.*:Modes/StockPyftpdlib.*"],
                          env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("repeated-update ")]
    failed = [line for line in done.stdout.splitlines() if line.startswith("[  FAILED  ]")]
    too_long = []
    for line in lines:
        print(line)
        match = re.match(r"repeated-update (\S+) runs=(\d+) longest=([\d.]+)s", line)
        if match and not match.group(1).startswith("Stock") and float(match.group(3)) > options.longest:
            too_long.append(match.group(1))
    if done.returncode != 0 or failed:
        print(done.stdout[-5000:])
        print("repeated_updates: FAILED: " + "; ".join(failed))
        return 1
    if too_long:
        print(f"repeated_updates: runs longer than {options.longest} s: {', '.join(too_long)}")
        return 1
    print(f"repeated_updates: {len(lines)} configurations x {options.repeats} updates, every row done, "
          f"none longer than {options.longest} s against the three servers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
